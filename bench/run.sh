#!/usr/bin/env bash
# Our tunnel beside the tools one would use instead, on this machine, in one
# run. All traffic stays on loopback.
#
#   bench/run.sh            full run (5 repetitions, about 5 to 8 minutes)
#   QUICK=1 bench/run.sh    fast pass (2 repetitions, under 2 minutes)
#
# Measures, with the same client and server (bench/tunnel/tunnel_load) at the
# ends of every path: a direct connection; a socat relay; ssh -L to an sshd
# this script starts on a high loopback port with a throwaway host key and
# user key (its own config; no system file is touched); our tunnel
# (P2PTunnelAgent + P2PTunnelServer over our transport), encrypted and
# pinned as by default ("tunnel (TLS)") and with tls=off on both sides
# ("tunnel, tls=off"), with a table of TLS beside ssh -L. Throughput of 1, 4
# and 20 concurrent streams up and down, 64-byte round trips (median, p99),
# the relays' CPU per GiB carried; then our tunnel's connection cost
# (tunnel_connect), the agent's memory and idle CPU, and the transport alone
# beside plain TCP (bench/peerlink_bench.sh).
#
# Output: a table on the terminal, and under $QX_BUILD_DIR/bench/:
# results.md, results.json, throughput.png, rtt.png, run.log and each
# process's log.
#
# Environment: QX_BUILD_DIR (default ./build), BENCH_OUT (default
# $QX_BUILD_DIR/bench), QUICK=1, REPS (repetitions),
# WINDOW (seconds per throughput figure), RTT_SECS, STREAMS (default 1,4,20),
# PATHS (default direct,socat,ssh,tunnel,tunnel-device,tunnel-plain), PEERLINK=0 skips the transport
# alone, PL_MIB / PL_RTTS (its sizes), RELAY=1 (root) adds bench/relay_bench.sh.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${QX_BUILD_DIR:-$ROOT/build}
case "${1:-}" in
  -h|--help) sed -n '2,28p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  "") ;;
  *) echo "usage: $0   (settings through the environment, see --help)" >&2; exit 2 ;;
esac

say() { printf '==> %s\n' "$*"; }

# ---- packages -------------------------------------------------------------
PACKAGES=(build-essential cmake pkg-config libssl-dev libgtest-dev libcli11-dev
  libtomlplusplus-dev python3 python3-matplotlib socat openssh-client openssh-server)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  say "installing: ${missing[*]}"
  SUDO=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    SUDO=(sudo)
  fi
  # Note: on a machine run by an init system, installing openssh-server
  # starts the system's own sshd as usual; the benchmark never uses it.
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

# ---- build ----------------------------------------------------------------
say "building in $BUILD"
if [[ ! -f $BUILD/CMakeCache.txt ]]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
case "$type" in
  Release|RelWithDebInfo) ;;
  *) echo "warning: $BUILD is a '$type' build; figures of an unoptimised build mislead" >&2 ;;
esac
cmake --build "$BUILD" -j"$(nproc)" --target P2PTunnelServer P2PTunnelAgent tunnel_load tunnel_connect >/dev/null

OUT=${BENCH_OUT:-$BUILD/bench}
mkdir -p "$OUT"
BENCH_ROOT=$ROOT BENCH_BUILD=$BUILD BENCH_OUT=$OUT /usr/bin/python3 "$ROOT/bench/tunnel/runner.py"
# RELAY=1 (root): then the relayed path beside the direct QUIC path and kernel TCP.
if [[ ${RELAY:-0} == 1 ]]; then
  QX_BUILD_DIR=$BUILD "$ROOT/bench/relay_bench.sh" | tee "$OUT/relay_bench.txt"
fi
