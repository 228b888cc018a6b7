#!/usr/bin/env bash
# Builds the whole test suite with g++ under AddressSanitizer and
# UndefinedBehaviorSanitizer (in build-asan/) and runs it as scripts/test.sh runs the
# plain one. Leaks that live inside system libraries are suppressed, each one named,
# in scripts/lsan-suppressions.txt; any other leak, memory error or undefined
# behaviour fails its test. For local use (CI does not run it): it is several times
# slower than the plain suite. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --test

sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan-suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_BUILD_TESTS=ON \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_C_FLAGS="$sanitizers" -DCMAKE_CXX_FLAGS="$sanitizers" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
cmake --build build-asan -j "$(nproc)"
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir build-asan --output-on-failure --timeout 1200 -j "$(nproc)"
