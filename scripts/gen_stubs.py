"""Regenerate the type stubs of the native modules from the built modules.

Usage: python scripts/gen_stubs.py [--check]
With --check, compare instead of writing and exit 1 on any difference.
"""

from __future__ import annotations

import dataclasses
import importlib
import sys
from pathlib import Path

from nanobind.stubgen import StubGen


ROOT = Path(__file__).resolve().parent.parent
STUBS = {
    "tovira.soak": ROOT / "src/tovira/soak.pyi",
    "tovira.management.inspection_journal": ROOT / "src/tovira/management/inspection_journal.pyi",
}


# Members that the host's dataclass decorator generates; the stub shows the
# decorator and the fields instead.
_DATACLASS_MEMBERS = {
    "__init__", "__repr__", "__eq__", "__hash__", "__match_args__",
    "__dataclass_params__", "__dataclass_fields__", "__annotations__",
}


class _StubGen(StubGen):
    """nanobind's generator, taught to render host data classes as data classes."""

    def put_type(self, tp, name):
        own = tp.__module__ == self.module.__name__ and (not name or name == tp.__name__)
        if not (own and dataclasses.is_dataclass(tp)):
            return super().put_type(tp, name)
        self.write_ln(f"@{self.bind('dataclasses', 'dataclass')}")
        self.write_ln(f"class {tp.__name__}:")
        self.depth += 1
        if tp.__doc__ and self.include_docstrings:
            self.put_docstr(tp.__doc__)
            self.write("\n")
        fields = dataclasses.fields(tp)
        for f in fields:
            self.write_ln(f"{f.name}: {self.type_str(f.type)}{self._field_default(f)}")
        self.write("\n")
        names = {f.name for f in fields} | _DATACLASS_MEMBERS
        for key, value in tp.__dict__.items():
            if key not in names and not key.startswith("__"):
                self.put(value, key, tp)
        self.depth -= 1

    @staticmethod
    def _field_default(f: dataclasses.Field) -> str:
        if f.default is not dataclasses.MISSING:
            return f" = {f.default!r}"
        if f.default_factory is not dataclasses.MISSING:
            return " = ..."
        return ""


def render(module_name: str) -> str:
    """The stub text nanobind's generator gives for one module."""
    module = importlib.import_module(module_name)
    gen = _StubGen(module, include_docstrings=True, include_private=False)
    gen.put(module)
    return gen.get()


def main(argv: list[str]) -> int:
    check = "--check" in argv
    stale = []
    for name, path in STUBS.items():
        text = render(name)
        if check:
            if not path.exists() or path.read_text(encoding="utf-8") != text:
                stale.append(str(path.relative_to(ROOT)))
        else:
            path.write_text(text, encoding="utf-8")
            print(f"wrote {path.relative_to(ROOT)}")
    if stale:
        print("stale stubs (run `make stubs`): " + ", ".join(stale))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
