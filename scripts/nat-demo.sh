#!/usr/bin/env bash
# A device reached through two NATs by its DID alone, on this machine.
#
#   sudo ./scripts/nat-demo.sh           runs both cases and explains each
#   sudo ./scripts/nat-demo.sh --check   the same, quietly; exit 0 only when
#                                        both pages came back intact over
#                                        the expected paths
#
# It builds a small internet out of network namespaces (tests/nat/topology.sh):
# two home networks, each behind a NAT router of its own, and an "internet"
# between them with a rendezvous broker (nats-server, TLS, one user per
# device and per client) and coturn (STUN, and TURN with one long-term user).
# On the device's network: a web server and P2PTunnelServer for DEMO-NAT-1,
# listening on loopback only, registered with the broker. On the client's:
# P2PTunnelAgent, which knows only the device's DID and its key's
# fingerprint (a directory line "DID p2p FINGERPRINT"). Then curl fetches
# the page through the tunnel and the agent's status shows the path:
#   1. two home routers (masquerade, unsolicited packets dropped): the
#      peers punch through both NATs, path direct;
#   2. two symmetric NATs (a new port for every destination): no direct
#      pair exists, the session goes through coturn, path relayed.
# Everything it starts and makes (namespaces, processes, throwaway keys and
# passwords) goes away when it ends, also on Ctrl-C. Logs and configuration
# files of the last run stay in $QX_BUILD_DIR/nat-demo/ (secrets removed).
#
# Needs root (namespaces), and the Debian packages iproute2 nftables
# nats-server coturn openssl curl python3; the build (QX_BUILD_DIR, default
# ./build) is made when it has no P2PTunnelServer yet.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${QX_BUILD_DIR:-$ROOT/build}
TOPO=$ROOT/tests/nat/topology.sh
CHECK=0
case "${1:-}" in
    --check) CHECK=1 ;;
    "") ;;
    -h | --help) sed -n '2,29p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

say() { ((CHECK)) || printf '==> %s\n' "$*"; }
tell() { ((CHECK)) || printf '    %s\n' "$*"; }
die() { echo "nat-demo: $*" >&2; exit 1; }

((EUID == 0)) || die "needs root for the network namespaces: sudo $0"
for t in ip nft turnserver openssl curl python3; do
    command -v "$t" >/dev/null || die "$t is missing (apt-get install iproute2 nftables coturn openssl curl python3)"
done
NATS=$(command -v nats-server || echo /usr/sbin/nats-server)
[[ -x $NATS ]] || die "nats-server is missing (apt-get install nats-server)"

# ---- build ------------------------------------------------------------------
if [[ ! -x $BUILD/bin/P2PTunnelServer || ! -x $BUILD/bin/P2PTunnelAgent ]]; then
    say "building in $BUILD"
    if [[ ! -f $BUILD/CMakeCache.txt ]]; then
        prefix=$("$ROOT/scripts/deps-ngtcp2.sh") || die "ngtcp2 1.x could not be made"
        cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DQX_NGTCP2_PREFIX="$prefix" >/dev/null
    fi
    cmake --build "$BUILD" -j"$(nproc)" --target P2PTunnelServer P2PTunnelAgent >/dev/null
fi
SERVER=$BUILD/bin/P2PTunnelServer
AGENT=$BUILD/bin/P2PTunnelAgent

# ---- clean-up on every exit ---------------------------------------------------
OUT=$BUILD/nat-demo
PREFIX=""
TAG=qd$(($$ % 100000))
cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    [[ -n $PREFIX ]] && "$TOPO" down "$PREFIX" >/dev/null 2>&1
    # The secrets go; configuration and logs stay for a look.
    rm -f "$OUT"/*.key "$OUT"/*.pem "$OUT"/*.cred "$OUT"/password "$OUT"/aeskey "$OUT"/turn.user \
        "$OUT"/broker.conf 2>/dev/null
    exit "$rc"
}
trap cleanup EXIT
trap 'echo; say "interrupted: cleaning up"; exit 130' INT TERM

rm -rf "$OUT"
mkdir -p "$OUT"
chmod 700 "$OUT"
umask 077

wait_for() { # SECONDS WHAT COMMAND...: polls COMMAND every 50 ms
    local limit=$1 what=$2
    shift 2
    local end=$((SECONDS + limit))
    until "$@"; do
        ((SECONDS < end)) || { echo "nat-demo: timed out waiting for $what" >&2; return 1; }
        sleep 0.05
    done
}
in_ns() { local h=$1; shift; ip netns exec "$PREFIX-$h" "$@"; }
# seen PID FILE TEXT: TEXT is in FILE; fails the wait at once when PID died.
seen() {
    grep -q "$3" "$2" && return 0
    kill -0 "$1" 2>/dev/null || { echo "nat-demo: it exited:" >&2; tail -5 "$2" >&2; exit 1; }
    return 1
}

# ---- throwaway identities and secrets ---------------------------------------
DID=DEMO-NAT-1
BROKER=198.51.100.2
random() { # N: N random letters and digits
    python3 -c 'import secrets, string, sys
a = string.ascii_letters + string.digits
print("".join(secrets.choice(a) for _ in range(int(sys.argv[1]))), end="")' "$1"
}
random 10 >"$OUT/password"
random 16 >"$OUT/aeskey"
DEV_PW=$(random 24) CLI_PW=$(random 24)
printf 'user = dev-%s\npassword = %s\n' "$DID" "$DEV_PW" >"$OUT/device.cred"
printf 'user = cli-demo\npassword = %s\n' "$CLI_PW" >"$OUT/agent.cred"
# coturn's long-term user, for the simple set-up (the same file format on
# both sides: turn_credentials).
printf 'user = demo\npassword = %s\n' "$(random 20)" >"$OUT/turn.user"
FINGERPRINT=$("$SERVER" --new-identity "$OUT/device.pem" --did "$DID" 2>"$OUT/identity.log") ||
    { cat "$OUT/identity.log" >&2; exit 1; }
AGENT_FP=$("$AGENT" --new-identity "$OUT/agent.pem" 2>>"$OUT/identity.log") ||
    { cat "$OUT/identity.log" >&2; exit 1; }
printf '%s nat-demo-agent\n' "$AGENT_FP" >"$OUT/authorized_clients"

# The broker's TLS: a throwaway CA and a certificate for its address.
(
    cd "$OUT"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key \
        -out broker-ca.pem -days 1 -subj /CN=nat-demo-ca
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout broker.key \
        -out broker.csr -subj /CN=broker
    printf 'subjectAltName=IP:%s\n' "$BROKER" >ext.cnf
    openssl x509 -req -in broker.csr -CA broker-ca.pem -CAkey ca.key -CAcreateserial \
        -out broker.pem -days 1 -extfile ext.cnf
) >"$OUT/openssl.log" 2>&1 || { cat "$OUT/openssl.log" >&2; exit 1; }
# The peers need the CA's certificate only.
cp "$OUT/broker-ca.pem" "$OUT/ca-for-peers.crt"

cat >"$OUT/broker.conf" <<EOF
# One broker node; a cluster adds cluster { routes: [...] } (docs/scaling.md).
host: $BROKER
port: 4222
tls { cert_file: "$OUT/broker.pem", key_file: "$OUT/broker.key", ca_file: "$OUT/broker-ca.pem", timeout: 2 }
authorization { users: [
  { user: "dev-$DID", password: "$DEV_PW", permissions: {
      publish: { allow: ["turn.cred.dev-$DID"] },
      subscribe: { allow: ["sig.dev.$DID", "_INBOX_dev-$DID.>"] },
      allow_responses: { max: 1, expires: "60s" } } }
  { user: "cli-demo", password: "$CLI_PW", permissions: {
      publish: { allow: ["sig.dev.*", "turn.cred.cli-demo"] },
      subscribe: { allow: ["_INBOX_cli-demo.>"] } } }
] }
EOF
mkdir -p "$OUT/www"
cat >"$OUT/www/index.html" <<EOF
<!doctype html>
<title>The device's application</title>
<h1>Hello from $DID, through two NATs</h1>
EOF

# ---- one case ------------------------------------------------------------------
# run_case NAME CLIENT_NAT DEVICE_NAT WANT_PATH WITH_TURN
failures=0
run_case() {
    local name=$1 cnat=$2 dnat=$3 want=$4 turn=$5 dir=$OUT/$1
    mkdir -p "$dir"
    PREFIX=$TAG${name:0:1}
    say "case '$name': client behind a $cnat NAT, device behind a $dnat NAT"
    "$TOPO" up "$PREFIX" --client-nat "$cnat" --device-nat "$dnat" --turn-auth user \
        --turn-user-file "$OUT/turn.user" >"$dir/topology.log" 2>&1 ||
        { cat "$dir/topology.log" >&2; return 1; }
    in_ns inet ip addr add "$BROKER/24" dev br0
    in_ns inet "$NATS" -c "$OUT/broker.conf" >"$dir/broker.log" 2>&1 &
    (wait_for 15 "the broker" seen $! "$dir/broker.log" "Server is ready") || return 1

    local turn_toml="" turn_dir=""
    if [[ $turn == yes ]]; then
        turn_toml=$'turn = ["198.51.100.1:3478"]\nturn_credentials = "'$OUT/turn.user'"'
        turn_dir=$'turn 198.51.100.1:3478\nturn_credentials '$OUT/turn.user
    fi
    cat >"$dir/server.toml" <<EOF
# The device: its TCP listener on loopback only; reached through the broker.
did = "$DID"
listen = "127.0.0.1:32100"
identity = "$OUT/device.pem"
authorized_clients = "$OUT/authorized_clients"
user = "demo"
password_file = "$OUT/password"
aes_key_file = "$OUT/aeskey"
allow = ["8080"]
broker_url = ["tls://$BROKER:4222"]
broker_ca = "$OUT/ca-for-peers.crt"
broker_credentials = "$OUT/device.cred"
stun = ["198.51.100.1:3478"]
$turn_toml
EOF
    cat >"$dir/agent.devices" <<EOF
# The agent knows the device by its DID and its key's fingerprint only.
$DID p2p $FINGERPRINT
identity $OUT/agent.pem
broker_url tls://$BROKER:4222
broker_ca $OUT/ca-for-peers.crt
broker_credentials $OUT/agent.cred
stun 198.51.100.1:3478
$turn_dir
EOF
    in_ns d python3 -m http.server 8080 --bind 127.0.0.1 --directory "$OUT/www" \
        >"$dir/web.log" 2>&1 &
    in_ns d "$SERVER" --config "$dir/server.toml" >"$dir/server.out" 2>"$dir/server.log" &
    (wait_for 15 "the device's registration" seen $! "$dir/server.log" \
        "registered with the broker") || return 1
    tell "device $DID registered with the broker (its TCP port is on its loopback only)"

    local t0=$EPOCHREALTIME
    in_ns c "$AGENT" --did "$DID" --user demo --password-file "$OUT/password" \
        --aes-key-file "$OUT/aeskey" --init "dir=$dir/agent.devices" -L 18080:8080 \
        >"$dir/agent.status" 2>"$dir/agent.log" &
    (wait_for 30 "the tunnel" seen $! "$dir/agent.status" "$DID: connected") ||
        { cat "$dir/agent.status" >&2; tail -20 "$dir/agent.log" >&2; return 1; }
    wait_for 10 "the agent's port" in_ns c curl -s -o /dev/null "http://127.0.0.1:18080/" || true
    local ms
    ms=$(python3 -c "import sys; print('%.0f' % ((float(sys.argv[2]) - float(sys.argv[1])) * 1000))" \
        "$t0" "$EPOCHREALTIME")
    local path
    path=$(sed -n "s/.*$DID: connected.*, path \([a-z]*\).*/\1/p" "$dir/agent.status" | tail -1)
    if in_ns c curl -fsS -m 10 -o "$dir/fetched.html" http://127.0.0.1:18080/index.html &&
        cmp -s "$dir/fetched.html" "$OUT/www/index.html"; then
        tell "fetched http://127.0.0.1:18080/ on the client through the tunnel: intact"
        ((CHECK)) || sed 's/^/      | /' "$dir/fetched.html"
    else
        echo "nat-demo: case $name: the page did not come back intact" >&2
        failures=$((failures + 1))
    fi
    tell "agent: $(grep "$DID: connected" "$dir/agent.status" | tail -1)"
    printf '%-26s path %-8s (expected %s), connected in %s ms\n' "$name:" "${path:-?}" "$want" "$ms"
    [[ $path == "$want" ]] || failures=$((failures + 1))
    "$TOPO" down "$PREFIX" >/dev/null 2>&1
    PREFIX=""
}

run_case "two-home-routers" restricted restricted direct no || failures=$((failures + 1))
run_case "symmetric-nats" symmetric symmetric relayed yes || failures=$((failures + 1))
if ((failures)); then
    echo "nat-demo: $failures failure(s); logs in $OUT" >&2
    exit 1
fi
say "both cases worked; configuration and logs of each: $OUT/<case>/"
