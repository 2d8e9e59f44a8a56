"""The public library (runs, stations, views, products) type-checks as shipped."""

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def test_the_library_type_checks():
    library = ["src/tovira/runs", "src/tovira/stations", "src/tovira/views",
               "src/tovira/products.py"]
    done = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", *library], cwd=ROOT,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
