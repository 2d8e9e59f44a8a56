"""The shipped type stubs match what the built modules expose."""

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def test_stubs_match_built_modules():
    done = subprocess.run(
        [sys.executable, str(ROOT / "scripts/gen_stubs.py"), "--check"],
        capture_output=True, text=True,
    )
    assert done.returncode == 0, done.stdout + done.stderr
