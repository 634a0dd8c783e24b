"""The NAT matrix: which path a device reached by its DID alone gets behind
each kind of NAT, with the real P2PTunnelServer and P2PTunnelAgent, curl
through the tunnel and coturn as the relay (nat_lib.py: the namespaces of
topology.sh, the broker cluster).

  test_nat_matrix.py CASE --bin DIR --work DIR [--results FILE]

CASE (client's NAT / device's NAT: what must happen):
  eim         endpoint-independent / endpoint-independent: direct
  restricted  endpoint-independent / port-restricted: direct
  symmetric1  symmetric / port-restricted: relayed (TURN over UDP, the
              long-term user of the simple set-up)
  symmetric2  symmetric / symmetric: relayed (TURN over UDP, short-lived
              credentials from the broker's credential service)
  noudp       no UDP out of the client's network / port-restricted: relayed
              with the client on TURN over TCP (the service lists UDP and
              TCP)
  turndown    symmetric / symmetric, the one TURN server down: the agent's
              "no path" (PEERLINK_ERR_NO_PATH) within 15 s of its start,
              and a line naming the TURN server that gave no candidate
  turn2       symmetric / symmetric, two TURN servers listed (by the
              service) and the first down: relayed through the second
The credential service (P2PTurnCredentials) runs on the internet with
coturn's secret for the short-lived cases; the long-term case gives both
programs the `turn` and `turn_credentials` settings instead. Each
connecting case fetches a file through the tunnel (SHA-256 equal),
checks the path the agent reports (and, for a relayed one, that the
TURN server that should carry it granted an allocation and a stopped one
none, from their logs), and prints one "MATRIX ..." line with the path and the connect time
(agent start to the first byte through the tunnel); --results appends it
as JSON. While a second page crosses, every frame on the internet's side
(the routers' WAN links, coturn, the brokers) is recorded: its text must
not be among them (only the TLS 1.3 / QUIC ciphertext crosses, relayed or
not). Skips (exit 77) unless root with the tools nat_lib names.
"""
import atexit
import hashlib
import json
import os
import re
import shutil
import signal
import sys
import time

import nat_lib as nl
from nat_lib import DID, Fail, check, wait_for

NO_PATH = -31  # PEERLINK_ERR_NO_PATH as the agent prints it
TURN = ["198.51.100.1:3478", "198.51.100.5:3478"]
TTL_S = 1200
NO_PATH_WITHIN_S = 15.0

# case: (client NAT, device NAT, TURN auth, TURN servers used (1-based),
#        coturn stopped before the agent starts, client's TURN transport,
#        expected path)
CASES = {
    "eim": ("eim", "eim", None, (), None, "udp", "direct"),
    "restricted": ("eim", "restricted", None, (), None, "udp", "direct"),
    "symmetric1": ("symmetric", "restricted", "user", (1,), None, "udp", "relayed"),
    "symmetric2": ("symmetric", "symmetric", "secret", (1,), None, "udp", "relayed"),
    "noudp": ("noudp", "restricted", "secret", (1,), None, "tcp", "relayed"),
    "turndown": ("symmetric", "symmetric", "secret", (1,), 1, "udp", "no path"),
    "turn2": ("symmetric", "symmetric", "secret", (1, 2), 1, "udp", "relayed"),
}
TAGS = {"eim": "me", "restricted": "mr", "symmetric1": "ms", "symmetric2": "mS",
        "noudp": "mu", "turndown": "md", "turn2": "m2"}


def pop_args():
    args = sys.argv[1:]
    if not args or args[0] not in CASES:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    case = args.pop(0)
    results = None
    if "--results" in args:
        i = args.index("--results")
        results = args[i + 1]
        del args[i:i + 2]
    sys.argv[1:] = args
    return case, results


CASE, RESULTS = pop_args()


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, text.encode())
    os.close(fd)
    return path


SVC_USER = "svc-turncred"


class MatrixWorld(nl.World):
    """The broker also knows the credential service's user."""

    def _users(self):
        self.passwords.setdefault(SVC_USER, hashlib.sha256(os.urandom(16)).hexdigest()[:24])
        return super()._users() + (
            '\n    { user: "%s", password: "%s", permissions: { publish: { deny: [">"] }, '
            'subscribe: { allow: ["turn.cred.*"] }, allow_responses: { max: 1, expires: "10s" } '
            '} }' % (SVC_USER, self.passwords[SVC_USER]))

    def service_subscribed(self):
        """Every live node knows the service's subscription (its own, or
        learnt over a route)."""
        for i in range(len(nl.BROKERS)):
            if not self.nodes[i].alive():
                continue
            text = json.dumps(self._monitor(i, "connz?subs=1")) + json.dumps(
                self._monitor(i, "routez?subs=1"))
            if "turn.cred.*" not in text:
                return False
        return True


class Matrix:
    def __init__(self, case):
        (self.cnat, self.dnat, self.auth, self.servers, self.stopped, self.transport,
         self.expect) = CASES[case]
        self.case = case
        self.secret = hashlib.sha256(os.urandom(16)).hexdigest()[:32]
        self.lt = ("qx-turn", hashlib.sha256(os.urandom(16)).hexdigest()[:20])
        # The topology's secret files, before the World (and its work
        # folder) exists.
        tmp = self.tmp = "/tmp/qx-matrix-%d" % os.getpid()
        os.makedirs(tmp, mode=0o700, exist_ok=True)
        atexit.register(self.cleanup)
        topo = ["--secret-file", write_private(os.path.join(tmp, "secret"), self.secret),
                "--turn-user-file", write_private(os.path.join(tmp, "lt"),
                                                  "user = %s\npassword = %s\n" % self.lt)]
        if self.auth == "user":
            topo += ["--turn-auth", "user"]
        if 2 in self.servers:
            topo += ["--turn2", self.auth]
        self.w = MatrixWorld(TAGS[case], self.cnat, self.dnat, topo_args=topo)
        self.state = "/tmp/qx-topo-%s" % self.w.topo.prefix
        if self.auth == "secret":
            self.start_service()

    def start_service(self):
        """P2PTurnCredentials on the internet, with coturn's secret."""
        w = self.w
        uris = ["turn:%s?transport=udp" % TURN[n - 1] for n in self.servers]
        if self.transport == "tcp":
            uris += ["turn:%s?transport=tcp" % TURN[n - 1] for n in self.servers]
        toml = ['broker_url = [%s]' % ", ".join('"%s"' % u for u in w.broker_urls()),
                'broker_ca = "%s"' % w.ca,
                'broker_credentials = "%s"' % w.credentials(SVC_USER),
                'secret_file = "%s"' % os.path.join(self.tmp, "secret"),
                'ttl = %d' % TTL_S,
                'turn_servers = [%s]' % ", ".join('"%s"' % u for u in uris)]
        cfg = write_private(w.path("turncred.toml"), "\n".join(toml) + "\n")
        svc = w.e.start("turncred", w.topo.wrap("inet", [
            os.path.join(w.bin, "P2PTurnCredentials"), "--config", cfg]))
        svc.wait_text(r"connected to the broker at tls://", 15)
        wait_for(w.service_subscribed, 15, "the credential service's subscription on every node",
                 interval=0.02)
        self.svc = svc

    def cleanup(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def turn_credentials(self, user):
        return write_private(self.w.path(user + ".turn"),
                             "# TURN credentials\nuser = %s\npassword = %s\n" % self.lt)

    def turn_list(self, transport):
        q = "" if transport == "udp" else "?transport=" + transport
        return [TURN[n - 1] + q for n in self.servers]

    def device_toml(self):
        if self.auth != "user":
            return []
        return ['turn = [%s]' % ", ".join('"%s"' % t for t in self.turn_list("udp")),
                'turn_credentials = "%s"' % self.turn_credentials("dev-" + DID)]

    def agent_lines(self):
        if self.auth != "user":
            return []
        return ["turn %s" % t for t in self.turn_list(self.transport)] + [
            "turn_credentials %s" % self.turn_credentials(nl.CLIENT_USER)]

    def turn_log(self, n):
        try:
            with open(os.path.join(self.state, "turnserver%d.log" % n), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def allocations(self, n):
        """Allocations coturn n granted so far (its log)."""
        return len(re.findall(r"ALLOCATE processed, success", self.turn_log(n)))

    def stop_turn(self, n):
        nl.sh([nl.TOPO, "turn-stop", self.w.topo.prefix, str(n)])


# Copies every frame on the internet's interfaces (both routers' WAN links,
# the servers' bridge) into a file, up to a cap, until SIGTERM.
SNIFF = r"""
import signal, socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
out, cap, n = open(sys.argv[1], "wb", buffering=0), int(sys.argv[2]), 0
print("ready", flush=True)
while n < cap:
    b = s.recv(65536)
    out.write(b)
    n += len(b)
"""


def marker_file(w):
    """A page of text that must never cross the internet in the clear."""
    mark = ("qx-plaintext-%s\n" % os.urandom(8).hex()).encode()
    with open(os.path.join(w.path("www"), "marker.txt"), "wb") as f:
        f.write(mark * (256 * 1024 // len(mark)))
    return mark.strip()


def fetch_sniffed(w, mark):
    """Fetches marker.txt through the tunnel while the internet's frames
    are recorded: (page intact, bytes recorded, marker seen on the wire)."""
    cap = w.path("wire.bin")
    sniff = w.e.start("sniff", w.topo.wrap("inet", [sys.executable, "-c", SNIFF, cap,
                                                    str(64 << 20)]))
    sniff.wait_text(r"ready", 10, which="out")
    out = w.path("marker.out")
    rc, _, err = w.curl("c", "marker.txt", out)
    sniff.stop(signal.SIGTERM)
    check(rc == 0, "curl of marker.txt failed (%d): %s" % (rc, err))
    with open(out, "rb") as f, open(os.path.join(w.path("www"), "marker.txt"), "rb") as g:
        intact = f.read() == g.read()
    with open(cap, "rb") as f:
        wire = f.read()
    os.unlink(cap)
    return intact, len(wire), mark in wire


def status_path(agent):
    m = re.findall(r"%s: connected, session \d+, [^\n]*, path (\w+)\n" % re.escape(DID),
                   agent.text("out"))
    return m[-1] if m else None


def failure(agent, timeout):
    """The agent's first "device not reached" reason: its text."""
    rx = re.compile(r"%s: (?:retrying in \d+ s \(device not reached: |device not reached: |stopped: )([^\n]*)"
                    % re.escape(DID))

    def found():
        alive = agent.alive()
        m = rx.search(agent.text("out")) or rx.search(agent.text())
        if m:
            return m.group(1)
        if not alive:
            raise Fail("agent exited:\n" + agent.text("out")[-2000:] + agent.text()[-2000:])
        return None

    return wait_for(found, timeout, "the agent's failure line", interval=0.005)


def down_named(agent, n):
    """The agent's line for TURN server n giving no relayed candidate."""
    return re.search(r"no relayed candidate from TURN server %s " % re.escape(TURN[n - 1]),
                     agent.text())


def record(m, **kv):
    row = dict(case=m.case, client_nat=m.cnat, device_nat=m.dnat, **kv)
    print("MATRIX " + " ".join("%s=%s" % (k, v) for k, v in row.items()), flush=True)
    if RESULTS:
        with open(RESULTS, "a") as f:
            f.write(json.dumps(row) + "\n")


def main():
    m = Matrix(CASE)
    w = m.w
    sha = w.start_web("d", mib=2)
    mark = marker_file(w)
    w.start_server("d", extra_toml=m.device_toml())
    w.wait_registered()
    if m.stopped:
        m.stop_turn(m.stopped)
    before = {n: m.allocations(n) for n in (1, 2)}
    t0 = time.monotonic()
    agent = w.start_agent("c", "agent", extra_lines=m.agent_lines())

    if m.expect == "no path":
        why = failure(agent, NO_PATH_WITHIN_S + 5)
        dt = time.monotonic() - t0
        record(m, path="none", result=why.split(" ", 1)[0], after_s="%.2f" % dt)
        check(why.startswith("%d " % NO_PATH), "not 'no path': %s" % why)
        check(dt <= NO_PATH_WITHIN_S, "'no path' after %.2f s (> %.0f s)" % (dt, NO_PATH_WITHIN_S))
        check(status_path(agent) is None, "the agent connected:\n" + agent.text("out"))
        check(down_named(agent, m.stopped), "the agent did not name the TURN server that is down:\n"
              + agent.text()[-2000:])
        return

    w.wait_tunnel(agent, timeout=30)
    t1 = time.monotonic()
    rc, ttfb, err = w.curl("c", "small.txt")
    check(rc == 0, "curl of small.txt failed (%d): %s" % (rc, err))
    ms = (t1 - t0 + ttfb) * 1000
    w.fetch_big("c", sha)
    intact, recorded, seen = fetch_sniffed(w, mark)
    check(intact, "marker.txt through the tunnel differs")
    # Enough recorded to hold the page (its bytes crossed while recording),
    # and none of it in the clear.
    check(recorded >= 256 * 1024, "only %d bytes recorded on the internet" % recorded)
    check(not seen, "the page crossed the internet in the clear")
    path = status_path(agent)
    grants = {n: m.allocations(n) - before[n] for n in (1, 2)}
    record(m, path=path, connect_ms="%.0f" % ms, turn_allocations="%d/%d" % (grants[1], grants[2]),
           sha256="equal", wire="ciphertext")
    check(path == m.expect, "the agent reports path %s, not %s:\n%s"
          % (path, m.expect, agent.text("out")))
    if m.expect == "relayed":
        # The relay that carried it is the one that is up (the last listed).
        n = m.servers[-1]
        check(grants[n] > 0, "coturn %d granted no allocation (%s)" % (n, grants))
        if m.stopped:
            check(grants[m.stopped] == 0, "the stopped coturn %d granted one" % m.stopped)
            check(down_named(agent, m.stopped), "the agent did not name the TURN server that is "
                  "down:\n" + agent.text()[-2000:])
        if m.auth == "secret":
            # Short-lived credentials from the service, naming each peer.
            log = m.turn_log(n)
            for user in (nl.CLIENT_USER, "dev-" + DID):
                check(re.search(r"user <\d+:%s>: incoming packet ALLOCATE processed, success"
                                % re.escape(user), log),
                      "coturn %d granted %s no allocation with a short-lived username" % (n, user))
        if m.transport == "tcp":
            # The client's allocation came over TCP from its router.
            log = m.turn_log(n)
            check(re.search(r"tcp or tls connected to: %s:" % re.escape(nl.ROUTERS["rc"]), log),
                  "no TCP connection from the client's router in coturn's log")


if __name__ == "__main__":
    nl.run(main)
