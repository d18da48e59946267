#!/usr/bin/env bash
# Time of a cold build of both programs: scripts/build-programs.sh (or another version of it,
# SCRIPT) run in a copy of this checkout with an empty programs cache of its own, pinned to the
# processors CPUS (a taskset list: 0-1 for two, 0-7 for eight; two runs on separate processors
# can compare two scripts at once) with JOBS compile jobs, without any compiler cache (the launcher
# variables unset, ccache disabled). Prints the script's own lines (each program's wall time and,
# where the script tells it, its processor time), the whole run's wall, user and system time,
# and the load average around it. Takes tens of minutes, so scripts/run-bench.sh leaves it out.
# The built programs are removed afterwards, or kept in the folder KEEP (as binaries/ holds them:
# bench/programs_speed.sh compares them).
# Usage: [KEEP=FOLDER] [TAVRIX_PROGRAMS_CPU=any] bench/programs_build_time.sh CPUS JOBS [SCRIPT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if ! [[ ${1:-} =~ ^[0-9][-,0-9]*$ && ${2:-} =~ ^[0-9]+$ ]]; then
  echo "programs_build_time: builds both programs from scratch (tens of minutes); run it by hand:"
  echo "  [KEEP=FOLDER] bench/programs_build_time.sh CPUS JOBS [SCRIPT]   (CPUS as taskset takes them: 0-1)"
  exit 0
fi
cpus=$1
jobs=$2
script=${3:-$root/scripts/build-programs.sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/checkout/scripts"
cp "$script" "$work/checkout/scripts/build-programs.sh"
chmod +x "$work/checkout/scripts/build-programs.sh"

# No compiler cache: no launcher of ours, and ccache (which ggml puts in front of the compiler
# itself when a script does not turn that off) only runs the compiler.
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER
export CCACHE_DISABLE=1 TAVRIX_PROGRAMS_CACHE="$work/cache"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
TIMEFORMAT='whole run: %R s wall, %U s user, %S s system'
time taskset -c "$cpus" "$work/checkout/scripts/build-programs.sh" "$jobs"
echo "load average (1, 5, 15 min): before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg), on $(nproc --all) processors; $cpus used, $jobs jobs"
if [ -n "${KEEP:-}" ]; then
  rm -rf "$KEEP"
  cp -a "$work/checkout/binaries" "$KEEP"
fi
