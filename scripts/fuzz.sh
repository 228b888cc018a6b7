#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-fuzz/), runs each one on every seed of
# fuzz/corpus/<target>/ and then fuzzes it for the given number of seconds (default 60)
# on a temporary copy of its seeds, so that the inputs fuzzing adds stay out of the
# repository. Fails on any crash, failed check, sanitizer report, leak, or single
# input that runs longer than 10 s; the input that failed is kept in
# build-fuzz/artifacts/.
#
#   bash scripts/fuzz.sh [seconds] [target...]
#
# Targets are the folder names under fuzz/corpus/ (all by default). FUZZ_JOBS targets
# run at a time (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds] [target...]" >&2
  exit 2
fi
(($# > 0)) && shift
parallel="${FUZZ_JOBS:-$(nproc)}"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
for name in "${targets[@]}"; do
  if [[ ! -d "fuzz/corpus/$name" || ! -f "fuzz/${name}_fuzzer.cpp" ]]; then
    echo "fuzz: no target named '$name'" >&2
    exit 2
  fi
done

bash scripts/install-deps.sh --fuzz
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_FUZZ=ON > /dev/null
cmake --build build-fuzz -j "$parallel" --target "${targets[@]/%/_fuzzer}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
artifacts="$PWD/build-fuzz/artifacts"
mkdir -p "$artifacts"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Every seed (the links to tests/data/repro/ too) runs once as it is; fuzzing then
# starts from a copy of the seeds under 16 KiB, so that mutating an input of some
# 100 kB, kept for its size, does not take up the time.
run_target() {
  local name="$1" status=0 fuzzer="build-fuzz/fuzz/${1}_fuzzer"
  local -a seeds
  mapfile -t seeds < <(find -L "fuzz/corpus/$name" -type f | sort)
  "$fuzzer" -timeout=10 -artifact_prefix="$artifacts/$name-" "${seeds[@]}" > "$work/$name.log" 2>&1 || status=$?
  if ((status == 0)); then
    mkdir "$work/$name"
    find -L "fuzz/corpus/$name" -type f -size -16k -exec cp {} "$work/$name/" \;
    "$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
      "$work/$name" >> "$work/$name.log" 2>&1 || status=$?
  fi
  echo "$status" > "$work/$name.status"
}

echo "Fuzzing ${#targets[@]} targets for ${seconds} s each, ${parallel} at a time"
for name in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  run_target "$name" &
done
wait

failed=()
for name in "${targets[@]}"; do
  status="$(cat "$work/$name.status")"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log" | tail -n 1)"
  if [[ "$status" == 0 ]]; then
    printf '  %-18s ok      %12s runs\n' "$name" "${runs:-?}"
  else
    printf '  %-18s FAILED  %12s runs (exit %s)\n' "$name" "${runs:-?}" "$status"
    failed+=("$name")
  fi
done
for name in "${failed[@]}"; do
  echo
  echo "==== $name: the end of libFuzzer's report (inputs kept in build-fuzz/artifacts/) ===="
  grep -v -E '^#[0-9]+\s+(NEW|REDUCE|pulse|INITED)|^(INFO|MS): ' "$work/$name.log" | tail -n 60
done
if ((${#failed[@]})); then
  echo "Fuzzing FAILED: ${failed[*]}"
  exit 1
fi
echo "Fuzzing passed"
