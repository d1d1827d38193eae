#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) in their own build directory and runs each
# from its committed seed corpus for a bounded time. A crash, a sanitizer
# report or a divergence from the model fails the run.
# Usage: scripts/fuzz-smoke.sh [seconds-per-target] [build-dir]
#   (defaults: 60 s, build-fuzz).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
# Absolute, since each fuzzer runs from inside the build directory.
build=$(realpath -m "${2:-$root/build-fuzz}")
targets=(transfer_fuzzer hub_fuzzer)
instrument="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$instrument"
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for target in "${targets[@]}"; do
  seeds="$root/fuzz/corpus/$target"
  # New inputs go to a scratch corpus so the committed seeds stay as they are.
  scratch="$build/corpus/$target"
  mkdir -p "$scratch"
  echo "== $target: ${seconds}s from $seeds"
  (cd "$build" && "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 "$scratch" "$seeds")
done
