#!/usr/bin/env bash
# Runs every fuzz target (or those named) for a bounded time each, at most VARNU_FUZZ_PARALLEL at once:
#   fuzz/run.sh <build dir> <seconds per target> [target ...]
# Each run starts from the seed corpus in fuzz/corpus/<target> and grows a working corpus under
# <build dir>/fuzz-work; the inputs in fuzz/regressions/<target> are replayed first. A crash, leak, timeout or
# sanitizer report fails the run and leaves its input in <build dir>/fuzz-artifacts.
set -euo pipefail

fuzz_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build_dir=$1
seconds=$2
shift 2
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(decode_start_body media_type route_dispatch http1_session http2_session line_splitter)
parallel=${VARNU_FUZZ_PARALLEL:-1}

run_one() {
  local target=$1 binary="$build_dir/fuzz/${1}_fuzzer" work="$build_dir/fuzz-work/$1"
  local log="$build_dir/fuzz-logs/$1.log"
  mkdir -p "$work" "$build_dir/fuzz-artifacts" "$build_dir/fuzz-logs"
  local regressions=("$fuzz_dir/regressions/$target"/*)
  if [[ -e ${regressions[0]} ]]; then
    "$binary" -timeout=10 -rss_limit_mb=2048 "${regressions[@]}" >"$log.regressions" 2>&1 ||
      { echo "FAIL $target: a regression input fails again"; tail -n 30 "$log.regressions"; return 1; }
  fi
  if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
       -artifact_prefix="$build_dir/fuzz-artifacts/$target-" "$work" "$fuzz_dir/corpus/$target" >"$log" 2>&1; then
    local runs corpus
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    corpus=$(find "$work" -type f | wc -l)
    echo "ok   $target: $runs inputs in ${seconds}s, working corpus $corpus, $(grep -o 'cov: [0-9]*' "$log" | tail -n 1)"
  else
    echo "FAIL $target (log: $log)"
    grep -E 'ERROR|SUMMARY|check failed|Test unit written' "$log" | head -n 10
    return 1
  fi
}
export -f run_one
export build_dir seconds fuzz_dir
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {}
