#!/usr/bin/env bash
# Quickstart: a whole tunnel on this machine, in one command.
#
#   ./scripts/quickstart.sh           keeps the tunnel up until Ctrl-C
#   ./scripts/quickstart.sh --check   fetches one page through it and exits
#                                      (0 when the page came back intact)
#
# It installs the Debian packages that are missing, builds the two programs,
# makes a throwaway password and AES key, a device identity and an agent
# identity (mode 600, under build/quickstart/), and starts, all on loopback:
#   - a small web server, standing in for the device's application;
#   - P2PTunnelServer, the device side, allowed to reach only that web server
#     and accepting only the agent's key (authorized_clients);
#   - P2PTunnelAgent, forwarding a local port to it through the tunnel: the
#     session is encrypted (TLS 1.3), the agent pins the device's key and
#     presents its own;
# then fetches the page through the tunnel with curl and shows what came
# back and the agent's status. Every process it started is stopped on exit.
#
# It prints the two program commands it ran, to copy. Environment:
# QX_BUILD_DIR (default ./build), QS_WEB_PORT (18080), QS_P2P_PORT (32100),
# QS_LOCAL_PORT (18081). A port in use is replaced by a free one of 7100-7199,
# and said.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${QX_BUILD_DIR:-$ROOT/build}
QS=$BUILD/quickstart
CHECK=0
case "${1:-}" in
  --check) CHECK=1 ;;
  "") ;;
  -h|--help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

say() { printf '\033[1m==> %s\033[0m\n' "$*"; }
[[ -t 1 ]] || say() { printf '==> %s\n' "$*"; }

# ---- packages -------------------------------------------------------------
PACKAGES=(build-essential cmake pkg-config libssl-dev libgtest-dev libcli11-dev
  libtomlplusplus-dev curl python3)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  say "installing: ${missing[*]}"
  SUDO=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    SUDO=(sudo)
  fi
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

# ---- build ----------------------------------------------------------------
say "building in $BUILD"
if [[ ! -f $BUILD/CMakeCache.txt ]]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" -j"$(nproc)" --target P2PTunnelServer P2PTunnelAgent >/dev/null
SERVER=$BUILD/bin/P2PTunnelServer
AGENT=$BUILD/bin/P2PTunnelAgent

# ---- ports ----------------------------------------------------------------
# A port counts as taken only when another program holds it: the probe binds
# 127.0.0.1 (and ::1) with SO_REUSEADDR and listens, as the programs' own
# listeners do, so ports a previous run left in TIME_WAIT are free to it. A
# taken port is replaced by the first free one of 7100-7199 (below the
# system's ephemeral range, 32768 and up on Linux), skipping those picked
# already.
CHOSEN=()
free_port() {  # free_port WANTED: prints WANTED when it is free, else a replacement
  python3 - "$1" "${CHOSEN[@]}" <<'EOF'
import errno, socket, sys
want, chosen = int(sys.argv[1]), {int(a) for a in sys.argv[2:]}

def free(port):
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        try:
            s = socket.socket(family)
        except OSError:
            continue  # no IPv6 here
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((host, port))
            s.listen(1)
        except OSError as e:
            if family == socket.AF_INET or e.errno != errno.EADDRNOTAVAIL:
                return False
        finally:
            s.close()
    return True

for p in [want] + list(range(7100, 7200)):
    if p not in chosen and free(p):
        print(p)
        sys.exit(0)
sys.exit("no free port: %d and 7100-7199 are all taken" % want)
EOF
}
pick_port() {  # pick_port WHAT WANTED: prints the port to use, says so when it differs
  local p
  p=$(free_port "$2") || exit 1
  if [[ $p != "$2" ]]; then
    say "port $2 ($1) is in use: using $p instead" >&2
  fi
  echo "$p"
}
WEB_PORT=$(pick_port "the demo web service" "${QS_WEB_PORT:-18080}")
CHOSEN+=("$WEB_PORT")
P2P_PORT=$(pick_port "the device's listen port" "${QS_P2P_PORT:-32100}")
CHOSEN+=("$P2P_PORT")
LOCAL_PORT=$(pick_port "the agent's local port" "${QS_LOCAL_PORT:-18081}")

# ---- throwaway secrets ----------------------------------------------------
rm -rf "$QS"
mkdir -p "$QS/www"
# A random password and AES key, each in a mode-600 file ($QS/password,
# $QS/aeskey), as a real set-up makes them.
"$SERVER" --new-secret "$QS" >"$QS/secret.log" 2>&1 || { cat "$QS/secret.log" >&2; exit 1; }
# The device's identity (key and certificate, mode 600); the server prints
# the fingerprint the agent pins.
FINGERPRINT=$("$SERVER" --new-identity "$QS/identity.pem" --did DEMO-0001 2>"$QS/identity.log") || {
  cat "$QS/identity.log" >&2; exit 1; }
# The agent's identity, its client key; the device lists its fingerprint
# (as ssh's authorized_keys lists a user's key).
AGENT_FINGERPRINT=$("$AGENT" --new-identity "$QS/agent-identity.pem" 2>"$QS/agent-identity.log") || {
  cat "$QS/agent-identity.log" >&2; exit 1; }
printf '# Agents this device accepts: FINGERPRINT NAME\n%s quickstart-agent\n' \
  "$AGENT_FINGERPRINT" >"$QS/authorized_clients"
cat >"$QS/server.toml" <<EOF
# Written by scripts/quickstart.sh; the secrets are in the files beside it
# (relative names are taken from this file's folder).
did = "DEMO-0001"
listen = "127.0.0.1:$P2P_PORT"
identity = "identity.pem"
authorized_clients = "authorized_clients"
user = "demo"
password_file = "password"
aes_key_file = "aeskey"
allow = ["127.0.0.1:$WEB_PORT"]
EOF
cat >"$QS/www/index.html" <<EOF
<!doctype html>
<title>The device's application</title>
<h1>Hello through the P2P tunnel</h1>
<p>Served on 127.0.0.1:$WEB_PORT, fetched through 127.0.0.1:$LOCAL_PORT.</p>
EOF

# ---- processes ------------------------------------------------------------
PIDS=()
cleanup() {
  local rc=$?
  trap - EXIT
  trap '' INT TERM HUP  # a second Ctrl-C does not cut the clean-up short
  # One SIGTERM each, all at once: the programs take it as they take Ctrl-C
  # (the agent disconnects, the server closes its sessions), and the web
  # server and tail, which ignore SIGINT as background commands of a script,
  # end on it. Whatever still runs after 0.8 s is killed, so Ctrl-C returns
  # within a second.
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 8); do
    local left=0
    for pid in "${PIDS[@]}"; do kill -0 "$pid" 2>/dev/null && left=1; done
    ((left)) || break
    sleep 0.1
  done
  for pid in "${PIDS[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      echo "still running 0.8 s after SIGTERM, killed: $(ps -o args= -p "$pid" || echo "pid $pid")" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# The two programs run in process groups of their own (job control, set -m,
# while they start), so the terminal's Ctrl-C reaches only this script and
# the clean-up's signal is the one stop request they get: a second one would
# make them exit at once, without closing their sessions.
start_alone() {  # start_alone OUT ERR COMMAND...: starts COMMAND in the background
  local out=$1 err=$2; shift 2
  set -m
  "$@" </dev/null >"$out" 2>"$err" &
  set +m
}

wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND... : polls COMMAND every 0.1 s
  local limit=$1 what=$2; shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    if ((SECONDS >= end)); then echo "timed out waiting for $what" >&2; return 1; fi
    sleep 0.1
  done
}
listening() { grep -q ":$(printf '%04X' "$1") 00000000:0000 0A" /proc/net/tcp; }

say "demo web service on 127.0.0.1:$WEB_PORT"
python3 -m http.server "$WEB_PORT" --bind 127.0.0.1 --directory "$QS/www" >"$QS/web.log" 2>&1 &
PIDS=($! "${PIDS[@]}")
wait_for 10 "the web service" listening "$WEB_PORT"

show() {  # prints a command so that it can be copied and run as it is
  printf '    '
  printf '%q ' "$@"
  printf '\n'
}

SERVER_CMD=("$SERVER" --config "$QS/server.toml")
say "P2PTunnelServer for DEMO-0001 on 127.0.0.1:$P2P_PORT (log: $QS/server.log):"
show "${SERVER_CMD[@]}"
start_alone "$QS/server.out" "$QS/server.log" "${SERVER_CMD[@]}"
PIDS=($! "${PIDS[@]}")
wait_for 10 "the server" listening "$P2P_PORT"

AGENT_CMD=("$AGENT" --did DEMO-0001 --user demo --password-file "$QS/password"
  --aes-key-file "$QS/aeskey" --init "peer=DEMO-0001@127.0.0.1:$P2P_PORT#$FINGERPRINT"
  --identity "$QS/agent-identity.pem" -L "$LOCAL_PORT:$WEB_PORT")
say "P2PTunnelAgent: local port $LOCAL_PORT -> device port $WEB_PORT, device key pinned: $FINGERPRINT, agent key: $AGENT_FINGERPRINT (log: $QS/agent.log):"
show "${AGENT_CMD[@]}"
start_alone "$QS/agent.status" "$QS/agent.log" "${AGENT_CMD[@]}"
AGENT_PID=$!
PIDS=("$AGENT_PID" "${PIDS[@]}")
wait_for 30 "the tunnel" grep -q 'DEMO-0001: connected' "$QS/agent.status" || {
  echo "--- agent status"; cat "$QS/agent.status"; echo "--- server log"; tail -20 "$QS/server.log"
  exit 1
}

say "fetching http://127.0.0.1:$LOCAL_PORT/ through the tunnel"
ok=0
if curl -fsS -m 10 -o "$QS/fetched.html" "http://127.0.0.1:$LOCAL_PORT/index.html" &&
   cmp -s "$QS/fetched.html" "$QS/www/index.html"; then
  ok=1
fi
echo "--- what came back:"
cat "$QS/fetched.html" 2>/dev/null || true
echo "--- agent status:"
cat "$QS/agent.status"
if ((ok)); then
  say "OK: the page came back intact through the tunnel"
else
  say "FAILED: the page did not come back intact (see $QS/agent.log and $QS/server.log)"
fi
if ((CHECK)); then
  ((ok)) && exit 0 || exit 1
fi

say "the tunnel stays up: try  curl http://127.0.0.1:$LOCAL_PORT/  -- Ctrl-C stops everything"
tail -n 0 -f "$QS/agent.status" &
PIDS=($! "${PIDS[@]}")
wait "$AGENT_PID" || true
