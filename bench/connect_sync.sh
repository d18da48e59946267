#!/usr/bin/env bash
# Companion link benchmark: sync round trips (one at a time and 32 in flight) and 1 GiB bulk on
# one stream, for ours<->ours, ours<->js and js<->js, with OpenSSL's single-core
# ChaCha20-Poly1305 figure at 16 KiB blocks measured in the same run. Medians of RUNS runs.
set -euo pipefail
build=${1:-build/release}
runs=${RUNS:-3}
exe="$build/bench/tavrix_connect_sync_bench"

openssl_runs=()
for _ in $(seq "$runs"); do
  # Machine-readable: "+F:<n>:ChaCha20-Poly1305:<bytes per second>" for the one block size.
  openssl_runs+=("$(openssl speed -evp chacha20-poly1305 -bytes 16384 -seconds 2 -mr 2>/dev/null |
    awk -F: '/^\+F:/ {print $4}')")
done
"$exe" --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$build/connect_sync.json"

python3 - "$build/connect_sync.json" "${openssl_runs[@]}" <<'PY'
import json, statistics, sys
report = json.load(open(sys.argv[1]))
openssl = statistics.median(float(v) for v in sys.argv[2:]) / 1e9
median = {b["run_name"]: b for b in report["benchmarks"] if b.get("aggregate_name") == "median"}
def rt(name):
    return median[name]["round_trips_per_s"]
def gbps(name):
    return median[name]["bytes_per_second"] / 1e9
print(f"openssl speed -evp chacha20-poly1305 (16 KiB): {openssl:.3f} GB/s (median of {len(sys.argv) - 2})")
for label, par in (("sequential", 1), ("32 in flight", 32)):
    oo = rt(f"BM_RoundTrips_OursOurs/{par}/iterations:1/manual_time")
    oj = rt(f"BM_RoundTrips_OursJs/{par}/iterations:1/manual_time")
    jj = rt(f"BM_RoundTrips_JsJs/{par}/iterations:1/manual_time")
    print(f"round trips/s {label}: ours-ours {oo:,.0f}  ours-js {oj:,.0f}  js-js {jj:,.0f}"
          f"  (ours-ours/js-js {oo / jj:.2f}x, target 3x; ours-js/js-js {oj / jj:.2f}x, target >= 1)")
oo = gbps("BM_Bulk_OursOurs/iterations:1/manual_time")
oj = gbps("BM_Bulk_OursJs/iterations:1/manual_time")
jj = gbps("BM_Bulk_JsJs/iterations:1/manual_time")
print(f"bulk 1 GiB GB/s: ours-ours {oo:.3f}  ours-js {oj:.3f}  js-js {jj:.3f}"
      f"  (ours-ours {100 * oo / openssl:.0f}% of OpenSSL, target 40%; ours-js/js-js {oj / jj:.2f}x)")
PY
