#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (the fuzz preset: clang, ASan + UBSan) and
# runs each for SECONDS (default 20), as many at once as there are cores. Each starts
# from its committed seed corpus; what it finds new goes to build/fuzz/corpus/<target>,
# never into the committed one. A crash, leak or time-out fails the script and leaves
# its input in build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
case "$seconds" in '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2 ;; esac
scripts/deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

out=build/fuzz
mkdir -p "$out/findings" "$out/logs"
targets=()
for src in tests/fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done

run_one() {
  local t=$1 seconds=$2 out=$3
  local corpus="$out/corpus/$t"
  mkdir -p "$corpus"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$out/findings/$t-")
  [ -f "tests/fuzz/$t.dict" ] && args+=(-dict="tests/fuzz/$t.dict")
  # Options of a target of its own, one a line (-max_len=...).
  [ -f "tests/fuzz/$t.options" ] && mapfile -t -O "${#args[@]}" args <"tests/fuzz/$t.options"
  if "$out/fuzz/fuzz_$t" "${args[@]}" "$corpus" "tests/fuzz/corpus/$t" >"$out/logs/$t.log" 2>&1; then
    echo "$t ok"
  else
    echo "$t FAILED"
  fi
}
export -f run_one
# Readable stacks in the findings.
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
echo "== fuzz: ${#targets[@]} targets, ${seconds} s each"
results=$(printf '%s\n' "${targets[@]}" |
  xargs -P "$(nproc)" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$out")

failed=0
printf '%-22s %14s  %s\n' target executions result
for t in "${targets[@]}"; do
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$t.log" | tail -1)
  result=$(printf '%s\n' "$results" | awk -v t="$t" '$1 == t { print $2 }')
  printf '%-22s %14s  %s\n' "$t" "${execs:-?}" "$result"
  if [ "$result" != ok ]; then
    failed=1
    echo "---- $out/logs/$t.log (last lines)"
    tail -40 "$out/logs/$t.log"
  fi
done
exit $failed
