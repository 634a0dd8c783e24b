#!/usr/bin/env bash
# What one broker node and one coturn node hold, for docs/scaling.md:
# bench/relay_scale.py (see its header) with nats-server and coturn from
# Debian. The broker part runs on loopback as any user; the coturn part
# needs root (a network namespace of its own, removed at the end).
# Prints figures; asserts nothing.
# Usage: bench/relay_scale.sh [results.json]
# Env: DEVICES (2000), CLIENTS (10), MESSAGES (50000), SESSIONS (500)
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
for t in openssl turnserver turnutils_uclient turnutils_peer; do
    command -v "$t" >/dev/null || { echo "needs $t (coturn, openssl)" >&2; exit 1; }
done
command -v nats-server >/dev/null || [[ -x /usr/sbin/nats-server ]] ||
    { echo "needs nats-server" >&2; exit 1; }
exec python3 "$ROOT/bench/relay_scale.py" "$@"
