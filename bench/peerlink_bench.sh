#!/bin/sh
# PeerLink beside plain TCP on loopback: builds the benchmark (Release, in
# its own build directory) and prints one table.
# Usage: bench/peerlink_bench.sh [MiB=1024] [round-trips=20000]
# Env: BUILD_DIR (default build-bench), PEERLINK_BENCH_INIT (extra init keys, e.g. window=1024)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build-bench}
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQX_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target peerlink_bench -j"$(nproc)" >/dev/null
"$BUILD/bin/peerlink_bench" "${1:-1024}" "${2:-20000}"
