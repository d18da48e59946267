#!/usr/bin/env bash
# Runs every benchmark program built under <build dir>/bench, then every bench/*.sh script.
set -euo pipefail
build=${1:-build/release}
shopt -s nullglob
for exe in "$build"/bench/tavrix_*_bench; do
  echo "== $(basename "$exe")"
  "$exe" --benchmark_counters_tabular=true
done
for script in bench/*.sh; do
  echo "== $(basename "$script")"
  bash "$script" "$build"
done
