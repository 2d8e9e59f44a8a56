#!/usr/bin/env bash
# The checks beyond `make test`: the test suite under ASan and UBSan, the
# journal's tests on a build without the native JSON reader, a bounded fuzz
# run of the native parsers, and the long load tests. Runs them all and fails
# if any of them failed.
#
# Environment: FUZZ_SECONDS (per fuzz target, default 60), VENV (the venv that
# `make test` set up, default .venv).
set -uo pipefail
cd "$(dirname "$0")/.."

VENV=${VENV:-.venv}
failed=()

step() {
  local name=$1
  shift
  echo "=== $name"
  local start=$SECONDS
  if "$@"; then
    echo "=== $name: passed ($((SECONDS - start)) s)"
  else
    echo "=== $name: FAILED ($((SECONDS - start)) s)" >&2
    failed+=("$name")
  fi
}

bash scripts/install-system-deps.sh clang libclang-rt-14-dev
[ -x "$VENV/bin/python" ] || make setup

step "sanitizers" scripts/test-sanitized.sh
step "host-json build" scripts/test-host-json.sh
step "fuzzing" fuzz/run.sh "${FUZZ_SECONDS:-60}"
step "load" "$VENV/bin/python" -m pytest -q -p no:cacheprovider -m slow

if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
