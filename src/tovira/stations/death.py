"""A station process that died during a run: which samples still measured it, and the
sentence its death adds to the verdict.

Once the process is gone its memory reads 0 MB, which is no measurement of a station
that may have grown right up to its end: growth, trend, peak and the charts keep to the
samples taken while it lived, and the death is judged on its own.
"""

from __future__ import annotations

import signal
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Mapping, Sequence, TypeVar

from tovira.durations import rounded

Sample = TypeVar("Sample")

# The kernel counts every out-of-memory kill here, a cgroup's own included.
VMSTAT = Path("/proc/vmstat")
CGROUP_ROOT = Path("/sys/fs/cgroup")

# Two rises in a row: a single one is as likely the allocator's noise as a leak.
RISING_SAMPLES = 3


def lived(samples: Sequence[Sample], alive: Sequence[bool]) -> list[Sample]:
    """The samples whose memory reading found the station alive.

    ``alive`` holds one flag per reading, oldest first, as ``samples`` holds one
    sample per reading; a sample beyond the flags was read by some other probe and
    is kept.
    """
    return [sample for i, sample in enumerate(samples) if i >= len(alive) or alive[i]]


def signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


@dataclass(frozen=True)
class Death:
    """How a station process ended before the run stopped it.

    ``after_s`` is when the run found it gone, in seconds from its start;
    ``code`` its exit code and ``signal`` the signal that killed it (a name),
    both None for a watched process, whose end leaves nothing to read.
    """

    after_s: float
    code: int | None = None
    signal: str | None = None
    out_of_memory: bool | None = None
    """Whether the kernel killed a process for want of memory during the run; None when
    its counters could not be read."""

    @property
    def failed(self) -> bool:
        """A station that finished with code 0 meant to: that ends the run early, no more."""
        return not (self.signal is None and self.code == 0)

    def sentence(self, living: Sequence[Any], *, baseline: int = 0) -> str:
        """The failure sentence: how it ended, when, and its memory just before.

        ``living`` are the samples taken while it lived (with ``t`` and
        ``rss_mb``); from index ``baseline`` on they measure the loaded program,
        so an earlier one does not count as a rise.
        """
        if self.signal is not None:
            how = f"was killed by {self.signal}"
        elif self.code is not None:
            how = f"exited with code {self.code}"
        else:
            how = "ended"
        text = f"the station {how} after {rounded(self.after_s)}"
        if living:
            text += f", at {living[-1].rss_mb:.0f} MB"
            rate = rising_mb_per_hour(living[baseline:])
            if rate is not None:
                text += f" and rising {rate:,.0f} MB/h"
        if self.signal is None and self.code is None:
            text += " (a watched process leaves no exit code to read)"
        if self.signal == "SIGKILL":
            # What the kernel's out-of-memory killer sends, and what `kill -9` sends: its
            # counters tell the two apart.
            if self.out_of_memory is None:
                text += " - the system may have run out of memory"
            elif self.out_of_memory:
                text += (" - the system ran out of memory: the kernel's out-of-memory "
                         "killer struck during the run")
            else:
                text += (" - not by the out-of-memory killer, which killed nothing "
                         "during the run")
        return text


def oom_counters(pid: int | None = None) -> list[Path]:
    """The files that count the kernel's out-of-memory kills: the machine's, and those
    of the memory cgroup process ``pid`` is in (cgroup v2 ``memory.events``, v1
    ``memory.oom_control``), found while the process still lives."""
    found = [VMSTAT]
    if pid is None:
        return found
    try:
        lines = Path(f"/proc/{pid}/cgroup").read_text(encoding="utf-8").splitlines()
    except (OSError, UnicodeDecodeError):
        return found
    for line in lines:
        _, controllers, group = line.split(":", 2) if line.count(":") >= 2 else ("", "", "")
        if not group.startswith("/"):
            continue
        if controllers == "":
            found.append(CGROUP_ROOT / group.lstrip("/") / "memory.events")
        elif "memory" in controllers.split(","):
            found.append(CGROUP_ROOT / "memory" / group.lstrip("/") / "memory.oom_control")
    return found


def oom_kills(counters: Sequence[Path]) -> dict[Path, int]:
    """The ``oom_kill`` count of each of ``counters`` that can be read now."""
    counts = {}
    for path in counters:
        try:
            text = path.read_text(encoding="ascii")
        except (OSError, UnicodeDecodeError):
            continue
        for line in text.splitlines():
            key, _, value = line.partition(" ")
            if key == "oom_kill" and value.strip().isdigit():
                counts[path] = int(value)
    return counts


def killed_for_memory(before: Mapping[Path, int], after: Mapping[Path, int]) -> bool | None:
    """Whether any counter read both times rose; None when none was."""
    both = [path for path in before if path in after]
    if not both:
        return None
    return any(after[path] > before[path] for path in both)


def rising_mb_per_hour(samples: Sequence[Any]) -> float | None:
    """How fast memory rose over the last few samples, when each was above the one before."""
    last = samples[-RISING_SAMPLES:]
    if len(last) < RISING_SAMPLES:
        return None
    if any(later.rss_mb <= earlier.rss_mb for earlier, later in zip(last, last[1:])):
        return None
    seconds = last[-1].t - last[0].t
    if seconds <= 0:
        return None
    return (last[-1].rss_mb - last[0].rss_mb) / seconds * 3600.0
