"""Fixture for the reliability suite, on top of the end-to-end fixture
(tests/e2e/e2e_lib.py, imported unchanged).

Servers run with a device identity of their DID and agents pin it (TLS on,
as by default); a row that passes tls=off in its options runs plain.

It adds what the fault and load tests need beyond e2e_lib: servers and
agents for several devices (the agent from a configuration file), device-side
application servers in a process of their own, seeded wire transfers that
check every byte, and the process figures read from /proc (descriptors,
threads, CPU ticks, resident memory).

Every wait is bounded and waits on a condition; nothing sleeps for a fixed
time where a condition can be waited on.

Run as a program it is the device-side application server:
    rel_lib.py apps ECHO_PORT [CLOSER_PORT]
echo: every byte received is sent back; closer: answers "bye\\n" to every
connection and closes it first (the device side initiating the close).
"""
import hashlib
import json
import os
import random
import re
import signal
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import e2e_lib  # noqa: E402
from e2e_lib import (E2E, Fail, Proc, check, fd_count, listening, need, run,  # noqa: E402,F401
                     wait_for)

USER = e2e_lib.USER
CHUNK = 64 * 1024

# Lines of the library or the server that report something wrong. The close
# of a wire by its local end is reported as "TCP read failed(0)!!" (the
# normal end of a wire), so that one is not counted.
ERROR_RX = re.compile(r"(?i)(error|failed|not announced|no wire of ours|mismatch|too short|"
                      r"is full|not allowed|wrong|broken|refused)")
NORMAL_RX = re.compile(r"TCP read failed\(0\)!!|TCP read return 0")


def error_lines(text):
    return [ln for ln in text.splitlines() if ERROR_RX.search(ln) and not NORMAL_RX.search(ln)]


def pop_opt(name, default, conv=str):
    """Takes '--name VALUE' out of sys.argv (before E2E parses it)."""
    flag = "--" + name
    if flag in sys.argv:
        i = sys.argv.index(flag)
        v = conv(sys.argv[i + 1])
        del sys.argv[i:i + 2]
        return v
    return default


def figure(text):
    """The row's figure for report.sh: one line 'FIGURE: ...'."""
    print("FIGURE: " + text, flush=True)


# ---- /proc figures ----------------------------------------------------------

def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def _ticks(stat_path):
    with open(stat_path) as f:
        s = f.read()
    fields = s[s.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def cpu_ticks(pid):
    return _ticks("/proc/%d/stat" % pid)


def thread_ticks(pid):
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            out[int(tid)] = (name, _ticks("/proc/%d/task/%s/stat" % (pid, tid)))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


HZ = os.sysconf("SC_CLK_TCK")


# ---- processes --------------------------------------------------------------

def start_server(e, did, port, allow, name="server", options="", host="127.0.0.1", prefix=(),
                 wait=True):
    argv = list(prefix) + [os.path.join(e.bin, "P2PTunnelServer"), "--did", did,
                           "--listen", "%s:%d" % (host, port), "--user", USER,
                           "--password-file", e.password, "--aes-key-file", e.aeskey]
    for a in allow:
        argv += ["--allow", str(a)]
    if options:
        argv += ["--transport-options", options]
    if not e2e_lib.tls_off(options):
        argv += ["--identity", e.identity(did)[0], "--authorized-clients", e.authorize()]
    p = e.start(name, argv)
    if wait:
        wait_for(lambda: listening(port) or not p.alive(), 10, "the server %s to listen" % name)
        check(p.alive(), "server %s exited at start:\n%s" % (name, p.text()))
    return p


def start_agent(e, devices, name="agent", init_extra="", prefix=()):
    """devices: list of (did, host, p2p_port, [(local, remote), ...]). The
    agent runs from a configuration file. Each device is pinned; peer=
    entries when they fit in the agent's 128 characters, else a directory
    file (DID, address, fingerprint a line). The agent's client key is
    named by the directory file's identity line when there is one, else by
    the configuration's identity setting."""
    plain = e2e_lib.tls_off(init_extra)
    pins = {d: ("" if plain else e.pin(d)) for d, _, _, _ in devices}
    init = ";".join("peer=%s@%s:%d" % (d, h, p) + ("#" + pins[d] if pins[d] else "")
                    for d, h, p, _ in devices)
    if init_extra:
        init += ";" + init_extra
    identity = "" if plain else e.client_identity()[0]
    if len(init) > 128:
        dir_file = e.path(name + ".devices")
        with open(dir_file, "w") as f:
            if identity:
                f.write("identity %s\n" % identity)
                identity = ""
            for d, h, p, _ in devices:
                f.write("%s %s:%d %s\n" % (d, h, p, pins[d]))
        init = "dir=" + dir_file + (";" + init_extra if init_extra else "")
    check(len(init) <= 128, "init text too long: %s" % init)
    lines = ['init = "%s"' % init]
    if identity:
        lines.append('identity = "%s"' % identity)
    for did, _, _, maps in devices:
        lines += ["", "[[device]]", 'did = "%s"' % did, 'user = "%s"' % USER,
                  'password_file = "%s"' % e.password, 'aes_key_file = "%s"' % e.aeskey,
                  "forward = [%s]" % ", ".join('"%d:%d"' % m for m in maps)]
    cfg = e.path(name + ".toml")
    with open(cfg, "w") as f:
        f.write("\n".join(lines) + "\n")
    return e.start(name, list(prefix) + [os.path.join(e.bin, "P2PTunnelAgent"), "--config", cfg, "-v"])


def wait_connected(agent, did, timeout, start=0):
    return agent.wait_text(r"%s: connected, session" % re.escape(did), timeout, which="out",
                           start=start)


def start_apps(e, echo_port, closer_port=None, name="apps", prefix=()):
    argv = list(prefix) + [sys.executable, os.path.abspath(__file__), "apps", str(echo_port)]
    if closer_port:
        argv.append(str(closer_port))
    p = e.start(name, argv)
    p.wait_text(r"ready", 10, which="out")
    return p


# ---- wires ------------------------------------------------------------------

def stream(seed, nbytes, chunk=CHUNK):
    """The seeded data of a wire, in chunks."""
    rng = random.Random(seed)
    left = nbytes
    while left > 0:
        n = min(chunk, left)
        yield rng.randbytes(n)
        left -= n


def prefix_sha(seed, n):
    h = hashlib.sha256()
    for c in stream(seed, n):
        h.update(c)
    return h.hexdigest()


def wire_transfer(port, nbytes, seed, host="127.0.0.1", idle_timeout=20.0, read_pause=0.0,
                  on_progress=None, read_size=CHUNK, rcvbuf=0):
    """Sends nbytes of seeded data through an echo wire and reads them back.
    Returns a dict: ok (all bytes back, hashes equal), sent, got, sha_sent,
    sha_got, end ('complete', 'eof', 'reset', 'silent' - no byte and no
    close for idle_timeout), secs, prefix_ok (what came back is a prefix of
    what was sent)."""
    res = {"seed": seed, "sent": 0, "got": 0, "end": "complete", "ok": False}
    t0 = time.monotonic()
    try:
        s = socket.socket()
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(10)
        s.connect((host, port))
    except OSError as ex:
        res.update(end="connect: %s" % ex, secs=0.0, prefix_ok=True, sha_got="", sha_sent="")
        return res
    s.settimeout(idle_timeout)
    hs, hr = hashlib.sha256(), hashlib.sha256()
    state = {"got": 0, "end": None}

    def reader():
        try:
            while state["got"] < nbytes:
                d = s.recv(read_size)
                if not d:
                    state["end"] = "eof"
                    return
                hr.update(d)
                state["got"] += len(d)
                if on_progress:
                    on_progress(state["got"])
                if read_pause:
                    time.sleep(read_pause)  # the slow reader itself: its pace is what is tested
        except socket.timeout:
            state["end"] = "silent"
        except OSError:
            state["end"] = "reset"

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    try:
        for c in stream(seed, nbytes):
            s.sendall(c)
            hs.update(c)
            res["sent"] += len(c)
    except (socket.timeout, OSError):
        pass
    t.join(idle_timeout + 5 + (nbytes / CHUNK) * read_pause * 2)
    try:
        s.close()
    except OSError:
        pass
    res["secs"] = time.monotonic() - t0
    res["got"] = state["got"]
    res["end"] = state["end"] or ("complete" if state["got"] >= nbytes else "timeout")
    res["sha_sent"] = hs.hexdigest()
    res["sha_got"] = hr.hexdigest()
    res["ok"] = res["got"] == nbytes and res["sha_got"] == res["sha_sent"]
    res["prefix_ok"] = res["ok"] or res["sha_got"] == prefix_sha(seed, res["got"])
    return res


def parallel(fn, args_list, timeout):
    """Runs fn(*args) for each args in threads; returns the results in order."""
    out = [None] * len(args_list)

    def one(i, a):
        try:
            out[i] = fn(*a)
        except Exception as ex:  # reported as the wire's result
            out[i] = {"ok": False, "end": "exception: %r" % ex}

    ts = [threading.Thread(target=one, args=(i, a), daemon=True) for i, a in enumerate(args_list)]
    for t in ts:
        t.start()
    end = time.monotonic() + timeout
    for t in ts:
        t.join(max(0.0, end - time.monotonic()))
    for i, t in enumerate(ts):
        if t.is_alive():
            out[i] = {"ok": False, "end": "did not finish within %.0f s" % timeout}
    return out


# ---- a TCP proxy that can stop forwarding without closing -----------------------

class Proxy:
    """Forwards 127.0.0.1:listen_port to 127.0.0.1:target_port. freeze()
    stops forwarding in both directions on every connection, old and new,
    without closing anything (a half-open link); thaw() resumes it."""

    def __init__(self, listen_port, target_port):
        self.target = target_port
        self.open = threading.Event()
        self.open.set()
        self.ls = socket.socket()
        self.ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ls.bind(("127.0.0.1", listen_port))
        self.ls.listen(16)
        self.conns = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def freeze(self):
        self.open.clear()

    def thaw(self):
        self.open.set()

    def _accept(self):
        while True:
            try:
                a, _ = self.ls.accept()
            except OSError:
                return
            self.conns += 1
            threading.Thread(target=self._pair, args=(a,), daemon=True).start()

    def _pair(self, a):
        self.open.wait()
        try:
            b = socket.create_connection(("127.0.0.1", self.target), timeout=10)
        except OSError:
            a.close()
            return
        for src, dst in ((a, b), (b, a)):
            threading.Thread(target=self._pump, args=(src, dst), daemon=True).start()

    def _pump(self, src, dst):
        import select
        try:
            while True:
                self.open.wait()
                r, _, _ = select.select([src], [], [], 0.1)
                if not r or not self.open.is_set():
                    continue
                d = src.recv(CHUNK)
                if not d:
                    break
                dst.sendall(d)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


# ---- the device-side application servers ----------------------------------------

def _echo(c):
    try:
        while True:
            d = c.recv(CHUNK)
            if not d:
                return
            c.sendall(d)
    except OSError:
        pass
    finally:
        c.close()


def _closer(c):
    try:
        c.sendall(b"bye\n")
    except OSError:
        pass
    c.close()


def _serve(port, handler):
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(256)

    def loop():
        while True:
            c, _ = ls.accept()
            threading.Thread(target=handler, args=(c,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()


def apps_main(argv):
    _serve(int(argv[0]), _echo)
    if len(argv) > 1:
        _serve(int(argv[1]), _closer)
    print("ready", flush=True)
    signal.sigwait({signal.SIGINT, signal.SIGTERM})


def client_main(argv):
    """rel_lib.py client PORT NBYTES SEED: one wire_transfer (retrying the
    connect for up to 20 s), its result as one JSON line."""
    port, nbytes, seed = int(argv[0]), int(argv[1]), int(argv[2])
    end = time.monotonic() + 20
    while True:
        r = wire_transfer(port, nbytes, seed)
        if r["end"].startswith("connect") and time.monotonic() < end:
            time.sleep(0.1)  # the local port is not up yet; polled
            continue
        break
    print(json.dumps(r), flush=True)


if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == "client":
    client_main(sys.argv[2:])

if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == "apps":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    apps_main(sys.argv[2:])
