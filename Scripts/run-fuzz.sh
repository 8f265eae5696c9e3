#!/usr/bin/env bash
# Runs the libFuzzer targets of a host build for a bounded time each.
#
#   Scripts/run-fuzz.sh [--build-dir DIR] [--only NAME] [SECONDS]
#
# SECONDS per target (default 30); DIR is the host build tree (default build/host); --only runs
# one target. Targets come from DIR/Fuzz/targets.txt (written by Fuzz/CMakeLists.txt). Each
# target works on its own corpus in DIR/fuzz-work/<name>/corpus, seeded from the checked-in
# corpus and the generated seeds (neither is written to), and prints the inputs it ran. A crash,
# leak, timeout (an input over 10 s) or memory blow-up (over 2 GiB) fails the run; the input is
# kept in FINDINGS/<name>/ (default build/fuzz-findings; FW_FUZZ_FINDINGS overrides) and the
# fuzzer's log next to it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/host"
only=""
seconds=30
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$(cd "$2" && pwd); shift 2 ;;
    --only) only="$2"; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *)
      if [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -gt 0 ]; then seconds="$1"; shift
      else echo "run-fuzz.sh: unknown argument '$1'" >&2; exit 2; fi ;;
  esac
done

manifest="$build/Fuzz/targets.txt"
if [ ! -f "$manifest" ]; then
  echo "run-fuzz.sh: no $manifest (configure and build the host preset with FW_FUZZ on)" >&2
  exit 2
fi
findings="${FW_FUZZ_FINDINGS:-$root/build/fuzz-findings}"

# run_target NAME BINARY SEEDS CORPUS DICT: 0 when the time ran out without a finding.
run_target() {
  local name=$1 binary=$2 seeds=$3 corpus=$4 dict=$5
  local work="$build/fuzz-work/$name"
  local out="$findings/$name"
  if [ ! -x "$binary" ]; then
    echo "$name: FAILED (no binary at $binary; build the host preset first)"
    return 1
  fi
  mkdir -p "$work/corpus" "$out"
  for dir in "$corpus" "$seeds"; do
    if [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ]; then cp -n "$dir"/* "$work/corpus/"; fi
  done
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$out/")
  if [ -n "$dict" ]; then args+=(-dict="$dict"); fi
  local log="$work/last-run.log"
  local status=0
  # The fuzzer stops itself after max_total_time; the outer limit only guards a hang at exit.
  timeout --kill-after=10 $((seconds + 120)) "$binary" "${args[@]}" "$work/corpus" >"$log" 2>&1 ||
    status=$?
  local runs units
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  units=$(find "$work/corpus" -type f | wc -l)
  if [ "$status" -eq 0 ]; then
    echo "$name: ${runs:-?} executions in ${seconds}s, corpus $units inputs, no finding"
    return 0
  fi
  cp "$log" "$out/log-$(date +%Y%m%d-%H%M%S).txt"
  echo "$name: FAILED (exit status $status) after ${runs:-?} executions"
  grep -E "FUZZ FINDING|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|SUMMARY" "$log" |
    head -n 20 | sed 's/^/  /' || true
  local artifact
  for artifact in $(grep -o "Test unit written to [^ ]*" "$log" | sed 's/Test unit written to //'); do
    echo "  input saved: $artifact"
  done
  echo "  log: $log"
  return 1
}

failed=0
ran=0
while IFS='|' read -r name binary seeds corpus dict; do
  [ -n "$name" ] || continue
  if [ -n "$only" ] && [ "$name" != "$only" ]; then continue; fi
  ran=$((ran + 1))
  run_target "$name" "$binary" "$seeds" "$corpus" "$dict" || failed=$((failed + 1))
done <"$manifest"

if [ "$ran" -eq 0 ]; then
  echo "run-fuzz.sh: no target${only:+ named $only} in $manifest" >&2
  exit 2
fi
if [ "$failed" -gt 0 ]; then
  echo "$failed of $ran fuzz targets failed; inputs are under $findings"
  exit 1
fi
echo "$ran fuzz targets ran ${seconds}s each without a finding"
