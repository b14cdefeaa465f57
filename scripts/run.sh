#!/usr/bin/env bash
# Builds everything, packs the example package into a copy of kvupdate and runs that
# packaged update silently on the built-in simulated machine. Prints the log and
# ends with the tool's exit code.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
bin=build/release/bin
out=build/release/demo
mkdir -p "$out"
"$bin/kvpack" build examples/package-monb.json -o "$out/kvupdate-demo"
rm -f "$out/kvupdlog.txt"
unset KVSIM_MACHINE
set +e
"$out/kvupdate-demo" /s "/log=$out/kvupdlog.txt" "$@"
rc=$?
set -e
cat "$out/kvupdlog.txt"
# The tool's exit code tells the outcome of the update run (see README); the demo itself
# succeeded when the tool ran and wrote its log.
echo "kvupdate exit code: $rc"
[ -s "$out/kvupdlog.txt" ]
