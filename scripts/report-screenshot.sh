#!/usr/bin/env bash
# Make the README's picture of the HTML report: a short soak of the demo
# product with an injected leak, its HTML report, and a headless Chromium
# screenshot of it.
#
#   scripts/report-screenshot.sh [OUT.png]     (default: docs/html-report.png)
#
# Environment: VENV (default .venv), SECONDS_TO_RUN (soak length, default 30).
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=${VENV:-.venv}
out=${1:-docs/html-report.png}
chromium=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$chromium" ]; then
  echo "no chromium here: bash scripts/install-system-deps.sh installs it" >&2
  exit 2
fi
[ -x "$VENV/bin/python" ] || make setup
py=$(cd "$VENV/bin" && pwd)/python

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The run fails on its injected leak (exit 1); that is the run worth showing.
(cd "$work" && "$py" -m tovira demo-images parts >/dev/null)
(cd "$work" && "$py" -m tovira soak --images parts --product demo-part \
    --seconds "${SECONDS_TO_RUN:-30}" --every 1 --max-growth-mb 5 --max-slowdown 0.25 \
    --max-leak-mb-per-hour 100 --max-latency-growth 1 \
    --leak-kb 25 --json soak.json --data data 2>/dev/null) || true
(cd "$work" && "$py" -m tovira report soak.json -o report.html --data data)

sandbox=()
[ "$(id -u)" -ne 0 ] || sandbox=(--no-sandbox)
# The page needs nothing from outside; any attempt would fail here rather than leave.
"$chromium" --headless "${sandbox[@]}" --disable-gpu --hide-scrollbars --no-first-run \
  --disable-background-networking --host-resolver-rules="MAP * ~NOTFOUND" \
  --proxy-server=http://127.0.0.1:9 --window-size=1000,2200 \
  --screenshot="$work/shot.png" "file://$work/report.html" >"$work/chromium.log" 2>&1 \
  || { cat "$work/chromium.log" >&2; echo "chromium could not take the screenshot" >&2; exit 1; }
mkdir -p "$(dirname "$out")"
cp "$work/shot.png" "$out"
echo "screenshot: $out"
