#!/usr/bin/env bash
# Time to the first streamed piece: a whole chat turn's and a whole send_command's (dispatcher to
# the first chat-token event), each beside its own server's first piece to a direct POST (the
# turn's server runs two threads, the core starts the road's with its own count), measured in the
# same run against the stand-in streaming a scripted answer, and then against the real
# llama-server of binaries/ (scripts/install-deps.sh builds it) on a generated tiny model. Three runs of seven repetitions
# each per server, taken in turns; prints each run's medians, the median of those, our own time
# (each difference) against the 10 ms target, and the ratios, with the load average around the
# runs (figures taken under load say little).
# Usage: bench/agent_chat_turn.sh <release build folder>
set -euo pipefail
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
exe="$build/bench/tavrix_agent_chat_turn_bench"
if [ ! -x "$exe" ]; then
  echo "agent_chat_turn: $exe is not built" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
servers=(standin)
if [ -x "$root/binaries/llama.cpp/llama-server" ]; then
  /usr/bin/python3 "$root/tests/programs/make_test_models.py" llama "$work/model.gguf"
  servers+=(real)
else
  echo "agent_chat_turn: binaries/llama.cpp/llama-server is not built: the real server is left out"
fi
loads=()
for run in 1 2 3; do
  loads+=("$(cut -d' ' -f1-3 /proc/loadavg)")
  for server in "${servers[@]}"; do
    env=()
    if [ "$server" = real ]; then
      env=(TAVRIX_BENCH_PROGRAMS="$root/binaries" TAVRIX_BENCH_MODEL="$work/model.gguf")
    fi
    env "${env[@]}" "$exe" --benchmark_repetitions=7 --benchmark_min_time=0.3 \
      --benchmark_format=json --benchmark_out="$work/$server-$run.json" \
      --benchmark_out_format=json >/dev/null
  done
done

echo "load average (1, 5, 15 min) before each run: ${loads[0]} / ${loads[1]} / ${loads[2]}; after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
for server in "${servers[@]}"; do
  if [ "$server" = real ]; then
    echo "== llama-server (binaries/llama.cpp) on a generated tiny model"
  else
    echo "== stand-in (tests/standins)"
  fi
  python3 - "$work/$server"-*.json <<'PY'
import json, statistics, sys
names = {"BM_ServerFirstPiece": "turn's server alone (direct POST)",
         "BM_TurnFirstToken": "run_brain_turn to first sink call",
         "BM_RoadServerFirstPiece": "road's server alone (direct POST)",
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
for name, label, own_server in (("BM_TurnFirstToken", "turn", "BM_ServerFirstPiece"),
                                ("BM_RoadFirstToken", "road", "BM_RoadServerFirstPiece")):
    server = statistics.median(per_name[own_server])
    whole = statistics.median(per_name[name])
    own = whole - server
    # A whole that is quicker than its server alone means the server's own time varied more
    # than ours (a busy machine): no figure.
    verdict = ("no figure: the server varies more than this" if own < 0 else
               "meets the 10 ms target" if own < 10.0 else "MISSES the 10 ms target")
    print(f"{'our own time, ' + label + ' (difference)':36s} {own:7.3f} ms  "
          f"({verdict})")
    print(f"{'ratio ' + label + ' / server':36s} {whole / server:7.2f}")
PY
done
