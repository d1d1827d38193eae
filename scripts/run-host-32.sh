#!/usr/bin/env bash
# Builds the host test suite as 32-bit x86 (cmake/host-i386.cmake: gcc -m32,
# with GoogleTest compiled from Debian's googletest sources) and runs it, so
# that a fault that only a 32-bit UINTN shows (a size that wraps, an offset cut
# to 32 bits) fails a test. The image tests of this build load and run the
# ia32 images. The firmware tests (QEMU, the same images at either width) and
# the benchmarks (timing, 64-bit library) are left to the 64-bit build;
# sanitizers and fuzzers stay at 64 bits (scripts/run-sanitizers.sh,
# scripts/fuzz-smoke.sh).
# Usage: scripts/run-host-32.sh [build-dir]   (default: build-32)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-32}
jobs=$(nproc)

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/host-i386.cmake"
# A tree first configured without the toolchain keeps its 64-bit compiler.
if ! grep -q '^CMAKE_TOOLCHAIN_FILE:.*host-i386\.cmake$' "$build/CMakeCache.txt"; then
  echo "run-host-32: $build was configured as a 64-bit build; give another directory or remove it" >&2
  exit 1
fi
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs" -LE "firmware|bench"
