#!/usr/bin/env bash
# Companion link node: time from a second node's start until both nodes have found each other,
# and describe_peers with the message log (500 envelopes, 8 MiB) and the peer table (256) full.
# Runs inside a network namespace of its own (tests/netns-run), never on the real network.
# Beside each figure, its floor measured in the same run: a bare mDNS query and answer between
# two plain sockets, the node's start alone, and a plain copy of the same log and table.
# Every figure is the median over RUNS runs (3 by default) of each benchmark's own median.
# Targets: discovery under 2 s; describe_peers under 5 ms.
# Usage: bench/connect_discovery.sh <release build folder>
set -euo pipefail
build=${1:-build/release}
runs=${RUNS:-3}
exe="$build/bench/tavrix_connect_discovery_bench"
if [ ! -x "$exe" ]; then
  echo "connect_discovery: $exe is not built" >&2
  exit 1
fi
here=$(cd "$(dirname "$0")/.." && pwd)
json="$build/connect_discovery.json"
status=0
"$here/tests/netns-run" "$exe" --benchmark_repetitions="$runs" \
  --benchmark_format=json --benchmark_out="$json" --benchmark_out_format=json \
  >/dev/null || status=$?

python3 - "$json" "$status" <<'PY'
import json, statistics, sys
path, status = sys.argv[1:3]
try:
    report = json.load(open(path))["benchmarks"]
except (OSError, ValueError, KeyError):
    report = []
problems = []
def median_ms(name):
    runs = [b for b in report if b.get("run_type") == "iteration" and b["name"].startswith(name + "/")]
    failed = [b.get("error_message", "failed") for b in runs if b.get("error_occurred")]
    values = [b["real_time"] for b in runs if not b.get("error_occurred")]
    if failed or not values:
        problems.append(f"{name}: " + (failed[0] if failed else "no result"))
        return None
    return statistics.median(values)  # milliseconds (each run: the mean of its iterations)
def show(v):
    return f"{v:.3f} ms" if v is not None else "-"
def verdict(v, limit):
    return "n/a" if v is None else ("meets" if v < limit else "MISSES")
discovery = median_ms("BM_DiscoveryOfASecondNode")
start = median_ms("BM_NodeStart")
bare = median_ms("BM_BareMdnsExchange")
describe = median_ms("BM_DescribePeersAtCaps")
copy = median_ms("BM_PlainCopyAtCaps")
print(f"discovery of a second node (start -> both tables list the other): {show(discovery)} "
      f"[{verdict(discovery, 2000)} target 2 s]")
print(f"  floor: node start alone {show(start)}, bare mDNS query and answer {show(bare)}")
print(f"describe_peers with 500 envelopes (8 MiB) and 256 peers: {show(describe)} "
      f"[{verdict(describe, 5)} target 5 ms]")
print(f"  floor: plain copy of the same log and table {show(copy)}")
if int(status) != 0:
    problems.append(f"the benchmark program ended with status {status}")
for p in problems:
    print("  " + p)
PY
