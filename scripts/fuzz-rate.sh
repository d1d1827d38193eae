#!/usr/bin/env bash
# How fast each fuzzer runs: builds them as scripts/fuzz-smoke.sh does, then
# runs each in turn, alone on the machine, for a fixed time from its committed
# corpus (new units go to a scratch folder that is emptied first, so every
# measurement starts from the same inputs) and prints one row per fuzzer:
# runs, runs/s, peak RSS and the coverage libFuzzer counts (edges, features).
# The load average before each run is printed too, since another build on
# the machine slows the figures, and so is the CPU time the fuzzer used: runs
# per CPU second change less with the load than runs per second do.
# Usage: scripts/fuzz-rate.sh [seconds-per-fuzzer] [build-dir] [fuzzer...]
#   (defaults: 60 s, build-fuzz, every fuzzer).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=$(realpath -m "${2:-$root/build-fuzz}")
shift $(($# < 2 ? $# : 2))
# shellcheck source=scripts/fuzz-common.sh
source "$root/scripts/fuzz-common.sh"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${fuzz_targets[@]}")

mkdir -p "$build"
fuzz_build "$build" "${targets[@]}" >"$build/rate-build.log" 2>&1 || {
  tail -n 40 "$build/rate-build.log"
  exit 1
}

rows=()
for target in "${targets[@]}"; do
  scratch=$build/rate-corpus/$target
  rm -rf "$scratch"
  mkdir -p "$scratch"
  log=$build/rate-$target.log
  load=$(cut -d' ' -f1 /proc/loadavg)
  echo "== $target: ${seconds}s from fuzz/corpus/$target (load average $load)"
  TIMEFORMAT='%U %S'
  # The inner braces keep the log's redirection off time's own report.
  cpu=$( { time { (cd "$build" && "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    "$scratch" "$root/fuzz/corpus/$target") >"$log" 2>&1; }; } 2>&1) || {
    tail -n 40 "$log"
    echo "$target stopped with a finding; its log: $log"
    exit 1
  }
  row=$(fuzz_row "$target" "$log")
  per_cpu=$(echo "$row $cpu" | awk '{ printf "%d", $2 / ($7 + $8) }')
  rows+=("$row $per_cpu $load")
done

echo
printf '%-16s %10s %8s %8s %10s %10s %12s %6s\n' fuzzer runs runs/s "RSS MB" "cov edges" features "runs/CPU-s" load
for row in "${rows[@]}"; do
  # shellcheck disable=SC2086
  printf '%-16s %10s %8s %8s %10s %10s %12s %6s\n' $row
done
