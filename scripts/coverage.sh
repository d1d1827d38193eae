#!/usr/bin/env bash
# Line and branch coverage of the driver code (support/, sectorgate/,
# recordpost/) reached by the host test suite, from clang's source-based
# coverage in a build tree of its own. Prints a table per file with a total,
# and writes an HTML report that marks every line and branch not taken.
# It is a map of untested paths, not a target: nothing here passes or fails
# on a figure. The image, firmware and benchmark tests run the drivers from
# their uninstrumented images or only time them, so they are left out.
# Usage: scripts/coverage.sh [build-dir]   (default: build-coverage)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-coverage}
jobs=$(nproc)
flags="-fprofile-instr-generate -fcoverage-mapping"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null

profiles=$build/coverage-profiles
rm -rf "$profiles"
mkdir -p "$profiles"
LLVM_PROFILE_FILE="$profiles/%p.profraw" \
  ctest --test-dir "$build" -j"$jobs" -LE "image|firmware|bench" --output-on-failure | grep -E "tests passed|Failed|\*\*\*"
llvm-profdata merge -sparse "$profiles"/*.profraw -o "$build/coverage.profdata"

# Every host test program outside tests/image: llvm-cov takes the first as
# its binary and the others as further objects.
objects=()
while IFS= read -r program; do
  [ ${#objects[@]} -gt 0 ] && objects+=(-object)
  objects+=("$program")
done < <(find "$build/tests" -path "$build/tests/image" -prune -o -type f -executable -name '*_test*' -print | sort)

# llvm-cov warns of "mismatched data" for inline members of the substitute
# firmware's header that a program includes but never calls; none of them is
# driver code, so that warning is dropped.
quiet() { "$@" 2> >(grep -v -e 'functions have mismatched data' -e $'^\e\[0m$' >&2); }

sources=("$root/support" "$root/sectorgate" "$root/recordpost")
quiet llvm-cov report -use-color=false -instr-profile="$build/coverage.profdata" -show-branch-summary -show-region-summary=false \
  "${objects[@]}" "${sources[@]}" | sed "s|$root/||"
quiet llvm-cov show -instr-profile="$build/coverage.profdata" -format=html -output-dir="$build/coverage-html" \
  -show-branches=count -show-line-counts-or-regions "${objects[@]}" "${sources[@]}"
echo "HTML report: ${build#"$root/"}/coverage-html/index.html"
