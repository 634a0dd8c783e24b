#!/usr/bin/env python3
"""Runs the side-by-side benchmark that bench/run.sh documents.

Starts, all on loopback: tunnel_load's server (the application), a socat
relay, an sshd of our own with a throwaway host key and user key plus the
`ssh -L` client, and our tunnel (P2PTunnelServer + P2PTunnelAgent) twice:
encrypted and pinned as by default ("tunnel"), and with tls=off on both
sides ("tunnel-plain"). Then,
REPS times, measures every path in turn (so drift hits every path alike),
the connection cost through tunnel_connect, the agent's memory and idle
CPU, and the transport alone (bench/peerlink_bench.sh). Prints a table,
writes results.md, results.json and two PNG charts into OUT.

Every process it starts is in PROCS and is stopped on the way out.
"""
import json
import os
import secrets
import shutil
import signal
import socket
import statistics
import string
import subprocess
import sys
import time

ROOT = os.environ["BENCH_ROOT"]
BUILD = os.environ["BENCH_BUILD"]
OUT = os.environ["BENCH_OUT"]
BIN = os.path.join(BUILD, "bin")
QUICK = os.environ.get("QUICK", "0") == "1"
REPS = int(os.environ.get("REPS", "2" if QUICK else "5"))
WINDOW = float(os.environ.get("WINDOW", "0.5" if QUICK else "1.0"))  # seconds per throughput figure
RTT_SECS = float(os.environ.get("RTT_SECS", "1.0" if QUICK else "2.0"))
RTT_MAX = int(os.environ.get("RTT_MAX", "20000"))
STREAMS = [int(x) for x in os.environ.get("STREAMS", "1,4,20").split(",")]
PATHS_WANTED = os.environ.get("PATHS", "direct,socat,ssh,tunnel,tunnel-device,tunnel-plain").split(",")
LABELS = {"tunnel": "tunnel (TLS)", "tunnel-plain": "tunnel, tls=off", "ssh": "ssh -L",
          "tunnel-device": "tunnel (TLS), device readiness pump"}


def path_label(name):
    return LABELS.get(name, name)
PL_MIB = os.environ.get("PL_MIB", "256" if QUICK else "512")
PL_RTTS = os.environ.get("PL_RTTS", "5000" if QUICK else "10000")

PROCS = []  # (name, Popen)
LOG = open(os.path.join(OUT, "run.log"), "w")


def say(msg):
    print(msg, flush=True)
    LOG.write(msg + "\n")
    LOG.flush()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def wait_until(what, cond, limit=20.0):
    end = time.time() + limit
    while time.time() < end:
        if cond():
            return
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def start(name, argv, env=None, stdout=None):
    log = open(os.path.join(OUT, name + ".log"), "w")
    p = subprocess.Popen(argv, stdout=stdout if stdout is not None else log, stderr=log,
                         stdin=subprocess.DEVNULL, env=env, start_new_session=True)
    PROCS.append((name, p))
    return p


def stop_all():
    for name, p in reversed(PROCS):
        if p.poll() is None:
            try:
                p.send_signal(signal.SIGINT if name.startswith("agent") else signal.SIGTERM)
            except ProcessLookupError:
                pass
    for name, p in reversed(PROCS):
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    PROCS.clear()


def run(argv, timeout=120, env=None):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env)
    LOG.write("$ " + " ".join(argv) + "\n" + r.stdout + r.stderr[-2000:] + "\n")
    return r


def kv(text):
    """The key=value pairs of every line made only of them."""
    out = {}
    for line in text.splitlines():
        parts = line.split()
        if parts and all("=" in x for x in parts):
            for x in parts:
                k, v = x.split("=", 1)
                out.setdefault(k, []).append(v)
    return out


def load(*args, timeout=120):
    r = run([os.path.join(BIN, "tunnel_load")] + [str(a) for a in args], timeout=timeout)
    d = {k: v[-1] for k, v in kv(r.stdout).items()}
    if r.returncode != 0 or "error" in d:
        return None
    return {k: float(v) for k, v in d.items()}


def proc_cpu(pids):
    tick = os.sysconf("SC_CLK_TCK")
    total = 0.0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                f_ = f.read().rsplit(")", 1)[1].split()
            total += (int(f_[11]) + int(f_[12])) / tick
        except OSError:
            pass
    return total


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


# ---- setting up the paths ----------------------------------------------------------

def rand_text(n):
    a = string.ascii_letters + string.digits
    return "".join(secrets.choice(a) for _ in range(n))


def setup():
    paths = {}
    app = free_port()
    start("app", [os.path.join(BIN, "tunnel_load"), "serve", str(app)])
    wait_until("the application server", lambda: listening(app))
    paths["direct"] = {"port": app, "pids": []}

    if "socat" in PATHS_WANTED:
        p = free_port()
        s = start("socat", ["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % p,
                            "TCP:127.0.0.1:%d" % app])
        wait_until("socat", lambda: listening(p))
        paths["socat"] = {"port": p, "pids": [s.pid]}

    if "ssh" in PATHS_WANTED:
        paths["ssh"] = setup_ssh(app)

    if "tunnel" in PATHS_WANTED:
        paths["tunnel"] = setup_tunnel(app, "BENCH-1", tls=True)
    if "tunnel-device" in PATHS_WANTED:
        paths["tunnel-device"] = setup_tunnel(app, "BENCH-3", tls=True, readiness=True)
    if "tunnel-plain" in PATHS_WANTED:
        paths["tunnel-plain"] = setup_tunnel(app, "BENCH-2", tls=False)
    return app, paths


def setup_ssh(app):
    d = os.path.join(OUT, "ssh")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d, mode=0o700)
    for key in ("host_key", "user_key"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d, key)],
                       check=True, stdout=subprocess.DEVNULL)
    shutil.copy(os.path.join(d, "user_key.pub"), os.path.join(d, "authorized_keys"))
    port = free_port()
    user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
    with open(os.path.join(d, "sshd_config"), "w") as f:
        f.write("""# Written by bench/run.sh: a private sshd on loopback for the benchmark.
Port {port}
ListenAddress 127.0.0.1
HostKey {d}/host_key
PidFile {d}/sshd.pid
AuthorizedKeysFile {d}/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
AllowTcpForwarding yes
PrintMotd no
""".format(port=port, d=d))
    if os.geteuid() == 0:
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # sshd's privilege separation directory
    sshd = start("sshd", ["/usr/sbin/sshd", "-D", "-e", "-f", os.path.join(d, "sshd_config")])
    wait_until("sshd", lambda: listening(port))
    local = free_port()
    ssh = start("ssh", ["ssh", "-N", "-F", "/dev/null", "-i", os.path.join(d, "user_key"),
                        "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                        "-o", "UserKnownHostsFile=" + os.path.join(d, "known_hosts"),
                        "-o", "ExitOnForwardFailure=yes", "-p", str(port),
                        "-L", "127.0.0.1:%d:127.0.0.1:%d" % (local, app), user + "@127.0.0.1"])
    wait_until("ssh -L", lambda: ssh.poll() is not None or listening(local))
    if ssh.poll() is not None:
        raise RuntimeError("ssh -L failed, see " + os.path.join(OUT, "ssh.log"))
    return {"port": local, "pids": [sshd.pid, ssh.pid]}


def tunnel_env():
    env = dict(os.environ)
    env["QX_PASSWORD"] = SECRET_PW
    env["QX_AESKEY"] = SECRET_KEY
    return env


IDENTITIES = {}


def identity(did):
    """(path, fingerprint) of a fresh device identity for did under OUT."""
    if did not in IDENTITIES:
        path = os.path.join(OUT, "identity-%s.pem" % did)
        if os.path.exists(path):
            os.unlink(path)  # --new-identity never overwrites
        r = run([os.path.join(BIN, "P2PTunnelServer"), "--new-identity", path, "--did", did])
        if r.returncode != 0:
            raise RuntimeError("--new-identity failed: " + r.stderr)
        IDENTITIES[did] = (path, r.stdout.strip())
    return IDENTITIES[did]


def server_argv(did, port, app, tls=True):
    argv = [os.path.join(BIN, "P2PTunnelServer"), "--did", did, "--listen", "127.0.0.1:%d" % port,
            "--user", "bench", "--allow", "127.0.0.1:%d" % app]
    return argv + (["--identity", identity(did)[0]] if tls else ["--transport-options", "tls=off"])


def start_server(did, port, app, name, tls=True, readiness=False):
    env = tunnel_env()
    if readiness:  # the device program's readiness pump, its default now (tunnel_server.cpp)
        env["P2PTUNNELSERVER_READINESS_PUMP"] = "1"
    return start(name, server_argv(did, port, app, tls), env=env)


def setup_tunnel(app, did, tls, readiness=False):
    p2p = free_port()
    suffix = ("" if tls else "-plain") + ("-device" if readiness else "")
    srv = start_server(did, p2p, app, "tunnel-server" + suffix, tls, readiness)
    wait_until("P2PTunnelServer", lambda: listening(p2p))
    local = free_port()
    status_path = os.path.join(OUT, "agent%s.status" % suffix)
    status = open(status_path, "w")
    init = "peer=%s@127.0.0.1:%d" % (did, p2p) + ("#" + identity(did)[1] if tls else ";tls=off")
    agent = start("agent" + suffix, [os.path.join(BIN, "P2PTunnelAgent"), "--did", did, "--user", "bench",
                            "--init", init, "-L", "%d:%d" % (local, app)],
                  env=tunnel_env(), stdout=status)

    def up():
        with open(status_path) as f:
            return "connected" in f.read() and listening(local)
    wait_until("the tunnel" + suffix, up, 30)
    return {"port": local, "pids": [agent.pid, srv.pid], "agent": agent.pid, "server": srv.pid}


# ---- measuring ---------------------------------------------------------------------

def measure_paths(app, paths, results, rep):
    for name, path in paths.items():
        for n in STREAMS:
            for direction in ("up", "down"):
                load("idle", app)
                r = load(direction, path["port"], n, WINDOW, ",".join(map(str, path["pids"])))
                key = "%s/%s/%d" % (name, direction, n)
                if r is None:
                    say("  %-22s failed (see %s)" % (key, os.path.join(OUT, "run.log")))
                    continue
                r["rep"] = rep
                r["cpu_per_gib"] = r["relay_cpu"] / (r["bytes"] / 2**30) if path["pids"] and r["bytes"] else None
                results.setdefault("tput", {}).setdefault(key, []).append(r)
        load("idle", app)
        r = load("rtt", path["port"], RTT_SECS, RTT_MAX)
        if r is not None:
            r["rep"] = rep
            results.setdefault("rtt", {}).setdefault(name, []).append(r)
        else:
            say("  rtt %s failed" % name)


def measure_agent(app, path, results, key="agent"):
    """RSS and idle CPU of the command-line agent with 0, 1 and 4 wires."""
    agent, server = path["agent"], path["server"]
    load("idle", app)
    for wires in (0, 1, 4):
        holder = None
        if wires:
            holder = subprocess.Popen([os.path.join(BIN, "tunnel_load"), "hold", str(path["port"]), str(wires)],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            if not holder.stdout.readline().startswith("held="):
                say("  hold %d failed" % wires)
                holder.kill()
                continue
        c0, s0, t0 = proc_cpu([agent]), proc_cpu([server]), time.time()
        time.sleep(1.0 if QUICK else 2.0)
        dt = time.time() - t0
        rec = {"rss_kb": rss_kb(agent), "idle_cpu_ms": (proc_cpu([agent]) - c0) * 1000 / dt,
               "server_idle_cpu_ms": (proc_cpu([server]) - s0) * 1000 / dt}
        results.setdefault(key, {}).setdefault(str(wires), []).append(rec)
        if holder:
            holder.stdin.close()
            holder.wait(timeout=10)
        load("idle", app)


def measure_connect(app, results):
    """tunnel_connect against four servers of its own (one per slot)."""
    servers, ports = [], []
    for i in range(4):
        port = free_port()
        servers.append(start_server("B%d" % (i + 1), port, app, "connect-server%d" % (i + 1)))
        ports.append(port)
    for port in ports:
        wait_until("P2PTunnelServer", lambda: listening(port))
    # The restart command stops the first server (SIGTERM: it closes its
    # sessions) and starts it again; the pid goes through a file.
    pidfile = os.path.join(OUT, "restart.pid")
    with open(pidfile, "w") as f:
        f.write(str(servers[0].pid))
    script = os.path.join(OUT, "restart.sh")
    with open(script, "w") as f:
        f.write("""#!/bin/sh
pid=$(cat {pidfile})
kill -TERM "$pid"
i=0; while kill -0 "$pid" 2>/dev/null && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done
"{bin}/P2PTunnelServer" --did B1 --listen 127.0.0.1:{port} --user bench --allow 127.0.0.1:{app} \\
  --identity "{identity}" >>"{out}/restarted-server.log" 2>&1 </dev/null &
echo $! >{pidfile}
""".format(pidfile=pidfile, bin=BIN, port=ports[0], app=app, out=OUT, identity=identity("B1")[0]))
    os.chmod(script, 0o700)
    # Four pinned peers pass the library's 128 characters: a directory file.
    devices = os.path.join(OUT, "connect.devices")
    with open(devices, "w") as f:
        for i, p in enumerate(ports):
            f.write("B%d 127.0.0.1:%d %s\n" % (i + 1, p, identity("B%d" % (i + 1))[1]))
    init = "dir=" + devices
    local = free_port()
    while any(not free(local + i) for i in range(4)):
        local = free_port()
    r = run([os.path.join(BIN, "tunnel_connect"), init, "bench", SECRET_KEY, str(local), str(app),
             "B1,B2,B3,B4", str(REPS), "1" if QUICK else "2", script], timeout=300, env=tunnel_env())
    try:
        with open(pidfile) as f:
            os.kill(int(f.read().strip()), signal.SIGTERM)
    except (OSError, ValueError):
        pass
    for s in servers:
        if s.poll() is None:
            s.terminate()
    if r.returncode != 0:
        say("  tunnel_connect failed (see %s)" % os.path.join(OUT, "run.log"))
    results["connect"] = {k: [float(x) for x in v] for k, v in kv(r.stdout).items()}


def free(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def measure_peerlink(results):
    """One run of bench/peerlink_bench.sh. Its rows: a label, then figures
    in GiB/s or us for PeerLink with TLS, with tls=off, plain TCP and (when
    it could start one) ssh -L, then ratios."""
    import re
    env = dict(os.environ)
    r = run([os.path.join(ROOT, "bench", "peerlink_bench.sh"), PL_MIB, PL_RTTS], timeout=600, env=env)
    if r.returncode != 0:
        say("  peerlink_bench.sh failed (see %s)" % os.path.join(OUT, "run.log"))
        return
    figure = re.compile(r"(\d+(?:\.\d+)?) (GiB/s|us)\b")
    for line in r.stdout.splitlines()[1:]:
        found = list(figure.finditer(line))
        if len(found) < 3:
            continue
        label = line[:found[0].start()].strip()
        vals = [float(m.group(1)) for m in found]
        results.setdefault("peerlink", {}).setdefault(label, []).append(
            {"tls": vals[0], "plain": vals[1], "tcp": vals[2],
             "ssh": vals[3] if len(vals) > 3 else None, "unit": found[0].group(2)})


# ---- reporting ---------------------------------------------------------------------

def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def spread(xs):
    """Half the min-max range, as a percentage of the median."""
    xs = [x for x in xs if x is not None]
    if len(xs) < 2 or not statistics.median(xs):
        return None
    return 50.0 * (max(xs) - min(xs)) / statistics.median(xs)


def same_rep_ratios(rs, ds, key):
    """Ratio of each run to the direct run of the same repetition."""
    by_rep = {d["rep"]: d[key] for d in ds if d.get(key)}
    return [r[key] / by_rep[r["rep"]] for r in rs if r["rep"] in by_rep]


def fmt(v, f="%.1f"):
    return "—" if v is None else f % v


def fmt_sp(xs, f="%.1f"):
    m, s = med(xs), spread(xs)
    if m is None:
        return "—"
    return (f % m) + ("" if s is None else " ±%.0f%%" % s)


def report(results, paths):
    lines = []
    P = lines.append
    reps = REPS
    P("# Benchmark results")
    P("")
    P("Loopback, %d repetitions, %.1f s per throughput figure, RTT over up to %.1f s or %d pairs. "
      "Figures are medians; ± is half the min–max spread across repetitions; a ratio is taken to "
      "the direct connection of the same repetition, then its median is shown. Host: %d CPUs, %s."
      % (reps, WINDOW, RTT_SECS, RTT_MAX, os.cpu_count(), os.uname().release))
    P("")
    P("## Throughput of TCP streams (MB/s, 10^6 bytes/s, all streams together)")
    P("")
    P("| path | streams | upload | × direct | download | × direct | relay CPU s/GiB (up / down) | starved streams (up / down) |")
    P("|---|---:|---:|---:|---:|---:|---:|---:|")
    tput = results.get("tput", {})
    for name in paths:
        for n in STREAMS:
            row = ["%s" % path_label(name), str(n)]
            cpu, starved = [], []
            for d in ("up", "down"):
                rs = tput.get("%s/%s/%d" % (name, d, n), [])
                ds = tput.get("direct/%s/%d" % (d, n), [])
                vals = [r["mbps"] for r in rs]
                ratios = same_rep_ratios(rs, ds, "mbps") if name != "direct" else []
                row += [fmt_sp(vals), fmt(med(ratios), "%.3f") if ratios else "1"]
                cpu.append(med([r["cpu_per_gib"] for r in rs]))
                starved.append(med([r.get("starved", 0) for r in rs]))
            row.append("—" if cpu[0] is None else "%s / %s" % (fmt(cpu[0], "%.2f"), fmt(cpu[1], "%.2f")))
            row.append("%s / %s" % (fmt(starved[0], "%g"), fmt(starved[1], "%g")))
            P("| " + " | ".join(row) + " |")
    P("")
    P("## Round trip of 64-byte request/response pairs (µs)")
    P("")
    P("| path | median | p99 | × direct (median) | pairs per run |")
    P("|---|---:|---:|---:|---:|")
    rtt = results.get("rtt", {})
    for name in paths:
        rs = rtt.get(name, [])
        ds = rtt.get("direct", [])
        ratios = same_rep_ratios(rs, ds, "median_us")
        P("| %s | %s | %s | %s | %s |" % (path_label(name), fmt_sp([r["median_us"] for r in rs]),
                                           fmt_sp([r["p99_us"] for r in rs]),
                                           fmt(med(ratios), "%.1f") if name != "direct" else "1",
                                           fmt(med([r["count"] for r in rs]), "%.0f")))
    if "tunnel" in paths and "ssh" in paths:
        P("")
        P("## Encrypted paths: our tunnel with TLS beside ssh -L (same run)")
        P("")
        P("| streams | upload: tunnel (TLS) / ssh -L | download: tunnel (TLS) / ssh -L | tls=off / TLS (down) |")
        P("|---:|---:|---:|---:|")
        for n in STREAMS:
            cells = []
            for d in ("up", "down"):
                t = med([r["mbps"] for r in tput.get("tunnel/%s/%d" % (d, n), [])])
                sh = med([r["mbps"] for r in tput.get("ssh/%s/%d" % (d, n), [])])
                cells.append(fmt(t / sh if t and sh else None, "%.2f"))
            t = med([r["mbps"] for r in tput.get("tunnel/down/%d" % n, [])])
            pl = med([r["mbps"] for r in tput.get("tunnel-plain/down/%d" % n, [])])
            cells.append(fmt(pl / t if t and pl else None, "%.2f"))
            P("| %d | %s |" % (n, " | ".join(cells)))
        t = med([r["median_us"] for r in rtt.get("tunnel", [])])
        sh = med([r["median_us"] for r in rtt.get("ssh", [])])
        if t and sh:
            P("")
            P("Round trip (median): tunnel (TLS) %.0f µs, ssh -L %.0f µs (%.2f×)." % (t, sh, t / sh))
    c = results.get("connect", {})
    if c:
        P("")
        P("## Connection cost of our tunnel (ms)")
        P("")
        P("| figure | median | min | max | runs |")
        P("|---|---:|---:|---:|---:|")
        for key, label in (("connect_ms", "QX_P2PTunnelAgent_Connect → first byte echoed through a new wire"),
                           ("session_ms", "QX_P2PTunnelAgent_Connect → session open (handle > 0)"),
                           ("restart_ms", "server started again → first byte echoed again"),
                           ("stop_start_ms", "(stopping the old server with SIGTERM and starting the new one)")):
            v = c.get(key, [])
            if v:
                P("| %s | %.1f | %.1f | %.1f | %d |" % (label, med(v), min(v), max(v), len(v)))
    ag = results.get("agent", {})
    if ag or c:
        P("")
        P("## Resource cost of our tunnel")
        P("")
        P("| figure | 0 | 1 | 4 |")
        P("|---|---:|---:|---:|")
        if c:
            P("| host program with the library: RSS (KiB) by tunnel connections | %s | %s | %s |" % tuple(
                fmt(med(c.get("rss_kb_%d" % i, [])), "%.0f") for i in (0, 1, 4)))
            P("| host program with the library: idle CPU (ms per s) by tunnel connections | %s | %s | %s |" % tuple(
                fmt(med(c.get("idle_cpu_ms_%d" % i, [])), "%.1f") for i in (0, 1, 4)))
        if ag:
            P("| P2PTunnelAgent (1 tunnel): RSS (KiB) by open wires | %s | %s | %s |" % tuple(
                fmt(med([r["rss_kb"] for r in ag.get(str(i), [])]), "%.0f") for i in (0, 1, 4)))
            P("| P2PTunnelAgent (1 tunnel): idle CPU (ms per s) by open wires | %s | %s | %s |" % tuple(
                fmt(med([r["idle_cpu_ms"] for r in ag.get(str(i), [])]), "%.1f") for i in (0, 1, 4)))
            P("| P2PTunnelServer (1 session): idle CPU (ms per s) by open wires | %s | %s | %s |" % tuple(
                fmt(med([r["server_idle_cpu_ms"] for r in ag.get(str(i), [])]), "%.1f") for i in (0, 1, 4)))
        agd = results.get("agent-device", {})
        if agd:
            P("| P2PTunnelServer, readiness pump (1 session): idle CPU (ms per s) by open wires | %s | %s | %s |" % tuple(
                fmt(med([r["server_idle_cpu_ms"] for r in agd.get(str(i), [])]), "%.1f") for i in (0, 1, 4)))
    pl = results.get("peerlink", {})
    if pl:
        P("")
        P("## The transport alone beside plain TCP and ssh -L (bench/peerlink_bench.sh, %s MiB, %s round trips)" % (PL_MIB, PL_RTTS))
        P("")
        P("| measure | PeerLink (TLS) | PeerLink, tls=off | plain TCP | ssh -L | TLS / TCP | TLS / ssh -L |")
        P("|---|---:|---:|---:|---:|---:|---:|")
        for name, rs in pl.items():
            unit = rs[0]["unit"]
            ssh = [r["ssh"] for r in rs if r.get("ssh")]
            P("| %s | %s %s | %s %s | %s %s | %s | %s | %s |" % (
                name.replace("|", "/"), fmt_sp([r["tls"] for r in rs], "%.2f"), unit,
                fmt_sp([r["plain"] for r in rs], "%.2f"), unit,
                fmt_sp([r["tcp"] for r in rs], "%.2f"), unit,
                (fmt_sp(ssh, "%.2f") + " " + unit) if ssh else "—",
                fmt(med([r["tls"] / r["tcp"] for r in rs]), "%.2f"),
                fmt(med([r["tls"] / r["ssh"] for r in rs if r.get("ssh")]), "%.2f")))
    return "\n".join(lines) + "\n"


def charts(results, paths):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        say("matplotlib missing: no charts")
        return []
    made = []
    tput = results.get("tput", {})
    fig, axes = plt.subplots(1, len(STREAMS), figsize=(4.2 * len(STREAMS), 4.2), squeeze=False)
    for ax, n in zip(axes[0], STREAMS):
        names = list(paths)
        xs = range(len(names))
        for off, d, col in ((-0.2, "up", "tab:blue"), (0.2, "down", "tab:orange")):
            m = [med([r["mbps"] for r in tput.get("%s/%s/%d" % (p, d, n), [])]) or 0 for p in names]
            lo = [mm - min([r["mbps"] for r in tput.get("%s/%s/%d" % (p, d, n), [])] or [0]) for p, mm in zip(names, m)]
            hi = [max([r["mbps"] for r in tput.get("%s/%s/%d" % (p, d, n), [])] or [0]) - mm for p, mm in zip(names, m)]
            ax.bar([x + off for x in xs], m, 0.4, yerr=[lo, hi], label="upload" if d == "up" else "download", color=col)
        ax.set_xticks(list(xs))
        ax.set_xticklabels([path_label(p) for p in names], rotation=20)
        ax.set_yscale("log")
        ax.set_ylabel("MB/s (log scale)")
        ax.set_title("%d stream%s" % (n, "" if n == 1 else "s"))
        ax.legend()
    fig.suptitle("Throughput per path on loopback (median, bars: min–max)")
    fig.tight_layout()
    p = os.path.join(OUT, "throughput.png")
    fig.savefig(p, dpi=100)
    made.append(p)
    plt.close(fig)

    rtt = results.get("rtt", {})
    fig, ax = plt.subplots(figsize=(7, 4.2))
    names = list(paths)
    xs = range(len(names))
    ax.bar([x - 0.2 for x in xs], [med([r["median_us"] for r in rtt.get(p, [])]) or 0 for p in names], 0.4,
           label="median", color="tab:green")
    ax.bar([x + 0.2 for x in xs], [med([r["p99_us"] for r in rtt.get(p, [])]) or 0 for p in names], 0.4,
           label="99th percentile", color="tab:red")
    ax.set_xticks(list(xs))
    ax.set_xticklabels([path_label(p) for p in names], rotation=20)
    ax.set_yscale("log")
    ax.set_ylabel("µs (log scale)")
    ax.set_title("64-byte request/response round trip per path on loopback")
    ax.legend()
    fig.tight_layout()
    p = os.path.join(OUT, "rtt.png")
    fig.savefig(p, dpi=100)
    made.append(p)
    plt.close(fig)
    return made


def main():
    global SECRET_PW, SECRET_KEY
    SECRET_PW, SECRET_KEY = rand_text(12), rand_text(16)  # throwaway, never written to disk
    t_start = time.time()
    results = {}
    try:
        say("==> starting the paths (direct, %s)" % ", ".join(p for p in PATHS_WANTED if p != "direct"))
        app, paths = setup()
        for rep in range(REPS):
            say("==> repetition %d of %d: throughput and round trip through %s" % (rep + 1, REPS, ", ".join(paths)))
            measure_paths(app, paths, results, rep)
            if "tunnel" in paths:
                measure_agent(app, paths["tunnel"], results)
            if "tunnel-device" in paths:
                measure_agent(app, paths["tunnel-device"], results, "agent-device")
        if "tunnel" in paths:
            say("==> connection cost (%d connects, %d server restarts)" % (REPS, REPS))
            measure_connect(app, results)
        if os.environ.get("PEERLINK", "1") == "1":
            say("==> the transport alone: bench/peerlink_bench.sh x%d" % REPS)
            for _ in range(REPS):
                measure_peerlink(results)
    finally:
        stop_all()
    md = report(results, paths)
    with open(os.path.join(OUT, "results.md"), "w") as f:
        f.write(md)
    with open(os.path.join(OUT, "results.json"), "w") as f:
        json.dump({"settings": {"reps": REPS, "window": WINDOW, "rtt_secs": RTT_SECS, "streams": STREAMS,
                                "quick": QUICK}, "results": results}, f, indent=1)
    made = charts(results, paths)
    print()
    print(md)
    say("==> written: %s" % ", ".join([os.path.join(OUT, "results.md"), os.path.join(OUT, "results.json")] + made))
    say("==> took %.0f s" % (time.time() - t_start))


if __name__ == "__main__":
    main()
