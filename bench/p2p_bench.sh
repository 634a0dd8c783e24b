#!/usr/bin/env bash
# The tunnel through the peer-to-peer path (needs root): P2PTunnelServer and
# P2PTunnelAgent reached by DID over the broker cluster, ICE and QUIC, in
# the namespaces of tests/nat (client and device each behind a NAT router,
# coturn as STUN, a 3-node broker cluster with TLS), with
# bench/tunnel/tunnel_load at both ends of the mapping. Prints figures;
# asserts nothing.
#   1. connect time by DID (agent start to the first echoed byte) on one
#      LAN (host pair) and through two NATs (punched);
#   2. through two NATs, no delay: throughput down and up (1 and 20
#      streams), the device program's and the agent's CPU-s per GiB, the
#      64-byte round trip;
#   3. (LINK, default "20 1") the same over an emulated link between the
#      device's router and the internet (vde hub + wirefilter, ms each way
#      and loss percent), then kernel TCP with BBR and CUBIC (iperf3) on the
#      same link.
# Usage: bench/p2p_bench.sh
# Env: BUILD_DIR (default build-bench, RelWithDebInfo), SECS (5), STREAMS
#      ("1 20"), RUNS (5), LINK ("20 1"; "0" skips it)
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build-bench}
if ((EUID != 0)); then echo "needs root (network namespaces)" >&2; exit 1; fi
for t in vde_switch wirefilter iperf3 nats-server turnserver nft; do
    command -v "$t" >/dev/null || [[ -x /usr/sbin/$t ]] || { echo "needs $t" >&2; exit 1; }
done
if [[ ! -f $BUILD/CMakeCache.txt ]]; then
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
fi
cmake --build "$BUILD" --target P2PTunnelServer P2PTunnelAgent tunnel_load -j4 >/dev/null || exit 1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
python3 "$ROOT/bench/p2p_bench.py" --bin "$BUILD/bin" --work "$WORK"
rc=$?
[[ -f $WORK/nat_pbn/results.json ]] && cp "$WORK/nat_pbn/results.json" "$BUILD/p2p_bench.json" &&
    echo "results: $BUILD/p2p_bench.json"
exit $rc
