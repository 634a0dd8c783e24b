#!/usr/bin/env bash
# Builds the project and runs its tests, from a fresh Debian machine on.
#
#   1. installs the Debian packages it needs that are missing (nothing when
#      all are there);
#   2. build/       : warnings as errors, every test but the long reliability
#                     runs and the benchmarks;
#      build-tsa/   : clang's thread-safety analysis (-Wthread-safety) with
#                     warnings as errors over the transport, the library and
#                     the programs; compiled only, no test runs;
#   3. build-asan/  : AddressSanitizer + UndefinedBehaviorSanitizer, labels
#                     unit, transport, e2e, reliability (but the idle-CPU
#                     and resident-memory bounds, reliability_rss_* among
#                     them, which the sanitizer's own cost and quarantine
#                     would distort);
#   4. build-tsan/  : ThreadSanitizer, labels concurrency, e2e (but the NAT
#                     cases in namespaces, e2e_nat_*);
#   5. build-fuzz/  : the fuzz targets (scripts/fuzz.sh), QX_FUZZ_SECONDS
#                     (default 60) each;
#   6. build-win/   : the Windows cross-build, its tests under Wine
#                     (scripts/build-windows.sh).
#
# QX_SKIP_SANITIZERS=1 skips passes 3 and 4, QX_SKIP_FUZZ=1 pass 5,
# QX_SKIP_WINDOWS=1 pass 6 (quick local runs).
# Exits non-zero when any build or test fails.
set -uo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(build-essential cmake g++ clang libclang-rt-14-dev pkg-config libssl-dev libgtest-dev
          libgmock-dev libcli11-dev libtomlplusplus-dev curl iperf3 socat python3 binutils
          iproute2 iputils-ping nftables vde-switch vde-wirefilter
          nats-server libnats-dev libnice-dev libglib2.0-dev libgnutls28-dev coturn
          nlohmann-json3-dev dpkg-dev)
JOBS=$(nproc)

log() { printf '\n==== %s\n' "$*"; }

install_missing() {
    local missing=() p
    for p in "${PACKAGES[@]}"; do
        if [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) != "install ok installed" ]]; then
            missing+=("$p")
        fi
    done
    ((${#missing[@]} == 0)) && return 0
    log "installing: ${missing[*]}"
    local sudo=()
    ((EUID == 0)) || sudo=(sudo)
    "${sudo[@]}" apt-get update &&
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends \
            "${missing[@]}"
}

failed=()

# build_and_test <dir> <ctest label options...> -- <cmake options...>
pass() {
    local dir=$1
    shift
    local ctest_args=()
    while (($# > 0)) && [[ $1 != -- ]]; do
        ctest_args+=("$1")
        shift
    done
    shift
    log "$dir: configure and build"
    if ! cmake -S . -B "$dir" -DQX_WERROR=ON "${NGTCP2[@]}" "$@" ||
        ! cmake --build "$dir" -j"$JOBS"; then
        failed+=("$dir (build)")
        return
    fi
    log "$dir: test"
    if ! "${RUNNER[@]}" ctest --test-dir "$dir" --output-on-failure -j"$JOBS" "${ctest_args[@]}"; then
        failed+=("$dir (tests)")
    fi
}

if ! install_missing; then
    echo "package installation failed" >&2
    exit 1
fi

# The reliability rows listen on fixed ports 41000-45999, inside the kernel's
# range of ephemeral ports: keep the outgoing connections of other tests
# (thousands, in the churn and load rows) off them.
reserve_test_ports() {
    local f=/proc/sys/net/ipv4/ip_local_reserved_ports cur
    [[ -w $f ]] || return 0
    cur=$(cat "$f")
    [[ ,$cur, == *,41000-45999,* ]] && return 0
    echo "${cur:+$cur,}41000-45999" >"$f" 2>/dev/null || true
}
reserve_test_ports

# ngtcp2 1.x for the QUIC sessions, built once from Debian's source package
# and cached (scripts/deps-ngtcp2.sh); every pass gets its prefix.
NGTCP2=()
if ngtcp2_prefix=$(./scripts/deps-ngtcp2.sh); then
    NGTCP2=(-DQX_NGTCP2_PREFIX="$ngtcp2_prefix")
else
    failed+=("ngtcp2 (scripts/deps-ngtcp2.sh)")
fi

RUNNER=()
pass build -LE 'reliability-long|bench' -- -DQX_SANITIZE=

# Every lock the code declares (qx::Mutex, the table lock) and every field
# it guards are checked by clang at compile time; the annotations are
# no-ops for gcc.
log "build-tsa: clang -Wthread-safety, compile only"
if ! CC=clang CXX=clang++ cmake -S . -B build-tsa -DQX_WERROR=ON -DQX_SANITIZE= \
        -DQX_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS=-Wthread-safety "${NGTCP2[@]}" ||
    ! cmake --build build-tsa -j"$JOBS"; then
    failed+=("build-tsa (thread-safety analysis)")
fi

if [[ ${QX_SKIP_SANITIZERS:-0} != 1 ]]; then
    export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_stack_use_after_return=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
    pass build-asan -L 'unit|transport|e2e|reliability' -E '^reliability_(idle|churn)$|^reliability_rss_' -- \
        -DQX_SANITIZE=address
    # ThreadSanitizer cannot map its shadow memory under the high address
    # randomisation of recent kernels; run its pass without randomisation.
    if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
        RUNNER=(setarch "$(uname -m)" -R)
    fi
    # The NAT cases in namespaces hold the issue's time bounds (offline within
    # 1 s, not answering within 3 s), which the sanitizer's slowdown breaks;
    # the peer-to-peer path's threads run under it in nat_p2p_api_test,
    # nat_ice_test, nat_quic_test and e2e_p2p_tunnel.
    pass build-tsan -L 'concurrency|e2e' -E '^e2e_nat_' -- -DQX_SANITIZE=thread
fi

if [[ ${QX_SKIP_FUZZ:-0} != 1 ]]; then
    log "build-fuzz: fuzz targets, ${QX_FUZZ_SECONDS:-60} s each"
    ./scripts/fuzz.sh "${QX_FUZZ_SECONDS:-60}" build-fuzz || failed+=("build-fuzz (fuzzing)")
fi

if [[ ${QX_SKIP_WINDOWS:-0} != 1 ]]; then
    log "build-win: Windows build, tests under Wine"
    ./scripts/build-windows.sh || failed+=("build-win (Windows)")
fi

if ((${#failed[@]} > 0)); then
    log "FAILED: ${failed[*]}"
    exit 1
fi
log "all passes succeeded"
