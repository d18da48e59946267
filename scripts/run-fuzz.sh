#!/usr/bin/env bash
# Runs every fuzz target built in <build folder> for <seconds> each, <jobs> targets at once, and
# prints one line per target: executions, coverage reached (and what the run added to the seeds'
# coverage), new inputs kept, and any crash with its reproducer file. Exits non-zero when a
# target found something.
#
# The seeds in fuzz/corpus/<target>/ are only read; inputs the run finds worth keeping go to
# <build>/fuzz-corpus/<target>/, reproducers to <build>/fuzz-artifacts/<target>/, the full log to
# <build>/fuzz-logs/<target>.log.
#
# Usage: scripts/run-fuzz.sh <build folder> [seconds] [jobs] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: run-fuzz.sh <build folder> [seconds] [jobs] [target...]}
seconds=${2:-300}
jobs=${3:-1}
shift $(( $# < 3 ? $# : 3 ))

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/targets/*.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

mkdir -p "$build/fuzz-logs"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# Stack traces with function names and lines, where a symbolizer is installed.
for symbolizer in llvm-symbolizer-19 llvm-symbolizer; do
  if command -v "$symbolizer" >/dev/null 2>&1; then
    export ASAN_SYMBOLIZER_PATH="$(command -v "$symbolizer")"
    break
  fi
done

# One target: fuzz it, then print its summary line.
run_one() {
  local build=$1 seconds=$2 name=$3
  local program="$build/fuzz/fuzz_$name"
  local corpus="$build/fuzz-corpus/$name"
  local artifacts="$build/fuzz-artifacts/$name"
  local log="$build/fuzz-logs/$name.log"
  if [ ! -x "$program" ]; then
    echo "$name: not built ($program missing)"
    return 1
  fi
  mkdir -p "$corpus" "$artifacts"
  local options=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1
                 -artifact_prefix="$artifacts/")
  [ -f "fuzz/dict/$name.dict" ] && options+=(-dict="fuzz/dict/$name.dict")
  local status=0
  "$program" "${options[@]}" "$corpus" "fuzz/corpus/$name" >"$log" 2>&1 || status=$?

  local runs cov_start cov_end corp_start corp_end
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov_start=$(sed -n 's/.*INITED cov: \([0-9]*\).*/\1/p' "$log" | head -n 1)
  cov_end=$(sed -n 's/^#[0-9]*[[:space:]].*cov: \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  corp_start=$(sed -n 's/.*INITED .* corp: \([0-9]*\).*/\1/p' "$log" | head -n 1)
  corp_end=$(sed -n 's/^#[0-9]*[[:space:]].* corp: \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  local line
  line=$(printf '%s: %s executions, coverage %s edges (+%s over the seeds), %s new inputs' \
    "$name" "${runs:-?}" "${cov_end:-?}" "$(( ${cov_end:-0} - ${cov_start:-0} ))" \
    "$(( ${corp_end:-0} - ${corp_start:-0} ))")
  local reproducer
  reproducer=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
  if [ "$status" -ne 0 ] || [ -n "$reproducer" ]; then
    echo "$line, FOUND A FAULT: reproducer ${reproducer:-(none written)}, log $log"
    return 1
  fi
  echo "$line, no finding"
}
export -f run_one

echo "fuzzing ${#targets[@]} targets for ${seconds} s each, ${jobs} at a time"
status=0
printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ "$build" "$seconds" {} || status=$?
if [ "$status" -ne 0 ]; then
  echo "fuzzing found faults: fix each, then keep its reproducer in fuzz/corpus/<target>/"
  exit 1
fi
