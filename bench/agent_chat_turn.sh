#!/usr/bin/env bash
# Time to the first streamed piece: the stand-in's own, a whole chat turn's, and a whole
# send_command's (dispatcher to the first chat-token event), measured in the same run against
# stand-ins streaming the same answer. Three runs of seven repetitions each; prints each run's
# medians, the median of those, our own time (each difference) against the 10 ms target, and the
# ratios, with the load average around the runs (figures taken under load say little).
# Usage: bench/agent_chat_turn.sh <release build folder>
set -euo pipefail
build=${1:-build/release}
exe="$build/bench/tavrix_agent_chat_turn_bench"
if [ ! -x "$exe" ]; then
  echo "agent_chat_turn: $exe is not built" >&2
  exit 1
fi
runs=()
loads=()
for run in 1 2 3; do
  loads+=("$(cut -d' ' -f1-3 /proc/loadavg)")
  report=$(mktemp)
  "$exe" --benchmark_repetitions=7 --benchmark_min_time=0.3 --benchmark_format=json \
    --benchmark_out="$report" --benchmark_out_format=json >/dev/null
  runs+=("$report")
done
trap 'rm -f "${runs[@]}"' EXIT

echo "load average (1, 5, 15 min) before each run: ${loads[0]} / ${loads[1]} / ${loads[2]}; after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
python3 - "${runs[@]}" <<'PY'
import json, statistics, sys
names = {"BM_StandinFirstPiece": "stand-in alone (direct POST)",
         "BM_TurnFirstToken": "run_brain_turn to first sink call",
         "BM_RoadFirstToken": "send_command to first chat-token",
         "BM_PartDiagnostics": "  part: device diagnostics",
         "BM_PartHealthProbe": "  part: one health probe (of two)"}
per_name = {name: [] for name in names}
for path in sys.argv[1:]:
    runs = json.load(open(path))["benchmarks"]
    for name in names:
        times = [r["real_time"] for r in runs
                 if r["run_name"].split("/")[0] == name and r.get("run_type") == "iteration"]
        if times:
            per_name[name].append(statistics.median(times) / 1000.0)  # us -> ms
for name, label in names.items():
    medians = per_name[name]
    if not medians:
        print(f"{label}: no figures")
        sys.exit(1)
    print(f"{label:36s} run medians " + " / ".join(f"{m:7.3f}" for m in medians) +
          f"  -> {statistics.median(medians):7.3f} ms")
standin = statistics.median(per_name["BM_StandinFirstPiece"])
for name, label in (("BM_TurnFirstToken", "turn"), ("BM_RoadFirstToken", "road")):
    whole = statistics.median(per_name[name])
    own = whole - standin
    verdict = "meets" if own < 10.0 else "MISSES"
    print(f"{'our own time, ' + label + ' (difference)':36s} {own:7.3f} ms  "
          f"({verdict} the 10 ms target)")
    print(f"{'ratio ' + label + ' / stand-in':36s} {whole / standin:7.2f}")
PY
