"""What can go wrong with a station before or as it starts."""


class StationError(Exception):
    """A station that cannot be made, started or watched; its text is one sentence for people."""


class UnfitStatus(StationError):
    """The engine's status has none of the attributes a soak run reads."""


class UnusableStatus(Exception):
    """A status value the harness cannot count with; its text is one sentence for people.

    Not a StationError: it comes mid-run, and the run it ends is still judged and reported.
    """


def reason(exc: BaseException) -> str:
    """An exception as "Type: text", for sentences that name what went wrong; a lone
    surrogate in its text escaped, as every text from the engine is."""
    from tovira.texts import without_surrogates

    text = without_surrogates(str(exc))
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


class EngineDeadlocked(Exception):
    """An engine's operation that has not returned within the run's stall limit; its text
    is one sentence for people.

    Like UnusableStatus, it ends a run that is still judged and reported.
    """
