#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) in their own build directory and runs every
# one from its committed seed corpus for a bounded time, all at once on the
# machine's cores; each fuzzer's log is printed when all have ended. A crash,
# a sanitizer report or a divergence from the model fails the run, and its
# reproducer and the command that replays it are named.
# Usage: scripts/fuzz-smoke.sh [seconds-per-target] [build-dir]
#   (defaults: 60 s, build-fuzz).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
# Absolute, since each fuzzer runs from inside the build directory.
build=$(realpath -m "${2:-$root/build-fuzz}")
# shellcheck source=scripts/fuzz-common.sh
source "$root/scripts/fuzz-common.sh"

fuzz_build "$build" "${fuzz_targets[@]}"

findings=$build/findings
mkdir -p "$findings"
declare -A pid=()
for target in "${fuzz_targets[@]}"; do
  # New inputs go to a scratch corpus so the committed seeds stay as they are.
  scratch=$build/corpus/$target
  mkdir -p "$scratch"
  rm -f "$findings/$target"-*
  echo "started $target for ${seconds}s"
  (cd "$build" && exec "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings/$target-" "$scratch" "$root/fuzz/corpus/$target") >"$build/smoke-$target.log" 2>&1 &
  pid[$target]=$!
done

failed=()
for target in "${fuzz_targets[@]}"; do
  wait "${pid[$target]}" || failed+=("$target")
done
for target in "${fuzz_targets[@]}"; do
  echo "== $target: ${seconds}s from $root/fuzz/corpus/$target"
  cat "$build/smoke-$target.log"
done
[ ${#failed[@]} -eq 0 ] && exit 0
for target in "${failed[@]}"; do
  echo "$target FAILED; its reproducer and the command that replays it:"
  fuzz_findings "$build" "$target" | sed 's/^/  /'
done
exit 1
