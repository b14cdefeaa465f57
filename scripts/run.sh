#!/usr/bin/env bash
# Builds kvupdate and kvpack (the release preset), packs the example package into a
# copy of kvupdate and runs that packaged update silently on the built-in simulated
# machine. Prints the log and ends with the tool's exit code.
#
#   --window          a window run (no /s): a real window when DISPLAY is set, which
#                     you use yourself; headless otherwise, where the default user
#                     presses Exit (docs/window-system.md)
#   --package FILE    another package description (default examples/package-monb.json)
# Further arguments are handed to the tool.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=/s
description=examples/package-monb.json
while [ $# -gt 0 ]; do
  case "$1" in
    --window) mode=; shift ;;
    --package) description=$2; shift 2 ;;
    *) break ;;
  esac
done
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target kvupdate kvpack
bin=build/release/bin
out=build/release/demo
mkdir -p "$out"
"$bin/kvpack" build "$description" -o "$out/kvupdate-demo"
rm -f "$out/kvupdlog.txt"
unset KVSIM_MACHINE
set +e
"$out/kvupdate-demo" $mode "/log=$out/kvupdlog.txt" "$@"
rc=$?
set -e
cat "$out/kvupdlog.txt"
# The tool's exit code tells the outcome of the update run (see README); the demo itself
# succeeded when the tool ran and wrote its log.
echo "kvupdate exit code: $rc"
[ -s "$out/kvupdlog.txt" ]
