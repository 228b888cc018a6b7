#!/usr/bin/env bash
# Installs what is missing, builds Korvex Helmsman with its tests and runs every
# test under a virtual display and a private session bus. Exits non-zero on any
# failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_BUILD_TESTS=ON
cmake --build build-test -j "$(nproc)"
jobs="$(nproc)"
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir build-test --output-on-failure --timeout 600 -j "$jobs"
