#!/usr/bin/env bash
# Installs what is missing, builds Korvex Helmsman with its tests and runs every
# test under a virtual display and a private session bus; then runs each fuzz target
# for a short while (scripts/fuzz.sh). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

# The closing line also when no test can run, then the failed step's status.
build_failed() {
  local status=$1 step=$2
  echo "Tests: FAILED (build failed at $step). Fuzzing: not run."
  exit "$status"
}
bash scripts/install-deps.sh --test --fuzz || build_failed $? install
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_BUILD_TESTS=ON || build_failed $? configure
cmake --build build-test -j "$(nproc)" || build_failed $? compile
jobs="$(nproc)"
tests=0
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir build-test --output-on-failure --timeout 600 -j "$jobs" || tests=$?

fuzzing=0
bash scripts/fuzz.sh 15 || fuzzing=$?

echo "Tests: $( ((tests == 0)) && echo passed || echo FAILED ). Fuzzing: $( ((fuzzing == 0)) && echo passed || echo FAILED )."
((tests == 0 && fuzzing == 0))
