#!/usr/bin/env bash
# Where a 64-byte round trip through our tunnel spends its time: starts a
# tunnel on loopback (tunnel_load's server, P2PTunnelServer, P2PTunnelAgent),
# traces the agent and the server with strace while tunnel_load sends 60
# round trips, and splits each trip into its hops (bench/tunnel/rtt_split.py).
#
#   bench/rtt_split.sh        (QX_BUILD_DIR as for bench/run.sh)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${QX_BUILD_DIR:-$ROOT/build}
OUT=${BENCH_OUT:-$BUILD/bench}
BIN=$BUILD/bin
command -v strace >/dev/null || { echo "needs strace (apt-get install strace)" >&2; exit 1; }
cmake --build "$BUILD" -j"$(nproc)" --target P2PTunnelServer P2PTunnelAgent tunnel_load >/dev/null
mkdir -p "$OUT"
port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
APP=$(port); P2P=$(port); LOCAL=$(port)
export QX_PASSWORD=$(head -c 9 /dev/urandom | base64 | tr -dc 'A-Za-z0-9') QX_AESKEY=$(head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill -INT "$p" 2>/dev/null || true; done; sleep 0.5
            for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
"$BIN/tunnel_load" serve "$APP" >/dev/null & PIDS+=($!)
rm -f "$OUT/split-identity.pem"
FP=$("$BIN/P2PTunnelServer" --new-identity "$OUT/split-identity.pem" --did SPLIT-1 2>/dev/null)
"$BIN/P2PTunnelServer" --did SPLIT-1 --listen "127.0.0.1:$P2P" --user bench --allow "127.0.0.1:$APP" \
  --identity "$OUT/split-identity.pem" 2>"$OUT/split-server.log" & SERVER=$!; PIDS+=($SERVER)
for _ in $(seq 100); do listening "$P2P" && break; sleep 0.1; done
"$BIN/P2PTunnelAgent" --did SPLIT-1 --user bench --init "peer=SPLIT-1@127.0.0.1:$P2P#$FP" -L "$LOCAL:$APP" \
  >"$OUT/split-agent.status" 2>"$OUT/split-agent.log" & AGENT=$!; PIDS=($AGENT "${PIDS[@]}")
for _ in $(seq 100); do grep -q connected "$OUT/split-agent.status" && listening "$LOCAL" && break; sleep 0.1; done
strace -f -ttt -e trace=recvfrom,sendto,sendmsg -e signal=none -o "$OUT/rtt_split.strace" \
  -p "$AGENT" -p "$SERVER" 2>/dev/null & TRACER=$!
sleep 1
"$BIN/tunnel_load" rtt "$LOCAL" 5 60
kill -INT "$TRACER"; wait "$TRACER" 2>/dev/null || true
/usr/bin/python3 "$ROOT/bench/tunnel/rtt_split.py" "$OUT/rtt_split.strace" | tee "$OUT/rtt_split.txt"
