# What the fuzz scripts share (sourced, not run): the list of fuzzers, the
# instrumented build, and reading a libFuzzer log.

# Every libFuzzer target; each has its committed corpus in fuzz/corpus/<name>.
fuzz_targets=(transfer_fuzzer hub_fuzzer gate_fuzzer)

# The whole project compiled with both sanitizers; the fuzzer's coverage
# hooks go only into the sources named in fuzz/coverage-sources.txt, so that
# the drivers' own branches guide the fuzzer.
fuzz_instrument="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# fuzz_build BUILD-DIR TARGET...
fuzz_build() {
  local build=$1 allowlist=$1/coverage-allowlist.txt ignorelist=$1/coverage-ignorelist.txt
  shift
  mkdir -p "$build"
  # clang matches the allowlist against absolute source paths, and only
  # instruments a function whose name is listed as well.
  {
    grep -v -e '^#' -e '^$' "$root/fuzz/coverage-sources.txt" | sed "s|^|src:$root/|"
    echo 'fun:*'
  } >"$allowlist.new"
  # Rewritten only when it changes, so an unchanged list rebuilds nothing.
  cmp -s "$allowlist.new" "$allowlist" && rm "$allowlist.new" || mv "$allowlist.new" "$allowlist"
  # The input decoder's loops say nothing about the drivers.
  echo 'fun:*FuzzedDataProvider*' >"$ignorelist.new"
  cmp -s "$ignorelist.new" "$ignorelist" && rm "$ignorelist.new" || mv "$ignorelist.new" "$ignorelist"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS="$fuzz_instrument -fsanitize-coverage-allowlist=$allowlist -fsanitize-coverage-ignorelist=$ignorelist"
  cmake --build "$build" -j"$(nproc)" --target "$@"
}

# fuzz_row TARGET LOG: "target runs runs/s rss-MB edges features" from a log
# of a run with -print_final_stats=1.
fuzz_row() {
  awk -v target="$1" '
    / cov: / { for (i = 1; i < NF; ++i) { if ($i == "cov:") cov = $(i + 1); if ($i == "ft:") ft = $(i + 1) } }
    /^stat::number_of_executed_units:/ { runs = $2 }
    /^stat::average_exec_per_sec:/ { rate = $2 }
    /^stat::peak_rss_mb:/ { rss = $2 }
    END { printf "%s %s %s %s %s %s\n", target, runs, rate, rss, cov, ft }' "$2"
}

# fuzz_findings BUILD-DIR TARGET: each reproducer a run of TARGET left in
# BUILD-DIR/findings, with the one-line command that replays it.
fuzz_findings() {
  local file
  for file in "$1/findings/$2"-*; do
    [ -e "$file" ] || continue
    echo "$file"
    echo "    replay: $1/fuzz/$2 $file"
  done
}
