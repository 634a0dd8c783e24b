# An emulated link for the benchmarks, sourced (bash): namespaces A and B on
# one bridge in a third namespace S, A's side through a vde hub and a
# wirefilter that adds delay and loss. The caller sets TAG (unique: with its
# pid), IP_A, IP_B (one /24) and TMP (a fresh folder) first; sourcing this
# sets the trap that removes the link and TMP on every exit.
#   link_up DELAY_MS [LOSS]  makes the link and waits until ping shows the
#                            delay; 1 when it could not be made or the delay
#                            never showed
#   link_down                ends every process in the namespaces and
#                            removes them
#   link_rtt                 ping's mean round trip A -> B, in ms
#   link_counts              packets that entered and left the link each
#                            way, counted on its taps (the veths count GSO
#                            and GRO batches, not packets):
#                            "A->link link->B B->link link->A"
#   in_ns NS CMD...          CMD in namespace NS
NS_A=${TAG}a NS_B=${TAG}b NS_S=${TAG}s

in_ns() {
    local ns=$1
    shift
    ip netns exec "$ns" "$@"
}

link_down() {
    local ns pid
    for ns in "$NS_A" "$NS_B" "$NS_S"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
        ip netns del "$ns" 2>/dev/null
    done
}

link_cleanup() {
    link_down
    rm -rf "$TMP"
}
trap link_cleanup EXIT INT TERM

link_rtt() {
    in_ns "$NS_A" ping -c 5 -i 0.2 -q "$IP_B" 2>/dev/null | sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p'
}

link_counts() {
    local f=/sys/class/net
    in_ns "$NS_S" cat $f/tA1/statistics/tx_packets $f/tA2/statistics/rx_packets \
        $f/tA2/statistics/tx_packets $f/tA1/statistics/rx_packets | tr '\n' ' '
}

link_up() {
    local delay=$1 loss=${2:-0} side ns ip dev r
    ip netns add "$NS_S" && ip netns add "$NS_A" && ip netns add "$NS_B" || return 1
    {
        in_ns "$NS_S" ip link add br0 type bridge &&
            in_ns "$NS_S" ip link set br0 up
    } || return 1
    for side in a b; do
        ns=${TAG}$side
        ip=$([[ $side == a ]] && echo "$IP_A" || echo "$IP_B")
        {
            in_ns "$NS_S" ip link add v$side type veth peer name v${side}s &&
                in_ns "$NS_S" ip link set v$side netns "$ns" &&
                in_ns "$NS_S" ip link set v${side}s master br0 up &&
                in_ns "$ns" ip addr add "$ip"/24 dev v$side &&
                in_ns "$ns" ip link set v$side up &&
                in_ns "$ns" ip link set lo up
        } || return 1
    done
    {
        in_ns "$NS_S" ip tuntap add tA1 mode tap &&
            in_ns "$NS_S" ip tuntap add tA2 mode tap &&
            in_ns "$NS_S" ip link add brA type bridge &&
            in_ns "$NS_S" ip link set vas nomaster &&
            in_ns "$NS_S" ip link set vas master brA &&
            in_ns "$NS_S" ip link set tA1 master brA &&
            in_ns "$NS_S" ip link set tA2 master br0
    } || return 1
    for dev in brA tA1 tA2; do in_ns "$NS_S" ip link set $dev up || return 1; done
    rm -rf "$TMP/vde"
    in_ns "$NS_S" vde_switch --daemon --hub --tap tA1 --sock "$TMP/vde" </dev/null >>"$TMP/vde.log" 2>&1 ||
        return 1
    for _ in $(seq 50); do [[ -e $TMP/vde/ctl ]] && break; sleep 0.1; done
    in_ns "$NS_S" setsid -f sh -c "sleep infinity | wirefilter -v $TMP/vde:tap://tA2 -d $delay -l $loss" \
        </dev/null >>"$TMP/vde.log" 2>&1
    for _ in $(seq 40); do
        r=$(link_rtt)
        [[ -n $r ]] && (($(printf '%.0f' "$r") >= delay)) && return 0
        sleep 0.25
    done
    return 1
}
