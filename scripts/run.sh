#!/usr/bin/env bash
# Installs what is missing, builds Korvex Helmsman in Release and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKORVEX_BUILD_TESTS=OFF
cmake --build build-release -j "$(nproc)"
exec build-release/app/korvex_helmsman
