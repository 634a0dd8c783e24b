#!/bin/sh
# PeerLink (TLS, and tls=off) beside plain TCP and ssh -L on loopback:
# builds the benchmark (Release, in its own build directory), starts a
# throwaway sshd of our own with an `ssh -L` in front of it (when sshd and
# ssh are installed), and prints one table.
# Usage: bench/peerlink_bench.sh [MiB=1024] [round-trips=20000]
# Env: BUILD_DIR (default build-bench), PEERLINK_BENCH_INIT (extra init keys,
#      e.g. window=1024), NO_SSH=1 (leave the ssh -L column out)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build-bench}
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQX_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target peerlink_bench -j"$(nproc)" >/dev/null

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
listening() {  # port: true once something accepts on it
    python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),1).close()' "$1" 2>/dev/null
}
wait_listening() {  # port pid: up to 10 s, and only while pid lives
    i=0
    while ! listening "$1"; do
        kill -0 "$2" 2>/dev/null || return 1
        i=$((i + 1))
        [ $i -lt 100 ] || return 1
        sleep 0.1
    done
}

SSHD_PID=
SSH_PID=
TMP=
cleanup() {
    [ -z "$SSH_PID" ] || kill "$SSH_PID" 2>/dev/null || true
    [ -z "$SSHD_PID" ] || kill "$SSHD_PID" 2>/dev/null || true
    [ -z "$TMP" ] || rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

if [ "${NO_SSH:-0}" != 1 ] && [ -x /usr/sbin/sshd ] && command -v ssh >/dev/null; then
    TMP=$(mktemp -d /tmp/plbench-ssh-XXXXXX)
    ssh-keygen -q -t ed25519 -N "" -f "$TMP/host_key"
    ssh-keygen -q -t ed25519 -N "" -f "$TMP/user_key"
    cp "$TMP/user_key.pub" "$TMP/authorized_keys"
    SSHD_PORT=$(free_port)
    cat >"$TMP/sshd_config" <<EOF
Port $SSHD_PORT
ListenAddress 127.0.0.1
HostKey $TMP/host_key
PidFile $TMP/sshd.pid
AuthorizedKeysFile $TMP/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
AllowTcpForwarding yes
PrintMotd no
EOF
    [ "$(id -u)" != 0 ] || mkdir -p /run/sshd
    /usr/sbin/sshd -D -e -f "$TMP/sshd_config" 2>"$TMP/sshd.log" &
    SSHD_PID=$!
    LOCAL=$(free_port)
    TARGET=$(free_port)
    if wait_listening "$SSHD_PORT" "$SSHD_PID"; then
        ssh -N -F /dev/null -i "$TMP/user_key" -o BatchMode=yes -o StrictHostKeyChecking=no \
            -o UserKnownHostsFile="$TMP/known_hosts" -o ExitOnForwardFailure=yes \
            -p "$SSHD_PORT" -L "127.0.0.1:$LOCAL:127.0.0.1:$TARGET" "$(id -un)@127.0.0.1" \
            2>"$TMP/ssh.log" &
        SSH_PID=$!
        if wait_listening "$LOCAL" "$SSH_PID"; then
            export PEERLINK_BENCH_SSH="$LOCAL:$TARGET"
        else
            echo "peerlink_bench.sh: ssh -L did not come up; see below" >&2
            cat "$TMP/ssh.log" >&2
        fi
    else
        echo "peerlink_bench.sh: sshd did not come up; see below" >&2
        cat "$TMP/sshd.log" >&2
    fi
fi
"$BUILD/bin/peerlink_bench" "${1:-1024}" "${2:-20000}" 2>/dev/null
