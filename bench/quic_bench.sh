#!/usr/bin/env bash
# QUIC sessions (transport/src/nat/pl_quic) beside kernel TCP. Prints
# figures; asserts nothing.
#   1. loopback: bench/quic/quic_bench.cpp with both ends in one process,
#      one channel and eight, and one without UDP GSO/GRO: MiB/s and CPU-s
#      per GiB (both ends together);
#   2. when run as root with vde_switch and wirefilter: an emulated link
#      (DELAY_MS each way, LOSS percent) between two network namespaces made
#      here (named with this script's pid, removed on every exit): QUIC
#      with BBR (the device end in one namespace, the client in the other),
#      then kernel TCP with BBR and with CUBIC (iperf3, 10 s each) on the
#      same link. wirefilter drops bursts even without loss configured, so
#      every figure comes with the packets each end of the link counted.
# Usage: bench/quic_bench.sh [loopback MiB=1024] [link MiB=256]
# Env: BUILD_DIR (default build-bench), DELAY_MS (20), LOSS (1), NO_LINK=1
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build-bench}
LOOP_MIB=${1:-1024}
LINK_MIB=${2:-256}
DELAY_MS=${DELAY_MS:-20}
LOSS=${LOSS:-1}

PREFIX=$("$ROOT/scripts/deps-ngtcp2.sh") || { echo "no ngtcp2: nothing to measure" >&2; exit 1; }
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQX_BUILD_TESTS=OFF \
    -DQX_NGTCP2_PREFIX="$PREFIX" >/dev/null || exit 1
cmake --build "$BUILD" --target quic_bench -j4 >/dev/null || exit 1
Q=$BUILD/bin/quic_bench

echo "== loopback"
"$Q" loopback "$LOOP_MIB" 1
"$Q" loopback "$LOOP_MIB" 8
"$Q" loopback "$LOOP_MIB" 1 1452 0  # without UDP GSO/GRO

[[ ${NO_LINK:-0} == 1 ]] && exit 0
if ((EUID != 0)) || ! command -v vde_switch >/dev/null || ! command -v wirefilter >/dev/null ||
    ! command -v iperf3 >/dev/null; then
    echo "== emulated link: skipped (needs root, vde_switch, wirefilter and iperf3)"
    exit 0
fi

TAG=qqb$$
IP_A=10.231.9.1 IP_B=10.231.9.2
TMP=$(mktemp -d)
# shellcheck source=bench/emu_link.sh
. "$ROOT/bench/emu_link.sh"

link_up "$DELAY_MS" "$LOSS" || { echo "could not make the emulated link" >&2; exit 1; }
echo "== emulated link: ${DELAY_MS} ms each way, ${LOSS}% loss; ping rtt $(link_rtt) ms"

report_counts() {
    local a0 b0 c0 d0 a1 b1 c1 d1
    read -r a0 b0 c0 d0 <<<"$1"
    read -r a1 b1 c1 d1 <<<"$2"
    python3 -c 'import sys
a, b, c, d = (int(x) for x in sys.argv[1:])
print("   link packets: client->device in %d out %d (%.2f%% dropped); device->client in %d out %d (%.2f%% dropped)"
      % (a, b, 100.0 * (a - b) / max(a, 1), c, d, 100.0 * (c - d) / max(c, 1)))' \
        $((a1 - a0)) $((b1 - b0)) $((c1 - c0)) $((d1 - d0))
}

# QUIC: the device end in B, the client in A.
before=$(link_counts)
in_ns "$NS_B" "$Q" serve $IP_B 4433 >"$TMP/serve.out" 2>"$TMP/serve.err" &
serve=$!
fp=
for _ in $(seq 50); do
    fp=$(sed -n 's/^fingerprint //p' "$TMP/serve.out")
    [[ -n $fp ]] && break
    sleep 0.1
done
in_ns "$NS_A" "$Q" send $IP_B 4433 "$fp" "$LINK_MIB" 1
wait $serve
cat "$TMP/serve.out" | grep '^quic'
report_counts "$before" "$(link_counts)"

# Kernel TCP on the same link.
for cc in bbr cubic; do
    before=$(link_counts)
    in_ns "$NS_B" iperf3 -s -1 -p 5201 >/dev/null 2>&1 &
    srv=$!
    sleep 0.3
    in_ns "$NS_A" iperf3 -c $IP_B -p 5201 -C $cc -t 10 -J >"$TMP/iperf.json" 2>/dev/null
    wait $srv
    python3 - "$TMP/iperf.json" "$cc" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
e = d.get("end", {})
rx = e.get("sum_received", {})
tx = e.get("sum_sent", {})
print("tcp %s: %.1f MiB/s received over %.1f s; %d retransmits; sender CPU %.1f%%" % (
    sys.argv[2], rx.get("bits_per_second", 0) / 8 / 2**20, rx.get("seconds", 0),
    tx.get("retransmits", 0), e.get("cpu_utilization_percent", {}).get("host_total", 0)))
PY
    report_counts "$before" "$(link_counts)"
done
