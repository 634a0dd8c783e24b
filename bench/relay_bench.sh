#!/usr/bin/env bash
# The tunnel through the relay (coturn) beside the direct QUIC path and
# kernel TCP (needs root): bench/relay_bench.py (see its header) in the
# namespaces of tests/nat, on loopback and on an emulated 40 ms / 1 % link.
# Prints figures; asserts nothing.
# Usage: bench/relay_bench.sh
# Env: QX_BUILD_DIR (default build-bench, RelWithDebInfo), SECS (5), STREAMS
#      ("1 20"), RUNS (3), LINK ("20 1"; "0" skips the emulated link)
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${QX_BUILD_DIR:-${BUILD_DIR:-$ROOT/build-bench}}
if ((EUID != 0)); then echo "needs root (network namespaces)" >&2; exit 1; fi
for t in vde_switch wirefilter iperf3 nats-server turnserver nft; do
    command -v "$t" >/dev/null || [[ -x /usr/sbin/$t ]] || { echo "needs $t" >&2; exit 1; }
done
if [[ ! -f $BUILD/CMakeCache.txt ]]; then
    PREFIX=$("$ROOT/scripts/deps-ngtcp2.sh") || { echo "no ngtcp2: no peer-to-peer path" >&2; exit 1; }
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQX_NGTCP2_PREFIX="$PREFIX" >/dev/null || exit 1
fi
cmake --build "$BUILD" --target P2PTunnelServer P2PTunnelAgent tunnel_load -j4 >/dev/null || exit 1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
python3 "$ROOT/bench/relay_bench.py" --bin "$BUILD/bin" --work "$WORK"
rc=$?
[[ -f $WORK/relay_bench.json ]] && cp "$WORK/relay_bench.json" "$BUILD/relay_bench.json" &&
    echo "results: $BUILD/relay_bench.json"
exit $rc
