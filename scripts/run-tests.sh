#!/usr/bin/env bash
# Builds both images and the host test suite and runs every test, in phases:
# packages, the plain build, its unit, image and firmware tests, the host suite
# again as 32-bit x86, the same host suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a short run of each fuzzer. The benchmarks are built here and timed only on request
# (ctest --test-dir build -L bench): a timing bound is no gate for a shared runner.
#
# Each phase writes its detail to build/logs/<n>-<phase>.log; the console gets
# a line as each phase starts and ends, and a summary of every phase at the
# end. The first phase that fails stops the run: the summary names it, the
# tail of its log follows, and the exit status is 1.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
logs=$root/build/logs
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}
mkdir -p "$logs"

phase_packages() { "$root/scripts/install-deps.sh"; }
phase_build() {
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build "$root/build" -j"$jobs"
}
phase_tests() { ctest --test-dir "$root/build" --output-on-failure -j"$jobs" -LE bench; }
phase_host32() { "$root/scripts/run-host-32.sh" "$root/build-32"; }
phase_sanitizers() { "$root/scripts/run-sanitizers.sh" "$root/build-asan"; }
phase_fuzz() { "$root/scripts/fuzz-smoke.sh" "$fuzz_seconds" "$root/build-fuzz"; }

# The line that says how a phase ended, from its log and exit code.
ctest_verdict() { grep -E '^[0-9]+% tests passed' "$1" | tail -n 1; }
result_packages() { grep -E '^packages: (all|installed)' "$1" | tail -n 1 | sed 's/^packages: //'; }
result_build() {
  if [ "$2" -ne 0 ]; then
    grep -m 1 -E 'error|Error' "$1"
    return
  fi
  local arch image path line=""
  for arch in x64 aa64 ia32; do
    line+="$arch:"
    for image in sectorgate recordpost; do
      path="$root/build/images/$arch/$image.efi"
      [ -f "$path" ] && line+=" $image.efi $(stat -c %s "$path")"
    done
    line+="; "
  done
  echo "${line%; } bytes"
}
result_tests() { ctest_verdict "$1"; }
result_host32() { ctest_verdict "$1"; }
result_sanitizers() { ctest_verdict "$1"; }
result_fuzz() {
  awk '/^== [a-z_]+:/ { target = $2; sub(":", "", target) }
       /^Done [0-9]+ runs/ { line = line sep target " " $2 " runs in " $5 " s"; sep = ", " }
       END { print line }' "$1"
}

order=(packages build tests host32 sanitizers fuzz)
declare -A what=(
  [packages]="Debian packages (scripts/install-deps.sh)"
  [build]="plain build: the images for x64, aa64 and ia32, host tests, benchmarks"
  [tests]="unit, image and firmware tests (ctest -LE bench)"
  [host32]="host suite as 32-bit x86 (scripts/run-host-32.sh)"
  [sanitizers]="host suite under ASan + UBSan (scripts/run-sanitizers.sh)"
  [fuzz]="fuzz smoke, ${fuzz_seconds} s per fuzzer (scripts/fuzz-smoke.sh)"
)
declare -A status=() seconds=() result=() logfile=()
failed=""

clock() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

# The newest sign of progress in a phase's log: make's percentage of build
# steps, ctest's count of tests, or a fuzzer's count of runs.
progress_in() {
  tac "$1" 2>/dev/null | awk '
    match($0, /^\[ *[0-9]+%\]/) { step = substr($0, 2, RLENGTH - 2); gsub(/ /, "", step); print "build " step " of its steps"; exit }
    match($0, /^ *[0-9]+\/ *[0-9]+ Test/) { split($0, n, "/"); gsub(/ /, "", n[1]); split(n[2], m, " "); print "test " n[1] " of " m[1]; exit }
    match($0, /^#[0-9]+/) { print "fuzzing, run " substr($0, 2, RLENGTH - 1); exit }'
}

# While a phase runs with its output in a log: one line on a terminal,
# rewritten every second; elsewhere (CI) a line a minute.
watch_phase() {
  local log=$1 started=$2 shown=0 elapsed line
  while sleep 1; do
    elapsed=$((SECONDS - started))
    line="$(progress_in "$log")"
    line="${line:-starting}, $(clock "$elapsed") elapsed"
    if [ -t 1 ]; then
      printf '\r      %s\033[K' "$line"
    elif [ $((elapsed - shown)) -ge 60 ]; then
      echo "      ... $line"
      shown=$elapsed
    fi
  done
}

number=0
for phase in "${order[@]}"; do
  number=$((number + 1))
  logfile[$phase]=$logs/$number-$phase.log
  echo "[$number/${#order[@]}] ${what[$phase]}: log in ${logfile[$phase]#"$root/"}"
  started=$SECONDS
  if [ "$phase" = packages ]; then
    # Installing on a fresh machine takes minutes: show apt's progress as it goes.
    "phase_$phase" 2>&1 | tee "${logfile[$phase]}" | sed 's/^/      /'
    code=${PIPESTATUS[0]}
  else
    watch_phase "${logfile[$phase]}" "$started" &
    watcher=$!
    "phase_$phase" >"${logfile[$phase]}" 2>&1
    code=$?
    kill "$watcher" 2>/dev/null
    wait "$watcher" 2>/dev/null
    [ -t 1 ] && printf '\r\033[K'
  fi
  seconds[$phase]=$((SECONDS - started))
  result[$phase]=$("result_$phase" "${logfile[$phase]}" $code)
  if [ $code -eq 0 ]; then
    status[$phase]=passed
  else
    status[$phase]=FAILED
    failed=$phase
  fi
  echo "      ${status[$phase]} in $(clock "${seconds[$phase]}")"
  [ -n "$failed" ] && break
done

echo
echo "Summary"
for phase in "${order[@]}"; do
  if [ -z "${status[$phase]:-}" ]; then
    printf '  %-7s %5s  %s\n' "not run" "" "${what[$phase]}"
    continue
  fi
  printf '  %-7s %5s  %s\n' "${status[$phase]}" "$(clock "${seconds[$phase]}")" "${what[$phase]}"
  [ -n "${result[$phase]}" ] && printf '  %13s  %s\n' "" "${result[$phase]}"
  printf '  %13s  log: %s\n' "" "${logfile[$phase]#"$root/"}"
done

if [ -n "$failed" ]; then
  echo
  echo "The phase that failed: ${what[$failed]}. The last 40 lines of ${logfile[$failed]#"$root/"}:"
  tail -n 40 "${logfile[$failed]}" | sed 's/^/  | /'
  echo "Tests FAILED in phase '$failed'"
  exit 1
fi
echo "All ${#order[@]} phases passed"
