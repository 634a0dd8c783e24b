"""ICE through NATs made of network namespaces (tests/nat/topology.sh).

  test_ice_nat.py <ice_probe> srflx|lan|relay|relay-tcp|blackhole

One ice_probe runs on each side; this script hands each the other's
description over pipes (the rendezvous' part), then checks the nominated
pair each reports and that datagrams went through it, echoed, intact:
  srflx  client behind masquerade, device behind masquerade with
         "ct state new drop": a punched, direct pair; each end's WAN address
         is its router's public address;
  lan    client and device on one LAN (STUN available): the host pair;
  relay  both behind fully-random (symmetric) NAT, TURN over UDP: a relayed
         pair; relay-tcp: the same with TCP to the TURN server;
  blackhole  the punched pair of srflx, then both routers drop everything
         between the two: each side's path goes down (consent freshness, no
         ICMP to help), and the time it took is reported.
Skips (exit 77) unless root with ip, nft and turnserver; the namespaces and
everything in them go away on every exit path.
"""
import atexit
import base64
import hashlib
import hmac
import os
import queue
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOPO = os.path.join(HERE, "topology.sh")
STUN = "198.51.100.1"
PREFIX = "i%d" % os.getpid()
CASES = {
    # case: (client NAT, device NAT, client host, device host)
    "srflx": ("drop", "drop", "c", "d"),
    "lan": ("eim", "drop", "c", "l"),
    "relay": ("random", "random", "c", "d"),
    "relay-tcp": ("random", "random", "c", "d"),
    "blackhole": ("drop", "drop", "c", "d"),
}


def skip(why):
    print("SKIP: %s" % why, flush=True)
    sys.exit(77)


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


_up = False


def down():
    global _up
    if _up and os.environ.get("QX_KEEP_TOPOLOGY") == "1":
        print("kept: %s down %s" % (TOPO, PREFIX))
        _up = False
    if _up:
        subprocess.run([TOPO, "down", PREFIX], capture_output=True)
        _up = False


class Probe:
    """ice_probe on one host, its stdout lines read by a thread."""

    def __init__(self, probe, host, role, settings):
        self.role = role
        self.err = tempfile.TemporaryFile("w+")
        self.p = subprocess.Popen([TOPO, "exec", PREFIX, host, probe, role],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=self.err, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.p.stdin.write("".join(s + "\n" for s in settings) + "go\n")
        self.p.stdin.flush()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self, timeout=30):
        try:
            l = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise Fail("%s: no line within %d s" % (self.role, timeout))
        if l is None:
            raise Fail("%s exited: %s" % (self.role, self.stderr_tail()))
        if l.startswith("error "):
            raise Fail("%s: %s" % (self.role, l))
        return l

    def stderr_tail(self, n=40):
        self.err.seek(0)
        return "\n".join(self.err.read().splitlines()[-n:])

    def description(self):
        out = []
        while True:
            l = self.line()
            out.append(l)
            if l == "end":
                return out

    def send(self, lines):
        self.p.stdin.write("".join(l + "\n" for l in lines))
        self.p.stdin.flush()

    def expect(self, key, timeout=30):
        l = self.line(timeout)
        check(l.startswith(key + " "), "%s: expected %s, got %r" % (self.role, key, l))
        return l[len(key) + 1:]

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait()


def parse_pair(text):
    # "<ltype> <rtype> <local> <remote> wan=<w> relayed=<0|1> maxdgram=<n>"
    f = text.split()
    kv = dict(x.split("=", 1) for x in f[4:])
    return {"ltype": f[0], "rtype": f[1], "local": f[2], "remote": f[3], "wan": kv["wan"],
            "relayed": kv["relayed"] == "1", "maxdgram": int(kv["maxdgram"])}


def turn_credentials(secret, ident):
    # coturn's use-auth-secret: "<expiry>:<id>", base64(HMAC-SHA1(secret, user)).
    user = "%d:%s" % (int(time.time()) + 600, ident)
    pwd = base64.b64encode(hmac.new(secret.encode(), user.encode(), hashlib.sha1).digest())
    return user, pwd.decode()


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CASES:
        print(__doc__, file=sys.stderr)
        return 2
    probe, case = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0:
        skip("network namespaces need root")
    for tool in ("ip", "nft", "turnserver"):
        if shutil.which(tool) is None:
            skip("%s is not installed" % tool)
    cnat, dnat, chost, dhost = CASES[case]

    global _up
    atexit.register(down)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    secret = secrets.token_hex(16)
    with tempfile.NamedTemporaryFile("w", prefix="qx-turn-", delete=False) as f:
        os.chmod(f.name, 0o600)
        f.write(secret)
        secret_file = f.name
    try:
        _up = True
        r = subprocess.run([TOPO, "up", PREFIX, "--client-nat", cnat, "--device-nat", dnat,
                            "--secret-file", secret_file], capture_output=True, text=True,
                           timeout=60)
    finally:
        os.unlink(secret_file)
    if r.returncode != 0:
        _up = False
        if "Operation not permitted" in r.stderr or "Permission denied" in r.stderr:
            skip("namespaces cannot be made here: %s" % r.stderr.strip())
        raise Fail("topology up: %s" % r.stderr.strip())

    settings = ["stun %s 3478" % STUN]
    if case.startswith("relay"):
        transport = case[6:] or "udp"
        csettings = settings + ["turn %s %d %s %s %s" % ((STUN, 3478, transport)
                                                          + turn_credentials(secret, "cli"))]
        dsettings = settings + ["turn %s %d %s %s %s" % ((STUN, 3478, transport)
                                                          + turn_credentials(secret, "dev"))]
    else:
        csettings = dsettings = settings
    # Over TCP to the TURN server some of a burst is lost now and then, and
    # the probe's resends wait a second each: fewer datagrams.
    count = 2000 if case in ("srflx", "lan", "relay") else 500
    hold = ["hold"] if case == "blackhole" else []
    client = Probe(probe, chost, "client", csettings + hold + ["count %d" % count])
    device = Probe(probe, dhost, "device", dsettings + hold)
    cdesc = ddesc = []
    try:
        cdesc, ddesc = client.description(), device.description()
        device.send(cdesc)
        client.send(ddesc)
        cp, dp = parse_pair(client.expect("pair")), parse_pair(device.expect("pair"))
        cms, dms = float(client.expect("connect_ms")), float(device.expect("connect_ms"))
        moved = client.expect("moved", timeout=100).split()
        print("client pair: %s -> %s (%s/%s), wan %s, relayed %s, max datagram %d"
              % (cp["local"], cp["remote"], cp["ltype"], cp["rtype"], cp["wan"], cp["relayed"],
                 cp["maxdgram"]))
        print("device pair: %s -> %s (%s/%s), wan %s, relayed %s"
              % (dp["local"], dp["remote"], dp["ltype"], dp["rtype"], dp["wan"], dp["relayed"]))
        print("FIGURE connect_ms %s client %.1f device %.1f" % (case, cms, dms))
        for p in (client, device):
            g = [l for l in p.stderr_tail().splitlines() if l.startswith("gather_ms ")]
            if g:
                print("FIGURE gather_ms %s %s %s" % (case, p.role, g[0].split()[1]))
        print("FIGURE echo %s: %s datagrams %s, %s MiB/s" % (case, moved[0], moved[1], moved[2]))
        check(moved[1] == "ok", "datagrams lost or damaged: %s" % moved)
        if case == "blackhole":
            check(client.line() == "holding", "client did not hold")
            for r, peer in (("rc", "198.51.100.20"), ("rd", "198.51.100.10")):
                rule = ("table ip qxcut { chain f { type filter hook forward priority -10; "
                        "ip daddr %s drop; ip saddr %s drop; }; }" % (peer, peer))
                subprocess.run([TOPO, "exec", PREFIX, r, "nft", "-f", "-"], input=rule,
                               text=True, check=True, capture_output=True)
            client.send(["blackholed"])
            down_after = float(client.expect("down_after", timeout=130))
            check(device.line(130) == "down", "device's path did not go down")
            print("FIGURE path_down_after_blackhole_s %.1f" % down_after)
        for p in (client, device):
            p.p.wait(timeout=30)
            check(p.p.returncode == 0, "%s exited %d" % (p.role, p.p.returncode))

        if case in ("srflx", "blackhole"):
            check(not cp["relayed"] and not dp["relayed"], "a relayed pair")
            # Each end reached the other's router, and learnt its own.
            check(cp["remote"].startswith("198.51.100.20:"), "client's remote %s" % cp["remote"])
            check(dp["remote"].startswith("198.51.100.10:"), "device's remote %s" % dp["remote"])
            check(cp["wan"].startswith("198.51.100.10:"), "client's WAN %s" % cp["wan"])
            check(dp["wan"].startswith("198.51.100.20:"), "device's WAN %s" % dp["wan"])
        elif case == "lan":
            check((cp["ltype"], cp["rtype"]) == ("host", "host"), "client pair %s" % cp)
            check(cp["local"].startswith("10.1.0.2:") and cp["remote"].startswith("10.1.0.3:"),
                  "client pair %s" % cp)
            check(not cp["relayed"] and not dp["relayed"], "a relayed pair")
        else:  # relay, relay-tcp
            check(cp["relayed"] and dp["relayed"], "pair not relayed: %s / %s" % (cp, dp))
            check(cp["maxdgram"] < 1452, "relayed max datagram %d" % cp["maxdgram"])
        if os.environ.get("QX_SHOW_STDERR") == "1":
            for p in (client, device):
                print("%s's stderr:\n%s" % (p.role, p.stderr_tail()))
        print("PASS %s" % case)
        return 0
    except Fail as e:
        print("FAIL %s: %s" % (case, e))
        # The candidates each side offered (not its credentials).
        for who, d in (("client", cdesc), ("device", ddesc)):
            for l in d:
                if l.startswith("cand "):
                    print("  %s %s" % (who, l))
        for p in (client, device):
            p.kill()
            tail = p.stderr_tail()
            if tail:
                print("%s's stderr:\n%s" % (p.role, tail))
        return 1
    finally:
        client.kill()
        device.kill()
        down()


if __name__ == "__main__":
    sys.exit(main())
