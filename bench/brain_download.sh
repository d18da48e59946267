#!/usr/bin/env bash
# The model download job beside `curl -o` on a 1 GiB file from the same loopback server, in one
# run, interleaved. Prints the medians of several runs and the two ratios the job is held to:
# its transfer against curl's (target: within 10%), and the whole install (transfer, digest
# check, sealing, verify-only read) against its own transfer (target: at most 1.5 times).
# Usage: bench/brain_download.sh <release build folder> [repetitions]
set -euo pipefail
build=${1:-build/release}
runs=${2:-5}
bench="$build/bench/tavrix_brain_download_bench"
if [ ! -x "$bench" ]; then
  echo "brain_download: $bench is not built" >&2
  exit 1
fi
report=$(mktemp)
trap 'rm -f "$report"' EXIT
"$bench" --benchmark_repetitions="$runs" --benchmark_enable_random_interleaving=true \
  --benchmark_format=json --benchmark_out="$report" --benchmark_out_format=json >/dev/null

python3 - "$report" "$runs" <<'PY'
import json, statistics, sys
report, runs = sys.argv[1], int(sys.argv[2])
rows = [b for b in json.load(open(report))["benchmarks"] if b.get("run_type") == "iteration"]
def seconds(name, key="real_time"):
    values = [b[key] / (1e3 if key == "real_time" else 1) for b in rows
              if b["name"].split("/")[0] == name]
    return values
curl = seconds("BM_CurlTransfer")
install = seconds("BM_JobInstall")
transfer = seconds("BM_JobInstall", "transfer_s")
med = statistics.median
def line(label, values):
    print(f"{label:34s} median {med(values):6.3f} s  ({1.073741824 / med(values):5.2f} GB/s)"
          f"  runs: {' '.join(f'{v:.3f}' for v in values)}")
line("curl -o (reference)", curl)
line("job transfer", transfer)
line("job install (transfer..sealed)", install)
t_ratio = med(transfer) / med(curl)
i_ratio = med(install) / med(transfer)
print(f"transfer / curl:    {t_ratio:5.2f}  (target <= 1.10: {'met' if t_ratio <= 1.10 else 'MISSED'})")
print(f"install / transfer: {i_ratio:5.2f}  (target <= 1.50: {'met' if i_ratio <= 1.50 else 'MISSED'})")
PY
