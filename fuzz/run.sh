#!/usr/bin/env bash
# Builds the fuzz targets, replays every kept regression input, then fuzzes
# each target for a bounded time. Exits non-zero on any finding; a crashing
# input is left in build/fuzz/artifacts/<target>/ (copy it to
# fuzz/regressions/<target>/ once fixed, so it is replayed from then on).
#
# Usage: fuzz/run.sh [seconds per target, default 60] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
fuzz/build.sh "$@"
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < build/fuzz/targets.txt
fi

status=0
for target in "${targets[@]}"; do
  bin=build/fuzz/$target
  regressions=fuzz/regressions/$target
  inputs=()
  [ -d "$regressions" ] && mapfile -t inputs < <(find "$regressions" -type f ! -name '.*' | sort)
  if [ ${#inputs[@]} -gt 0 ]; then
    echo "== $target: replaying ${#inputs[@]} regression input(s)"
    "$bin" "${inputs[@]}" || { echo "== $target: a regression input fails" >&2; status=1; continue; }
  fi

  # The seeds are read only; new inputs go to a scratch corpus.
  work=build/fuzz/corpus/$target
  artifacts=build/fuzz/artifacts/$target/
  mkdir -p "$work" "$artifacts"
  echo "== $target: fuzzing for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
      -print_final_stats=1 -artifact_prefix="$artifacts" "$work" "fuzz/corpus/$target" \
      2> >(tee "build/fuzz/$target.log" | grep -E '^(stat::|Done |==[0-9]+==ERROR|SUMMARY)' >&2); then
    echo "== $target: FINDING, see $artifacts and build/fuzz/$target.log" >&2
    status=1
  fi
done
exit $status
