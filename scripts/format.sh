#!/usr/bin/env bash
# Formats the tree's C++ files with clang-format and the repository's .clang-format.
# With --check nothing is changed: the unformatted files are listed and the script
# fails. Extra arguments name the folders to look in (default: the whole tree).
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
dirs=("$@")
[ ${#dirs[@]} -eq 0 ] && dirs=(.)
# The files git knows (and new ones it does not ignore), or every file outside a checkout.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  list() { git ls-files -co --exclude-standard -- "${dirs[@]}"; }
else
  list() { find "${dirs[@]}" -path ./build -prune -o -type f -print; }
fi
mapfile -t files < <(list | grep -E '\.(cpp|cc|h|hpp)$' | sort)
[ ${#files[@]} -eq 0 ] && exit 0
if [ "$check" -eq 0 ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
unformatted=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done
if [ ${#unformatted[@]} -ne 0 ]; then
  echo "Not formatted (run scripts/format.sh):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
