#!/usr/bin/env bash
# Build the native modules with AddressSanitizer and UndefinedBehaviorSanitizer
# (gcc) into their own venv and run the whole test suite under them.
# Fails when the build or a test fails, or when a sanitizer reports anything,
# in the test process or in any process it starts.
#
# Usage: scripts/test-sanitized.sh [pytest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
VENV=${ASAN_VENV:-.venv-asan}
REPORTS=$(mktemp -d)
trap 'rm -rf "$REPORTS"' EXIT

test -x "$VENV/bin/python" || "$PYTHON" -m venv --system-site-packages "$VENV"

# A build dir of its own, so the sanitized objects never mix with a normal build.
# One pip call: a second one naming "." would rebuild without the sanitizers.
CC=gcc CXX=g++ TOVIRA_SANITIZE=address,undefined \
  "$VENV/bin/python" -m pip install -q --force-reinstall --no-deps \
  -Cbuild-dir=build/asan -Ccmake.build-type=RelWithDebInfo ".[test]"
"$VENV/bin/python" -m pip install -q "pytest>=7" "hypothesis>=6" "nanobind>=2.4" numpy opencv-python-headless \
  "psutil>=5.9" "rich>=13" "matplotlib>=3.7" "jinja2>=3.1" "mypy>=1.8" "prometheus_client>=0.20" \
  "junitparser>=3"

# Refuse to report a clean run of modules that were not instrumented.
for mod in tovira.soak tovira.management.inspection_journal; do
  so=$("$VENV/bin/python" -c "import importlib.util as u; print(u.find_spec('$mod').origin)")
  readelf -d "$so" | grep -q 'NEEDED.*libasan' || { echo "$mod is not built with ASan" >&2; exit 2; }
done

libasan=$(gcc -print-file-name=libasan.so)
libubsan=$(gcc -print-file-name=libubsan.so)
[ -f "$libasan" ] && [ -f "$libubsan" ] || { echo "gcc sanitizer runtimes not found" >&2; exit 2; }

# The interpreter is not instrumented, so ASan's runtime must come first in
# the process. Reports go to files so that those of child processes are seen
# too. Leak checking is off: the interpreter keeps memory alive at exit on
# purpose. The quarantine is cut to 64 MB so that a freed block larger than
# that goes back to the system at once, as it does without ASan (the memory
# probe's tests free 200 MB and look at the resident set); freed memory below
# that size is still held back to catch use after free.
export LD_PRELOAD="$libasan $libubsan"
export ASAN_OPTIONS="detect_leaks=0:quarantine_size_mb=64:abort_on_error=1:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$REPORTS/asan"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$REPORTS/ubsan"
export PYTHONMALLOC=malloc  # every allocation through ASan's allocator
export PYTHONFAULTHANDLER=1
# Under ASan malloc is the sanitizer's, so no soak can read the heap in use and each one
# would say so on its terminal, below the live line the layout tests measure. The heap
# tests clear this to see that sentence.
export TOVIRA_HEAP=off

# The src layout keeps the source tree off sys.path: the installed, sanitized package is tested.
# UBSan ignores log_path when it shares the process with ASan, so its reports
# are also looked for in the output (a test shows a child's stderr when it fails).
set +e
"$VENV/bin/python" -m pytest -q -p no:cacheprovider "$@" 2>&1 | tee "$REPORTS/pytest.out"
status=${PIPESTATUS[0]}
set -e
if grep -qE 'runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer' "$REPORTS/pytest.out"; then
  echo "sanitizer report in the test output" >&2
  status=1
fi
rm "$REPORTS/pytest.out"

if compgen -G "$REPORTS/*" >/dev/null; then
  echo "sanitizer reports:" >&2
  for f in "$REPORTS"/*; do echo "== ${f##*/}" >&2; cat "$f" >&2; done
  status=1
fi
exit $status
