"""A run's verdict: its checks, the outcome they make and the exit code that says it.

Every output of a judged run (the text summary, the HTML page, JUnit,
Markdown, the metrics, the live line) and every command's exit code read
a :class:`Verdict`; nothing else decides whether a run passed.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Iterable, Literal

from tovira.runs.check import Check, failures

if TYPE_CHECKING:
    from tovira.runs.report import Run

Outcome = Literal["PASSED", "FAILED", "INCONCLUSIVE", "INTERRUPTED", "UNKNOWN"]

PASSED_CODE = 0
FAILED_CODE = 1
INCONCLUSIVE_CODE = 4
"""No check failed, and some could not tell."""
INTERRUPTED_CODE = 130
"""Stopped by the operator (SIGINT's own code)."""
INCONCLUSIVE_CHOICES = {"fail": FAILED_CODE, "pass": PASSED_CODE}
"""What ``--inconclusive fail|pass`` makes of a run that could not be decided."""


@dataclass(frozen=True)
class Verdict:
    """The checks of a run and what they come to.

    A run the operator stopped is INTERRUPTED whatever its checks say: it is
    not judged. A run with checks failed when one failed, is INCONCLUSIVE when
    none failed and some could not decide, and passed otherwise. A report from
    before checks were kept (none, and not interrupted) keeps the pass flag it
    holds, ``recorded``; UNKNOWN when it holds none.
    """

    checks: tuple[Check, ...] = ()
    interrupted: bool = False
    recorded: bool | None = None

    @classmethod
    def of(cls, checks: Iterable[Check], *, interrupted: bool = False) -> Verdict:
        return cls(tuple(checks), interrupted)

    @classmethod
    def of_run(cls, run: Run) -> Verdict:
        """The verdict a report holds: its checks, and whether its exit code says the
        operator stopped it."""
        passed = run.document.get("passed")
        return cls(tuple(Check(**check) for check in run.checks),
                   run.settings.get("exit_code") == INTERRUPTED_CODE,
                   passed if isinstance(passed, bool) else None)

    @property
    def outcome(self) -> Outcome:
        if self.interrupted:
            return "INTERRUPTED"
        if not self.checks:
            if self.recorded is None:
                return "UNKNOWN"
            return "PASSED" if self.recorded else "FAILED"
        if any(check.failed for check in self.checks):
            return "FAILED"
        if any(check.passed is None for check in self.checks):
            return "INCONCLUSIVE"
        return "PASSED"

    @property
    def failures(self) -> list[str]:
        """The failure sentences, in the checks' order, each once."""
        return failures(self.checks)

    @property
    def failed(self) -> bool:
        """A check failed (or, for a report without checks, the report says it failed),
        whether or not the run was interrupted."""
        return bool(self.failures) if self.checks else self.recorded is False

    def check(self, name: str) -> Check | None:
        """The first check of that name, if the run has one."""
        return next((check for check in self.checks if check.name == name), None)

    @property
    def undecided(self) -> list[Check]:
        """The checks that could not decide, when nothing failed: why it is INCONCLUSIVE."""
        if any(check.failed for check in self.checks):
            return []
        return [check for check in self.checks if check.passed is None]

    @property
    def undecided_reasons(self) -> list[str]:
        """Why each check of :attr:`undecided` could not decide, for a list headed as such."""
        return [(check.sentence or check.name).removeprefix("inconclusive: ")
                for check in self.undecided]

    def exit_code(self, inconclusive: str | None = None) -> int:
        """0 passed, 1 failed, 130 interrupted, and for a run that could not be decided
        ``INCONCLUSIVE_CODE`` or what ``inconclusive`` ("fail", "pass") makes of it."""
        outcome = self.outcome
        if outcome == "INTERRUPTED":
            return INTERRUPTED_CODE
        if outcome == "INCONCLUSIVE":
            return INCONCLUSIVE_CHOICES.get(inconclusive or "", INCONCLUSIVE_CODE)
        return PASSED_CODE if outcome == "PASSED" else FAILED_CODE

    def as_dicts(self) -> list[dict[str, Any]]:
        """The checks as a report's run member holds them."""
        return [check.as_dict() for check in self.checks]
