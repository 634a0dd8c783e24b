#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer; the code under test is compiled into each
# target, so it is instrumented as well) and
# runs each for N seconds, seeded with valid messages of every type:
#   cmd_reader        the command reader fed arbitrary channel bytes
#   server_handshake  the server's side of the handshake
#   agent_handshake   the agent's side of the handshake
#   frames            the transport's frame parser (tests/transport/fuzz_frames.cpp)
#   rdv_answer        the rendezvous reply check and the answer and offer decoders
#                     (tests/nat/fuzz_rdv_answer.cpp; built where libnats is)
# A crashing input is copied to tests/reliability/corpus/<target>/ as a
# regression case (run by ctest: reliability_fuzz_regress_<target>) and the
# script exits non-zero.
#
# Usage: scripts/fuzz.sh [seconds-per-target=60] [build-dir=build-fuzz] [target...]
# Environment: QX_FUZZ_JOBS (parallel fuzzing processes per target, default 1).
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECS=${1:-60}
BUILD=$(realpath -m "${2:-$ROOT/build-fuzz}")  # absolute: the runs cd into it
shift $(( $# > 2 ? 2 : $# ))
TARGETS=("$@")
((${#TARGETS[@]})) || TARGETS=(cmd_reader server_handshake agent_handshake frames rdv_answer)

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    echo "fuzz.sh: needs clang and libclang-rt-14-dev (apt-get install -y clang libclang-rt-14-dev)" >&2
    exit 2
fi
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_FUZZ=ON >/dev/null || exit 1
build=()
for t in "${TARGETS[@]}"; do build+=(fuzz_"$t" regress_"$t"); done
cmake --build "$BUILD" -j"$(nproc)" --target "${build[@]}" >/dev/null || {
    cmake --build "$BUILD" -j1 --target "${build[@]}" 2>&1 | grep -E 'error' | head -20; exit 1; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for t in "${TARGETS[@]}"; do
    corpus=$BUILD/fuzz_corpus/$t
    crashes=$BUILD/fuzz_crashes/$t
    rm -rf "$crashes"
    mkdir -p "$corpus" "$crashes"
    "$BUILD/bin/regress_$t" --write-seeds "$corpus" >/dev/null
    echo "==== fuzz $t for $SECS s"
    # -close_fd_mask=3: the library's own log lines are silenced; libFuzzer
    # and the sanitizers keep reporting on a copy of stderr.
    jobs=()
    (( ${QX_FUZZ_JOBS:-1} > 1 )) && jobs=(-jobs="$QX_FUZZ_JOBS" -workers="$QX_FUZZ_JOBS")
    (cd "$BUILD" && "$BUILD/bin/fuzz_$t" -max_total_time="$SECS" -max_len=4096 -timeout=20 \
        -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 "${jobs[@]}" \
        -artifact_prefix="$crashes/" "$corpus") 2>"$BUILD/fuzz_$t.log"
    rc=$?
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$BUILD/fuzz_$t.log" | tail -2
    found=$(ls "$crashes" 2>/dev/null | wc -l)
    if ((rc != 0 || found > 0)); then
        mkdir -p "$ROOT/tests/reliability/corpus/$t"
        cp "$crashes"/* "$ROOT/tests/reliability/corpus/$t/" 2>/dev/null
        echo "FINDING in $t (exit $rc, $found input(s) kept in tests/reliability/corpus/$t/); log: $BUILD/fuzz_$t.log"
        tail -40 "$BUILD/fuzz_$t.log"
        failed+=("$t")
    else
        echo "$t: no finding in $SECS s"
    fi
done
((${#failed[@]} == 0)) || { echo "fuzz.sh: findings in: ${failed[*]}"; exit 1; }
