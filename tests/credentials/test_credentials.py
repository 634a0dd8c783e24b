"""P2PTurnCredentials with a real broker and a real TURN server, on loopback.

Each case starts its own nats-server (TLS with a throwaway CA, the users and
permissions of the credential exchange), coturn where it needs one
(use-auth-secret with the service's secret), and the service; peers ask
with cred_ask (a libnats client, as a device or client asks); TURN
allocations are made by the small client below.

  coturn       with a secret from --new-secret, given to coturn with the
               command it prints: a credential from the service is accepted
               by coturn; one expired and one made with another secret are
               refused (401); the answer's fields; the secret in no log.
  permissions  a user cannot ask for another user's credential (the broker
               refuses the publish); a malformed subject and an oversize
               request get error replies and a log line each; a service
               whose broker user may not subscribe, or with a bad secret
               file, stops with a line saying so.
  replicas     three replicas in the queue group all answer; one stopped and
               one killed (SIGKILL) leave the third answering every request.
  reconnect    the service started before the broker waits for it; with a
               two-node broker, the node the service is on dies, the
               service reconnects to the other and answers there.
  reload       SIGHUP re-reads the secret file: new credentials use the new
               secret; a file it must refuse (mode, length) leaves the last
               good secret in use, with a line saying why.
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import e2e_lib  # noqa: E402
from e2e_lib import check, wait_for, Fail  # noqa: E402

PORTS_PER_CASE = 40  # tests/credentials.cmake gives each case a range of its own
RELAY_PORTS = 12

SVC_PERMS = ('permissions: { publish: { deny: [">"] }, subscribe: { allow: ["turn.cred.*"] }, '
             'allow_responses: { max: 1, expires: "10s" } }')


def dev_perms(did):
    return ('permissions: { publish: { allow: ["turn.cred.dev-%s"] }, subscribe: { allow: '
            '["sig.dev.%s", "_INBOX_dev-%s.>"] }, allow_responses: { max: 1, expires: "60s" } }'
            % (did, did, did))


def cli_perms(name):
    return ('permissions: { publish: { allow: ["sig.dev.*", "turn.cred.cli-%s"] }, '
            'subscribe: { allow: ["_INBOX_cli-%s.>"] } }' % (name, name))


USERS = {
    "dev-CAM-0001": dev_perms("CAM-0001"),
    "cli-alice": cli_perms("alice"),
    "cli-bob": cli_perms("bob"),
    "svc-turncred": SVC_PERMS,
    "svc-turncred-2": SVC_PERMS,
    "svc-turncred-3": SVC_PERMS,
    # Publishes anywhere under turn.cred.: the malformed subjects the
    # permissions above never let through.
    "tester": ('permissions: { publish: { allow: ["turn.cred.>"] }, '
               'subscribe: { allow: ["_INBOX_tester.>"] } }'),
}


def turn_password(secret, username):
    return base64.b64encode(hmac.new(secret.encode(), username.encode(), hashlib.sha1).digest()).decode()


# ---- a TURN allocation (RFC 5766 over UDP, long-term credentials) -----------

MAGIC = 0x2112A442


def _attrs(attrs):
    out = b""
    for t, v in attrs:
        out += struct.pack("!HH", t, len(v)) + v + b"\0" * ((4 - len(v) % 4) % 4)
    return out


def _message(mtype, txid, attrs, key=None):
    body = _attrs(attrs)
    if key is None:
        return struct.pack("!HHI", mtype, len(body), MAGIC) + txid + body
    head = struct.pack("!HHI", mtype, len(body) + 24, MAGIC) + txid
    mac = hmac.new(key, head + body, hashlib.sha1).digest()
    return head + body + struct.pack("!HH", 0x0008, 20) + mac


def _parse(data):
    mtype, length, _magic = struct.unpack("!HHI", data[:8])
    attrs, pos = {}, 20
    while pos + 4 <= 20 + length and pos + 4 <= len(data):
        t, n = struct.unpack("!HH", data[pos:pos + 4])
        attrs.setdefault(t, data[pos + 4:pos + 4 + n])
        pos += 4 + n + (4 - n % 4) % 4
    return mtype, data[8:20], attrs


def _exchange(sock, port, msg, txid):
    for _ in range(5):  # UDP: send again when no answer comes
        sock.sendto(msg, ("127.0.0.1", port))
        end = time.monotonic() + 0.5
        while time.monotonic() < end:
            sock.settimeout(max(0.01, end - time.monotonic()))
            try:
                data, _ = sock.recvfrom(2048)
            except socket.timeout:
                break
            mtype, tid, attrs = _parse(data)
            if tid == txid:
                return mtype, attrs
    raise Fail("no answer from the TURN server on port %d" % port)


def _error_code(attrs):
    v = attrs.get(0x0009, b"\0\0\0\0")
    return (v[2] & 7) * 100 + v[3]


def allocate(port, username, password):
    """Makes a UDP allocation; returns 0 on success or the error code."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        transport = [(0x0019, b"\x11\0\0\0")]
        txid = os.urandom(12)
        mtype, attrs = _exchange(s, port, _message(0x0003, txid, transport), txid)
        check(mtype == 0x0113 and _error_code(attrs) == 401,
              "an unauthenticated allocation got type %#x, code %d" % (mtype, _error_code(attrs)))
        realm, nonce = attrs[0x0014], attrs[0x0015]
        key = hashlib.md5(b"%s:%s:%s" % (username.encode(), realm, password.encode())).digest()
        txid = os.urandom(12)
        msg = _message(0x0003, txid, transport + [(0x0006, username.encode()), (0x0014, realm),
                                                  (0x0015, nonce)], key)
        mtype, attrs = _exchange(s, port, msg, txid)
        if mtype == 0x0103:
            check(0x0016 in attrs, "allocation success without a relayed address")
            return 0
        check(mtype == 0x0113, "allocation answered with type %#x" % mtype)
        return _error_code(attrs)
    finally:
        s.close()


def turn_answers(port):
    """True when something answers a STUN binding request on port."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        txid = os.urandom(12)
        s.settimeout(0.2)
        s.sendto(_message(0x0001, txid, []), ("127.0.0.1", port))
        data, _ = s.recvfrom(2048)
        return _parse(data)[0] == 0x0101
    except OSError:
        return False
    finally:
        s.close()


# ---- the world of one case -------------------------------------------------

class World:
    def __init__(self, args, case):
        self.args = args
        self.work = os.path.join(args.work, "credentials_" + case)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.procs = []
        self.next_port, self.port_end = args.port_base, args.port_base + PORTS_PER_CASE
        self.nodes = []  # (proc, client port, monitoring port)
        self.secret = "s-" + os.urandom(24).hex()
        self.secret_path = self.private("turn-secret", self.secret + "\n")
        self.make_ca()
        self.creds = {u: self.private(u + ".creds", "user = %s\npassword = pw-%s\n" % (u, u))
                      for u in USERS}

    def path(self, name):
        return os.path.join(self.work, name)

    def private(self, name, text, mode=0o600):
        p = self.path(name)
        fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
        os.write(fd, text.encode())
        os.close(fd)
        os.chmod(p, mode)
        return p

    def _free(self, port):
        for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
            s = socket.socket(socket.AF_INET, kind)
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return False
            finally:
                s.close()
        return True

    def port(self):
        """The next port of this case's range free for TCP and UDP."""
        while self.next_port < self.port_end:
            p = self.next_port
            self.next_port += 1
            if self._free(p):
                return p
        raise Fail("no free port left in %d..%d" % (self.args.port_base, self.port_end - 1))

    def udp_range(self, n):
        """n consecutive free ports of this case's range."""
        while self.next_port + n <= self.port_end:
            base = self.next_port
            if all(self._free(p) for p in range(base, base + n)):
                self.next_port += n
                return base
            self.next_port += 1
        raise Fail("no %d consecutive free ports left in the range" % n)

    def make_ca(self):
        self.ca = self.path("ca.pem")
        with open(self.path("ext.cnf"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        for argv in (
                ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
                 "/CN=cred-test-ca"],
                ["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"],
                ["openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"]):
            r = subprocess.run(argv, cwd=self.work, capture_output=True, text=True, timeout=30)
            check(r.returncode == 0, "openssl: %s" % r.stderr)

    def start(self, name, argv):
        p = e2e_lib.Proc(name, argv, self.path(name + ".out"), self.path(name + ".err"))
        self.procs.append(p)
        return p

    def plan_broker(self, nodes):
        """Chooses the nodes' ports (client, route, monitoring) before they start."""
        self.ports = [(self.port(), self.port(), self.port()) for _ in range(nodes)]

    def url(self, i):
        return "tls://127.0.0.1:%d" % self.ports[i][0]

    def start_broker(self, nodes=1):
        users = "".join('    { user: "%s", password: "pw-%s", %s }\n' % (u, u, perms)
                        for u, perms in USERS.items())
        if len(getattr(self, "ports", [])) != nodes:
            self.plan_broker(nodes)
        ports = self.ports
        for i, (port, route, mon) in enumerate(ports):
            conf = ("server_name: n%d\nhost: 127.0.0.1\nport: %d\nhttp: 127.0.0.1:%d\n"
                    "tls { cert_file: \"%s\", key_file: \"%s\", ca_file: \"%s\", timeout: 2 }\n"
                    "authorization { users: [\n%s] }\n"
                    % (i, port, mon, self.path("server.pem"), self.path("server.key"), self.ca, users))
            if nodes > 1:
                routes = "nats-route://127.0.0.1:%d" % ports[0][1] if i > 0 else ""
                conf += "cluster { name: cred, host: 127.0.0.1, port: %d, routes: [%s] }\n" % (
                    route, routes)
            path = self.private("n%d.conf" % i, conf)
            p = self.start("nats%d" % i, [self.args.nats_server, "-c", path])
            p.wait_text(r"Server is ready", 15)
            self.nodes.append((p, port, mon))
        for p, _, _ in self.nodes:
            if nodes > 1:
                wait_for(lambda: p.count(r"Route connection created") >= nodes - 1, 15, "routes")

    def monitor(self, i, what):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/%s" % (self.nodes[i][2], what),
                                        timeout=2) as r:
                return json.loads(r.read())
        except OSError:
            return {}

    def subscribed(self, i):
        """The broker users holding the service's subscription on node i."""
        out = set()
        for c in self.monitor(i, "connz?auth=true&subs=1").get("connections") or []:
            if "turn.cred.*" in (c.get("subscriptions_list") or []):
                out.add(c.get("authorized_user"))
        return out

    def start_turn(self, add_secret=None):
        """add_secret: a shell command that appends the secret's lines to
        the file $CONF (else they are written here)."""
        self.turn_port = self.udp_range(2)  # coturn's alternative port is the next one
        relay = self.udp_range(RELAY_PORTS)
        conf = ("listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=%d\n"
                "min-port=%d\nmax-port=%d\n"
                "realm=cred.test\nallow-loopback-peers\nno-tls\nno-dtls\nno-cli\n"
                "no-tcp-relay\nsimple-log\nlog-file=stdout\npidfile=%s\n"
                % (self.turn_port, relay, relay + RELAY_PORTS - 1, self.path("turnserver.pid")))
        if add_secret is None:
            conf += "use-auth-secret\nstatic-auth-secret=%s\n" % self.secret
        path = self.private("turnserver.conf", conf)
        if add_secret is not None:
            r = subprocess.run(["sh", "-c", add_secret], env=dict(os.environ, CONF=path),
                               capture_output=True, text=True, timeout=10)
            check(r.returncode == 0, "the printed coturn command failed: %s" % r.stderr)
        p = self.start("turnserver", [self.args.turnserver, "-c", path, "--no-stdout-log"])
        wait_for(lambda: turn_answers(self.turn_port) or not p.alive(), 15, "coturn to answer")
        check(p.alive(), "coturn exited:\n" + p.text("out")[-2000:])
        return p

    def service_conf(self, name, user="svc-turncred", nodes=None, ttl=600, secret=None,
                     uris=None):
        urls = ", ".join('"%s"' % self.url(i) for i in (nodes or range(len(self.ports))))
        uris = uris or ["turn:127.0.0.1:%d?transport=udp" % getattr(self, "turn_port", 3478),
                        "turn:127.0.0.1:%d?transport=tcp" % getattr(self, "turn_port", 3478)]
        conf = ("broker_url = [%s]\nbroker_ca = \"%s\"\nbroker_credentials = \"%s\"\n"
                "secret_file = \"%s\"\nttl = %d\nturn_servers = [%s]\n"
                % (urls, self.ca, self.creds[user], secret or self.secret_path, ttl,
                   ", ".join('"%s"' % u for u in uris)))
        with open(self.path(name + ".toml"), "w") as f:
            f.write(conf)
        return self.path(name + ".toml")

    def start_service(self, name="svc", wait=True, **kw):
        conf = self.service_conf(name, **kw)
        p = self.start(name, [os.path.join(self.args.bin, "P2PTurnCredentials"), "--config", conf])
        if wait:
            p.wait_text(r"connected to the broker at tls://", 15)
        return p

    def ask(self, user, subject=None, count=1, body=0, nodes=None, timeout_ms=2000):
        """cred_ask's lines: ('reply', dict) or ('error', text), one per request."""
        urls = ",".join(self.url(i) for i in (nodes or range(len(self.nodes))))
        r = subprocess.run([self.args.ask, urls, self.ca, self.creds[user],
                            subject or "turn.cred." + user, str(count), str(body), str(timeout_ms)],
                           capture_output=True, text=True, timeout=60 + count * timeout_ms / 1000)
        check(r.returncode == 0, "cred_ask failed (%d): %s" % (r.returncode, r.stderr))
        out = []
        for line in r.stdout.splitlines():
            kind, _, rest = line.partition(" ")
            out.append((kind, json.loads(rest) if kind == "reply" else rest))
        check(len(out) == count, "cred_ask printed %r" % r.stdout)
        return out

    def cleanup(self):
        for p in reversed(self.procs):
            try:
                p.stop(signal.SIGTERM)
            except Exception:
                pass

    def no_sanitizer_reports(self):
        for p in self.procs:
            m = e2e_lib.SANITIZER_REPORT.search(p.text())
            check(m is None, "sanitizer report in %s's log:\n%s" % (p.name, p.text()[m.start():][:3000] if m else ""))


def one_credential(w, user):
    [(kind, reply)] = w.ask(user)
    check(kind == "reply" and "username" in reply, "no credential for %s: %r" % (user, reply))
    return reply


# ---- the cases -------------------------------------------------------------

def new_secret(w):
    """--new-secret as the docs use it: returns the printed command that puts
    the secret into coturn's configuration, with $CONF for the file."""
    path = w.path("new-secret")
    argv = [os.path.join(w.args.bin, "P2PTurnCredentials"), "--new-secret", path]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    check(r.returncode == 0, "--new-secret: %d %s" % (r.returncode, r.stderr))
    check(os.stat(path).st_mode & 0o777 == 0o600, "the new secret is not mode 600")
    with open(path) as f:
        secret = f.read()
    check(re.fullmatch(r"[0-9a-f]{64}\n", secret) is not None, "new secret %r" % secret)
    check(secret.strip() not in r.stdout + r.stderr, "--new-secret shows the secret")
    again = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    check(again.returncode == 1 and "never overwritten" in again.stderr, again.stderr)
    with open(path) as f:
        check(f.read() == secret, "--new-secret changed an existing file")
    m = re.search(r"^ *(\{ echo use-auth-secret;.*?\}) \\\n *>> (\S+)$", r.stdout, re.M)
    check(m is not None, "no coturn command in:\n" + r.stdout)
    w.secret, w.secret_path = secret.strip(), path
    return m.group(1) + ' >> "$CONF"'


def case_coturn(w):
    w.start_broker()
    w.start_turn(add_secret=new_secret(w))
    svc = w.start_service()
    start_line = svc.text()
    for part in ("turn.cred.*", "queue group turncred", w.url(0), "ttl 600 s"):
        check(part in start_line, "the start line lacks %r:\n%s" % (part, start_line))

    now = time.time()
    c = one_credential(w, "cli-alice")
    m = re.fullmatch(r"(\d+):cli-alice", c["username"])
    check(m is not None, "username %r is not <expiry>:cli-alice" % c["username"])
    check(abs(int(m.group(1)) - (now + 600)) <= 5, "expiry %s is not now + ttl" % m.group(1))
    check(c["password"] == turn_password(w.secret, c["username"]), "password is not the HMAC")
    check(c["ttl"] == 600, "ttl %r" % c["ttl"])
    check(c["uris"] == ["turn:127.0.0.1:%d?transport=udp" % w.turn_port,
                        "turn:127.0.0.1:%d?transport=tcp" % w.turn_port], "uris %r" % c["uris"])
    dev = one_credential(w, "dev-CAM-0001")
    check(dev["username"].endswith(":dev-CAM-0001"), "device username %r" % dev["username"])

    # coturn takes what the service issues, for either user ...
    check(allocate(w.turn_port, c["username"], c["password"]) == 0, "coturn refused the credential")
    check(allocate(w.turn_port, dev["username"], dev["password"]) == 0,
          "coturn refused the device's credential")
    # ... and nothing else: expired, another secret, or another user's name on it.
    expired = "%d:cli-alice" % (time.time() - 60)
    cases = [("expired", expired, turn_password(w.secret, expired)),
             ("another secret", c["username"], turn_password("another-secret", c["username"])),
             ("renamed", c["username"].replace("cli-alice", "cli-bob"), c["password"])]
    for what, user, password in cases:
        code = allocate(w.turn_port, user, password)
        check(code == 401, "%s credential: coturn answered %d, not 401" % (what, code))

    check(svc.stop(signal.SIGTERM) == 0, "the service did not stop cleanly")
    svc.wait_text(r"stopped: 2 credentials issued", 5)
    for p in w.procs:
        if p.name == "svc":
            check(w.secret not in p.text() + p.text("out"), "the secret is in the service's log")


def case_permissions(w):
    w.start_broker()
    svc = w.start_service()
    # The broker vouches for the name: nobody gets a credential in another's.
    for user, subject in (("cli-alice", "turn.cred.cli-bob"), ("dev-CAM-0001", "turn.cred.cli-alice"),
                          ("cli-alice", "turn.cred.dev-CAM-0001")):
        [(kind, text)] = w.ask(user, subject, timeout_ms=1000)
        check(kind == "error" and "Permissions Violation" in text and subject in text,
              "%s asking on %s got %s %r" % (user, subject, kind, text))
    one_credential(w, "cli-bob")
    check(svc.count(r"refused a request") == 0, "the broker let a forged request through")

    # What the permissions never let through still gets a clear refusal.
    for subject, body, want in (("turn.cred.bad$name", 0, "characters other than"),
                                ("turn.cred." + "a" * 65, 0, "longer than 64"),
                                ("turn.cred.tester", 1025, "1025 bytes"),
                                ("turn.cred.tester", 1000000, "1000000 bytes")):
        [(kind, reply)] = w.ask("tester", subject, body=body)
        check(kind == "reply" and list(reply) == ["error"] and want in reply["error"],
              "%s (%d bytes) got %s %r" % (subject, body, kind, reply))
        svc.wait_text(r"refused a request on %s: .*%s" % (re.escape(subject[:80]), re.escape(want)), 5)
    one_credential(w, "tester")  # 1 KiB or less is fine
    svc.stop(signal.SIGTERM)

    # A broker user without the service's rights: a line, then exit 1.
    p = w.start_service("svc-nosub", user="cli-bob", wait=False)
    p.wait_text(r"refused the subscription to turn\.cred\.\* for user cli-bob", 15)
    check(p.wait(10) == 1, "a service that may not subscribe exited %r" % p.p.returncode)
    # A broker password the broker refuses: exit 2 naming the file.
    w.creds["svc-turncred"] = w.private("svc-wrong.creds", "user = svc-turncred\npassword = nope\n")
    p = w.start_service("svc-wrongpw", wait=False)
    check(p.wait(15) == 2, "a refused broker user: exit %r" % p.p.returncode)
    check(re.search(r"broker_credentials .*svc-wrong.creds: the broker refused user svc-turncred",
                    p.text()), p.text())
    # A secret others may read: exit 2 naming it, with the fix.
    loose = w.private("loose-secret", w.secret + "\n", 0o644)
    p = w.start_service("svc-loose", secret=loose, wait=False)
    check(p.wait(10) == 2, "a loose secret file: exit %r" % p.p.returncode)
    check("secret_file" in p.text() and "chmod 600 " + loose in p.text(), p.text())
    check(w.secret not in p.text(), "the secret is in the refusal")


def case_replicas(w):
    w.start_broker()
    names = ["svc-turncred", "svc-turncred-2", "svc-turncred-3"]
    a, b, c = (w.start_service("svc%d" % i, user=u) for i, u in enumerate(names))
    wait_for(lambda: w.subscribed(0) >= set(names), 10, "three replicas subscribed")
    replies = w.ask("cli-alice", count=60)
    check(all(k == "reply" and "password" in r for k, r in replies), "not every request answered")
    a.stop(signal.SIGTERM)
    na = int(re.search(r"stopped: (\d+) credentials", a.text()).group(1))
    b.p.kill()  # dies without a word to the broker
    b.p.wait()
    wait_for(lambda: names[1] not in w.subscribed(0) and names[0] not in w.subscribed(0), 10,
             "the broker to drop the gone replicas")
    replies = w.ask("cli-alice", count=20)
    check(all(k == "reply" and "password" in r for k, r in replies),
          "with one replica left: %r" % [r for k, r in replies if k != "reply"])
    c.stop(signal.SIGTERM)
    nc = int(re.search(r"stopped: (\d+) credentials", c.text()).group(1))
    nb = 60 - na - (nc - 20)
    check(na > 0 and nb > 0 and nc - 20 > 0,
          "each replica answers part of the requests: %d, %d, %d of 60" % (na, nb, nc - 20))


def case_reconnect(w):
    # Started before the broker: it waits, and serves once the broker is up.
    w.plan_broker(2)
    svc = w.start_service(wait=False)
    svc.wait_text(r"no broker server answers yet .*: trying again in the background", 15)
    w.start_broker(nodes=2)
    svc.wait_text(r"connected to the broker at tls://", 15)
    node = wait_for(lambda: [i for i in (0, 1) if "svc-turncred" in w.subscribed(i)], 10,
                    "the service subscribed")[0]
    other = 1 - node
    [(kind, reply)] = w.ask("cli-alice", nodes=[other])  # through the route
    check(kind == "reply", "through the other node: %r" % reply)
    mark = len(svc.text())
    w.nodes[node][0].p.kill()
    w.nodes[node][0].p.wait()
    svc.wait_text(r"lost the broker at %s" % re.escape(w.url(node)), 10, start=mark)
    svc.wait_text(r"reconnected to the broker at %s" % re.escape(w.url(other)), 15, start=mark)
    wait_for(lambda: "svc-turncred" in w.subscribed(other), 10, "the subscription on the other node")
    replies = w.ask("cli-alice", count=5, nodes=[other])
    check(all(k == "reply" for k, _ in replies), "after the reconnect: %r" % replies)


def case_reload(w):
    # The change of secret as docs/peer-to-peer.md describes it: coturn
    # knows the old and the new secret, the service moves to the new one.
    old, new = w.secret, "s-" + os.urandom(24).hex()
    w.start_broker()
    w.start_turn(add_secret="printf 'use-auth-secret\\nstatic-auth-secret=%s\\n"
                            "static-auth-secret=%s\\n' >> \"$CONF\"" % (old, new))
    svc = w.start_service()
    before = one_credential(w, "cli-alice")
    check(before["password"] == turn_password(old, before["username"]), "before the reload")
    # A new secret in the same file, then SIGHUP: new credentials use it.
    w.private("turn-secret", new + "\n")
    mark = len(svc.text())
    svc.p.send_signal(signal.SIGHUP)
    svc.wait_text(r"reload: secret re-read from %s" % re.escape(w.secret_path), 10, start=mark)
    c = one_credential(w, "cli-alice")
    check(c["password"] == turn_password(new, c["username"]), "the reload did not take the new secret")
    for what, cred in (("made before the reload", before), ("made after it", c)):
        code = allocate(w.turn_port, cred["username"], cred["password"])
        check(code == 0, "coturn with both secrets refused the credential %s (%d)" % (what, code))
    # A file the service must refuse: the line says why, the last good secret stays.
    bad = [("readable by others", new + "\n", 0o644, r"group or others"),
           ("too short", "short\n", 0o600, r"the secret must be")]
    for what, text, mode, why in bad:
        w.private("turn-secret", text, mode)
        mark = len(svc.text())
        svc.p.send_signal(signal.SIGHUP)
        svc.wait_text(r"reload: secret_file .*%s.*; still issuing with the previous secret" % why,
                      10, start=mark)
        c = one_credential(w, "cli-alice")
        check(c["password"] == turn_password(new, c["username"]), "%s: secret changed" % what)
    check(svc.alive(), "the service stopped on a reload")
    log = svc.text() + svc.text("out")
    check(old not in log and new not in log and "short" not in log, "a secret is in the log")


CASES = {"coturn": case_coturn, "permissions": case_permissions, "replicas": case_replicas,
         "reconnect": case_reconnect, "reload": case_reload}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=sorted(CASES))
    ap.add_argument("--bin", required=True)
    ap.add_argument("--ask", required=True)
    ap.add_argument("--nats-server", required=True)
    ap.add_argument("--turnserver", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--port-base", type=int, required=True)
    args = ap.parse_args()
    e2e_lib.use_program_tsan_suppressions()
    w = World(args, args.case)
    try:
        CASES[args.case](w)
        w.cleanup()
        w.no_sanitizer_reports()
    except Fail as f:
        w.cleanup()
        for p in w.procs:
            sys.stderr.write("---- %s (stderr, last lines)\n%s\n" % (p.name, p.text()[-1500:]))
        print("FAIL: %s" % f, flush=True)
        sys.exit(1)
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
