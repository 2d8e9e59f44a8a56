#!/usr/bin/env bash
# Debian packages the build and the tests can use. Each is optional for
# `pip install .` (the build falls back without it; the browser tests of the
# HTML report skip without chromium, the terminal ones without tmux, the
# metrics test without prometheus), so a failure here only warns.
#
# Usage: scripts/install-system-deps.sh [--missing-to FILE] [PACKAGE...]
#
# --missing-to FILE: FILE is left holding the packages that could not be
# installed (one line, space-separated), or removed when none are missing, so
# that `make` can tell a set-up that fell short from a complete one.
set -u
missing_to=""
if [ "${1-}" = "--missing-to" ]; then
  missing_to=$2
  shift 2
fi
want=(libsimdjson-dev chromium tmux prometheus "$@")

still_missing() {
  local pkg
  missing=()
  for pkg in "${want[@]}"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
}

note_missing() {
  [ -n "$missing_to" ] || return 0
  if [ ${#missing[@]} -eq 0 ]; then
    rm -f "$missing_to"
  else
    mkdir -p "$(dirname "$missing_to")"
    echo "${missing[*]}" > "$missing_to"
  fi
}

still_missing
if [ ${#missing[@]} -eq 0 ]; then
  note_missing
  exit 0
fi
if ! command -v apt-get >/dev/null 2>&1; then
  # No Debian here: nothing another try could change.
  echo "note: no apt-get here; building without: ${missing[*]}" >&2
  missing=()
  note_missing
  exit 0
fi
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing Debian packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# A package manager busy with another install is waited for a while, not failed at once.
wait_lock=(-o DPkg::Lock::Timeout=120)
if ! { $sudo apt-get "${wait_lock[@]}" update -qq \
       && $sudo apt-get "${wait_lock[@]}" install -y -qq "${missing[@]}"; } >/dev/null; then
  still_missing
  echo "warning: could not install ${missing[*]}; building without them" >&2
fi
still_missing
note_missing
exit 0
