"""The tunnel through the relay beside the direct QUIC path and kernel TCP:
P2PTunnelServer and P2PTunnelAgent reached by DID in the namespaces of
tests/nat/nat_lib.py, once through two port-restricted NATs (a punched,
direct path) and once through two symmetric NATs (relayed by coturn, its
long-term user). Run through bench/relay_bench.sh. Prints figures; asserts
nothing but that each tunnel came up on the path it should.

  relay_bench.py --bin DIR --work DIR

For each path: connect time by DID (RUNS connects), throughput down and up
(STREAMS), the two programs' CPU and coturn's per GiB, the 64-byte round
trip; then the same over an emulated link (LINK: ms each way and loss
percent, a vde hub and wirefilter between the device's router and the
internet, as bench/p2p_bench.sh builds it) with the packets that entered
and left the link each way, and kernel TCP (iperf3, BBR and CUBIC) on it.

Environment: SECS (5), STREAMS ("1 20"), RUNS (3), LINK ("20 1"; "0"
skips it).
"""
import json
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "nat"))
import nat_lib as nl  # noqa: E402
import p2p_bench as pb  # noqa: E402
from nat_lib import check, wait_for  # noqa: E402

os.environ.setdefault("RUNS", "3")
pb.RUNS = int(os.environ["RUNS"])
say = pb.say


class RelayWorld(nl.World):
    """A World whose programs are given the TURN settings."""

    def __init__(self, tag, nat, turn):
        self.lt = ("qx-bench", os.urandom(10).hex())
        self.turn = turn
        args = []
        if turn:
            cred = "/tmp/qx-relay-bench-%d.turn" % os.getpid()
            fd = os.open(cred, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            os.write(fd, ("user = %s\npassword = %s\n" % self.lt).encode())
            os.close(fd)
            self.cred = cred
            args = ["--turn-auth", "user", "--turn-user-file", cred]
        super().__init__(tag, nat, nat, topo_args=args)
        self.state = "/tmp/qx-topo-%s" % self.topo.prefix

    def start_server(self, *a, **k):
        if self.turn:
            k.setdefault("extra_toml", ['turn = ["%s"]' % nl.STUN,
                                        'turn_credentials = "%s"' % self.cred])
        return super().start_server(*a, **k)

    def start_agent(self, *a, **k):
        if self.turn:
            k.setdefault("extra_lines", ["turn %s" % nl.STUN, "turn_credentials %s" % self.cred])
        return super().start_agent(*a, **k)

    def turnserver_pid(self):
        with open(os.path.join(self.state, "turnserver1.launch")) as f:
            return int(f.read())

    def close(self):
        if self.turn:
            try:
                os.unlink(self.cred)
            except FileNotFoundError:
                pass


class RelayBench(pb.Bench):
    """p2p_bench's figures, with coturn's CPU per GiB beside the programs'."""

    def throughput(self, mode, streams):
        turn = self.w.turnserver_pid() if self.w.turn else None
        c0 = pb.cpu_s(turn) if turn else 0
        r = super().throughput(mode, streams)
        if turn and "MBps" in r:
            # Per GiB delivered through the tunnel (the relay carries each
            # byte once, in two legs when both ends are relayed).
            r["turn_cpu_s"] = pb.cpu_s(turn) - c0
        return r


def link_counts(w):
    """Packets into and out of the emulated link, each way (its taps):
    from the device in, out; toward the device in, out."""
    f = "/sys/class/net/%s/statistics/%s"
    vals = [int(w.topo.run("inet", "cat", f % (d, s)).strip()) for d, s in
            (("tA1", "tx_packets"), ("tA2", "rx_packets"), ("tA2", "tx_packets"),
             ("tA1", "rx_packets"))]
    return vals


def counts_text(a, b):
    d = [y - x for x, y in zip(a, b)]
    # The device's side sends into tA1 (vde reads it), wirefilter writes it
    # to tA2 toward the internet; the other way tA2 -> tA1.
    return ("link packets: from the device in %d out %d (%.2f%% dropped); toward the device "
            "in %d out %d (%.2f%% dropped)" % (d[0], d[1], 100.0 * (d[0] - d[1]) / max(d[0], 1),
                                               d[2], d[3], 100.0 * (d[2] - d[3]) / max(d[2], 1)))


def one_path(label, tag, nat, turn, want):
    w = RelayWorld(tag, nat, turn)
    res = {"label": label}
    try:
        b = RelayBench(w, "c", "d")
        res["connect"] = pb.connect_times(b, label)
        check(res["connect"]["path"] == [want], "%s: path %s, not %s"
              % (label, res["connect"]["path"], want))
        res["figures"] = b.figures(label + ", no delay")
        turn_line(res["figures"], label + ", no delay")
        if pb.LINK != "0":
            delay, loss = pb.LINK.split()
            link = pb.Link(w, int(delay), loss)
            wait_for(lambda: (lambda r: r and r >= int(delay) and (r,))(link.ping()), 20,
                     "the emulated link's delay")
            res["link_rtt_ms"] = link.ping(10)
            say("%s: emulated link, ping %.1f ms, %s%% loss each way" % (label, res["link_rtt_ms"],
                                                                        loss))
            res["link_connect"] = pb.connect_times(b, "%s, %s ms/%s%%" % (label, delay, loss))
            before = link_counts(w)
            res["link_figures"] = b.figures("%s, %s ms each way/%s%%" % (label, delay, loss))
            after = link_counts(w)
            res["link_packets"] = [y - x for x, y in zip(before, after)]
            say("   " + counts_text(before, after))
            turn_line(res["link_figures"], "%s, link" % label)
            if not turn:
                # Kernel TCP once, on the direct path's link.
                b.agent.stop()
                res["link_tcp"] = {}
                for cc in ("bbr", "cubic"):
                    c0 = link_counts(w)
                    mbps, rx = pb.kernel_tcp(w, link, cc, 10)
                    c1 = link_counts(w)
                    res["link_tcp"][cc] = {"MBps": mbps, "retransmits": rx,
                                           "packets": [y - x for x, y in zip(c0, c1)]}
                    say("kernel TCP %-5s on the same link (iperf3, 1 stream, 10 s): %s MB/s (%s "
                        "retransmits); %s" % (cc, "%.2f" % mbps if mbps else "failed", rx,
                                              counts_text(c0, c1)))
        if b.agent:
            b.agent.stop()
        b.server.stop()
        return res
    finally:
        w.close()
        w.e.cleanup()
        w.topo.down()


def turn_line(figures, label):
    for t in figures["throughput"]:
        if "turn_cpu_s" in t:
            gib = t["MBps"] * 1e6 * pb.SECS / pb.GIB
            t["turn_cpu_s_per_gib"] = t["turn_cpu_s"] / gib if gib else None
            say("%-28s %-4s %2d streams  coturn CPU %.2f s: %.2f s per GiB through the tunnel"
                % (label, t["mode"], t["streams"], t["turn_cpu_s"], t["turn_cpu_s_per_gib"] or 0))


def main():
    out = {"machine": {"nproc": os.cpu_count(), "loadavg_start": os.getloadavg()}}
    say("load average at start: %.2f %.2f %.2f (%d cores)" % (os.getloadavg() + (os.cpu_count(),)))
    out["direct"] = one_path("direct (two NATs, punched)", "rbd", "restricted", False, "direct")
    out["relayed"] = one_path("relayed (two symmetric NATs)", "rbr", "symmetric", True, "relayed")
    out["machine"]["loadavg_end"] = os.getloadavg()
    say("load average at end: %.2f %.2f %.2f" % os.getloadavg())
    path = os.path.join(sys.argv[sys.argv.index("--work") + 1] if "--work" in sys.argv else ".",
                        "relay_bench.json")
    with open(path, "w") as f:
        json.dump(out, f, indent=1)
    say("results: %s" % path)


if __name__ == "__main__":
    nl.run(main)
