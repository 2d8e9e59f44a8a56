"""What a soak run needs of an inspection engine.

``tovira.soak.run`` and ``tovira soak --engine MODULE:FACTORY`` drive any
object with the four operations of :class:`Engine`; its ``status()`` gives
an object read by attribute as :class:`EngineStatus` describes.  Nothing
has to inherit from these classes: they are protocols for type checkers and
for people writing an engine.  A minimal engine::

    from dataclasses import dataclass, field
    from enum import Enum

    class State(Enum):
        RUNNING = "running"
        STOPPED = "stopped"

    @dataclass
    class Status:
        state: State
        total: int = 0
        throughput_per_min: float = 0.0

    @dataclass
    class Station:
        state: State = State.STOPPED

        def start(self, product_id: str) -> None: self.state = State.RUNNING
        def status(self) -> Status: return Status(self.state)
        def is_running(self) -> bool: return self.state is State.RUNNING
        def stop(self) -> None: self.state = State.STOPPED
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Protocol, runtime_checkable

__all__ = ["STATUS_ATTRIBUTES", "Engine", "EngineState", "EngineStatus", "Status", "fits_status"]

STATUS_ATTRIBUTES = ("total", "ok", "ng", "error", "dropped", "state", "throughput_per_min")
"""The status attributes a soak run reads; every one of them is optional."""


@runtime_checkable
class EngineState(Protocol):
    """The engine's state: an object that carries its text in ``value`` (an ``Enum`` member)."""

    @property
    def value(self) -> str:
        """The state as text, for example "running" or "camera lost"."""
        ...


@runtime_checkable
class EngineStatus(Protocol):
    """The engine at one moment, read by attribute once per sample.

    A missing attribute, and a count or throughput that is None or 0, reads
    as 0; a missing state, or one without ``value``, reads as "?".  The
    counts are the engine's running totals since ``start``: the last sample
    of a run holds the run's totals.
    """

    @property
    def total(self) -> int:
        """Parts inspected since the start."""
        ...

    @property
    def ok(self) -> int:
        """Of those, parts judged OK."""
        ...

    @property
    def ng(self) -> int:
        """Parts judged NG (defective)."""
        ...

    @property
    def error(self) -> int:
        """Parts whose inspection ended in an error."""
        ...

    @property
    def dropped(self) -> int:
        """Frames lost because inspection could not keep up."""
        ...

    @property
    def state(self) -> EngineState | None:
        """Where the engine is in its life."""
        ...

    @property
    def throughput_per_min(self) -> float:
        """Inspections per minute, recently."""
        ...


@dataclass(frozen=True)
class Status:
    """A status as the engines this package provides give it (the demo engine, a station
    watched through its journal): every attribute :class:`EngineStatus` describes."""

    state: EngineState
    total: int = 0
    ok: int = 0
    ng: int = 0
    error: int = 0
    dropped: int = 0
    throughput_per_min: float = 0.0


@runtime_checkable
class Engine(Protocol):
    """An inspection engine a soak run can own from start to stop."""

    def start(self, product_id: str) -> Any:
        """Start inspecting ``product_id``; the result is ignored."""
        ...

    def status(self) -> EngineStatus:
        """The state and counters now."""
        ...

    def is_running(self) -> bool:
        """False once the engine has stopped by itself: the run then ends early."""
        ...

    def stop(self) -> Any:
        """Stop and release the camera; called exactly once when ``start`` succeeded."""
        ...


def fits_status(status: object) -> bool:
    """Whether ``status`` has at least one attribute a soak run reads.

    A dictionary, None or a plain tuple has none: every sample of a run on
    it would read zeros and "?", and the run could judge nothing.
    """
    return any(hasattr(status, name) for name in STATUS_ATTRIBUTES)
