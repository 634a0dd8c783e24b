"""The relay (TURN) with the real programs on loopback: a broker from
rdv_cluster_tool, coturn started here on free ports, the credential service
stood in for by turn_responder, P2PTunnelServer and P2PTunnelAgent with the
device known by DID alone. Both peers run with PEERLINK_TEST_RELAY_ONLY=1
(relayed candidates only), so that two processes on one host take the relay
instead of their host pair. curl fetches a file through the tunnel and its
SHA-256 is compared.

  test_turn.py CASE --bin DIR --work DIR --port-base N [--responder BIN]
  relayed       short-lived credentials from the service, UDP to coturn; the
                agent's status says "path relayed"; the broker is killed and
                the session still carries a second fetch
  static_tcp    long-term credentials from turn_credentials files; the first
                TURN server listed is down (its candidate is missing, with a
                line), the second is reached over TCP and relays
  refused       the service's credentials do not match coturn's secret: a
                line naming the server, and the connect fails with "no path"
                (no other candidate is allowed); the device's side of the
                line is static_tcp's
  service_down  no credential service: "direct candidates only" on both
                sides and the session takes the direct path
  refresh       credentials valid 20 s: coturn refreshes an allocation (and
                its permissions) past its username's expiry but makes none
                with an expired one; the device asks again at half the ttl;
                past the expiry the session still carries data and a new
                agent gets a relayed session with fresh credentials
  broker_down   the broker refuses the device's credentials: a line naming
                them each time, the wait growing; then the broker is down
                when the device starts: a retry line with the delay each
                time, the TCP listener serves meanwhile, and once the broker
                is up the device registers
  settings      malformed TURN settings: P2PTunnelServer refuses to start
                with a line naming the setting; the agent's connect fails
                with one naming the directory file, line and setting; an
                agent the broker refuses stops (status 2) naming its
                broker_credentials file; one whose broker_ca did not sign
                the broker's certificate retries, saying so
Skips (77) without turnserver, nats-server or curl.
"""
import base64
import hashlib
import hmac
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import e2e_lib  # noqa: E402
from e2e_lib import DID, E2E, USER, Fail, check, listening, need, run, sha256_file, start_web, wait_for  # noqa: E402,E501

e2e_lib.use_program_tsan_suppressions()

SECRET = "qx-test-turn-secret"


def arg(name, default=None):
    """--name VALUE from argv, removed there (E2E parses the rest)."""
    if name in sys.argv:
        i = sys.argv.index(name)
        v = sys.argv[i + 1]
        del sys.argv[i:i + 2]
        return v
    return default


CASE = sys.argv.pop(1)
RESPONDER = arg("--responder")


class World:
    def __init__(self, tag):
        need("turnserver", "curl")
        if shutil.which("nats-server") is None and not os.access("/usr/sbin/nats-server", os.X_OK):
            print("SKIP: nats-server is not installed")
            sys.exit(77)
        os.environ["PEERLINK_TEST_RELAY_ONLY"] = "1"
        self.e = E2E("turn_" + tag)
        self.cluster = None
        self.turns = []
        self.info = {"url": [], "pid": [], "creds": {}}

    # ---- engines ------------------------------------------------------------

    def start_cluster(self, wait=True):
        p = subprocess.Popen([os.path.join(self.e.bin, "rdv_cluster_tool"), self.e.path("broker"),
                              "1", DID, "agent,late"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.cluster = p
        self.e.procs.append(_Killer(p))
        for line in p.stdout:
            parts = line.split()
            if parts == ["ready"]:
                return
            if parts[0] in ("url", "pid"):
                self.info[parts[0]].append(parts[2] if parts[0] == "url" else int(parts[2]))
            elif parts[0] == "ca":
                self.info["ca"] = parts[1]
            elif parts[0] == "creds":
                self.info["creds"][parts[1]] = parts[2]
        raise Fail("rdv_cluster_tool failed: " + p.stderr.read())

    def kill_broker(self):
        for pid in self.info["pid"]:
            os.kill(pid, 9)

    def start_turn(self, name, auth="secret", extra=()):
        """coturn on 127.0.0.1 (UDP and TCP on one port), relaying on
        loopback from a port range of its own; returns its port."""
        port = self.e.port()
        lo = 18000 + (os.getpid() * 7 + len(self.turns) * 100) % 2900
        conf = ["listening-ip=127.0.0.1", "relay-ip=127.0.0.1", "listening-port=%d" % port,
                "min-port=%d" % lo, "max-port=%d" % (lo + 99), "allow-loopback-peers",
                "no-tls", "no-dtls", "no-cli", "realm=qx.test", "fingerprint", "verbose",
                "no-multicast-peers", "simple-log", "log-file=%s" % self.e.path(name + ".log"),
                "pidfile=%s" % self.e.path(name + ".pid"),
                "userdb=%s" % self.e.path(name + ".db")]
        if auth == "secret":
            conf += ["use-auth-secret", "static-auth-secret=%s" % SECRET]
        else:
            conf += ["lt-cred-mech", "user=%s" % auth]
        conf += list(extra)
        path = self.e.path(name + ".conf")
        with open(path, "w") as f:
            f.write("\n".join(conf) + "\n")
        p = self.e.start(name, ["turnserver", "-c", path])
        wait_for(lambda: listening(port) or not p.alive(), 10, "coturn %s to listen" % name)
        check(p.alive(), "coturn exited:\n" + p.text())
        self.turns.append(p)
        return port

    def turn_log(self, name):
        # coturn appends the date to a log-file name unless simple-log.
        try:
            with open(self.e.path(name + ".log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start_responder(self, mode, ttl, uris, secret=SECRET):
        argv = [RESPONDER, self.info["url"][0], self.info["ca"],
                self.info["creds"]["svc-turncred"], mode, secret, str(ttl)] + uris
        # Under ThreadSanitizer: libnats 3.4.1's SSL_read and SSL_write race
        # on one TLS object (programs.tsan.supp) shows here with libssl's
        # frames only; the stand-in's own code is one callback.
        env = dict(os.environ)
        env["TSAN_OPTIONS"] = env.get("TSAN_OPTIONS", "") + ":report_bugs=0"
        p = self.e.start("responder", argv, env=env)
        p.wait_text(r"^ready$", 10, which="out")
        return p

    # ---- the programs ---------------------------------------------------------

    def broker_args(self):
        return ["--broker-url", self.info["url"][0], "--broker-ca", self.info["ca"],
                "--broker-credentials", self.info["creds"]["dev-" + DID]]

    def start_device(self, web_port, extra=()):
        self.tcp_port = self.e.port()
        return self.e.start_server(self.tcp_port, [web_port], extra=self.broker_args() +
                                   list(extra))

    def dir_file(self, name, user="cli-agent", extra=()):
        path = self.e.path(name + ".devices")
        with open(path, "w") as f:
            f.write("%s p2p %s\n" % (DID, self.e.pin()))
            f.write("broker_url %s\n" % ",".join(self.info["url"]))
            f.write("broker_ca %s\n" % self.info["ca"])
            f.write("broker_credentials %s\n" % self.info["creds"][user])
            for line in extra:
                f.write(line + "\n")
        return path

    def start_agent(self, name, local_port, web_port, user="cli-agent", extra=(), password=None):
        argv = [os.path.join(self.e.bin, "P2PTunnelAgent"), "--did", DID, "--user", USER,
                "--password-file", password or self.e.password, "--aes-key-file", self.e.aeskey,
                "--init", "dir=" + self.dir_file(name, user, extra),
                "--identity", self.e.client_identity("agent")[0],
                "-L", "%d:%d" % (local_port, web_port)]
        return self.e.start(name, argv)

    def web(self, mib=4):
        www = self.e.path("www")
        os.makedirs(www, exist_ok=True)
        big = os.path.join(www, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(mib << 20))
        port = self.e.port()
        start_web(self.e, port, www)
        return port, sha256_file(big)

    def fetch(self, local_port, sha, name="got"):
        out = self.e.path(name + ".bin")
        r = subprocess.run(["curl", "-fsS", "-m", "60", "-o", out,
                            "http://127.0.0.1:%d/big.bin" % local_port],
                           capture_output=True, text=True)
        check(r.returncode == 0, "curl failed (%d): %s" % (r.returncode, r.stderr))
        check(sha256_file(out) == sha, "the file through the tunnel differs")
        os.unlink(out)

    def registered(self, server, start=0):
        return server.wait_text(r"device %s: registered with the broker" % DID, 20, start=start)


class _Killer:
    """Stops the cluster tool with the test's other processes."""
    name = "cluster"

    def __init__(self, p):
        self.p = p

    def stop(self, *_):
        if self.p.poll() is None:
            self.p.stdin.close()
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()

    def text(self, *_):
        return ""


def uri(port, tcp=False):
    return "turn:127.0.0.1:%d?transport=%s" % (port, "tcp" if tcp else "udp")


def cpu_ms_per_s(pid, secs):
    """The CPU time pid used over the next secs seconds, per second."""
    def ticks():
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime
    t0, c0 = time.monotonic(), ticks()
    time.sleep(secs)  # the figure is what happens over this time
    return (ticks() - c0) * 1000.0 / os.sysconf("SC_CLK_TCK") / (time.monotonic() - t0)


def relayed_session(w, agent, local_port, sha):
    w.e.wait_tunnel(agent, [local_port])
    agent.wait_text(r"%s: connected, session .*, path relayed" % DID, 5, which="out")
    w.fetch(local_port, sha)


def case_relayed(w):
    w.start_cluster()
    turn = w.start_turn("turn")
    w.start_responder("ok", 1200, [uri(turn)])
    web, sha = w.web()
    server = w.start_device(web)
    w.registered(server)
    server.wait_text(r"TURN credentials from the broker: 1 server, valid 1200 s", 10)
    lp = w.e.port()
    t0 = time.monotonic()
    agent = w.start_agent("agent", lp, web)
    relayed_session(w, agent, lp, sha)
    print("relayed: agent start to a fetched file %.2f s" % (time.monotonic() - t0))
    check("ALLOCATE processed, success" in w.turn_log("turn"), "coturn made no allocation")
    # Clients relayed by one TURN server all come from its address: the
    # failed logins of others (one each, as many as earn a penalty) keep no
    # one else out.
    wrong = w.e.secret_file("wrong.pw", 0, "not-the-password")
    for i in range(5):
        bad = w.start_agent("bad%d" % i, w.e.port(), web, password=wrong)
        check(bad.wait(30) == 1, "the agent with a wrong password did not stop")
        bad.wait_text(r"credentials refused by the device", 1, which="out")
    check("refusing sessions" not in server.text(), "a penalty on the relay's address")
    lp2 = w.e.port()
    second = w.start_agent("second", lp2, web)
    relayed_session(w, second, lp2, sha)
    second.stop()
    print("relayed: five failed logins through the relay kept no other client out")
    # Signalling is only for set-up: the relayed session outlives the broker.
    w.kill_broker()
    server.wait_text(r"not registered with the broker", 15)
    w.fetch(lp, sha, "after")
    check(agent.alive(), "the agent exited")
    agent.wait_text(r"path relayed", 1, which="out")
    print("relayed: a fetch after the broker's death came through")


def case_static_tcp(w):
    w.start_cluster()
    turn = w.start_turn("turn", auth="alice:alice-pw")
    # The first server listed is down: nothing listens on 127.0.0.2 there
    # (a server address of its own: libnice keeps one relayed candidate per
    # server address).
    dead = w.e.port()
    cred = w.e.secret_file("turn.cred", 0, "user = alice\npassword = alice-pw")
    servers = ["127.0.0.2:%d" % dead, "127.0.0.1:%d?transport=tcp" % turn]
    web, sha = w.web()
    extra = ["--turn-credentials", cred]
    for s in servers:
        extra += ["--turn", s]
    # The agent first, while the device is not there: each failed attempt
    # gives back its relay ports on the TURN server, which must not keep
    # its ICE thread busy (it once spun on the server's unread answer).
    lp = w.e.port()
    agent = w.start_agent("agent", lp, web, extra=["turn %s" % s for s in servers] +
                          ["turn_credentials %s" % cred])
    agent.wait_text(r"device not reached: -29", 20, which="out")
    busy = cpu_ms_per_s(agent.pid, 2.0)
    check(busy < 200, "the agent used %.0f CPU-ms per s while the device was offline" % busy)
    print("static_tcp: agent CPU after a failed attempt with a relay: %.0f ms/s" % busy)
    server = w.start_device(web, extra)
    w.registered(server)
    relayed_session(w, agent, lp, sha)
    missing = r"no relayed candidate from TURN server 127\.0\.0\.2:%d udp \(" % dead
    agent.wait_text(missing, 1)
    server.wait_text(missing, 1)
    # The relay was reached over TCP (coturn's UDP port takes no allocation).
    log = w.turn_log("turn")
    check(log.count("tcp or tls connected to") >= 2, "coturn saw no TCP clients:\n" + log[-2000:])
    check(log.count("ALLOCATE processed, success") >= 2, "coturn made no allocations")
    print("static_tcp: relayed over TCP to the second TURN server")


def case_refused(w):
    w.start_cluster()
    turn = w.start_turn("turn")
    w.start_responder("ok", 1200, [uri(turn)], secret="not-" + SECRET)
    web, _ = w.web(1)
    server = w.start_device(web)
    w.registered(server)
    lp = w.e.port()
    agent = w.start_agent("agent", lp, web)
    line = r"no relayed candidate from TURN server 127\.0\.0\.1:%d udp \(credentials refused" % turn
    agent.wait_text(line, 20)
    agent.wait_text(r"device not reached: -31 \(no network path", 30, which="out")
    check(re.search(r"401|Unauthorized|unauthorized", w.turn_log("turn")) is not None,
          "coturn logged no refusal")
    print("refused: a line naming the server and no path")


def case_service_down(w):
    w.start_cluster()
    web, sha = w.web(1)
    server = w.start_device(web)
    w.registered(server)
    line = (r"no TURN credentials from the broker \(no credential service on the broker\): "
            r"direct candidates only")
    server.wait_text(line, 10)
    lp = w.e.port()
    agent = w.start_agent("agent", lp, web)
    w.e.wait_tunnel(agent, [lp])
    agent.wait_text(r"path direct", 5, which="out")
    agent.wait_text(line, 1)
    w.fetch(lp, sha)
    check(server.count(line) == 1, "the device repeated its line")
    print("service_down: direct candidates only, said once on each side")


class RawTurn:
    """A minimal TURN client (RFC 5766 over UDP, long-term credentials) for
    what libnice only does on its own schedule: refreshing an allocation and
    a permission after the username has expired."""
    MAGIC = 0x2112A442

    def __init__(self, port, user, password):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(2)
        self.port, self.user, self.password = port, user.encode(), password.encode()
        self.key = None

    @staticmethod
    def _attr(t, v):
        return struct.pack("!HH", t, len(v)) + v + b"\0" * ((4 - len(v) % 4) % 4)

    def _send(self, mtype, attrs):
        tid = os.urandom(12)
        body = b"".join(attrs)
        if self.key:
            body += self._attr(0x0006, self.user) + self._attr(0x0014, self.realm) + \
                self._attr(0x0015, self.nonce)
            hdr = struct.pack("!HHI", mtype, len(body) + 24, self.MAGIC) + tid
            body += self._attr(0x0008, hmac.new(self.key, hdr + body, hashlib.sha1).digest())
        hdr = struct.pack("!HHI", mtype, len(body) + 8, self.MAGIC) + tid
        body += self._attr(0x8028, struct.pack("!I", (zlib.crc32(hdr + body) ^ 0x5354554e)
                                                & 0xffffffff))
        self.sock.sendto(struct.pack("!HHI", mtype, len(body), self.MAGIC) + tid + body,
                         ("127.0.0.1", self.port))
        d = self.sock.recv(2048)
        t, n = struct.unpack("!HH", d[:4])
        out, i = {}, 20
        while i < 20 + n:
            at, al = struct.unpack("!HH", d[i:i + 4])
            out[at] = d[i + 4:i + 4 + al]
            i += 4 + al + (4 - al % 4) % 4
        return t & 0x0110 == 0x0100, out  # success class

    def allocate(self):
        udp = self._attr(0x0019, b"\x11\0\0\0")
        ok, a = self._send(0x0003, [udp])  # unauthenticated: the realm and nonce
        self.realm, self.nonce = a[0x0014], a[0x0015]
        self.key = hashlib.md5(self.user + b":" + self.realm + b":" + self.password).digest()
        return self._send(0x0003, [udp])[0]

    def refresh(self):
        return self._send(0x0004, [self._attr(0x000D, struct.pack("!I", 600))])[0]

    def permit(self):
        peer = struct.pack("!BBH", 0, 1, 1234 ^ (self.MAGIC >> 16)) + \
            struct.pack("!I", 0x7f000001 ^ self.MAGIC)
        return self._send(0x0008, [self._attr(0x0012, peer)])[0]


def grant(user, ttl, secret=SECRET):
    name = "%d:%s" % (int(time.time()) + ttl, user)
    return name, base64.b64encode(hmac.new(secret.encode(), name.encode(),
                                           hashlib.sha1).digest()).decode()


def case_refresh(w):
    ttl = 20
    w.start_cluster()
    turn = w.start_turn("turn")
    resp = w.start_responder("ok", ttl, [uri(turn)])
    # What the design rests on: coturn checks a username's expiry when an
    # allocation is made, not when it is refreshed. So a session keeps its
    # relay past its credential, and only new allocations need new ones.
    raw = RawTurn(turn, *grant("dev-raw", 2))
    check(raw.allocate(), "coturn refused a fresh credential")
    web, sha = w.web(1)
    server = w.start_device(web)
    w.registered(server)
    lp = w.e.port()
    t0 = time.time()
    agent = w.start_agent("agent", lp, web)
    relayed_session(w, agent, lp, sha)
    check(not RawTurn(turn, *grant("dev-late", -5)).allocate(),
          "coturn allocated with an expired credential")
    check(raw.refresh() and raw.permit(),
          "coturn refused a refresh or permission of an allocation past its credential")
    # The device asks again at half the ttl, ahead of the expiry.
    resp.wait_text(r"(request dev-%s\n.*){2}" % DID, ttl, which="out")
    # Past the first credentials' expiry (a deadline, nothing to wait on):
    # the session still carries data, and a new agent gets a relayed session
    # with fresh credentials on both sides.
    time.sleep(max(0.0, t0 + ttl + 1 - time.time()))
    w.fetch(lp, sha, "late")
    lp2 = w.e.port()
    late = w.start_agent("late", lp2, web, user="cli-late")
    relayed_session(w, late, lp2, sha)
    print("refresh: the session outlived its %d s credential; a later one relayed too" % ttl)


def case_broker_down(w):
    # The cluster's ports are taken only once it runs: learn them first.
    w.start_cluster()
    # Refused credentials are tried again too (they may be fixed on the
    # broker while the device runs), each time with a line naming them.
    bad = w.e.secret_file("bad-dev.cred", 0, "user = dev-%s\npassword = not-its-password" % DID)
    refused = w.e.start_server(w.e.port(), [1], name="refused", extra=[
        "--broker-url", w.info["url"][0], "--broker-ca", w.info["ca"],
        "--broker-credentials", bad])
    line = (r"WARN  PeerLink: device %s: the broker refused our credentials \(user dev-%s of "
            r"broker_credentials %s: Authorization Violation\): next attempt in (\d+) ms"
            % (DID, DID, re.escape(bad)))
    end = refused.wait_text(line, 15)
    refused.wait_text(line, 15, start=end)
    delays = [int(d) for d in re.findall(line, refused.text())]
    check(delays[1] > delays[0], "no backoff after a refusal: %s" % delays)
    check(refused.stop() == 0, "the refused device did not stop cleanly")
    w.kill_broker()
    web, sha = w.web(1)
    server = w.start_device(web)
    retry = r"device %s: no broker server reachable \(.*\): next attempt in (\d+) ms" % DID
    end = server.wait_text(retry, 15)
    server.wait_text(retry, 15, start=end)
    delays = [int(d) for d in re.findall(retry, server.text())]
    check(delays[-1] > delays[0], "no backoff: %s" % delays)
    # Meanwhile the TCP listener serves an agent that knows the address.
    lp = w.e.port()
    agent = w.e.start_agent(w.tcp_port, [(lp, web)])
    w.e.wait_tunnel(agent, [lp])
    w.fetch(lp, sha)
    # The broker comes up (the same node, its configuration as it was): the
    # device registers on its next attempt.
    nats = shutil.which("nats-server") or "/usr/sbin/nats-server"
    w.e.start("nats", [nats, "-c", os.path.join(w.e.path("broker"), "n0.conf")])
    w.registered(server)
    print("broker_down: delays %s ms; the TCP path served meanwhile; registered once up"
          % delays[:6])


def case_settings(w):
    w.start_cluster()
    cred = w.e.secret_file("turn.cred", 0, "user = alice\npassword = pw")
    loose = w.e.path("loose.cred")
    with open(loose, "w") as f:
        f.write("user = alice\npassword = pw\n")
    os.chmod(loose, 0o644)
    server = [os.path.join(w.e.bin, "P2PTunnelServer"), "--did", DID, "--user", USER,
              "--password-file", w.e.password, "--aes-key-file", w.e.aeskey,
              "--identity", w.e.identity()[0]]
    cases = [
        (["--turn", "127.0.0.1", "--turn-credentials", cred], r"turn: '127\.0\.0\.1' is not"),
        (["--turn", "h:3478?transport=tls", "--turn-credentials", cred], r"turn: 'h:3478\?"),
        (["--turn", "h:3478"], r"turn needs turn_credentials"),
        (["--turn-credentials", cred], r"turn_credentials needs the TURN servers"),
        (["--turn", "h:3478", "--turn-credentials", loose], r"turn_credentials: "),
    ]
    for extra, line in cases:
        r = subprocess.run(server + w.broker_args() + extra, capture_output=True, text=True,
                           timeout=20)
        check(r.returncode == 2, "%s: exit %d, not 2:\n%s" % (extra, r.returncode, r.stderr))
        check(re.search(line, r.stderr) is not None, "%s: no '%s' in:\n%s" % (extra, line,
                                                                            r.stderr))
    r = subprocess.run(server + ["--turn", "h:1", "--turn-credentials", cred], capture_output=True,
                       text=True, timeout=20)
    check(r.returncode == 2 and "needs broker_url" in r.stderr, "turn without a broker:\n" +
          r.stderr)
    lp = w.e.port()
    agent = w.start_agent("agent", lp, 1, extra=["turn 127.0.0.1:3478?transport=sctp"])
    agent.wait_text(r"agent\.devices:5: turn: malformed value", 15)
    agent.stop()
    agent = w.start_agent("agent2", lp, 1, extra=["turn 127.0.0.1:3478"])
    agent.wait_text(r"turn needs turn_credentials", 15)
    agent.stop()
    print("settings: each malformed TURN setting named")
    # The broker refuses the agent's credentials: a mistake in what it was
    # given, so it stops (status 2) and names the file (a later line wins).
    bad = w.e.secret_file("bad-agent.cred", 0, "user = cli-agent\npassword = not-its-password")
    agent = w.start_agent("refused", lp, 1, extra=["broker_credentials %s" % bad])
    check(agent.wait(20) == 2, "the agent the broker refused did not exit with status 2")
    agent.wait_text(r"PeerLink: broker: the broker refused our credentials \(user cli-agent of "
                    r"broker_credentials %s: Authorization Violation\)" % re.escape(bad), 1)
    agent.wait_text(r"%s: failed: P2P connect failed: -34 \(the rendezvous broker refused the user "
                    r"and password of broker_credentials\); check the user and password in %s\n"
                    % (DID, re.escape(bad)), 1, which="out")
    # A broker_ca that did not sign the broker's certificate: the agent
    # retries, its status and the transport's line saying so.
    other_ca = w.e.path("other-ca.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=other-ca",
                    "-keyout", w.e.path("other-ca.key"), "-out", other_ca],
                   check=True, capture_output=True, timeout=20)
    agent = w.start_agent("wrong_ca", lp, 1, extra=["broker_ca %s" % other_ca])
    agent.wait_text(r"%s: device not reached: -35 \(the TLS handshake with the rendezvous broker "
                    r"failed: its certificate is not signed by broker_ca, or it offers no TLS\), "
                    r"retrying in \d+ s" % DID, 15, which="out")
    agent.wait_text(r"PeerLink: broker: the TLS handshake with the broker failed: its certificate "
                    r"is not signed by a CA of broker_ca %s \(20:unable to get local issuer "
                    r"certificate" % re.escape(other_ca), 1)
    agent.stop()
    print("settings: refused broker credentials stop the agent; a wrong broker_ca is named")


def main():
    w = World(CASE)
    {"relayed": case_relayed, "static_tcp": case_static_tcp, "refused": case_refused,
     "service_down": case_service_down, "refresh": case_refresh,
     "broker_down": case_broker_down, "settings": case_settings}[CASE](w)


run(main)
