#!/usr/bin/env bash
# Vault throughput beside the limits it cannot pass, all measured in this one run, in rounds:
#   - one core's SHA-256 (`openssl speed -evp sha256`, 1 MiB blocks): a package's integrity is one
#     SHA-256 stream, so verify and decrypt can at best keep pace with it;
#   - a plain sequential read of the same 1 GiB model (dd to /dev/null, page cache warm);
#   - a 1 GiB write with fsync (dd conv=fsync) beside it: sealing ends with one.
# Verify and decrypt are held to SHA-256, seal to the slower of SHA-256 and the fsync'd write.
# Each round measures the limits right after the vault figures; the medians of the rounds and of
# the per-round ratios are printed, with the load average at each round, since other work on the
# machine moves every figure. openssl runs with -elapsed (wall-clock time, as the vault figures).
# Usage: bench/brain_vault.sh <release build folder> [rounds]
set -euo pipefail
build=${1:-build/release}
rounds=${2:-3}
bench="$build/bench/tavrix_brain_vault_bench"
if [ ! -x "$bench" ]; then
  echo "brain_vault: $bench is not built" >&2
  exit 1
fi

work=$(mktemp -d "$(realpath "$build")/vault-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
model="$work/model.gguf"
results="$work/results.txt"
: >"$results"

# Seconds of a command's run, from dd's own report ("..., 1.23 s, ...").
dd_seconds() {
  LC_ALL=C dd "$@" bs=1M 2>&1 | awk -F', ' '/copied/ { sub(/ s$/, "", $(NF - 1)); print $(NF - 1) }'
}
load() { cut -d' ' -f1 /proc/loadavg; }

for round in $(seq 1 "$rounds"); do
  echo "round $round of $rounds (load average $(load))..." >&2
  echo "load_start $round $(load)" >>"$results"
  TAVRIX_VAULT_BENCH_DIR="$work" "$bench" --benchmark_format=json \
    --benchmark_out="$work/round$round.json" --benchmark_out_format=json >/dev/null
  echo "vault $round $work/round$round.json" >>"$results"

  cat "$model" >/dev/null  # warm
  echo "read $round $(dd_seconds if="$model" of=/dev/null)" >>"$results"
  # Once untimed first, as the vault's writes (settle() in brain_vault_bench.cpp says why).
  dd_seconds if=/dev/zero of="$work/written" count=1024 conv=fsync >/dev/null
  rm -f "$work/written"
  sync
  echo "write $round $(dd_seconds if=/dev/zero of="$work/written" count=1024 conv=fsync)" \
    >>"$results"
  rm -f "$work/written"
  sync
  sha=$(LC_ALL=C openssl speed -elapsed -evp sha256 -seconds 3 -bytes 1048576 2>/dev/null |
    awk 'END { v = $NF; sub(/k$/, "", v); printf "%.4f", v * 1000 / 1e9 }')
  echo "sha $round $sha" >>"$results"
  echo "load_end $round $(load)" >>"$results"
done

cores=$(nproc)
python3 - "$results" "$cores" <<'PY'
import json, statistics, sys
results, cores = sys.argv[1], sys.argv[2]
GIB = 1 << 30
rounds = {}
for line in open(results):
    key, rnd, value = line.split()
    r = rounds.setdefault(int(rnd), {})
    if key == "vault":
        for b in json.load(open(value))["benchmarks"]:
            base, arg = b["name"].split("/")[:2]
            name = base.removeprefix("BM_").lower() + ("_single" if arg == "single:1" else "")
            r[name] = b["GB_per_s"]
            r[name + "_threads"] = int(b["cipher_threads"])
    elif key in ("read", "write"):
        r[key] = GIB / float(value) / 1e9
    else:
        r[key] = float(value)

med = statistics.median
order = sorted(rounds)
def column(name):
    return [rounds[i][name] for i in order]
def ratio(name, limit):
    return [rounds[i][name] / limit(rounds[i]) for i in order]
sha_limit = lambda r: r["sha"]
seal_limit = lambda r: min(r["sha"], r["write"])

print(f"cores available: {cores}; cipher threads: {rounds[order[0]]['verify_threads']} "
      f"(forced: {rounds[order[0]]['verify_single_threads']}); rounds: {len(order)}")
print("load average per round (start/end): " +
      ", ".join(f"{rounds[i]['load_start']:.1f}/{rounds[i]['load_end']:.1f}" for i in order))
def show(label, values, extra=""):
    runs = " ".join(f"{v:6.3f}" for v in values)
    print(f"{label:44s} {med(values):6.3f} GB/s  [{runs}]{extra}")
show("openssl speed -evp sha256 (1 core, 1 MiB)", column("sha"))
show("dd read 1 GiB, page cache warm", column("read"))
show("dd write 1 GiB, conv=fsync", column("write"))
targets = {"verify": 0.9, "decrypt": 0.9, "seal": 0.6}
for suffix, title in (("", "cipher threads by cores"), ("_single", "single cipher thread forced")):
    print(f"-- {title}")
    for name, limit, limit_name in (("verify", sha_limit, "SHA-256"),
                                    ("decrypt", sha_limit, "SHA-256"),
                                    ("seal", seal_limit, "min(SHA-256, fsync'd write)")):
        ratios = ratio(name + suffix, limit)
        target = targets[name]
        verdict = "met" if med(ratios) >= target else "MISSED"
        show(f"vault {name} 1 GiB", column(name + suffix),
             f"  ratio to {limit_name}: {med(ratios):.2f} [{' '.join(f'{x:.2f}' for x in ratios)}]"
             f" target {target:.1f}: {verdict}")
PY
