#!/usr/bin/env bash
# clang-format and clang-tidy on the C++ files changed against CHECK_BASE (default: the last
# commit), plus files not yet committed.
set -euo pipefail
cd "$(dirname "$0")/.."
base=${CHECK_BASE:-HEAD~1}
git rev-parse --verify -q "$base" >/dev/null || base=$(git hash-object -t tree /dev/null)

mapfile -t files < <({ git diff --name-only --diff-filter=d "$base"; git ls-files --others --exclude-standard; } |
  grep -E '\.(cpp|hpp)$' | sort -u)
if [ ${#files[@]} -eq 0 ]; then
  echo "check: no changed C++ files"
  exit 0
fi

status=0
clang-format --dry-run -Werror "${files[@]}" || status=1

# Benchmarks are compiled only in the release configuration, so they are checked against its
# compile database; everything else against the dev one.
tidy() {
  local db=$1
  shift
  [ $# -gt 0 ] || return 0
  cmake --preset "$(basename "$db")" >/dev/null
  # clang-tidy 19 understands the C++23 library of g++ 12 (std::expected); older ones do not.
  # One process per file, as many at once as there are cores.
  printf '%s\0' "$@" | xargs -0 -n 1 -P "$(nproc)" clang-tidy-19 -p "$db" --quiet 2>/dev/null
}
dev_sources=()
bench_sources=()
for f in "${files[@]}"; do
  case $f in
    bench/*.cpp) bench_sources+=("$f") ;;
    *.cpp) dev_sources+=("$f") ;;
  esac
done
tidy build/dev "${dev_sources[@]}" || status=1
tidy build/release "${bench_sources[@]}" || status=1
[ $status -eq 0 ] && echo "check: clean (${#files[@]} files)"
exit $status
