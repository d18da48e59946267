#!/usr/bin/env bash
# The diagnostics call against its 5 ms target (medians of five repetitions, beside the raw
# /proc reads it cannot go below), and the micro-benchmark's figures over five runs.
# Usage: bench/brain_device_check.sh <release build folder>
set -euo pipefail
build=${1:-build/release}
bench="$build/bench/tavrix_brain_device_check_bench"
if [ ! -x "$bench" ]; then
  echo "brain_device_check: $bench is not built" >&2
  exit 1
fi
report=$(mktemp)
trap 'rm -f "$report"' EXIT
"$bench" --benchmark_repetitions=5 --benchmark_format=json --benchmark_out="$report" \
  --benchmark_out_format=json >/dev/null

python3 - "$report" <<'PY'
import json, statistics, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
def iterations(name):
    return [r for r in runs if r["run_name"].startswith(name) and r.get("run_type") == "iteration"]
for name, label in [("BM_DiagnosticsThisMachine", "diagnostics, this machine"),
                    ("BM_DiagnosticsGpuLaptop", "diagnostics, fixture laptop with 2 GPUs"),
                    ("BM_RawProcReads", "raw reads of the /proc files (floor)")]:
    times = [r["real_time"] for r in iterations(name)]
    if not times:
        continue
    med = statistics.median(times)
    spread = f"{min(times):.0f}-{max(times):.0f}"
    verdict = "" if "floor" in label else ("  meets the 5 ms target" if med < 5000 else "  MISSES the 5 ms target")
    print(f"{label:42s} median {med:8.1f} us  (runs {spread} us){verdict}")
micro = iterations("BM_MicroBenchmark")
if micro:
    for key, unit in [("cpu_gflops", "GFLOPS"), ("memory_bandwidth_gbps", "GB/s"), ("duration_ms", "ms")]:
        values = [r[key] for r in micro]
        print(f"micro-benchmark {key:22s} runs: " + ", ".join(f"{v:.2f}" for v in values) +
              f"  -> median {statistics.median(values):.2f} {unit}, spread {min(values):.2f}-{max(values):.2f}"
              f" ({100 * (max(values) - min(values)) / statistics.median(values):.0f}%)")
PY
