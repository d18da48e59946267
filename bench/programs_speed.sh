#!/usr/bin/env bash
# Speed of the built programs on this machine: tokens per second that llama-server generates
# with the generated test model (24 blocks, an endless reply, 256 tokens a request; the server's
# own figure), and the seconds whisper-cli takes for one transcription of a spoken sentence with
# the generated whisper model. Both with THREADS threads (default 1: the test model is so small
# that with more, the threads' waits for each other make most of the figure, and on a loaded
# machine a descheduled thread stalls the rest), RUNS runs each (default 7), taken in turns
# between the builds compared: binaries/ and, when given, another folder laid out the same way
# (e.g. a copy of an earlier build). Prints each run, the medians, the CPU code each server
# loaded, and the load average around the runs (figures taken under load say little).
# Usage: [THREADS=N] [RUNS=N] bench/programs_speed.sh [<build folder, unused>] [<other binaries>]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
folders=("$root/binaries")
labels=(binaries)
if [ -n "${2:-}" ]; then
  folders+=("$(cd "$2" && pwd)")
  labels+=("$2")
fi
for folder in "${folders[@]}"; do
  if [ ! -x "$folder/llama.cpp/llama-server" ] || [ ! -x "$folder/whisper.cpp/whisper-cli" ]; then
    echo "programs_speed: $folder lacks llama.cpp/llama-server or whisper.cpp/whisper-cli (scripts/install-deps.sh builds them)"
    exit 0
  fi
done
work=$(mktemp -d)
pids=()
end() {
  [ ${#pids[@]} -eq 0 ] || kill "${pids[@]}" 2>/dev/null || true
  rm -rf "$work"
}
trap end EXIT
runs=${RUNS:-7}
threads=${THREADS:-1}
/usr/bin/python3 "$root/tests/programs/make_test_models.py" llama "$work/model.gguf" \
  --layers 24 --endless --reply "abcdefghijklmnopqrstuvwxyz."
/usr/bin/python3 "$root/tests/programs/make_test_models.py" whisper "$work/whisper.bin"
espeak-ng -w "$work/spoken.wav" "please open the notes and write a short list for the weekend"

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
ports=()
for i in "${!folders[@]}"; do
  port=$(free_port)
  "${folders[$i]}/llama.cpp/llama-server" -m "$work/model.gguf" --host 127.0.0.1 --port "$port" \
    -t "$threads" -c 2048 >/dev/null 2>&1 &
  pids+=($!)
  ports+=("$port")
done
for i in "${!folders[@]}"; do
  for _ in $(seq 600); do
    curl -sf "http://127.0.0.1:${ports[$i]}/health" >/dev/null && break
    sleep 0.1
  done
done

# The CPU code each server runs: the libggml-cpu library it mapped.
variants=()
for i in "${!folders[@]}"; do
  variants+=("$(grep -o 'libggml-cpu[-a-z0-9_]*\.so' "/proc/${pids[$i]}/maps" | sort -u | tr '\n' ' ' || true)")
done

request='{"prompt": "<|im_start|>user\nwhat is on today?<|im_end|>\n<|im_start|>assistant\n", "n_predict": 256, "cache_prompt": false}'
for _ in $(seq "$runs"); do
  for i in "${!folders[@]}"; do
    curl -sf "http://127.0.0.1:${ports[$i]}/completion" -d "$request" |
      /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["timings"]["predicted_per_second"])' \
        >>"$work/tokens-$i"
    start=$(date +%s%N)
    "${folders[$i]}/whisper.cpp/whisper-cli" -m "$work/whisper.bin" -f "$work/spoken.wav" -l en -np \
      --no-timestamps -ng -t "$threads" >/dev/null 2>&1
    echo "$(($(date +%s%N) - start))" >>"$work/transcribe-$i"
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "load average (1, 5, 15 min): before $load_before, after $load_after; this bench on $(nproc) of $(nproc --all) processors, $threads threads"
for i in "${!folders[@]}"; do
  /usr/bin/python3 - "${labels[$i]}" "${variants[$i]}" \
    "$work/tokens-$i" "$work/transcribe-$i" <<'PY'
import statistics, sys
label, variant, tokens, transcribe = sys.argv[1:]
tps = [float(line) for line in open(tokens)]
secs = [int(line) / 1e9 for line in open(transcribe)]
print(f"== {label} (CPU code: {variant.strip()})")
print(f"llama-server tokens/s   runs " + " / ".join(f"{t:7.1f}" for t in tps) +
      f"  -> median {statistics.median(tps):7.1f}")
print(f"whisper-cli seconds     runs " + " / ".join(f"{s:7.2f}" for s in secs) +
      f"  -> median {statistics.median(secs):7.2f}")
PY
done
