#!/bin/sh
# Builds the transport's frame-parser fuzz target with clang (libFuzzer,
# ASan, UBSan) in its own build directory and runs it for N seconds.
# Usage: scripts/fuzz-transport.sh [seconds=30] [build-dir=build-fuzz]
set -eu
SECONDS_TO_RUN=${1:-30}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${2:-$ROOT/build-fuzz}
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_FUZZ=ON >/dev/null
cmake --build "$BUILD" --target fuzz_frames -j"$(nproc)"
CORPUS="$BUILD/fuzz_frames_corpus"
mkdir -p "$CORPUS"
# Seeds: a hello, a data frame, a credit, a ping and a close.
printf '\001\006\000\000\000\000\000\000\016PLNK\000\002\000\000\000\001\000\000\001A' >"$CORPUS/hello"
printf '\007\001\003\000\000\000\000\000\003abc\002\003\000\000\000\000\000\004\000\000\000\010' >"$CORPUS/data"
printf '\003\003\000\000\000\000\000\000\010\000\000\000\000\000\000\000\001\005\000\000\000\000\000\000\004\000\000\000\000' >"$CORPUS/ping"
"$BUILD/bin/fuzz_frames" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 "$CORPUS"
