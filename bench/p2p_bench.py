"""The tunnel through the peer-to-peer path: P2PTunnelServer and
P2PTunnelAgent reached by DID (rendezvous, ICE, QUIC), in the namespaces of
tests/nat/nat_lib.py. Run through bench/p2p_bench.sh. Prints figures;
asserts nothing but that the tunnel came up.

  p2p_bench.py --bin DIR --work DIR

Environment: SECS (seconds per throughput figure, default 5), STREAMS
(default "1 20"), RUNS (connects timed per topology, default 5), LINK
("0" skips the emulated link; default "20 1": ms each way, loss percent),
IDLE (seconds of the idle CPU figure, default 10).
"""
import atexit
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "nat"))
import nat_lib as nl  # noqa: E402
from nat_lib import check, wait_for  # noqa: E402

SECS = float(os.environ.get("SECS", "5"))
STREAMS = [int(s) for s in os.environ.get("STREAMS", "1 20").split()]
RUNS = int(os.environ.get("RUNS", "5"))
IDLE = float(os.environ.get("IDLE", "10"))
LINK = os.environ.get("LINK", "20 1")
TICK = os.sysconf("SC_CLK_TCK")
GIB = float(1 << 30)
FAR = "198.51.100.30"  # a host on the internet bridge, for the link's own figures


def cpu_s(pid):
    """utime + stime of pid in seconds (/proc/PID/stat)."""
    with open("/proc/%d/stat" % pid) as f:
        f_ = f.read().rsplit(")", 1)[1].split()
    return (int(f_[11]) + int(f_[12])) / TICK


def kv(line):
    return dict(x.split("=", 1) for x in line.split() if "=" in x)


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2] if len(xs) % 2 else (xs[len(xs) // 2 - 1] + xs[len(xs) // 2]) / 2


def say(s):
    print(s, flush=True)


class Bench:
    def __init__(self, w, agent_host, device_host):
        self.w, self.ah, self.dh = w, agent_host, device_host
        self.load = os.path.join(w.bin, "tunnel_load")
        self.app = w.e.start("app", w.topo.wrap(device_host, [self.load, "serve",
                                                              str(nl.WEB_PORT)]))
        self.app.wait_text(r"ready port=", 10, which="out")
        self.server = w.start_server(device_host)
        w.wait_registered()
        self.agent = None
        self.n = 0

    def connect(self):
        """Starts an agent; returns ms from its start to the first tunnelled
        byte (a 64-byte echo through the mapping)."""
        if self.agent:
            self.agent.stop()
        self.n += 1
        t0 = time.monotonic()
        self.agent = self.w.start_agent(self.ah, "agent%d" % self.n)
        self.w.wait_tunnel(self.agent, timeout=30)
        out = self.tl("rtt", nl.LOCAL_PORT, 1, 1)
        check("median_us" in out, "no echo through the tunnel: %s" % out)
        ms = (time.monotonic() - t0) * 1000
        path = re.findall(r"path (\w+)", self.agent.text("out"))
        return ms, path[-1] if path else "?"

    def tl(self, *args, timeout=120):
        r = subprocess.run(self.w.topo.wrap(self.ah, [self.load] + [str(a) for a in args]),
                           capture_output=True, text=True, timeout=timeout)
        lines = r.stdout.strip().splitlines()
        res = kv(lines[-1]) if lines else {}
        return res or {"error": (r.stdout + r.stderr).strip()[-300:]}

    def throughput(self, mode, streams):
        self.tl("idle", nl.LOCAL_PORT)
        pids = (self.server.pid, self.agent.pid)
        c0 = [cpu_s(p) for p in pids]
        r = self.tl(mode, nl.LOCAL_PORT, streams, SECS)
        c1 = [cpu_s(p) for p in pids]
        if "mbps" not in r:
            return {"mode": mode, "streams": streams, "error": r}
        gib = int(r["bytes"]) / GIB
        # CPU over the whole run (connect, ramp and tail included) per GiB
        # counted at the receiving end.
        return {"mode": mode, "streams": streams, "MBps": float(r["mbps"]),
                "server_cpu_s_per_gib": (c1[0] - c0[0]) / gib,
                "agent_cpu_s_per_gib": (c1[1] - c0[1]) / gib,
                "min_stream_MBps": float(r["min_stream_mbps"])}

    def rtt(self):
        self.tl("idle", nl.LOCAL_PORT)
        return self.tl("rtt", nl.LOCAL_PORT, 3, 5000)

    def idle(self):
        """CPU ms per second of the device program and the agent with one
        session up and no wire, over IDLE seconds."""
        pids = (self.server.pid, self.agent.pid)
        c0 = [cpu_s(p) for p in pids]
        time.sleep(IDLE)
        c1 = [cpu_s(p) for p in pids]
        return [(b - a) * 1000 / IDLE for a, b in zip(c0, c1)]

    def figures(self, label):
        res = {"label": label, "throughput": [], "rtt": None}
        dev, agent = self.idle()
        res["idle_cpu_ms_per_s"] = {"device": dev, "agent": agent}
        say("%-28s idle, one session and no wire: device %.1f, agent %.1f CPU-ms per s "
            "(over %.0f s)" % (label, dev, agent, IDLE))
        for mode in ("down", "up"):
            for n in STREAMS:
                t = self.throughput(mode, n)
                res["throughput"].append(t)
                if "MBps" in t:
                    say("%-28s %-4s %2d streams  %8.2f MB/s  (slowest stream %.2f)  CPU-s/GiB: "
                        "device %.2f, agent %.2f" % (label, mode, n, t["MBps"],
                                                     t["min_stream_MBps"],
                                                     t["server_cpu_s_per_gib"],
                                                     t["agent_cpu_s_per_gib"]))
                else:
                    say("%-28s %-4s %2d streams  failed: %s" % (label, mode, n, t["error"]))
        r = self.rtt()
        res["rtt"] = r
        say("%-28s 64-byte round trip: median %s us, p99 %s us (%s round trips)%s" % (
            label, r.get("median_us"), r.get("p99_us"), r.get("count"),
            "" if "median_us" in r else " " + r.get("error", "")))
        return res


def connect_times(b, label):
    times, paths = [], set()
    for _ in range(RUNS):
        ms, path = b.connect()
        times.append(ms)
        paths.add(path)
    say("%-28s connect by DID (agent start to first echoed byte): median %.0f ms, "
        "min %.0f, max %.0f over %d; path %s" % (label, median(times), min(times), max(times),
                                                  RUNS, ",".join(sorted(paths))))
    return {"label": label, "connect_ms": times, "median_ms": median(times),
            "path": sorted(paths)}


class Link:
    """An emulated link between the device's router and the internet: the
    router's WAN veth leaves the internet bridge for a bridge of its own,
    joined to br0 through a vde hub and a wirefilter (delay each way and
    loss percent), as bench/quic_bench.sh does between two namespaces."""

    def __init__(self, w, delay_ms, loss):
        self.w = w
        self.tmp = w.path("vde")
        inet = lambda *a: w.topo.run("inet", *a)  # noqa: E731
        inet("ip", "tuntap", "add", "tA1", "mode", "tap")
        inet("ip", "tuntap", "add", "tA2", "mode", "tap")
        inet("ip", "link", "add", "brA", "type", "bridge")
        inet("ip", "link", "set", "rd-up", "nomaster")
        inet("ip", "link", "set", "rd-up", "master", "brA")
        inet("ip", "link", "set", "tA1", "master", "brA")
        inet("ip", "link", "set", "tA2", "master", "br0")
        for d in ("brA", "tA1", "tA2"):
            inet("ip", "link", "set", d, "up")
        # Daemons; the topology's teardown kills whatever runs in its
        # namespaces.
        inet("vde_switch", "--daemon", "--hub", "--tap", "tA1", "--sock", self.tmp)
        wait_for(lambda: os.path.exists(os.path.join(self.tmp, "ctl")), 10, "vde_switch")
        # A host of its own on the internet bridge, the far end of ping and
        # iperf3 (traffic to the bridge's own address is not what crosses
        # between the routers).
        self.far = w.topo.prefix + "-far"
        atexit.register(lambda: subprocess.run(["ip", "netns", "del", self.far],
                                               capture_output=True))
        nl.sh(["ip", "netns", "add", self.far])
        inet("ip", "link", "add", "far0", "type", "veth", "peer", "name", "far1")
        inet("ip", "link", "set", "far1", "netns", self.far)
        inet("ip", "link", "set", "far0", "master", "br0", "up")
        far = lambda *a: nl.sh(["ip", "netns", "exec", self.far] + list(a))  # noqa: E731
        far("ip", "addr", "add", FAR + "/24", "dev", "far1")
        far("ip", "link", "set", "far1", "up")
        far("ip", "link", "set", "lo", "up")
        self.wf = w.e.start("wirefilter", w.topo.wrap("inet", [
            "sh", "-c", "sleep infinity | exec wirefilter -v %s:tap://tA2 -d %d -l %s"
            % (self.tmp, delay_ms, loss)]))

    def ping(self, n=5):
        # From the device's host (its NAT lets it out) to the internet.
        r = subprocess.run(self.w.topo.wrap("d", ["ping", "-c", str(n), "-i", "0.2", "-q", FAR]),
                           capture_output=True, text=True, timeout=n + 20)
        m = re.search(r"= [0-9.]+/([0-9.]+)/", r.stdout)
        return float(m.group(1)) if m else None


def kernel_tcp(w, link, cc, secs):
    """iperf3 from the device's host to a host on the internet bridge
    (the device-to-client direction across the emulated link, through the
    device's NAT) with congestion control cc: (MB/s received, retransmits)."""
    srv = w.e.start("iperf3-" + cc, ["ip", "netns", "exec", link.far, "iperf3", "-s", "-1",
                                      "-B", FAR, "-p", "5201"])
    wait_for(lambda: nl.listening_in(srv.pid, 5201) or not srv.alive(), 5, "iperf3")
    r = subprocess.run(w.topo.wrap("d", ["iperf3", "-c", FAR, "-p", "5201",
                                         "-C", cc, "-t", str(int(secs)), "-J"]),
                       capture_output=True, text=True, timeout=secs + 30)
    srv.stop()  # gone before the next one listens on the same port
    try:
        e = json.loads(r.stdout)["end"]
        return e["sum_received"]["bits_per_second"] / 8 / 1e6, e["sum_sent"].get("retransmits")
    except (ValueError, KeyError):
        return None, (r.stderr or r.stdout).strip()[-300:]


def main():
    out = {"machine": {"nproc": os.cpu_count(), "loadavg_start": os.getloadavg()}}
    say("load average at start: %.2f %.2f %.2f (%d cores)" % (os.getloadavg() + (os.cpu_count(),)))

    # One LAN: the host pair.
    w = nl.World("pbl")
    b = Bench(w, "c", "l")
    out["lan"] = connect_times(b, "LAN (host pair)")
    b.agent.stop()
    b.server.stop()
    w.e.cleanup()
    w.topo.down()

    # Two NATs, the device's with "ct state new drop": the punched path.
    w = nl.World("pbn")
    b = Bench(w, "c", "d")
    out["nat"] = connect_times(b, "two NATs (punched)")
    out["nat_figures"] = b.figures("two NATs, no delay")
    if LINK != "0":
        delay, loss = LINK.split()
        link = Link(w, int(delay), loss)
        rtt = wait_for(lambda: (lambda r: r and r >= int(delay) and (r,))(link.ping()), 20,
                       "the emulated link's delay")[0]
        rtt = link.ping(20)
        say("emulated link: ping %.1f ms round trip (mean of 20), %s%% loss each way" % (rtt, loss))
        # A new session over the link (ICE and the QUIC handshake on it).
        out["link_connect"] = connect_times(b, "two NATs, %s ms/%s%%" % (delay, loss))
        out["link_figures"] = b.figures("two NATs, %s ms each way/%s%%" % (delay, loss))
        b.agent.stop()
        out["link_tcp"] = {}
        for cc in ("bbr", "cubic"):
            mbps, rx = kernel_tcp(w, link, cc, 10)
            out["link_tcp"][cc] = mbps
            say("kernel TCP %-5s on the same link (iperf3, 1 stream, 10 s): %s MB/s (%s "
                "retransmits)" % (cc, "%.2f" % mbps if mbps else "failed", rx))
        out["link_rtt_ms"] = rtt
    out["machine"]["loadavg_end"] = os.getloadavg()
    say("load average at end: %.2f %.2f %.2f" % os.getloadavg())
    with open(w.path("results.json"), "w") as f:
        json.dump(out, f, indent=1)
    say("results: %s" % w.path("results.json"))


if __name__ == "__main__":
    nl.run(main)
