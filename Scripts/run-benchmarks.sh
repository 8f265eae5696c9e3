#!/bin/sh
# Builds the optimised host flavour and runs every benchmark under callgrind, then writes
# build/benchmark-results/results.md (and PNG plots when /usr/bin/python3 has matplotlib).
# Installs valgrind and liblwip-dev (the peer baseline) when they are missing.
# Usage: Scripts/run-benchmarks.sh   (BENCH_SCALE=N multiplies the iteration counts)
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
OUT="$ROOT/build/benchmark-results"
SCALE=${BENCH_SCALE:-1}

if ! command -v valgrind >/dev/null 2>&1 || ! pkg-config --exists lwip 2>/dev/null; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  timeout 600 $SUDO apt-get install -y --no-install-recommends valgrind liblwip-dev pkg-config
fi

# valgrind 3.19 reads DWARF 4, not the DWARF 5 clang writes by default. BENCH_SKIP_BUILD=1
# measures the binaries already in build/host-release.
if [ "${BENCH_SKIP_BUILD:-0}" != 1 ]; then
  timeout 600 cmake --preset host-release -DCMAKE_C_FLAGS=-gdwarf-4 -DCMAKE_CXX_FLAGS=-gdwarf-4 >/dev/null
  timeout 1800 cmake --build build/host-release --target TrelisBenchmark LwipBaseline
fi

BIN="$ROOT/build/host-release/Benchmarks"
rm -rf "$OUT"
mkdir -p "$OUT"
: >"$OUT/cases.txt"

# measure NAME KIND ITERATIONS UNITS COMMAND...: one callgrind run collecting BenchMeasured.
measure() {
  name=$1 kind=$2 iterations=$3 units=$4
  shift 4
  echo "== $name"
  timeout 1200 valgrind --tool=callgrind --toggle-collect=BenchMeasured \
    --callgrind-out-file="$OUT/$name.callgrind" "$@" >"$OUT/$name.log" 2>&1 || {
    echo "   $name failed (see $OUT/$name.log)"
    return 0
  }
  echo "$name $kind $iterations $units" >>"$OUT/cases.txt"
}

trelis() {
  name=$1 iterations=$2 units=$3 filter=$4
  shift 4
  (
    export BENCH_ITERATIONS="$iterations"
    for setting in "$@"; do export "${setting?}"; done
    measure "$name" trelis "$iterations" "$units" "$BIN/TrelisBenchmark" --gtest_filter="Bench.$filter"
  )
}

N=$((200 * SCALE))
trelis trelis-receive "$N" 1 Receive
trelis trelis-transmit "$N" 1 Transmit
trelis trelis-transmit-4000-bytes "$((N / 2))" 1 TransmitFragmented
trelis trelis-icmp-echo "$N" 1 IcmpEcho
measure lwip-raw lwip "$((N * 5))" 1 "$BIN/LwipBaseline" raw "$((N * 5))" 0
measure lwip-udp lwip "$((N * 5))" 1 "$BIN/LwipBaseline" udp "$((N * 5))" 0
measure lwip-udp-checksum lwip "$((N * 5))" 1 "$BIN/LwipBaseline" udp "$((N * 5))" 1
measure lwip-send lwip "$((N * 5))" 1 "$BIN/LwipBaseline" send "$((N * 5))" 0
measure lwip-send-checksum lwip "$((N * 5))" 1 "$BIN/LwipBaseline" send "$((N * 5))" 1

for order in inorder reversed shuffled; do
  trelis "reassembly-45x1480-$order" "$((20 * SCALE))" 45 Reassembly \
    BENCH_FRAGMENTS=45 BENCH_FRAGMENT_BYTES=1480 BENCH_ORDER="$order"
  for count in 45 512 2048 8192; do
    rounds=$(( (8192 / count) * SCALE ))
    [ "$rounds" -gt 20 ] && rounds=20
    trelis "reassembly-${count}x8-$order" "$rounds" "$count" Reassembly \
      BENCH_FRAGMENTS="$count" BENCH_FRAGMENT_BYTES=8 BENCH_ORDER="$order"
  done
done

for order in 0 1; do
  for count in 2 5 10 45; do
    label=inorder
    [ "$order" = 1 ] && label=reversed
    measure "lwip-reassembly-${count}x1480-$label" lwip "$((20 * SCALE))" "$count" \
      "$BIN/LwipBaseline" reassemble "$((20 * SCALE))" "$count" "$order"
  done
done

for mode in hit miss; do
  for routes in 1 100 1000; do
    trelis "route-$mode-$routes-routes" "$((1000 * SCALE))" 1 Route \
      BENCH_ROUTES="$routes" BENCH_ROUTE_MODE="$mode"
  done
done

/usr/bin/python3 "$ROOT/Benchmarks/BenchmarkReport.py" "$OUT"
echo "results: $OUT/results.md"
