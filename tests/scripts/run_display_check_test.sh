#!/usr/bin/env bash
# scripts/run.sh stops before installing or building when there is no display to open
# its window on, and goes on to the installation when there is one. It runs here from a
# copy of the scripts folder whose installer only leaves a mark and stops, so that
# nothing is installed or built whatever the outcome.
set -uo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/scripts"
cp "$repo/scripts/run.sh" "$work/scripts/run.sh"
cat >"$work/scripts/install-deps.sh" <<'STUB'
touch "$(dirname "$0")/../installer-ran"
exit 7
STUB

failures=0
# expect <label> <exit status> <text on stderr, or ""> <installer runs: yes|no> -- <env arguments>
expect() {
  local label="$1" want_status="$2" want_text="$3" want_install="$4"
  shift 5
  rm -f "$work/installer-ran"
  local err status
  err="$(env "$@" bash "$work/scripts/run.sh" 2>&1 >/dev/null)"
  status=$?
  local ran=no
  [[ -e "$work/installer-ran" ]] && ran=yes
  if [[ "$status" != "$want_status" || "$ran" != "$want_install" || ( -n "$want_text" && "$err" != *"$want_text"* ) ]]; then
    echo "FAIL $label: status $status (want $want_status), installer ran: $ran (want $want_install), stderr: $err"
    failures=$((failures + 1))
  else
    echo "ok   $label"
  fi
}

expect "no display at all" 1 "run.sh: no graphical display (DISPLAY is not set)" no -- -u DISPLAY -u WAYLAND_DISPLAY
expect "an empty DISPLAY" 1 "run.sh: no graphical display (DISPLAY is not set)" no -- -u WAYLAND_DISPLAY DISPLAY=
expect "Wayland without X" 1 "run.sh: no X display: WAYLAND_DISPLAY is set but DISPLAY is not" no -- \
  -u DISPLAY WAYLAND_DISPLAY=wayland-0
if command -v xdpyinfo >/dev/null 2>&1; then
  expect "a display that does not answer" 1 "run.sh: the display :987 does not answer" no -- DISPLAY=:987
fi
if [[ -n "${DISPLAY:-}" ]]; then
  # The display the tests run under (xvfb-run): the check passes and the installer runs.
  expect "a display that answers" 7 "" yes -- "DISPLAY=$DISPLAY"
fi
((failures == 0))
