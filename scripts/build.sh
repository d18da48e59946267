#!/usr/bin/env bash
# Configures and builds one preset, then builds it again for as long as the sources changed while
# it ran: build.sh <preset> <jobs> [more cmake --build arguments].
#
# A build that runs while its sources change (a merge, a checkout or an edit in the same folder)
# compiles some files from the old sources and some from the new. Objects from the two sides then
# disagree on the layout of the types they share, and the programs linked from them read fields
# at the wrong offsets and crash far from any fault in the code. Every object compiled before the
# change is older than the changed file, so the next run compiles it again; a tree is only
# reported built once a whole run saw no source change.
set -euo pipefail
preset=$1
jobs=$2
shift 2
cd "$(dirname "$0")/.."

stamp=$(mktemp)
trap 'rm -f "$stamp"' EXIT

# The first file (if any) changed after the stamp, outside the build trees, the repository's own
# records and installed node packages (make deps reinstalls them; nothing here compiles them).
changed_source() {
  find . \( -path ./build -o -path ./.git -o -name node_modules \) -prune -o \
    -type f -newer "$stamp" -print -quit
}

cmake --preset "$preset" >/dev/null
for attempt in 1 2 3 4 5; do
  touch "$stamp"
  cmake --build --preset "$preset" -j "$jobs" "$@"
  changed=$(changed_source)
  [ -z "$changed" ] && exit 0
  echo "build: ${changed#./} changed during the build; building again (run $((attempt + 1)))" >&2
  cmake --preset "$preset" >/dev/null
done
echo "build: the sources kept changing during five builds; the tree may mix old and new objects" >&2
exit 1
