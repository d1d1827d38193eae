#!/usr/bin/env bash
# A long run of every fuzzer at once, one process each on the machine's
# cores, from its committed corpus. New inputs collect in a scratch corpus;
# when time is up, those that reach coverage the committed corpus lacks are
# merged into fuzz/corpus/<fuzzer> (libFuzzer's -merge=1 keeps the smallest
# input for each new feature), ready to commit. Ends with a table of runs,
# runs/s, coverage, new units and findings; each finding leaves its
# reproducer in <build-dir>/findings with the one-line command that replays
# it, and makes the exit status 1.
#
# runs/s here is each fuzzer's share of the machine: with more fuzzers than
# cores they take turns (scripts/fuzz-rate.sh measures each alone).
# Usage: scripts/fuzz-long.sh [minutes] [build-dir]   (defaults: 60, build-fuzz)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-60}
build=$(realpath -m "${2:-$root/build-fuzz}")
# shellcheck source=scripts/fuzz-common.sh
source "$root/scripts/fuzz-common.sh"

echo "building the fuzzers in $build"
mkdir -p "$build"
fuzz_build "$build" "${fuzz_targets[@]}" >"$build/long-build.log" 2>&1 || {
  tail -n 40 "$build/long-build.log"
  exit 1
}

findings=$build/findings
mkdir -p "$findings"
declare -A pid=() before=()
for target in "${fuzz_targets[@]}"; do
  scratch=$build/long-corpus/$target
  rm -rf "$scratch"
  mkdir -p "$scratch"
  rm -f "$findings/$target"-*
  before[$target]=$(find "$root/fuzz/corpus/$target" -type f | wc -l)
  # An input that runs for 25 s is itself a finding (a hang).
  (cd "$build" && exec "$build/fuzz/$target" -max_total_time=$((minutes * 60)) -timeout=25 \
    -print_final_stats=1 -artifact_prefix="$findings/$target-" \
    "$scratch" "$root/fuzz/corpus/$target") >"$build/long-$target.log" 2>&1 &
  pid[$target]=$!
done
echo "running ${#fuzz_targets[@]} fuzzers for $minutes min on $(nproc) cores (load average $(cut -d' ' -f1 /proc/loadavg)); logs: $build/long-<fuzzer>.log"

for target in "${fuzz_targets[@]}"; do
  wait "${pid[$target]}" || true
done

rows=()
for target in "${fuzz_targets[@]}"; do
  # Only what adds coverage to the committed corpus goes into it.
  (cd "$build" && "$build/fuzz/$target" -merge=1 "$root/fuzz/corpus/$target" "$build/long-corpus/$target") \
    >"$build/long-$target-merge.log" 2>&1
  added=$(($(find "$root/fuzz/corpus/$target" -type f | wc -l) - ${before[$target]}))
  found=$(fuzz_findings "$build" "$target" | grep -c replay: || true)
  read -r name runs rate rss cov ft <<<"$(fuzz_row "$target" "$build/long-$target.log")"
  rows+=("$name ${runs:--} ${rate:--} ${cov:--} ${ft:--} ${rss:--} $added $found")
done

echo
echo "after $minutes min (load average $(cut -d' ' -f1 /proc/loadavg)):"
printf '%-16s %12s %8s %10s %10s %8s %10s %9s\n' fuzzer runs runs/s "cov edges" features "RSS MB" "new units" findings
status=0
for row in "${rows[@]}"; do
  # shellcheck disable=SC2086
  printf '%-16s %12s %8s %10s %10s %8s %10s %9s\n' $row
done
for target in "${fuzz_targets[@]}"; do
  if [ -n "$(fuzz_findings "$build" "$target")" ]; then
    status=1
    echo
    echo "$target found something (its log: $build/long-$target.log):"
    fuzz_findings "$build" "$target" | sed 's/^/  /'
  fi
done
echo
echo "New units are in fuzz/corpus/<fuzzer>; 'git status fuzz/corpus' lists them for committing."
exit $status
