#!/usr/bin/env bash
# Installs what is missing, builds Korvex Helmsman in Release and starts it. Run it as
# the desktop user: the program then reaches the desktop's session bus and its
# credential store. Only the installation of missing packages needs root, and
# install-deps.sh asks sudo for it; without root or sudo it prints the command to run as
# root and this stops, having built nothing.
# The signal site is taken from KORVEX_SITE_BASE_URL when that is set in the
# environment; the build keeps it in its cache, so later runs need it no more.
set -euo pipefail
cd "$(dirname "$0")/.."
# The program is one Tk window, which needs an X display (a Wayland desktop gives one
# through XWayland): without one, stop now rather than after installing and building.
if [[ -z "${DISPLAY:-}" ]]; then
  if [[ -n "${WAYLAND_DISPLAY:-}" ]]; then
    echo "run.sh: no X display: WAYLAND_DISPLAY is set but DISPLAY is not, and the window needs X (XWayland); nothing was installed or built." >&2
  else
    echo "run.sh: no graphical display (DISPLAY is not set): run it from a desktop session; nothing was installed or built." >&2
  fi
  exit 1
fi
if command -v xdpyinfo >/dev/null 2>&1 && ! timeout 10 xdpyinfo >/dev/null 2>&1; then
  echo "run.sh: the display ${DISPLAY} does not answer: run it from a desktop session; nothing was installed or built." >&2
  exit 1
fi
bash scripts/install-deps.sh
configure=(-DCMAKE_BUILD_TYPE=Release -DKORVEX_BUILD_TESTS=OFF)
if [[ -n "${KORVEX_SITE_BASE_URL+set}" ]]; then
  configure+=("-DKORVEX_SITE_BASE_URL=${KORVEX_SITE_BASE_URL}")
fi
cmake -S . -B build-release "${configure[@]}"
cmake --build build-release -j "$(nproc)"
exec build-release/app/korvex_helmsman
