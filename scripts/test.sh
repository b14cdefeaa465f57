#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the debug build, the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, the layout check against the mingw-w64 headers, every fuzz target
# for about 20 seconds on its seed corpus, the Windows programs (kvupdate.exe and
# kvcapture.exe cross-built and run under Wine), whether every C++ file is formatted,
# and the demo run of scripts/run.sh.
#
# The steps overlap, because one at a time leaves cores idle: two builds at a time
# (each in its own build folder), each preset's tests as soon as its build is done,
# and the fuzz run, the Wine runs and the single-threaded checks beside the builds.
# Every step runs to its end whatever another one does (a format miss hides no
# result); each keeps its output in build/test-logs/STEP.log, shown when it fails. At
# the end a table gives each step's result and time; the script fails when any step
# did. KV_JOBS sets the jobs a build or a suite runs at once (default: the cores).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=${KV_JOBS:-$(nproc)}
logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
started=$SECONDS

# step NAME COMMAND...: runs COMMAND with its output in $logs/NAME.log and leaves
# "STATUS SECONDS" in $logs/NAME.status.
step() {
  local name=$1 begin=$SECONDS rc=0
  shift
  echo "== $name"
  "$@" >"$logs/$name.log" 2>&1 || rc=$?
  echo "$rc $((SECONDS - begin))" >"$logs/$name.status"
  if [ "$rc" -eq 0 ]; then
    echo "== $name: ok ($((SECONDS - begin)) s)"
  else
    echo "== $name: FAILED ($((SECONDS - begin)) s, $logs/$name.log)"
  fi
  return "$rc"
}
# wait_for NAME: until step NAME has ended; fails when it failed.
wait_for() {
  until [ -f "$logs/$1.status" ]; do sleep 1; done
  [ "$(cut -d' ' -f1 "$logs/$1.status")" = 0 ]
}
build() { cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$jobs"; }
suite() { ctest --preset "$1" -j "$jobs" --timeout 300; }
windows_runs() {
  KVPACK="$PWD/build/debug/bin/kvpack" KVCAPTURE="$PWD/build/debug/bin/kvcapture" \
    scripts/windows-check.sh
}
layout_check() {
  if [ -x scripts/layout-check.sh ]; then scripts/layout-check.sh; else echo "no layout check"; fi
}

lanes=()
# Builds in two lanes; each preset's tests start once its build is done. A lane goes on
# past a failed step (set +e) and waits for the steps it started.
(
  set +e
  if step build-debug build debug; then step test-debug suite debug & fi
  # The Wine runs need the debug kvpack and kvcapture beside the Windows build.
  { step build-windows build windows && wait_for build-debug && step windows windows_runs; } &
  wait_for build-windows || true
  step build-tsan build tsan && step test-tsan suite tsan
  wait
) &
lanes+=($!)
(
  set +e
  if step build-asan build asan; then step test-asan suite asan & fi
  step build-fuzz build fuzz && step fuzz scripts/fuzz.sh 20
  wait
) &
lanes+=($!)
# One core each, beside the builds; then the README's other command, the demo run (its
# release build of kvupdate and kvpack, which warns at -O3 where the others do not, and
# a packaged update on the built-in machine).
(
  set +e
  step layout-check layout_check
  step format-check scripts/format.sh --check
  step demo-run scripts/run.sh
) &
lanes+=($!)
for lane in "${lanes[@]}"; do wait "$lane" || true; done

echo
echo "== steps (seconds; they overlap, the whole run took $((SECONDS - started)) s)"
failed=()
for name in build-debug test-debug build-asan test-asan build-tsan test-tsan layout-check \
  build-fuzz fuzz build-windows windows format-check demo-run; do
  if [ -f "$logs/$name.status" ]; then
    read -r rc took <"$logs/$name.status"
    printf '  %-14s %5s  %s\n' "$name" "$took" "$([ "$rc" = 0 ] && echo ok || echo FAILED)"
    [ "$rc" = 0 ] || failed+=("$name")
  else
    printf '  %-14s %5s  %s\n' "$name" - "not run"
    failed+=("$name")
  fi
done
for name in "${failed[@]}"; do
  if [ -f "$logs/$name.log" ]; then
    echo "---- $logs/$name.log (last lines)"
    tail -150 "$logs/$name.log"
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "== FAILED: ${failed[*]}"
  exit 1
fi
echo "== all tests passed"
