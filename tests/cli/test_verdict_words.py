"""The harness's reasons reworded: the command says the new words and decides as before."""

from __future__ import annotations

import json
import subprocess
import sys

import pytest

from report_fixtures import report, write

REWORDED = """
import sys
from tovira import soak
from tovira.cli import main
soak.REASONS["memory_growth"] = "memory rose {memory_growth_mb:.0f} MB, over {max_growth_mb:.0f}"
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.parametrize("growth_limit,code", [("50", 1), ("100", 0)])
def test_judge_decides_the_same_whatever_the_harness_calls_a_growth(tmp_path, growth_limit,
                                                                     code):
    made = report(12, leak_mb_per_sample=9.0)   # 90 MB since the second sample
    for taken in made["samples"]:
        taken["error"] = 0
    made["totals"] = made["samples"][-1]
    write(tmp_path / "r.json", made)
    done = subprocess.run([sys.executable, "-c", REWORDED, "judge", "r.json", "--max-growth-mb",
                           growth_limit, "--max-leak-mb-per-hour", "100000", "--json", "j.json"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == code, done.stdout + done.stderr
    checks = json.loads((tmp_path / "j.json").read_text(encoding="utf-8"))["run"]["checks"]
    assert "harness" not in [c["name"] for c in checks]
    (growth,) = [c for c in checks if c["name"] == "max-growth-mb"]
    if code:
        assert "\nFAILED\n  - memory rose 90 MB, over 50\n" in done.stdout
        assert (growth["passed"], growth["sentence"]) == (False, "memory rose 90 MB, over 50")
    else:
        assert "\nPASSED - " in done.stdout and growth["passed"] is True
