#!/usr/bin/env bash
# Build the journal without the native JSON reader (every history line then
# goes through the host's json.loads) into its own venv and run the journal's
# tests against that build.
#
# Usage: scripts/test-host-json.sh [pytest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
VENV=${HOST_JSON_VENV:-.venv-hostjson}

test -x "$VENV/bin/python" || "$PYTHON" -m venv "$VENV"
"$VENV/bin/python" -m pip install -q --force-reinstall --no-deps \
  -Cbuild-dir=build/hostjson -Ccmake.define.TOVIRA_USE_SIMDJSON=OFF .
"$VENV/bin/python" -m pip install -q "pytest>=7" "hypothesis>=6" numpy opencv-python-headless

# Refuse to report a run of the build it was not meant to test.
"$VENV/bin/python" -c "
from tovira.management import inspection_journal as ij
raise SystemExit('built with the native JSON reader' if ij._FAST_JSON else 0)"
# ... and the build says so itself.
"$VENV/bin/python" -m tovira --version | grep -x "native JSON reader: not built in (the host's json is used)" >/dev/null

"$VENV/bin/python" -m pytest -q -p no:cacheprovider tests/journal tests/hardening/test_hostile.py "$@"
