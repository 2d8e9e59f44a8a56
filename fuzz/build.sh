#!/usr/bin/env bash
# Configures and builds the libFuzzer targets (CMake option TOVIRA_FUZZ) with
# ASan and UBSan into build/fuzz/; the configured target names are written to
# build/fuzz/targets.txt.
# Usage: fuzz/build.sh [target...]   (default: every target)
set -euo pipefail
cd "$(dirname "$0")/.."

CXX=${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++ || true)}
[ -n "$CXX" ] || { echo "clang++ not found (scripts/install-system-deps.sh clang libclang-rt-14-dev)" >&2; exit 2; }

out=build/fuzz
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
[ -f "$out/CMakeCache.txt" ] || cmake -S . -B "$out" "${generator[@]}" -DTOVIRA_FUZZ=ON \
  -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$out" -j 2 ${1:+--target "$@"} >/dev/null
