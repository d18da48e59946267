#!/usr/bin/env bash
# Companion link benchmark: sync round trips (one at a time and 32 in flight) and 1 GiB bulk on
# one stream, for ours->ours, ours->js, js->ours and js->js, beside OpenSSL's single-core
# ChaCha20-Poly1305 figure at 16 KiB blocks measured in the same run, and beside sealed TCP:
# two threads sealing and opening full Noise messages over loopback with nothing else, the most
# any two-thread link gets from this machine as loaded as it is. Every figure is the median of
# RUNS runs (3 by default); BENCH_FILTER picks benchmarks by a regular expression.
#
# `openssl speed` divides by the CPU time it was given (its single-core figure); with -elapsed
# it divides by the wall time, which shows how much of a core a busy machine left it. The link's
# figures are wall-time figures, so both are printed, with the load average.
# Usage: bench/connect_sync.sh <release build folder>
set -euo pipefail
build=${1:-build/release}
runs=${RUNS:-3}
exe="$build/bench/tavrix_connect_sync_bench"
if [ ! -x "$exe" ]; then
  echo "connect_sync: $exe is not built" >&2
  exit 1
fi
command -v openssl >/dev/null || { echo "connect_sync: openssl is missing" >&2; exit 1; }

# Machine-readable output: "+F:<n>:ChaCha20-Poly1305:<bytes per second>" for the one block size.
openssl_speed() {
  openssl speed "$@" -evp chacha20-poly1305 -bytes 16384 -seconds 2 -mr 2>/dev/null |
    awk -F: '/^\+F:/ {print $4}'
}
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
cpu_runs=()
wall_runs=()
for _ in $(seq "$runs"); do
  cpu_runs+=("$(openssl_speed)")
  wall_runs+=("$(openssl_speed -elapsed)")
done

json="$build/connect_sync.json"
# A benchmark that fails is reported in the JSON with its error; the others still run. The
# program itself failing leaves what it wrote, and the summary says what is missing.
status=0
"$exe" --benchmark_filter="${BENCH_FILTER:-.}" \
  --benchmark_repetitions="$runs" --benchmark_display_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$json" --benchmark_out_format=json \
  >/dev/null || status=$?
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$json" "$status" "$load_before" "$load_after" "${#cpu_runs[@]}" \
  "${cpu_runs[@]}" "${wall_runs[@]}" <<'PY'
import json, statistics, sys
path, status, load_before, load_after, n = sys.argv[1:6]
n = int(n)
def median_of(texts):
    values = [float(v) for v in texts if v]
    return statistics.median(values) / 1e9 if values else float("nan")
cpu = median_of(sys.argv[6:6 + n])
wall = median_of(sys.argv[6 + n:6 + 2 * n])
try:
    report = json.load(open(path))["benchmarks"]
except (OSError, ValueError, KeyError):
    report = []
runs = [b for b in report if b.get("run_type") == "iteration"]
errors = {b["run_name"]: b.get("error_message", "failed") for b in runs if b.get("error_occurred")}

problems = []
def figure(name, key, scale=1.0):
    """The median over the runs of benchmark `name` (its run name up to /iterations)."""
    values = [b[key] for b in runs
              if b["run_name"] == f"{name}/iterations:1/manual_time" and key in b]
    if values:
        return statistics.median(values) / scale
    failed = [e for r, e in errors.items() if r.startswith(name + "/")]
    problems.append(f"{name}: " + (f"FAILED: {failed[0]}" if failed else "no result"))
    return None

def ratio(a, b):
    return f"{a / b:.2f}x" if a is not None and b else "n/a"

def show(v, fmt):
    return format(v, fmt) if v is not None else "-"

pairs = ("OursOurs", "OursJs", "JsOurs", "JsJs")
print(f"load average before {load_before}, after {load_after} (8 cores)")
print(f"openssl speed -evp chacha20-poly1305, 16 KiB blocks, median of {n}: "
      f"{cpu:.3f} GB/s per CPU second (single core), {wall:.3f} GB/s wall (-elapsed)")
for label, par in (("sequential", 1), ("32 in flight", 32)):
    rt = {p: figure(f"BM_RoundTrips_{p}/{par}", "round_trips_per_s") for p in pairs}
    print(f"round trips/s {label}: ours->ours {show(rt['OursOurs'], ',.0f')}  "
          f"ours->js {show(rt['OursJs'], ',.0f')}  js->ours {show(rt['JsOurs'], ',.0f')}  "
          f"js->js {show(rt['JsJs'], ',.0f')}")
    print(f"  ours->ours/js->js {ratio(rt['OursOurs'], rt['JsJs'])} (target 3x); "
          f"ours->js/js->js {ratio(rt['OursJs'], rt['JsJs'])}, "
          f"js->ours/js->js {ratio(rt['JsOurs'], rt['JsJs'])} (target >= 1x)")
bulk = {p: figure(f"BM_Bulk_{p}", "bytes_per_second", 1e9) for p in pairs}
oo = bulk["OursOurs"]
sealed = figure("BM_Bulk_SealedTcp", "bytes_per_second", 1e9)
print(f"bulk 1 GiB, GB/s: ours->ours {show(oo, '.3f')}  ours->js {show(bulk['OursJs'], '.3f')}  "
      f"js->ours {show(bulk['JsOurs'], '.3f')}  js->js {show(bulk['JsJs'], '.3f')}  "
      f"sealed TCP {show(sealed, '.3f')}")
cpu_oo = figure("BM_Bulk_OursOurs", "cpu_seconds_per_gb")
cpu_sealed = figure("BM_Bulk_SealedTcp", "cpu_seconds_per_gb")
print(f"  CPU seconds per GB, both threads: ours->ours {show(cpu_oo, '.2f')}, "
      f"sealed TCP {show(cpu_sealed, '.2f')}")
if oo is not None:
    print(f"  ours->ours is {100 * oo / cpu:.0f}% of OpenSSL's single-core figure (target 40%), "
          f"{100 * oo / wall:.0f}% of its wall figure in this run")
if oo is not None and sealed:
    print(f"  ours->ours is {100 * oo / sealed:.0f}% of sealed TCP; sealed TCP is "
          f"{100 * sealed / cpu:.0f}% of OpenSSL's single-core figure")
print(f"  ours->js/js->js {ratio(bulk['OursJs'], bulk['JsJs'])}, "
      f"js->ours/js->js {ratio(bulk['JsOurs'], bulk['JsJs'])} (target >= 1x)")
if int(status) != 0:
    problems.append(f"the benchmark program ended with status {status}")
for problem in problems:
    print("  " + problem)
PY
