"""What one broker node and one coturn node hold (docs/scaling.md): run
through bench/relay_scale.sh. Prints figures; asserts nothing.

  1. broker: nats-server with TLS and one user per device (the permissions
     of docs/peer-to-peer.md), DEVICES idle devices connected as the
     transport connects them (TLS, CONNECT with user and password, one
     subscription sig.dev.<DID>, PING/PONG): the server's resident memory
     before and after, per connection; then its CPU while every device
     sends the transport's keep-alive PING every 3 s;
  2. coturn (root: in a network namespace of its own, loopback only):
     turnutils_uclient with CLIENTS allocations sending 1200-byte
     datagrams through the relay to turnutils_peer, which echoes them: the
     bytes relayed (both ways), the time and turnserver's CPU per GiB;
  3. coturn with SESSIONS idle allocations held open: its resident memory
     per allocation.

Environment: DEVICES (2000), CLIENTS (10), MESSAGES (50000 per client),
SESSIONS (500).
"""
import hashlib
import base64
import hmac
import json
import os
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

DEVICES = int(os.environ.get("DEVICES", "2000"))
CLIENTS = int(os.environ.get("CLIENTS", "10"))
MESSAGES = int(os.environ.get("MESSAGES", "50000"))
SESSIONS = int(os.environ.get("SESSIONS", "500"))
TICK = os.sysconf("SC_CLK_TCK")
GIB = float(1 << 30)


def say(s):
    print(s, flush=True)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as f:
        x = f.read().rsplit(")", 1)[1].split()
    return (int(x[11]) + int(x[12])) / TICK


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def nats_server():
    return shutil.which("nats-server") or "/usr/sbin/nats-server"


def wait_listening(port, proc, what, timeout=15):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise SystemExit("%s exited" % what)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("%s did not listen" % what)


def make_ca(d):
    subprocess.run(["sh", "-c",
                    "cd '%s' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                    "-nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=bench-ca && "
                    "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout b.key "
                    "-out b.csr -subj /CN=broker && echo subjectAltName=IP:127.0.0.1 > ext && "
                    "openssl x509 -req -in b.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                    "-out b.pem -days 1 -extfile ext" % d], check=True, capture_output=True)


def broker(work):
    make_ca(work)
    port = free_port()
    users = []
    pw = hashlib.sha256(os.urandom(8)).hexdigest()[:20]
    for i in range(DEVICES):
        did = "DEV-%05d" % i
        users.append('{ user: "dev-%s", password: "%s", permissions: { publish: { allow: '
                     '["turn.cred.dev-%s"] }, subscribe: { allow: ["sig.dev.%s", '
                     '"_INBOX_dev-%s.>"] }, allow_responses: { max: 1, expires: "60s" } } }'
                     % (did, pw, did, did, did))
    conf = os.path.join(work, "nats.conf")
    with open(conf, "w") as f:
        f.write('host: 127.0.0.1\nport: %d\nmax_connections: %d\n'
                'tls { cert_file: "%s/b.pem", key_file: "%s/b.key", timeout: 5 }\n'
                'authorization { users: [\n%s\n] }\n'
                % (port, DEVICES + 100, work, work, "\n".join(users)))
    p = subprocess.Popen([nats_server(), "-c", conf], stdout=subprocess.DEVNULL,
                         stderr=open(os.path.join(work, "nats.log"), "w"))
    try:
        wait_listening(port, p, "nats-server")
        time.sleep(0.5)  # its own start-up allocations settle
        base = rss_kib(p.pid)
        ctx = ssl.create_default_context(cafile=os.path.join(work, "ca.pem"))
        conns = []
        t0 = time.monotonic()
        for i in range(DEVICES):
            did = "DEV-%05d" % i
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            f = s.makefile("rb")
            info = f.readline()
            if not info.startswith(b"INFO "):
                raise SystemExit("no INFO: %r" % info)
            t = ctx.wrap_socket(s, server_hostname="127.0.0.1")
            t.sendall(b'CONNECT %s\r\nSUB sig.dev.%s 1\r\nPING\r\n' % (json.dumps(
                {"user": "dev-" + did, "pass": pw, "verbose": False, "pedantic": False,
                 "tls_required": True, "name": did, "lang": "bench", "version": "1"}).encode(),
                did.encode()))
            got = b""
            while b"PONG\r\n" not in got:
                chunk = t.recv(4096)
                if not chunk or b"-ERR" in chunk:
                    raise SystemExit("device %s refused: %r" % (did, got + chunk))
                got += chunk
            conns.append(t)
        dt = time.monotonic() - t0
        time.sleep(1.0)
        after = rss_kib(p.pid)
        per = (after - base) / DEVICES
        say("broker: nats-server RSS %d KiB idle, %d KiB with %d idle TLS device connections "
            "(one subscription each): %.1f KiB per device; connected in %.1f s"
            % (base, after, DEVICES, per, dt))
        # The devices' keep-alive: a PING every 3 s each (the transport's
        # device setting), answered by a PONG; the server's CPU meanwhile.
        for t in conns:
            t.setblocking(False)
        c0, t0 = cpu_s(p.pid), time.monotonic()
        for _ in range(3):
            t_round = time.monotonic()
            for t in conns:
                t.sendall(b"PING\r\n")
            time.sleep(max(0.0, 3.0 - (time.monotonic() - t_round)))
            for t in conns:
                try:
                    while t.recv(4096):
                        pass
                except (ssl.SSLWantReadError, BlockingIOError):
                    pass
        ping_ms = (cpu_s(p.pid) - c0) * 1000 / (time.monotonic() - t0)
        say("broker: with every device pinging every 3 s: nats-server CPU %.1f ms per second"
            % ping_ms)
        for t in conns:
            t.close()
        return {"devices": DEVICES, "rss_idle_kib": base, "rss_kib": after,
                "kib_per_device": per, "connect_s": dt, "ping_cpu_ms_per_s": ping_ms}
    finally:
        p.terminate()
        p.wait()


def turn_credentials(secret):
    name = "%d:bench" % (int(time.time()) + 3600)
    return name, base64.b64encode(hmac.new(secret.encode(), name.encode(),
                                           hashlib.sha1).digest()).decode()


def coturn(work):
    if os.geteuid() != 0:
        say("coturn: skipped (needs root for its network namespace)")
        return None
    ns = "qxrs%d" % (os.getpid() % 100000)
    secret = hashlib.sha256(os.urandom(8)).hexdigest()[:24]
    conf = os.path.join(work, "turn.conf")
    fd = os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, ("listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=3478\n"
                  "min-port=61001\nmax-port=65535\nuse-auth-secret\nstatic-auth-secret=%s\n"
                  "realm=bench\nno-tls\nno-dtls\nno-cli\nallow-loopback-peers\n"
                  "total-quota=0\nuser-quota=0\n"
                  "userdb=%s/turndb\npidfile=%s/turn.pid\nlog-file=stdout\nsimple-log\n"
                  % (secret, work, work)).encode())
    os.close(fd)
    inns = ["ip", "netns", "exec", ns]
    subprocess.run(["ip", "netns", "add", ns], check=True)
    procs = []
    try:
        subprocess.run(inns + ["ip", "link", "set", "lo", "up"], check=True)
        ts = subprocess.Popen(inns + ["turnserver", "-c", conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        procs.append(ts)
        peer = subprocess.Popen(inns + ["turnutils_peer", "-L", "127.0.0.1", "-p", "3480"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(peer)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            r = subprocess.run(inns + ["ss", "-uln"], capture_output=True, text=True)
            if "127.0.0.1:3478 " in r.stdout and "127.0.0.1:3480 " in r.stdout:
                break
            time.sleep(0.05)
        user, pw = turn_credentials(secret)
        c0, t0 = cpu_s(ts.pid), time.monotonic()
        r = subprocess.run(inns + ["turnutils_uclient", "-u", user, "-w", pw, "-e", "127.0.0.1",
                                   "-r", "3480", "-n", str(MESSAGES), "-m", str(CLIENTS),
                                   "-l", "1200", "-z", "0", "-c", "127.0.0.1"],
                           capture_output=True, text=True, timeout=300)
        dt, cpu = time.monotonic() - t0, cpu_s(ts.pid) - c0
        sent = recv = 0
        lost, transmit = "?", dt
        for line in (r.stdout + r.stderr).splitlines():
            if "tot_send_bytes" in line:
                x = line.split("tot_send_bytes ~ ")[1].split(",")
                sent = int(x[0])
                recv = int(x[1].split("~")[1])
            if "Total transmit time is" in line:
                transmit = float(line.split("Total transmit time is ")[1].split()[0])
            if "Total lost packets" in line:
                lost = line.split("Total lost packets ")[1].split(",")[0]
        relayed = sent + recv  # each byte crosses the relay once per direction
        gib = relayed / GIB
        # Throughput over uclient's own transmit time (whole seconds); CPU
        # over the whole run, its start and drain included.
        res = {"clients": CLIENTS, "bytes_relayed": relayed, "seconds": dt,
               "transmit_s": transmit, "MBps": relayed / max(transmit, 1) / 1e6, "cpu_s": cpu,
               "cpu_s_per_gib": cpu / gib if gib else None, "lost": lost}
        say("coturn: %d allocations, 1200-byte datagrams echoed through the relay: %.0f MB "
            "relayed in %.0f s of "
            "sending (%.0f MB/s, both directions together; %.1f s in all), turnserver CPU %.2f "
            "s: %.1f CPU-s per GiB relayed; lost %s"
            % (CLIENTS, relayed / 1e6, transmit, res["MBps"], dt, cpu,
               res["cpu_s_per_gib"] or 0, lost))

        # Idle allocations held open: memory per relayed session (those of
        # the run above linger until their lifetime ends: counted apart).
        n0 = open_allocs(inns)
        base_rss = rss_kib(ts.pid)
        hold = subprocess.Popen(inns + ["turnutils_uclient", "-u", user, "-w", pw, "-e",
                                        "127.0.0.1", "-r", "3480", "-n", "1", "-m",
                                        str(SESSIONS), "-l", "100", "-c", "-h", "127.0.0.1"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        procs.append(hold)
        end = time.monotonic() + 60
        last, steady = -1, 0
        while time.monotonic() < end and steady < 10:
            n = open_allocs(inns)
            steady = steady + 1 if n == last and n > 0 else 0
            last = n
            time.sleep(0.2)
        rss = rss_kib(ts.pid)
        held = last - n0
        res.update({"allocations": held, "rss_before_kib": base_rss, "rss_held_kib": rss,
                    "kib_per_allocation": (rss - base_rss) / max(held, 1)})
        say("coturn: RSS %d KiB before, %d KiB with %d more allocations held (%d uclient "
            "sessions): %.1f KiB per allocation"
            % (base_rss, rss, held, SESSIONS, res["kib_per_allocation"]))
        return res
    finally:
        for p in procs:
            p.kill()
            p.wait()
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def open_allocs(inns):
    """UDP sockets bound in coturn's relay range (one per allocation)."""
    r = subprocess.run(inns + ["ss", "-uan"], capture_output=True, text=True)
    n = 0
    for line in r.stdout.splitlines()[1:]:
        f = line.split()
        if len(f) >= 4 and f[3].startswith("127.0.0.1:"):
            port = int(f[3].rsplit(":", 1)[1])
            n += port >= 61001  # the relay range, above the ephemeral ports
    return n


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = DEVICES + 256
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    say("load average at start: %.2f %.2f %.2f (%d cores)" % (os.getloadavg() + (os.cpu_count(),)))
    work = tempfile.mkdtemp(prefix="qx-relay-scale-")
    try:
        out = {"broker": broker(work), "coturn": coturn(work)}
    finally:
        shutil.rmtree(work, ignore_errors=True)
    out["loadavg_end"] = os.getloadavg()
    if len(sys.argv) > 1:
        with open(sys.argv[1], "w") as f:
            json.dump(out, f, indent=1)
        say("results: %s" % sys.argv[1])


if __name__ == "__main__":
    main()
