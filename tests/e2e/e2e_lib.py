"""Fixture for the end-to-end tests: real P2PTunnelServer and P2PTunnelAgent
processes, and real clients, all on loopback.

Every server gets a device identity of its own DID (made once per test by
P2PTunnelServer --new-identity) and every agent the pin of that identity,
so sessions run encrypted and pinned as they do by default. Every agent has
a client key too (P2PTunnelAgent --new-identity) and every server accepts
only the listed ones (authorized_clients), as a set-up should.

Every wait is bounded and waits on a condition (a port listening, a line in
a log, a process state); nothing sleeps for a fixed time where a condition
can be waited on. Every process a test starts is stopped when it ends.
"""
import argparse
import atexit
import hashlib
import os
import re
import secrets
import signal
import socket
import string
import subprocess
import sys
import time

DID = "E2E-0001"
USER = "e2e"


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


def wait_for(cond, timeout, what, interval=0.05):
    """Polls cond() until it returns a true value; returns it, or fails."""
    end = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() >= end:
            raise Fail("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def listening(port):
    """True when a TCP socket listens on port (read from /proc, no connect)."""
    want = "%04X" % port
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    if parts[3] == "0A" and parts[1].rsplit(":", 1)[1] == want:
                        return True
        except FileNotFoundError:
            pass
    return False


def port_free(port):
    s = socket.socket()
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Proc:
    def __init__(self, name, argv, out, err, env=None):
        self.name = name
        self.argv = argv
        self.out_path = out
        self.err_path = err
        self.out = open(out, "ab")
        self.err = open(err, "ab")
        self.p = subprocess.Popen(argv, stdout=self.out, stderr=self.err, env=env,
                                  stdin=subprocess.DEVNULL)
        self.pid = self.p.pid

    def alive(self):
        return self.p.poll() is None

    def send(self, sig):
        if self.alive():
            self.p.send_signal(sig)

    def wait(self, timeout):
        try:
            return self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Fail("%s did not exit within %.0f s" % (self.name, timeout))

    def stop(self, sig=signal.SIGINT, timeout=10):
        if self.alive():
            self.p.send_signal(sig)
            try:
                self.p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.out.close()
        self.err.close()
        return self.p.returncode

    def text(self, which="err"):
        with open(self.err_path if which == "err" else self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_text(self, pattern, timeout, which="err", start=0):
        """Waits until the regex pattern occurs in the log after offset
        start; returns the match's end offset."""
        rx = re.compile(pattern)

        def found():
            m = rx.search(self.text(which), start)
            if m:
                return m.end()
            if not self.alive():
                m = rx.search(self.text(which), start)
                if m:
                    return m.end()
                raise Fail("%s exited (%s) before '%s' appeared in its std%s:\n%s"
                           % (self.name, self.p.returncode, pattern, which,
                              self.text(which)[-3000:]))
            return None

        return wait_for(found, timeout, "'%s' in %s's std%s" % (pattern, self.name, which))

    def count(self, pattern, which="err"):
        return len(re.findall(pattern, self.text(which)))


_WORLDS = []

SANITIZER_REPORT = re.compile(r"(ERROR|WARNING): (Address|Thread|Leak|UndefinedBehavior)Sanitizer|runtime error: ")


class E2E:
    """One test's world: a work directory, ports, secrets and processes."""

    def __init__(self, name):
        _WORLDS.append(self)
        self.all_procs = []
        ap = argparse.ArgumentParser()
        ap.add_argument("--bin", required=True)
        ap.add_argument("--work", required=True)
        ap.add_argument("--port-base", type=int, default=int(os.environ.get("QX_E2E_PORT_BASE", "21000")))
        self.args = ap.parse_args()
        self.name = name
        self.bin = self.args.bin
        self.work = os.path.join(self.args.work, name)
        os.makedirs(self.work, exist_ok=True)
        for f in os.listdir(self.work):
            p = os.path.join(self.work, f)
            if os.path.isfile(p):
                os.unlink(p)
        self._next_port = self.args.port_base
        self.procs = []
        self._identities = {}
        self.password = self.secret_file("password", 10)
        self.aeskey = self.secret_file("aeskey", 16)
        atexit.register(self.cleanup)

    def port(self):
        """The next free port of this test's range."""
        for _ in range(200):
            p = self._next_port
            self._next_port += 1
            if port_free(p) and not listening(p):
                return p
        raise Fail("no free port near %d" % self._next_port)

    def path(self, name):
        return os.path.join(self.work, name)

    def secret_file(self, name, n, value=None):
        alphabet = string.ascii_letters + string.digits
        if value is None:
            value = "".join(secrets.choice(alphabet) for _ in range(n))
        path = self.path(name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, value.encode())
        os.close(fd)
        return path

    def identity(self, did=DID, name=None):
        """(path, fingerprint) of the device identity for did, made on first
        use by P2PTunnelServer --new-identity, which prints the fingerprint
        alone on stdout."""
        key = name or did
        if key not in self._identities:
            path = self.path("identity-%s.pem" % key)
            r = subprocess.run([os.path.join(self.bin, "P2PTunnelServer"), "--new-identity", path,
                                "--did", did], capture_output=True, text=True, timeout=30)
            check(r.returncode == 0, "--new-identity failed (%d): %s" % (r.returncode, r.stderr))
            fp = r.stdout.strip()
            check(re.fullmatch(r"[A-Za-z0-9_-]{43}", fp) is not None,
                  "--new-identity printed %r, not a fingerprint" % r.stdout)
            self._identities[key] = (path, fp)
        return self._identities[key]

    def pin(self, did=DID):
        return self.identity(did)[1]

    def client_identity(self, name="agent"):
        """(path, fingerprint) of an agent's identity (its client key), made
        on first use by P2PTunnelAgent --new-identity."""
        key = "client:" + name
        if key not in self._identities:
            path = self.path("client-%s.pem" % name)
            r = subprocess.run([os.path.join(self.bin, "P2PTunnelAgent"), "--new-identity", path],
                               capture_output=True, text=True, timeout=30)
            check(r.returncode == 0, "agent --new-identity failed (%d): %s" % (r.returncode, r.stderr))
            fp = r.stdout.strip()
            check(re.fullmatch(r"[A-Za-z0-9_-]{43}", fp) is not None,
                  "agent --new-identity printed %r, not a fingerprint" % r.stdout)
            check(os.stat(path).st_mode & 0o777 == 0o600, "the agent identity is not mode 600")
            self._identities[key] = (path, fp)
        return self._identities[key]

    def authorize(self, names=("agent",), file="authorized_clients"):
        """Writes the authorized clients file listing the agents named (in
        one step: a server may read it at any moment) and returns its path."""
        path = self.path(file)
        lines = ["# agents this device accepts"]
        lines += ["%s %s" % (self.client_identity(n)[1], n) for n in names]
        with open(path + ".tmp", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.replace(path + ".tmp", path)
        return path

    def start(self, name, argv, env=None):
        p = Proc(name, argv, self.path(name + ".out"), self.path(name + ".err"), env)
        self.procs.append(p)
        self.all_procs.append(p)
        return p

    def start_server(self, port, allow, name="server", extra=(), clients=None, did=DID):
        """clients: the authorized clients file (None: one listing the agent
        "agent"; "": none, any client key is accepted)."""
        argv = [os.path.join(self.bin, "P2PTunnelServer"), "--did", did,
                "--listen", "127.0.0.1:%d" % port, "--user", USER,
                "--password-file", self.password, "--aes-key-file", self.aeskey]
        if not tls_off(" ".join(extra)):
            argv += ["--identity", self.identity(did)[0]]
            if clients is None:
                clients = self.authorize()
            if clients:
                argv += ["--authorized-clients", clients]
        for a in allow:
            argv += ["--allow", str(a)]
        argv += list(extra)
        p = self.start(name, argv)
        wait_for(lambda: listening(port) or not p.alive(), 10, "the server to listen")
        check(p.alive(), "server exited at start:\n" + p.text())
        return p

    def start_agent(self, p2p_port, maps, name="agent", password=None, init_extra="", pin=None,
                    identity="agent", did=DID, verbose=True):
        """pin: None for the device's own; "" for none at all; else that text.
        identity: the name of the agent's client key ("" or None: none).
        verbose: the library's log on the agent's stderr (-v), as the tests
        read it there."""
        if pin is None:
            pin = "" if tls_off(init_extra) else self.pin(did)
        init = "peer=%s@127.0.0.1:%d" % (did, p2p_port) + ("#" + pin if pin else "")
        if init_extra:
            init += ";" + init_extra
        argv = [os.path.join(self.bin, "P2PTunnelAgent"), "--did", did, "--user", USER,
                "--password-file", password or self.password, "--aes-key-file", self.aeskey,
                "--init", init] + (["-v"] if verbose else [])
        if identity and not tls_off(init_extra):
            argv += ["--identity", self.client_identity(identity)[0]]
        for local, remote in maps:
            argv += ["-L", "%d:%d" % (local, remote)]
        return self.start(name, argv)

    def wait_tunnel(self, agent, local_ports, timeout=20, start=0):
        """Waits for the agent's 'connected' status and its local ports."""
        end = agent.wait_text(r"%s: connected, session" % DID, timeout, which="out", start=start)
        for lp in local_ports:
            wait_for(lambda: listening(lp), timeout, "local port %d" % lp)
        return end

    def cleanup(self):
        for p in reversed(self.procs):
            try:
                p.stop(signal.SIGKILL if p.name.startswith("web") else signal.SIGINT)
            except Exception:
                pass
        self.procs = []


def tls_off(text):
    """True when an init text or option list says tls=off."""
    return re.search(r"(^|[;\s])tls=off($|[;\s])", text) is not None


def start_web(e, port, directory, name="web"):
    p = e.start(name, [sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                       "--directory", directory])
    wait_for(lambda: listening(port) or not p.alive(), 10, "the web server")
    check(p.alive(), "web server exited:\n" + p.text())
    return p


def web_with_file(e, port, mib=10):
    """A web server on port serving e.path("www")/big.bin, mib MiB of random
    bytes. Returns the file's path."""
    www = e.path("www")
    os.makedirs(www, exist_ok=True)
    big = os.path.join(www, "big.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(mib * 1024 * 1024))
    start_web(e, port, www)
    return big


def download_equal(e, local_port, big):
    """curl fetches big.bin through the tunnel at local_port; checks that the
    copy is the file byte for byte. Returns the seconds it took."""
    got = e.path("got.bin")
    t0 = time.monotonic()
    r = subprocess.run(["curl", "-fsS", "-m", "120", "-o", got,
                        "http://127.0.0.1:%d/big.bin" % local_port],
                       capture_output=True, text=True)
    dt = time.monotonic() - t0
    check(r.returncode == 0, "curl failed (%d): %s" % (r.returncode, r.stderr))
    check(os.path.getsize(got) == os.path.getsize(big),
          "size %d, want %d" % (os.path.getsize(got), os.path.getsize(big)))
    check(sha256_file(got) == sha256_file(big), "SHA-256 differs")
    return dt


def need(*tools):
    """Skips the test (exit 77, ctest's SKIP_RETURN_CODE) when a tool is missing."""
    import shutil
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        print("SKIP: missing %s (apt-get install -y %s)" % (", ".join(missing), " ".join(missing)))
        sys.exit(77)


def run(main):
    """Runs a test's main(); prints PASS or the failure and exits."""
    try:
        main()
        for w in _WORLDS:
            w.cleanup()
            for p in w.all_procs:
                m = SANITIZER_REPORT.search(p.text())
                check(m is None, "sanitizer report in %s's log:\n%s" % (p.name, p.text()[m.start():m.start() + 3000] if m else ""))
    except Fail as f:
        print("FAIL: %s" % f, flush=True)
        sys.exit(1)
    print("PASS", flush=True)
    sys.exit(0)


def use_program_tsan_suppressions():
    """Under ThreadSanitizer, the programs started from here skip the races
    inside libnice and bookworm's libnats (tests/nat/programs.tsan.supp);
    other builds ignore the setting."""
    supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "nat",
                        "programs.tsan.supp")
    opts = os.environ.get("TSAN_OPTIONS", "")
    if "suppressions=" not in opts:
        os.environ["TSAN_OPTIONS"] = (opts + ":" if opts else "") + "suppressions=" + os.path.normpath(supp)
