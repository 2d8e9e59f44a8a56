#!/usr/bin/env bash
# Builds the libFuzzer targets with ASan and UBSan into build/fuzz/.
# Usage: fuzz/build.sh [target...]   (default: every target)
set -euo pipefail
cd "$(dirname "$0")/.."
source fuzz/targets.sh

CXX=${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++ || true)}
[ -n "$CXX" ] || { echo "clang++ not found (scripts/install-system-deps.sh clang libclang-rt-14-dev)" >&2; exit 2; }

out=build/fuzz
mkdir -p "$out"
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -Ifuzz -Isrc/journal/core)

for target in "${@:-${FUZZ_TARGETS[@]}}"; do
  read -r -a sources <<<"$(target_sources "$target")"
  read -r -a libs <<<"$(target_libs "$target")"
  "$CXX" "${flags[@]}" "fuzz/${target}_fuzz.cpp" "${sources[@]}" "${libs[@]}" -o "$out/$target"
done
