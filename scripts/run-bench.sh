#!/usr/bin/env bash
# Runs every benchmark program built under <build dir>/bench, then every bench/*.sh script.
# A program with a script of the same topic (tavrix_brain_vault_bench and bench/brain_vault.sh)
# is run by its script only, which adds the reference figures measured beside it.
set -euo pipefail
build=${1:-build/release}
shopt -s nullglob
for exe in "$build"/bench/tavrix_*_bench; do
  topic=$(basename "$exe")
  topic=${topic#tavrix_}
  topic=${topic%_bench}
  [ -f "bench/$topic.sh" ] && continue
  echo "== $topic"
  "$exe" --benchmark_counters_tabular=true
done
for script in bench/*.sh; do
  echo "== $(basename "$script" .sh)"
  bash "$script" "$build"
done
