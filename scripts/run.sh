#!/usr/bin/env bash
# Installs what is missing, builds Korvex Helmsman in Release and starts it.
# The signal site is taken from KORVEX_SITE_BASE_URL when that is set in the
# environment; the build keeps it in its cache, so later runs need it no more.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
configure=(-DCMAKE_BUILD_TYPE=Release -DKORVEX_BUILD_TESTS=OFF)
if [[ -n "${KORVEX_SITE_BASE_URL+set}" ]]; then
  configure+=("-DKORVEX_SITE_BASE_URL=${KORVEX_SITE_BASE_URL}")
fi
cmake -S . -B build-release "${configure[@]}"
cmake --build build-release -j "$(nproc)"
exec build-release/app/korvex_helmsman
