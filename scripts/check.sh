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

cmake --preset dev >/dev/null
sources=()
for f in "${files[@]}"; do [[ $f == *.cpp ]] && sources+=("$f"); done
if [ ${#sources[@]} -gt 0 ]; then
  # clang-tidy 19 understands the C++23 library of g++ 12 (std::expected); older ones do not.
  clang-tidy-19 -p build/dev --quiet "${sources[@]}" 2>/dev/null || status=1
fi
[ $status -eq 0 ] && echo "check: clean (${#files[@]} files)"
exit $status
