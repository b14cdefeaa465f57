#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the debug build, the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, the layout check against the mingw-w64 headers, every fuzz target
# for about 20 seconds on its seed corpus, then the Windows programs (kvupdate.exe and
# kvcapture.exe cross-built and run under Wine); last, whether every C++ file is formatted (after the
# suites, so a format miss hides no result).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)
for preset in debug asan tsan; do
  echo "== build ($preset)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== test ($preset)"
  ctest --preset "$preset" -j "$jobs" --timeout 300
done
if [ -x scripts/layout-check.sh ]; then
  echo "== layout check (i686 mingw-w64)"
  scripts/layout-check.sh
fi
echo "== fuzz targets (20 s each)"
scripts/fuzz.sh 20
# Its own step, after the Linux suites: it needs their kvpack and kvcapture, and a Wine
# problem should never hide a Linux result.
echo "== Windows build and Wine runs"
KVPACK="$PWD/build/debug/bin/kvpack" KVCAPTURE="$PWD/build/debug/bin/kvcapture" \
  scripts/windows-check.sh
echo "== format check"
scripts/format.sh --check
echo "== all tests passed"
