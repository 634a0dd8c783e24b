"""Fixture for the NAT tests with the real programs: the namespaces of
tests/nat/topology.sh (an "internet" with coturn as STUN, a client and a
device each behind a NAT router of their own), a 3-node broker cluster on
the internet side (TLS with a throwaway CA, per-user permissions), and real
P2PTunnelServer / P2PTunnelAgent processes in the hosts' namespaces, with
curl and a web server through the tunnel.

The agent knows the device by its DID and pin only: its directory file has
the line "DID p2p FINGERPRINT" and the broker_url / broker_ca /
broker_credentials / stun lines; the device's TOML has the same broker
settings.

Builds on tests/e2e/e2e_lib.py (processes, identities, logs, waits). Skips
(exit 77) unless root with ip, nft, turnserver, nats-server, openssl and
curl. Everything made here (namespaces, processes in them, files) goes away
on every exit path the interpreter sees (normal exit, failure, SIGTERM,
SIGINT).
"""
import atexit
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import e2e_lib  # noqa: E402
from e2e_lib import E2E, Fail, check, wait_for  # noqa: E402,F401

e2e_lib.use_program_tsan_suppressions()

TOPO = os.path.join(HERE, "topology.sh")
STUN = "198.51.100.1:3478"
# The broker nodes: addresses of their own on the internet bridge, so one
# can die without taking the others' address.
BROKERS = ["198.51.100.2", "198.51.100.3", "198.51.100.4"]
NATS_PORT, ROUTE_PORT, MON_PORT = 4222, 6222, 8222
ROUTERS = {"rc": "198.51.100.10", "rd": "198.51.100.20"}
HOST_ADDR = {"c": "10.1.0.2", "l": "10.1.0.3", "d": "10.2.0.2"}
DID = "NAT-0001"
CLIENT_USER = "cli-agent"
WEB_PORT = 8080  # on the device's loopback
LOCAL_PORT = 18080  # the agent's, on the client's loopback
MIB = 1 << 20


def skip(why):
    print("SKIP: %s" % why, flush=True)
    sys.exit(77)


def need_root_tools():
    if os.geteuid() != 0:
        skip("network namespaces need root")
    for tool in ("ip", "nft", "turnserver", "openssl", "curl"):
        if shutil.which(tool) is None:
            skip("%s is not installed" % tool)
    if nats_server() is None:
        skip("nats-server is not installed")


def nats_server():
    return shutil.which("nats-server") or (
        "/usr/sbin/nats-server" if os.access("/usr/sbin/nats-server", os.X_OK) else None)


def sh(argv, input=None, timeout=60):
    r = subprocess.run(argv, input=input, capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise Fail("%s: %s" % (" ".join(argv), (r.stderr or r.stdout).strip()))
    return r.stdout


class Topology:
    """The namespaces; `down` runs at exit whatever happens."""

    def __init__(self, tag, client_nat="drop", device_nat="drop", extra=()):
        """extra: more topology.sh up options (--turn2, --secret-file...)."""
        self.prefix = "%s%d" % (tag, os.getpid() % 10 ** (8 - len(tag)))
        self.up = False
        atexit.register(self.down)
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
        self.up = True
        r = subprocess.run([TOPO, "up", self.prefix, "--client-nat", client_nat,
                            "--device-nat", device_nat] + list(extra),
                           capture_output=True, text=True,
                           timeout=60)
        if r.returncode != 0:
            self.up = False
            if "Operation not permitted" in r.stderr or "Permission denied" in r.stderr:
                skip("namespaces cannot be made here: %s" % r.stderr.strip())
            raise Fail("topology up: %s" % r.stderr.strip())
        for a in BROKERS:
            self.run("inet", "ip", "addr", "add", a + "/24", "dev", "br0")

    def ns(self, host):
        return "%s-%s" % (self.prefix, host)

    def wrap(self, host, argv):
        return ["ip", "netns", "exec", self.ns(host)] + list(argv)

    def run(self, host, *argv, input=None):
        return sh(self.wrap(host, argv), input=input)

    def nft(self, host, ruleset):
        sh(self.wrap(host, ["nft", "-f", "-"]), input=ruleset)

    def cut(self):
        """Both routers drop everything between them (the punched path)."""
        for r, peer in (("rc", ROUTERS["rd"]), ("rd", ROUTERS["rc"])):
            self.nft(r, "table ip qxcut { chain f { type filter hook forward priority -10; "
                        "ip daddr %s drop; ip saddr %s drop; }; }" % (peer, peer))

    def uncut(self):
        for r in ("rc", "rd"):
            self.run(r, "nft", "delete", "table", "ip", "qxcut")

    def down(self):
        if self.up and os.environ.get("QX_KEEP_TOPOLOGY") == "1":
            print("kept: %s down %s" % (TOPO, self.prefix))
            self.up = False
        if self.up:
            subprocess.run([TOPO, "down", self.prefix], capture_output=True)
            self.up = False


def listening_in(pid, port):
    """True when a TCP socket listens on port in the network namespace of
    process pid (its /proc/PID/net/tcp)."""
    want = "%04X" % port
    try:
        with open("/proc/%d/net/tcp" % pid) as f:
            next(f)
            return any(l.split()[3] == "0A" and l.split()[1].endswith(":" + want) for l in f)
    except (FileNotFoundError, ProcessLookupError):
        return False


class World:
    """One test: topology, brokers, identities, and the programs."""

    def __init__(self, tag, client_nat="drop", device_nat="drop", extra_devices=(),
                 topo_args=()):
        need_root_tools()
        self.topo = Topology(tag, client_nat, device_nat, topo_args)
        self.e = E2E("nat_" + tag)
        self.bin = self.e.bin
        self.nodes = [None] * len(BROKERS)
        self.devices = [DID] + list(extra_devices)
        self._ca()
        self._brokers()

    path = property(lambda self: self.e.path)

    # ---- brokers ------------------------------------------------------------

    def _ca(self):
        d = self.e.work
        with open(os.path.join(d, "ext.cnf"), "w") as f:
            f.write("subjectAltName=%s\n" % ",".join("IP:" + a for a in BROKERS))
        sh(["sh", "-c",
            "cd '%s' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
            "-keyout ca.key -out ca.pem -days 2 -subj /CN=qx-nat-test-ca 2>&1 && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout broker.key "
            "-out broker.csr -subj /CN=broker 2>&1 && openssl x509 -req -in broker.csr -CA ca.pem "
            "-CAkey ca.key -CAcreateserial -out broker.pem -days 2 -extfile ext.cnf 2>&1" % d])
        os.chmod(self.path("ca.key"), 0o600)
        os.chmod(self.path("broker.key"), 0o600)
        self.ca = self.path("ca.pem")
        self.passwords = {}
        for u in ["dev-" + x for x in self.devices] + [CLIENT_USER]:
            self.passwords[u] = hashlib.sha256(os.urandom(16)).hexdigest()[:24]

    def _users(self):
        out = []
        for did in self.devices:
            u = "dev-" + did
            out.append('{ user: "%s", password: "%s", permissions: { publish: { allow: '
                       '["turn.cred.%s"] }, subscribe: { allow: ["sig.dev.%s", "_INBOX_%s.>"] }, '
                       'allow_responses: { max: 1, expires: "60s" } } }'
                       % (u, self.passwords[u], u, did, u))
        out.append('{ user: "%s", password: "%s", permissions: { publish: { allow: ["sig.dev.*", '
                   '"turn.cred.%s"] }, subscribe: { allow: ["_INBOX_%s.>"] } } }'
                   % (CLIENT_USER, self.passwords[CLIENT_USER], CLIENT_USER, CLIENT_USER))
        return "\n    ".join(out)

    def _brokers(self):
        for i, a in enumerate(BROKERS):
            routes = ", ".join("nats-route://%s:%d" % (b, ROUTE_PORT) for b in BROKERS if b != a)
            conf = ('server_name: n%d\nhost: %s\nport: %d\nhttp: "%s:%d"\n'
                    'tls { cert_file: "%s", key_file: "%s", ca_file: "%s", timeout: 2 }\n'
                    'authorization { users: [\n    %s\n] }\n'
                    'cluster { name: qxnat, host: %s, port: %d, routes: [%s] }\n'
                    % (i, a, NATS_PORT, a, MON_PORT, self.path("broker.pem"),
                       self.path("broker.key"), self.ca, self._users(), a, ROUTE_PORT, routes))
            p = self.path("n%d.conf" % i)
            fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.write(fd, conf.encode())
            os.close(fd)
            self.nodes[i] = self.e.start("nats%d" % i,
                                         self.topo.wrap("inet", [nats_server(), "-c", p]))
        for i, n in enumerate(self.nodes):
            n.wait_text(r"Server is ready", 15)
        for i, n in enumerate(self.nodes):
            wait_for(lambda: n.count(r"Route connection created") >= len(BROKERS) - 1, 15,
                     "node %d's routes" % i)

    def kill_node(self, i):
        self.nodes[i].p.kill()
        self.nodes[i].p.wait()

    def node_of(self, user, subject=None):
        """The index of the live broker node user is connected to (with a
        subscription to subject, when given), or None; from each node's
        monitoring endpoint."""
        for i in range(len(BROKERS)):
            if not self.nodes[i].alive():
                continue
            for c in self._monitor(i, "connz?auth=true&subs=1").get("connections") or []:
                if c.get("authorized_user") == user and (
                        subject is None or subject in (c.get("subscriptions_list") or [])):
                    return i
        return None

    def _monitor(self, i, what):
        r = subprocess.run(self.topo.wrap("inet", [
            "curl", "-s", "--max-time", "2", "http://%s:%d/%s" % (BROKERS[i], MON_PORT, what)]),
            capture_output=True, text=True, timeout=10)
        return json.loads(r.stdout) if r.returncode == 0 else {}

    def wait_registered(self, did=DID, timeout=15, other_than=None):
        """Waits until the device holds its subscription sig.dev.<did> on a
        live node (not other_than) and every other live node has learnt it
        over its routes (a client on any node then reaches the device);
        returns the device's node."""
        subject = "sig.dev." + did

        def routed(i):
            return any(subject in (r.get("subscriptions_list") or [])
                       for r in self._monitor(i, "routez?subs=1").get("routes") or [])

        def found():
            n = self.node_of("dev-" + did, subject)
            if n is None or n == other_than:
                return None
            others = [i for i in range(len(BROKERS)) if i != n and self.nodes[i].alive()]
            return (n,) if all(routed(i) for i in others) else None

        return wait_for(found, timeout, "device %s registered" % did, interval=0.005)[0]

    def credentials(self, user, password=None):
        p = self.path(user + ".creds")
        fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        text = "user = %s\npassword = %s\n" % (user, password or self.passwords[user])
        os.write(fd, text.encode())
        os.close(fd)
        return p

    def broker_urls(self):
        return ["tls://%s:%d" % (a, NATS_PORT) for a in BROKERS]

    # ---- the programs -------------------------------------------------------

    def start_web(self, host="d", mib=10):
        """A web server on host's loopback serving big.bin (mib MiB) and
        small.txt; returns the big file's SHA-256."""
        d = self.path("www")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "big.bin"), "wb") as f:
            f.write(os.urandom(mib * MIB))
        with open(os.path.join(d, "small.txt"), "w") as f:
            f.write("hello through the tunnel\n")
        p = self.e.start("web", self.topo.wrap(host, [sys.executable, "-m", "http.server",
                                                      str(WEB_PORT), "--bind", "127.0.0.1",
                                                      "--directory", d]))
        wait_for(lambda: listening_in(p.pid, WEB_PORT) or not p.alive(), 10, "the web server")
        check(p.alive(), "web server exited:\n" + p.text())
        return e2e_lib.sha256_file(os.path.join(d, "big.bin"))

    def start_server(self, host="d", name="server", did=DID, identity=None, extra_toml=()):
        """P2PTunnelServer on host, from a TOML with the broker settings;
        the TCP listener stays on the host's loopback only."""
        ident = identity or self.e.identity(did)[0]
        toml = [
            'did = "%s"' % did,
            'listen = "127.0.0.1:32100"',
            'identity = "%s"' % ident,
            'authorized_clients = "%s"' % self.e.authorize(),
            'user = "%s"' % e2e_lib.USER,
            'password_file = "%s"' % self.e.password,
            'aes_key_file = "%s"' % self.e.aeskey,
            'allow = ["%d"]' % WEB_PORT,
            'broker_url = [%s]' % ", ".join('"%s"' % u for u in self.broker_urls()),
            'broker_ca = "%s"' % self.ca,
            'broker_credentials = "%s"' % self.credentials("dev-" + did),
            'stun = ["%s"]' % STUN,
        ] + list(extra_toml)
        cfg = self.path(name + ".toml")
        with open(cfg, "w") as f:
            f.write("\n".join(toml) + "\n")
        os.chmod(cfg, 0o600)
        return self.e.start(name, self.topo.wrap(host, [os.path.join(self.bin, "P2PTunnelServer"),
                                                        "--config", cfg]))

    def dir_file(self, name="agent", did=DID, pin=None, urls=None, extra_lines=()):
        lines = ["# reached by DID alone, through the rendezvous",
                 "identity %s" % self.e.client_identity()[0],
                 "broker_url %s" % ",".join(urls or self.broker_urls()),
                 "broker_ca %s" % self.ca,
                 "broker_credentials %s" % self.credentials(CLIENT_USER),
                 "stun %s" % STUN,
                 "%s p2p %s" % (did, pin or self.e.pin(did))] + list(extra_lines)
        p = self.path(name + ".devices")
        with open(p, "w") as f:
            f.write("\n".join(lines) + "\n")
        return p

    def start_agent(self, host="c", name="agent", init_extra="", did=DID, pin=None,
                    extra_lines=()):
        init = "dir=" + self.dir_file(name, did, pin, extra_lines=extra_lines) + (
            ";" + init_extra if init_extra else "")
        check(len(init) <= 128, "init text too long: %s" % init)
        toml = ['init = "%s"' % init, "", "[[device]]", 'did = "%s"' % did,
                'user = "%s"' % e2e_lib.USER, 'password_file = "%s"' % self.e.password,
                'aes_key_file = "%s"' % self.e.aeskey,
                'forward = ["%d:%d"]' % (LOCAL_PORT, WEB_PORT)]
        cfg = self.path(name + ".toml")
        with open(cfg, "w") as f:
            f.write("\n".join(toml) + "\n")
        return self.e.start(name, self.topo.wrap(host, [os.path.join(self.bin, "P2PTunnelAgent"),
                                                        "--config", cfg, "-v"]))

    def wait_tunnel(self, agent, timeout=20, start=0):
        end = self._wait_connected(agent, timeout, start)
        wait_for(lambda: listening_in(agent.pid, LOCAL_PORT), timeout, "the agent's local port",
                 interval=0.005)
        return end

    def _wait_connected(self, agent, timeout, start):
        rx = re.compile(r"%s: connected, session" % re.escape(DID))

        def found():
            m = rx.search(agent.text("out"), start)
            if m:
                return m.end()
            if not agent.alive():
                raise Fail("agent exited (%s):\n%s\n%s" % (agent.p.returncode,
                                                           agent.text("out")[-2000:],
                                                           agent.text()[-2000:]))
            return None

        return wait_for(found, timeout, "the agent's connected status", interval=0.005)

    def curl(self, host, what, out=None, extra=(), timeout=120):
        """curl through the tunnel on host; returns (rc, seconds to the first
        byte, stderr)."""
        argv = ["curl", "-sS", "--max-time", str(timeout), "-o", out or "/dev/null",
                "-w", "%{time_starttransfer}"] + list(extra) + [
            "http://127.0.0.1:%d/%s" % (LOCAL_PORT, what)]
        r = subprocess.run(self.topo.wrap(host, argv), capture_output=True, text=True,
                           timeout=timeout + 10)
        try:
            ttfb = float(r.stdout.strip() or "0")
        except ValueError:
            ttfb = 0.0
        return r.returncode, ttfb, r.stderr.strip()

    def fetch_big(self, host, sha, name="big"):
        out = self.path(name + ".out")
        rc, _, err = self.curl(host, "big.bin", out)
        check(rc == 0, "curl of big.bin failed (%d): %s" % (rc, err))
        got = e2e_lib.sha256_file(out)
        check(got == sha, "big.bin through the tunnel differs: %s != %s" % (got, sha))
        os.unlink(out)

    def session_peer(self, server, start=0):
        """The peer address the device's transport gave the first session
        authenticated after offset start of its log (its "session N from
        ADDR: authenticated" line): (address, offset after the line)."""
        rx = r"session \d+ from ([0-9.]+):\d+: authenticated"
        end = server.wait_text(rx, 10, start=start)
        return re.search(rx, server.text()[start:end]).group(1), end

    # ---- packets ------------------------------------------------------------

    def count_ice(self, host="c"):
        """Counts, on host, the UDP packets it sends anywhere but to the
        STUN server (the connectivity checks and what follows them)."""
        self.topo.nft(host, "table ip qxcount { chain out { type filter hook output priority 0; "
                            "meta l4proto udp ip daddr != %s counter; }; }" % STUN.split(":")[0])

    def count_from(self, peer, host="c"):
        """Counts the UDP bytes host receives from IPv4 address peer, and
        from IPv6 link-local addresses (the hosts have them, as on a real
        LAN; the transport's pairs must not use them)."""
        self.topo.nft(host, "table inet qxfrom { chain in { type filter hook input priority 0; "
                            "ip saddr %s meta l4proto udp counter; "
                            "ip6 saddr fe80::/10 meta l4proto udp counter; }; }" % peer)

    def bytes_from(self, host="c"):
        """(IPv4 bytes, IPv6 link-local bytes) counted so far."""
        out = self.topo.run(host, "nft", "list", "table", "inet", "qxfrom")
        n = [int(x) for x in re.findall(r"counter packets \d+ bytes (\d+)", out)]
        check(len(n) == 2, "no counters in:\n" + out)
        return n[0], n[1]

    def ice_packets(self, host="c"):
        out = self.topo.run(host, "nft", "list", "table", "ip", "qxcount")
        m = re.search(r"counter packets (\d+)", out)
        check(m is not None, "no counter in:\n" + out)
        return int(m.group(1))


def run(main):
    e2e_lib.run(main)
