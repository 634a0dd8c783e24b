#!/usr/bin/env bash
# Builds what the reliability suite needs, runs every row and prints one
# line per row with its figure.
#
#   tests/reliability/report.sh [--long] [--no-sanitizers]
#     --long            the larger sizes (16 MiB per wire, 10,000 wires, 8 kills)
#     --no-sanitizers   skip row 10's ASan/TSan builds
# Environment: QX_BUILD_DIR (default build-rel; also <dir>-asan, <dir>-tsan,
# <dir>-fuzz), QX_FUZZ_SECONDS (per fuzz target, default 60).
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
REL=$ROOT/tests/reliability
BUILD=${QX_BUILD_DIR:-$ROOT/build-rel}
LONG=0 SAN=1
for a in "$@"; do
    case $a in
        --long) LONG=1 ;;
        --no-sanitizers) SAN=0 ;;
        *) echo "usage: $0 [--long] [--no-sanitizers]" >&2; exit 2 ;;
    esac
done
JOBS=$(nproc)
WORK=$BUILD/reliability-report
mkdir -p "$WORK"
LOGS=$WORK/logs
mkdir -p "$LOGS"

echo "building in $BUILD ..." >&2
cmake -S "$ROOT" -B "$BUILD" -DQX_WERROR=ON >/dev/null &&
    cmake --build "$BUILD" -j"$JOBS" >"$LOGS/build.log" 2>&1 || {
    echo "build failed: $LOGS/build.log" >&2; exit 1; }

declare -a LINES=()
fails=0
row() {  # row <number> <title> <log> <command...>
    local n=$1 title=$2 log=$3
    shift 3
    echo "running row $n: $title ..." >&2
    "$@" >"$log" 2>&1
    local rc=$?
    local fig
    fig=$(grep -h '^FIGURE: ' "$log" | sed 's/^FIGURE: //' | paste -sd';' -)
    local status=PASS
    if ((rc == 77)); then status=SKIP; fig=$(grep -h '^SKIP' "$log" | head -1)
    elif ((rc != 0)); then status=FAIL; ((fails++))
        fig="${fig:+$fig; }$(grep -h '^FAIL' "$log" | head -1) (log: $log)"
    fi
    LINES+=("$(printf '%2s %-28s %-4s %s' "$n" "$title:" "$status" "$fig")")
}
py() {  # py <script> <port-base> [args...]
    local script=$1 base=$2
    shift 2
    python3 "$REL/$script" "$@" --bin "$BUILD/bin" --work "$WORK" --port-base "$base"
}

if ((LONG)); then MIB=16 WIRES=10000 KILLS=8; else MIB=4 WIRES=2000 KILLS=5; fi
row 1 "integrity under load" "$LOGS/integrity.log" py test_integrity.py 42000 --mib $MIB
row 2 "peer restarts" "$LOGS/restarts.log" py test_restarts.py 42100 --kills $KILLS
row 3 "half-open link" "$LOGS/half_open.log" py test_half_open.py 42200
row 4 "network faults (netns)" "$LOGS/netns.log" py test_netns.py 42300
row 5 "slow local client" "$LOGS/slow.log" py test_slow_clients.py 42400
row 5 "stuck local client" "$LOGS/stuck.log" py test_slow_clients.py 42500 --stuck
row 6 "wire churn soak" "$LOGS/churn.log" py test_churn.py 42600 --wires $WIRES

row 7 "idle cost" "$LOGS/idle.log" py test_idle.py 42700

fuzz_row() {
    "$ROOT/scripts/fuzz.sh" "${QX_FUZZ_SECONDS:-60}" "$BUILD-fuzz" || return 1
}
row 8 "fuzzing (libFuzzer+ASan+UBSan)" "$LOGS/fuzz.log" fuzz_row
# The fuzz script prints per-target results; make them the figure.
f=$(grep -E 'no finding in|FINDING in' "$LOGS/fuzz.log" | sed 's/^/ /' | paste -sd';' -)
execs=$(grep -E '^stat::number_of_executed_units' "$LOGS/fuzz.log" | awk '{print $2}' | paste -sd'/' -)
LINES[-1]="${LINES[-1]}${f}; executions ${execs}; regression inputs kept: $(find "$REL/corpus" -type f | wc -l)"

hostile_row() {
    "$BUILD/bin/reliability_hostile_peer" --gtest_brief=1 || return 1
    local n
    n=$("$BUILD/bin/reliability_hostile_peer" --gtest_list_tests | grep -c '^  ')
    echo "FIGURE: $n hostile cases passed: canary fd content/offset and canary socket untouched, every case logged"
}
row 9 "hostile peer" "$LOGS/hostile.log" hostile_row

san_row() {
    local rc=0 asan=$BUILD-asan tsan=$BUILD-tsan
    cmake -S "$ROOT" -B "$asan" -DQX_WERROR=ON -DQX_SANITIZE=address >/dev/null &&
        cmake --build "$asan" -j"$JOBS" >/dev/null || return 1
    cmake -S "$ROOT" -B "$tsan" -DQX_WERROR=ON -DQX_SANITIZE=thread >/dev/null &&
        cmake --build "$tsan" -j"$JOBS" >/dev/null || return 1
    export ASAN_OPTIONS=abort_on_error=1:detect_stack_use_after_return=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    ctest --test-dir "$asan" -j"$JOBS" -L 'unit|transport|reliability' -E '^reliability_(idle|churn)$' \
        --output-on-failure >"$WORK/asan.txt" 2>&1 || rc=1
    local runner=()
    setarch "$(uname -m)" -R true 2>/dev/null && runner=(setarch "$(uname -m)" -R)
    "${runner[@]}" ctest --test-dir "$tsan" -j"$JOBS" -L 'concurrency|e2e' --output-on-failure \
        >"$WORK/tsan.txt" 2>&1 || rc=1
    local ar tr
    ar=$(grep -cE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$WORK/asan.txt")
    tr=$(grep -c 'WARNING: ThreadSanitizer' "$WORK/tsan.txt")
    echo "FIGURE: ASan+UBSan $(grep -oE '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$WORK/asan.txt"), $ar reports; TSan $(grep -oE '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$WORK/tsan.txt"), $tr reports"
    return $rc
}
if ((SAN)); then
    row 10 "sanitizers" "$LOGS/sanitizers.log" san_row
else
    LINES+=("10 sanitizers:                  SKIP --no-sanitizers")
fi

echo
printf '%s\n' "${LINES[@]}"
exit $((fails > 0))
