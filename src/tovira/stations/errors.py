"""What can go wrong with a station before or as it starts."""


class StationError(Exception):
    """A station that cannot be made, started or watched; its text is one sentence for people."""


class UnfitStatus(StationError):
    """The engine's status has none of the attributes a soak run reads."""


def reason(exc: BaseException) -> str:
    """An exception as "Type: text", for sentences that name what went wrong."""
    text = str(exc)
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__
