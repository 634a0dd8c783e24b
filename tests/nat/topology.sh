#!/usr/bin/env bash
# A small internet in network namespaces, for the NAT tests (root only).
#
#   topology.sh up <prefix> [--client-nat MODE] [--device-nat MODE] [--secret-file F]
#   topology.sh down <prefix>
#   topology.sh exec <prefix> <host> <command...>
#
# <prefix> makes every name unique (callers put their pid in it, at most 8
# characters so interface names fit). Namespaces, for prefix P:
#   P-inet  the "internet": bridge br0, 198.51.100.1/24, coturn (STUN and
#           TURN on 198.51.100.1:3478, UDP and TCP; relay ports 49152-49407)
#   P-rc    the client's router: WAN 198.51.100.10, LAN 10.1.0.1/24 (bridge)
#   P-rd    the device's router: WAN 198.51.100.20, LAN 10.2.0.1/24
#   P-c     the client, 10.1.0.2 behind P-rc
#   P-l     a second host on the client's LAN, 10.1.0.3 (the one-LAN case)
#   P-d     the device, 10.2.0.2 behind P-rd
# <host> for exec is one of inet, rc, rd, c, l, d.
#
# NAT MODE of a router (nftables, on its WAN side):
#   eim      plain masquerade: endpoint-independent mapping (the port is
#            kept), replies only in. Unsolicited packets reach the router's
#            own stack, and the conntrack entry they leave can take the port
#            a later outbound mapping wanted (the mapping then moves): two
#            such NATs punch only when each side's first packet goes out
#            before the peer's arrives
#   drop     masquerade and "ct state new drop" for anything arriving
#            unsolicited from the WAN (the home router most devices sit behind)
#   random   masquerade fully-random: a new port for every destination
#            (symmetric; hole punching fails, only TURN gets through)
# The TURN secret (coturn's use-auth-secret) is read from --secret-file,
# never from argv; without one a random secret is used (STUN works, TURN
# credentials cannot be made).
#
# State lives in /tmp/qx-topo-<prefix>/ (coturn's pid, configuration, log).
# `up` removes everything it made when any step fails; `down` is safe to run
# any number of times.
set -euo pipefail

HOSTS=(inet rc rd c l d)
STUN_IP=198.51.100.1

usage() {
    sed -n '2,30p' "$0" >&2
    exit 2
}

ns() { echo "$PREFIX-$1"; }
inns() {
    local h=$1
    shift
    ip netns exec "$(ns "$h")" "$@"
}

down() {
    local h pid
    for h in "${HOSTS[@]}"; do
        for pid in $(ip netns pids "$(ns "$h")" 2>/dev/null); do
            kill -9 "$pid" 2>/dev/null || true
        done
        ip netns del "$(ns "$h")" 2>/dev/null || true
    done
    rm -rf "$STATE"
}

nat_rules() { # <router> <wan ifname> <mode>
    local r=$1 wan=$2 mode=$3 masq="masquerade"
    case $mode in
        eim | drop) ;;
        random) masq="masquerade fully-random" ;;
        *)
            echo "topology: unknown NAT mode $mode" >&2
            return 1
            ;;
    esac
    local filter=""
    if [[ $mode == drop ]]; then
        filter="
        chain input { type filter hook input priority 0; policy accept;
            iifname \"$wan\" ct state new drop; }
        chain forward { type filter hook forward priority 0; policy accept;
            iifname \"$wan\" ct state new drop; }"
    fi
    inns "$r" nft -f - <<EOF
table ip qxnat {
    chain postrouting { type nat hook postrouting priority 100; policy accept;
        oifname "$wan" $masq; }$filter
}
EOF
}

up() {
    local cnat=eim dnat=drop secret_file=""
    while (($#)); do
        case $1 in
            --client-nat) cnat=$2; shift 2 ;;
            --device-nat) dnat=$2; shift 2 ;;
            --secret-file) secret_file=$2; shift 2 ;;
            *) usage ;;
        esac
    done
    trap 'rc=$?; if ((rc != 0)); then down; fi; exit $rc' EXIT
    trap 'exit 130' INT TERM
    mkdir -p "$STATE"
    chmod 700 "$STATE"
    local h
    for h in "${HOSTS[@]}"; do
        ip netns add "$(ns "$h")"
        inns "$h" ip link set lo up
    done

    # The internet: one bridge the routers' WAN ends plug into.
    inns inet ip link add br0 type bridge
    inns inet ip addr add $STUN_IP/24 dev br0
    inns inet ip link set br0 up
    # Private addresses lead nowhere on the internet, silently: the default
    # route goes into a veth whose other end drops what it gets (no
    # forwarding). Without it sends to them fail at once, and coturn drops
    # an allocation whose relayed send to a peer's host candidate failed.
    inns inet ip link add void0 type veth peer name void1
    inns inet ip link set void0 up
    inns inet ip link set void1 up
    inns inet ip neigh add 192.0.2.1 lladdr "$(inns inet cat /sys/class/net/void1/address)" \
        dev void0 nud permanent
    inns inet ip route add default via 192.0.2.1 dev void0 onlink
    local r wan lan
    for r in rc rd; do
        if [[ $r == rc ]]; then wan=198.51.100.10 lan=10.1.0; else wan=198.51.100.20 lan=10.2.0; fi
        ip link add wan0 netns "$(ns "$r")" type veth peer name "$r-up" netns "$(ns inet)"
        inns inet ip link set "$r-up" master br0 up
        inns "$r" ip addr add $wan/24 dev wan0
        inns "$r" ip link set wan0 up
        inns "$r" ip link add lan0 type bridge
        inns "$r" ip addr add $lan.1/24 dev lan0
        inns "$r" ip link set lan0 up
        inns "$r" ip route add default via $STUN_IP
        inns "$r" sysctl -qw net.ipv4.ip_forward=1
    done
    # Hosts behind the routers.
    local host router addr
    for host in c l d; do
        case $host in
            c) router=rc addr=10.1.0.2 ;;
            l) router=rc addr=10.1.0.3 ;;
            d) router=rd addr=10.2.0.2 ;;
        esac
        ip link add eth0 netns "$(ns "$host")" type veth peer name "p-$host" netns "$(ns "$router")"
        inns "$router" ip link set "p-$host" master lan0 up
        inns "$host" ip addr add $addr/24 dev eth0
        inns "$host" ip link set eth0 up
        inns "$host" ip route add default via "${addr%.*}.1"
    done
    nat_rules rc wan0 "$cnat"
    nat_rules rd wan0 "$dnat"

    # coturn: STUN, and TURN with short-lived credentials from the secret.
    local secret
    if [[ -n $secret_file ]]; then secret=$(<"$secret_file"); else secret=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n'); fi
    umask 077
    cat >"$STATE/turnserver.conf" <<EOF
listening-ip=$STUN_IP
relay-ip=$STUN_IP
listening-port=3478
min-port=49152
max-port=49407
use-auth-secret
static-auth-secret=$secret
realm=qx.test
fingerprint
no-tls
no-dtls
no-cli
no-multicast-peers
userdb=$STATE/turndb
pidfile=$STATE/turnserver.pid
log-file=$STATE/turnserver.log
simple-log
verbose
EOF
    inns inet turnserver -c "$STATE/turnserver.conf" >/dev/null 2>&1 &
    echo $! >"$STATE/turnserver.launch"
    # Ready when it listens (there is nothing to wait on but the socket).
    local i
    for ((i = 0; i < 100; i++)); do
        if inns inet ss -uln 2>/dev/null | grep -q "$STUN_IP:3478"; then
            trap - EXIT INT TERM
            echo "up $PREFIX stun=$STUN_IP:3478 client-nat=$cnat device-nat=$dnat"
            return 0
        fi
        sleep 0.05
    done
    echo "topology: coturn did not start (see $STATE/turnserver.log)" >&2
    return 1
}

(($# >= 2)) || usage
cmd=$1 PREFIX=$2
shift 2
[[ $PREFIX =~ ^[A-Za-z0-9]{1,8}$ ]] || { echo "topology: prefix: 1-8 letters or digits" >&2; exit 2; }
STATE=/tmp/qx-topo-$PREFIX
case $cmd in
    up) up "$@" ;;
    down) down ;;
    exec)
        (($# >= 2)) || usage
        h=$1
        shift
        inns "$h" "$@"
        ;;
    *) usage ;;
esac
