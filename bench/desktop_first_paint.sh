#!/usr/bin/env bash
# Start of tavrix-desktop to the page's first snapshot painted, under Xvfb in a network namespace
# of its own, beside WebKitGTK's MiniBrowser on the same page; medians of several runs.
set -euo pipefail
build=${1:-build/release}
runs=${RUNS:-5}
cd "$(dirname "$0")/.."
exec tests/netns-run node bench/desktop_first_paint.mjs "$build" "$runs"
