#!/usr/bin/env bash
# Vault throughput beside OpenSSL's single-core SHA-256 and ChaCha20-Poly1305 figures, all
# measured in this one run. Usage: bench/brain_vault.sh <release build folder>
set -euo pipefail
build=${1:-build/release}
bench="$build/bench/tavrix_brain_vault_bench"
if [ ! -x "$bench" ]; then
  echo "brain_vault: $bench is not built" >&2
  exit 1
fi

# `openssl speed` prints 1000s of bytes per second on its last line; converted to GB/s.
openssl_gbps() {
  openssl speed -evp "$1" -seconds 3 -bytes 1048576 2>/dev/null |
    awk 'END { v = $NF; sub(/k$/, "", v); printf "%.3f", v * 1000 / 1e9 }'
}

sha=$(openssl_gbps sha256)
chacha=$(openssl_gbps chacha20-poly1305)
report=$(mktemp)
trap 'rm -f "$report"' EXIT
"$bench" --benchmark_format=json --benchmark_out="$report" --benchmark_out_format=json >/dev/null

python3 - "$report" "$sha" "$chacha" <<'PY'
import json, sys
report, sha, chacha = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
slower = min(sha, chacha)
print(f"openssl speed -evp sha256             (1 core, 1 MiB blocks): {sha:6.3f} GB/s")
print(f"openssl speed -evp chacha20-poly1305  (1 core, 1 MiB blocks): {chacha:6.3f} GB/s")
print(f"target for verify and decrypt (85% of the slower):           {0.85 * slower:6.3f} GB/s")
for run in json.load(open(report))["benchmarks"]:
    name = run["name"].split("/")[0].removeprefix("BM_").lower()
    rate = run["GB_per_s"]
    print(f"vault {name:8s} 1 GiB: {rate:6.3f} GB/s  ({100 * rate / slower:5.1f}% of the slower)")
PY
