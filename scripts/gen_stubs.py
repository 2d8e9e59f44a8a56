"""Regenerate the type stubs of the native modules from the built modules.

Usage: python scripts/gen_stubs.py [--check]
With --check, compare instead of writing and exit 1 on any difference.
"""

from __future__ import annotations

import importlib
import sys
from pathlib import Path

from nanobind.stubgen import StubGen


ROOT = Path(__file__).resolve().parent.parent
STUBS = {
    "tovira.soak": ROOT / "src/tovira/soak.pyi",
    "tovira.management.inspection_journal": ROOT / "src/tovira/management/inspection_journal.pyi",
}


def render(module_name: str) -> str:
    """The stub text nanobind's generator gives for one module."""
    module = importlib.import_module(module_name)
    gen = StubGen(module, include_docstrings=True, include_private=False)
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
