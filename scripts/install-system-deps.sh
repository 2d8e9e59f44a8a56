#!/usr/bin/env bash
# Debian packages the build and the tests can use. Each is optional for
# `pip install .` (the build falls back without it; the browser tests of the
# HTML report skip without chromium, the terminal ones without tmux), so a
# failure here only warns.
set -u
want=(libsimdjson-dev chromium tmux "$@")
missing=()
for pkg in "${want[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if ! command -v apt-get >/dev/null 2>&1; then
  echo "note: no apt-get here; building without: ${missing[*]}" >&2
  exit 0
fi
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing Debian packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! { $sudo apt-get update -qq && $sudo apt-get install -y -qq "${missing[@]}"; } >/dev/null; then
  echo "warning: could not install ${missing[*]}; building without them" >&2
fi
exit 0
