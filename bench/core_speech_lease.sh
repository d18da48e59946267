#!/usr/bin/env bash
# The leased transcription beside the vault's decrypt of the same 75 MiB package, in rounds (each
# a run of the benchmark with 5 repetitions): prints every round's medians, the median of those,
# and the median of the per-round ratios against the target of 1.5.
# Usage: bench/core_speech_lease.sh <release build folder> [rounds]
set -euo pipefail
build=${1:-build/release}
rounds=${2:-3}
exe="$build/bench/tavrix_core_speech_lease_bench"
if [ ! -x "$exe" ]; then
  echo "core_speech_lease: $exe is not built" >&2
  exit 1
fi
runs=()
for round in $(seq 1 "$rounds"); do
  echo "round $round of $rounds (load average $(cut -d' ' -f1 /proc/loadavg))..." >&2
  out=$("$exe" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null)
  runs+=("$(grep '_median"' <<<"$out")")
done
python3 - "${runs[@]}" <<'PY'
import csv, io, statistics, sys
med = statistics.median
rounds = []
for run in sys.argv[1:]:
    figures = {}
    for row in csv.reader(io.StringIO(run)):
        name = row[0].strip('"').removesuffix("/real_time_median").removeprefix("BM_")
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[row[4]]
        figures[name] = float(row[2]) * scale  # real time in ms
    rounds.append(figures)
for name in rounds[0]:
    values = [r[name] for r in rounds]
    print(f"{name:22s} {med(values):9.2f} ms  [" + " ".join(f"{v:.2f}" for v in values) + "]")
ratios = [r["LeasedTranscription"] / r["VaultDecrypt"] for r in rounds]
verdict = "met" if med(ratios) <= 1.5 else "MISSED"
print(f"leased transcription / vault decrypt: {med(ratios):.2f} ["
      + " ".join(f"{x:.2f}" for x in ratios) + f"]  target <= 1.5: {verdict}")
PY
