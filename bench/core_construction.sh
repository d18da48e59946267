#!/usr/bin/env bash
# Three runs of the core's benchmark (each with 5 repetitions); prints the median of every run
# and the median of those three medians.
set -euo pipefail
build=${1:-build/release}
exe="$build/bench/tavrix_core_construction_bench"
runs=()
for run in 1 2 3; do
  out=$("$exe" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_min_time=0.5 --benchmark_format=csv 2>/dev/null)
  runs+=("$(grep '_median"' <<<"$out")")
done
python3 - "${runs[@]}" <<'PY'
import csv, io, statistics, sys
per_name = {}
for run in sys.argv[1:]:
    for row in csv.reader(io.StringIO(run)):
        name = row[0].strip('"').removesuffix("/real_time_median").removesuffix("_median")
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[row[4]]
        per_name.setdefault(name, []).append(float(row[2]) * scale)  # real time in ms
targets = {"BM_FirstConstruction": 100.0, "BM_Snapshot": 20.0}
for name, medians in per_name.items():
    line = f"{name:28s} medians " + " / ".join(f"{m:8.3f}" for m in medians)
    line += f"  -> {statistics.median(medians):8.3f} ms"
    if name in targets:
        ok = statistics.median(medians) < targets[name]
        line += f"  (target < {targets[name]:.0f} ms: {'met' if ok else 'MISSED'})"
    print(line)
PY
