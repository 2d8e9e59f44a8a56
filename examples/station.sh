#!/bin/sh
# A station written without tovira: it appends its own journal lines, 20 parts a second.
#
#     sh examples/station.sh ROOT PRODUCT [--no-ts]
#
# Each line is one JSON object appended whole under the history's lock (flock), which
# opens the file by its name once the lock is held, so that a prune loses no line. With
# --no-ts the records carry no "ts", as a station without a clock might write them:
# they are counted, but give no latency.
root=$1 product=$2 clock=${3:-}
logs="$root/products/$product/logs"
mkdir -p "$logs"
trap 'exit 0' TERM
frame=0
while :; do
    frame=$((frame + 1))
    verdict=OK
    [ $((frame % 7)) -eq 0 ] && verdict=NG
    ts=
    [ "$clock" = --no-ts ] || ts="\"ts\": $(date +%s.%N), "
    line=$(printf '{%s"frame_id": %d, "verdict": "%s", "elapsed_ms": %d.%d, "module": "shell"}' \
        "$ts" "$frame" "$verdict" $((3 + frame % 2)) $((frame % 10)))
    flock "$logs/results.jsonl" sh -c 'printf "%s\n" "$1" >> "$2"' sh "$line" "$logs/results.jsonl"
    sleep 0.05
done
