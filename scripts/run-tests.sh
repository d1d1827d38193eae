#!/usr/bin/env bash
# Builds both images and the host test suite and runs every test: the plain
# build (unit, image and firmware tests), the same host suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a short run of each
# fuzzer. The benchmarks are built here and timed only on request
# (ctest --test-dir build -L bench): a timing bound is no gate for a shared runner.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

jobs=$(nproc)
echo "== Plain build: images, unit, image and firmware tests"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" -j"$jobs"
ctest --test-dir "$root/build" --output-on-failure -j"$jobs" -LE bench

echo "== Host suite under AddressSanitizer and UndefinedBehaviorSanitizer"
"$root/scripts/run-sanitizers.sh" "$root/build-asan"

echo "== Fuzz smoke"
"$root/scripts/fuzz-smoke.sh" "${FUZZ_SECONDS:-60}" "$root/build-fuzz"

echo "== All tests passed"
