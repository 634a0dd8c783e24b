#!/usr/bin/env bash
# A small internet in network namespaces, for the NAT tests (root only).
#
#   topology.sh up <prefix> [--client-nat MODE] [--device-nat MODE] [--secret-file F]
#                  [--turn-auth secret|user] [--turn2 off|secret|user] [--turn-user-file F]
#   topology.sh down <prefix>
#   topology.sh exec <prefix> <host> <command...>
#   topology.sh turn-stop <prefix> 1|2     (kills that coturn; waits until it is gone)
#   topology.sh turn-start <prefix> 1|2    (starts it again from its configuration)
#
# <prefix> makes every name unique (callers put their pid in it, at most 8
# characters so interface names fit). Namespaces, for prefix P:
#   P-inet  the "internet": bridge br0, 198.51.100.1/24, coturn 1 (STUN and
#           TURN on 198.51.100.1:3478, UDP and TCP; relay ports 49152-49407)
#           and, with --turn2, coturn 2 (TURN on 198.51.100.5:3478, relay
#           ports 49408-49663)
#   P-rc    the client's router: WAN 198.51.100.10, LAN 10.1.0.1/24 (bridge)
#   P-rd    the device's router: WAN 198.51.100.20, LAN 10.2.0.1/24
#   P-c     the client, 10.1.0.2 behind P-rc
#   P-l     a second host on the client's LAN, 10.1.0.3 (the one-LAN case)
#   P-d     the device, 10.2.0.2 behind P-rd
# <host> for exec is one of inet, rc, rd, c, l, d.
#
# NAT MODE of a router (nftables, on its WAN side):
#   eim      endpoint-independent mapping and filtering: masquerade (the
#            port is kept), and a UDP packet arriving unsolicited from the
#            WAN goes on to the router's first host (10.x.0.2) on the same
#            port, whoever sent it ("full cone": a mapping, once made, takes
#            packets from anyone)
#   restricted (or drop)  endpoint-independent mapping, address-and-port
#            dependent filtering: masquerade and "ct state new drop" for
#            anything arriving unsolicited from the WAN (the home router
#            most devices sit behind)
#   symmetric (or random)  masquerade fully-random: a new port for every
#            destination; hole punching fails, only TURN gets through
#   noudp    restricted, and no UDP leaves the LAN at all (a network that
#            lets only TCP out): only TURN over TCP gets through
# coturn's authentication (--turn-auth for coturn 1, --turn2 for coturn 2):
#   secret   short-lived credentials (use-auth-secret); the secret is read
#            from --secret-file, never from argv; without one a random
#            secret is used (STUN works, TURN credentials cannot be made)
#   user     one long-term user (lt-cred-mech), name and password from
#            --turn-user-file ("user = NAME" and "password = PW" lines, the
#            transport's turn_credentials file)
#
# State lives in /tmp/qx-topo-<prefix>/ (coturn's pid, configuration, log).
# `up` removes everything it made when any step fails; `down` is safe to run
# any number of times.
set -euo pipefail

HOSTS=(inet rc rd c l d)
STUN_IP=198.51.100.1
TURN_IPS=(198.51.100.1 198.51.100.5)
TURN_PORTS=("49152 49407" "49408 49663")

usage() {
    sed -n '2,48p' "$0" >&2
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

nat_rules() { # <router> <wan ifname> <mode> <first host>
    local r=$1 wan=$2 mode=$3 first=$4 masq="masquerade" pre="" filter=""
    case $mode in
        eim)
            # Only the first packet of a flow meets the nat chains: replies
            # to a mapping follow its conntrack entry, and a new UDP flow
            # from the WAN goes to the first host, on the port it was sent to.
            pre="
    chain prerouting { type nat hook prerouting priority -100; policy accept;
        iifname \"$wan\" meta l4proto udp dnat to $first; }"
            ;;
        restricted | drop | noudp) ;;
        symmetric | random) masq="masquerade fully-random" ;;
        *)
            echo "topology: unknown NAT mode $mode" >&2
            return 1
            ;;
    esac
    case $mode in
        restricted | drop | noudp)
            filter="
    chain input { type filter hook input priority 0; policy accept;
        iifname \"$wan\" ct state new drop; }
    chain forward { type filter hook forward priority 0; policy accept;
        iifname \"$wan\" ct state new drop;"
            [[ $mode == noudp ]] && filter+="
        oifname \"$wan\" meta l4proto udp drop;"
            filter+=" }"
            ;;
    esac
    inns "$r" nft -f - <<EOF
table ip qxnat {
    chain postrouting { type nat hook postrouting priority 100; policy accept;
        oifname "$wan" $masq; }$pre$filter
}
EOF
}

turn_conf() { # <n> <auth>: coturn n's configuration
    local n=$1 auth=$2 ip=${TURN_IPS[$1 - 1]} ports
    read -r -a ports <<<"${TURN_PORTS[$1 - 1]}"
    {
        echo "listening-ip=$ip"
        echo "relay-ip=$ip"
        echo "listening-port=3478"
        echo "min-port=${ports[0]}"
        echo "max-port=${ports[1]}"
        case $auth in
            secret)
                echo "use-auth-secret"
                echo "static-auth-secret=$SECRET"
                ;;
            user)
                echo "lt-cred-mech"
                echo "user=$TURN_USER:$TURN_PASSWORD"
                ;;
            *)
                echo "topology: unknown TURN auth $auth" >&2
                return 1
                ;;
        esac
        cat <<EOF
realm=qx.test
fingerprint
no-tls
no-dtls
no-cli
no-multicast-peers
denied-peer-ip=0.0.0.0-0.255.255.255
denied-peer-ip=10.0.0.0-10.255.255.255
denied-peer-ip=100.64.0.0-100.127.255.255
denied-peer-ip=127.0.0.0-127.255.255.255
denied-peer-ip=169.254.0.0-169.254.255.255
denied-peer-ip=172.16.0.0-172.31.255.255
denied-peer-ip=192.0.0.0-192.0.0.255
denied-peer-ip=192.168.0.0-192.168.255.255
denied-peer-ip=198.18.0.0-198.19.255.255
userdb=$STATE/turndb$n
pidfile=$STATE/turnserver$n.pid
log-file=$STATE/turnserver$n.log
simple-log
verbose
EOF
    } >"$STATE/turnserver$n.conf"
}

turn_start() { # <n>
    local n=$1 ip=${TURN_IPS[$1 - 1]} i
    [[ -f $STATE/turnserver$n.conf ]] || { echo "topology: no coturn $n here" >&2; return 1; }
    # Not through inns: $! is then turnserver itself (ip netns exec execs it).
    ip netns exec "$(ns inet)" turnserver -c "$STATE/turnserver$n.conf" >/dev/null 2>&1 &
    echo $! >"$STATE/turnserver$n.launch"
    # Ready when it listens (there is nothing to wait on but the sockets).
    for ((i = 0; i < 200; i++)); do
        if inns inet ss -uln 2>/dev/null | grep -q "$ip:3478 " &&
            inns inet ss -tln 2>/dev/null | grep -q "$ip:3478 "; then
            return 0
        fi
        sleep 0.05
    done
    echo "topology: coturn $n did not start (see $STATE/turnserver$n.log)" >&2
    return 1
}

turn_stop() { # <n>
    local n=$1 pid i
    pid=$(cat "$STATE/turnserver$n.launch" 2>/dev/null) || return 0
    kill -9 "$pid" 2>/dev/null || true
    for ((i = 0; i < 200; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.02
    done
    rm -f "$STATE/turnserver$n.launch"
}

up() {
    local cnat=eim dnat=drop secret_file="" auth1=secret auth2=off user_file=""
    while (($#)); do
        (($# >= 2)) || usage
        case $1 in
            --client-nat) cnat=$2; shift 2 ;;
            --device-nat) dnat=$2; shift 2 ;;
            --secret-file) secret_file=$2; shift 2 ;;
            --turn-auth) auth1=$2; shift 2 ;;
            --turn2) auth2=$2; shift 2 ;;
            --turn-user-file) user_file=$2; shift 2 ;;
            *) usage ;;
        esac
    done
    if [[ $auth1 == user || $auth2 == user ]]; then
        [[ -n $user_file ]] || { echo "topology: TURN auth user needs --turn-user-file" >&2; exit 2; }
        TURN_USER=$(sed -n 's/^[[:space:]]*user[[:space:]]*=[[:space:]]*//p' "$user_file")
        TURN_PASSWORD=$(sed -n 's/^[[:space:]]*password[[:space:]]*=[[:space:]]*//p' "$user_file")
        [[ -n $TURN_USER && -n $TURN_PASSWORD ]] ||
            { echo "topology: $user_file: no user = / password = lines" >&2; exit 2; }
    fi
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
    inns inet ip addr add "${TURN_IPS[1]}/24" dev br0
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
    nat_rules rc wan0 "$cnat" 10.1.0.2
    nat_rules rd wan0 "$dnat" 10.2.0.2

    # coturn 1: STUN, and TURN with short-lived credentials from the secret
    # (or a long-term user); coturn 2 when asked for.
    if [[ -n $secret_file ]]; then SECRET=$(<"$secret_file"); else SECRET=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n'); fi
    umask 077
    turn_conf 1 "$auth1"
    turn_start 1
    local turn2=""
    if [[ $auth2 != off ]]; then
        turn_conf 2 "$auth2"
        turn_start 2
        turn2=" turn2=${TURN_IPS[1]}:3478"
    fi
    trap - EXIT INT TERM
    echo "up $PREFIX stun=$STUN_IP:3478$turn2 client-nat=$cnat device-nat=$dnat"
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
    turn-stop | turn-start)
        (($# == 1)) && [[ $1 == 1 || $1 == 2 ]] || usage
        "${cmd/-/_}" "$1"
        ;;
    *) usage ;;
esac
