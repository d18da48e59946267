#!/usr/bin/env bash
# The window's CPU at rest on each view, under Xvfb in a network namespace of its own, beside the
# program built from an earlier revision (the one before the orb turned in steps); medians of
# several runs.
#   bench/desktop_idle_cpu.sh <release build folder> [runs]
#   BEFORE=path/to/tavrix-desktop   compares against that program instead of building one
#   BEFORE_REV=rev                  the revision built for the comparison (default a673366)
# Where that revision is not in the repository (a shallow clone, an unpacked archive), this
# build is measured alone, after one line that says so.
set -euo pipefail
build=${1:-build/release}
runs=${2:-${RUNS:-3}}
cd "$(dirname "$0")/.."
if [ -z "${BEFORE:-}" ]; then
  rev=${BEFORE_REV:-a673366}
  dir=build/idle-before-$rev
  BEFORE=$dir/build/apps/desktop/native/tavrix-desktop
  if [ ! -x "$BEFORE" ] && ! git cat-file -e "$rev^{commit}" 2>/dev/null; then
    echo "desktop_idle_cpu: revision $rev is not in this repository; measuring this build without the comparison"
    BEFORE=
  elif [ ! -x "$BEFORE" ]; then
    echo "desktop_idle_cpu: building tavrix-desktop of $rev into $dir" >&2
    rm -rf "$dir/src"
    mkdir -p "$dir/src"
    git archive "$rev" | tar -x -C "$dir/src"
    cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTAVRIX_BUILD_TESTS=OFF -DTAVRIX_BUILD_BENCH=OFF >/dev/null
    cmake --build "$dir/build" --target tavrix-desktop -j "${JOBS:-$(nproc)}" >/dev/null
  fi
fi
[ -z "$BEFORE" ] || BEFORE=$(realpath "$BEFORE")
BEFORE=$BEFORE exec tests/netns-run node bench/desktop_idle_cpu.mjs "$build" "$runs"
