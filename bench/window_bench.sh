#!/usr/bin/env bash
# Receive windows that follow the path, through the real tunnel on emulated
# long links. Prints figures; asserts nothing.
#
# For each delay (DELAYS, ms each way) an emulated link is made between two
# network namespaces (named with this script's pid, removed on every exit):
# A's side of a bridge goes through a vde hub and a wirefilter adding the
# delay. The device side (P2PTunnelServer and bench/tunnel/tunnel_load's
# server behind it) runs in B, the client side (P2PTunnelAgent -L and
# tunnel_load's client) in A. One mapping, STREAMS TCP connections through
# it downstream (device to client) for SECONDS each, with:
#   grown      the default starting window (256 KiB): it grows with the path;
#   unlimited  window=8192 on both sides: every window starts at the cap;
#   before     (only with BASE_BUILD, a build of the tree before windows
#              grew) the fixed 256 KiB window of the older transport.
# Each figure is tunnel_load's count at the receiving end over its window,
# so the ramp of a growing window is part of it. wirefilter drops bursts
# even without loss configured, so every figure comes with the packets each
# end of the link counted.
#
# Usage: bench/window_bench.sh
# Env: BUILD_DIR (default build), BASE_BUILD (none), DELAYS ("20 50"),
#      STREAMS ("20 1"), SECONDS_EACH (10)
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
BASE=${BASE_BUILD:-}
DELAYS=${DELAYS:-20 50}
STREAMS=${STREAMS:-20 1}
SECS=${SECONDS_EACH:-10}

if ((EUID != 0)) || ! command -v vde_switch >/dev/null || ! command -v wirefilter >/dev/null; then
    echo "needs root, vde_switch and wirefilter (vde-switch, vde-wirefilter)" >&2
    exit 1
fi
cmake --build "$BUILD" --target P2PTunnelServer P2PTunnelAgent tunnel_load -j4 >/dev/null || exit 1
for b in "$BUILD" ${BASE:+"$BASE"}; do
    for p in P2PTunnelServer P2PTunnelAgent tunnel_load; do
        [[ -x $b/bin/$p ]] || { echo "missing $b/bin/$p" >&2; exit 1; }
    done
done

TAG=qwb$$
IP_A=10.231.11.1 IP_B=10.231.11.2
APP=8080 P2P=32100 LOCAL=9090 DID=WIN-B0
TMP=$(mktemp -d)
# shellcheck source=bench/emu_link.sh
. "$ROOT/bench/emu_link.sh"

drops() {  # before after: "up a/b down c/d (x% dropped down)"
    python3 -c 'import sys
a, b, c, d = (int(y) - int(x) for x, y in zip(sys.argv[1].split(), sys.argv[2].split()))
print("link packets up %d/%d down %d/%d (%.2f%% dropped down)" % (a, b, c, d, 100.0 * (c - d) / max(c, 1)))' \
        "$1" "$2"
}

export QX_PASSWORD QX_AESKEY
QX_PASSWORD=$(head -c 9 /dev/urandom | base64 | tr -dc A-Za-z0-9)
QX_AESKEY=$(head -c 12 /dev/urandom | base64 | tr -dc A-Za-z0-9)

# $1 build, $2 window option ("" or "window=8192"), $3 label, $4 delay.
run_config() {
    local bin=$1/bin opt=$2 label=$3 delay=$4 fp out n before
    rm -f "$TMP/id.pem"
    fp=$("$bin/P2PTunnelServer" --new-identity "$TMP/id.pem" --did $DID 2>/dev/null) || return 1
    in_ns "$NS_B" "$bin/tunnel_load" serve $APP >"$TMP/app.log" 2>&1 &
    in_ns "$NS_B" "$bin/P2PTunnelServer" --did $DID --listen $IP_B:$P2P --user bench \
        --allow 127.0.0.1:$APP --identity "$TMP/id.pem" ${opt:+--transport-options "$opt"} \
        >"$TMP/server.log" 2>&1 &
    for _ in $(seq 100); do
        in_ns "$NS_B" bash -c "exec 3<>/dev/tcp/$IP_B/$P2P" 2>/dev/null && break
        sleep 0.1
    done
    in_ns "$NS_A" "$bin/P2PTunnelAgent" --did $DID --user bench \
        --init "peer=$DID@$IP_B:$P2P#$fp${opt:+;$opt}" -L $LOCAL:$APP >"$TMP/agent.out" 2>"$TMP/agent.log" &
    for _ in $(seq 300); do
        grep -q connected "$TMP/agent.out" 2>/dev/null &&
            in_ns "$NS_A" bash -c "exec 3<>/dev/tcp/127.0.0.1/$LOCAL" 2>/dev/null && break
        sleep 0.1
    done
    for n in $STREAMS; do
        in_ns "$NS_A" "$bin/tunnel_load" idle $LOCAL >/dev/null 2>&1
        before=$(link_counts)
        out=$(in_ns "$NS_A" "$bin/tunnel_load" down $LOCAL "$n" "$SECS" 2>&1 | tail -1)
        mbps=$(sed -n 's/^mbps=\([0-9.]*\).*/\1/p' <<<"$out" | head -1)
        printf 'delay %s ms each way  %-9s  %2d streams down: %8s MB/s  (%s; %s)\n' "$delay" "$label" \
            "$n" "${mbps:-failed}" "$(sed 's/ relay_cpu=[0-9.]*//' <<<"$out")" "$(drops "$before" "$(link_counts)")"
        echo "$delay $label $n ${mbps:-0}" >>"$TMP/figures"
    done
    stop_ends
}
# Ends every process of the two ends (the link itself runs in NS_S), and
# waits until they are gone, so the next configuration gets the ports.
stop_ends() {
    local pid pids
    for _ in $(seq 50); do
        pids=$(ip netns pids "$NS_A" 2>/dev/null; ip netns pids "$NS_B" 2>/dev/null)
        [[ -z $pids ]] && break
        for pid in $pids; do kill "$pid" 2>/dev/null; done
        sleep 0.1
    done
    for pid in $(ip netns pids "$NS_A" 2>/dev/null; ip netns pids "$NS_B" 2>/dev/null); do
        kill -9 "$pid" 2>/dev/null
    done
    wait 2>/dev/null
}

for d in $DELAYS; do
    link_down
    link_up "$d" || { echo "could not make the ${d} ms link" >&2; exit 1; }
    echo "== emulated link: ${d} ms each way; ping rtt $(link_rtt) ms"
    run_config "$BUILD" "" grown "$d"
    run_config "$BUILD" window=8192 unlimited "$d"
    [[ -n $BASE ]] && run_config "$BASE" "" before "$d"
done
echo "== grown / unlimited"
python3 - "$TMP/figures" <<'PY'
import sys
f = {}
for line in open(sys.argv[1]):
    d, label, n, v = line.split()
    f[(d, label, n)] = float(v)
for (d, label, n), v in sorted(f.items()):
    if label == "grown" and f.get((d, "unlimited", n)):
        u = f[(d, "unlimited", n)]
        extra = ""
        if (d, "before", n) in f:
            extra = "; before (fixed 256 KiB) %.1f MB/s" % f[(d, "before", n)]
        print("delay %s ms each way, %s streams: grown %.1f / unlimited %.1f MB/s = %.2f%s"
              % (d, n, v, u, v / u, extra))
PY
