"""Network faults between two hosts: the agent in network namespace A, the
server (and its application) in namespace B, joined by a bridge in a third
namespace S created here (the host's own network is not touched).
  1. baseline: throughput of one wire A -> B -> A;
  2. partition: nftables drops everything between A and B for 5 s; the agent
     sees the break, and after the partition ends it is connected again and
     a wire works (time to recover recorded);
  3. delay: the A side of the link goes through a vde_switch hub and a
     vde wirefilter adding 50 ms each way (this kernel has no netem); the
     round trip is measured with ping and a wire's throughput recorded.
Skips (exit 77) with the reason when namespaces cannot be made; installs
nftables / vde-switch / vde-wirefilter / iputils-ping with apt-get when
missing. The
namespaces, and every process in them, are removed at the end in all cases.
"""
import atexit
import json
import os
import re
import shutil
import subprocess
import sys
import time

import rel_lib as rl
from rel_lib import E2E, check, run, wait_for

TAG = "qxr%d" % os.getpid()
NS_A, NS_B, NS_S = TAG + "a", TAG + "b", TAG + "s"
IP_A, IP_B = "10.231.7.1", "10.231.7.2"
OPTS = "keepalive=1;timeout=3"
PARTITION = 5.0
DELAY_MS = 50
MIB = rl.pop_opt("mib", 4, int)


def sh(*argv, check_rc=True, ns=None):
    if ns:
        argv = ("ip", "netns", "exec", ns) + argv
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    if check_rc and r.returncode != 0:
        raise rl.Fail("%s: %s" % (" ".join(argv), (r.stderr or r.stdout).strip()))
    return r


def skip(why):
    print("SKIP: %s" % why, flush=True)
    sys.exit(77)


def install(pkgs):
    missing = [p for p in pkgs if subprocess.run(["dpkg-query", "-W", "-f=${Status}", p],
                                                 capture_output=True, text=True).stdout
               != "install ok installed"]
    if not missing:
        return True
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    r = subprocess.run(["apt-get", "install", "-y", "--no-install-recommends"] + missing,
                       capture_output=True, text=True, env=env, timeout=600)
    if r.returncode != 0:
        subprocess.run(["apt-get", "update"], capture_output=True, env=env, timeout=600)
        r = subprocess.run(["apt-get", "install", "-y", "--no-install-recommends"] + missing,
                           capture_output=True, text=True, env=env, timeout=600)
    return r.returncode == 0


def cleanup():
    for ns in (NS_A, NS_B, NS_S):
        pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout
        for pid in pids.split():
            try:
                os.kill(int(pid), 9)
            except (ProcessLookupError, ValueError):
                pass
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def make_namespaces():
    if os.geteuid() != 0:
        skip("network namespaces need root")
    if shutil.which("ip") is None and not install(["iproute2"]):
        skip("no 'ip' (iproute2) and it cannot be installed")
    r = subprocess.run(["ip", "netns", "add", NS_S], capture_output=True, text=True)
    if r.returncode != 0:
        skip("cannot create a network namespace: %s" % r.stderr.strip())
    atexit.register(cleanup)
    sh("ip", "netns", "add", NS_A)
    sh("ip", "netns", "add", NS_B)
    sh("ip", "link", "add", "br0", "type", "bridge", ns=NS_S)
    sh("ip", "link", "set", "br0", "up", ns=NS_S)
    for ns, ip in ((NS_A, IP_A), (NS_B, IP_B)):
        side = "v" + ns[-1]
        sh("ip", "link", "add", side, "type", "veth", "peer", "name", side + "s", ns=NS_S)
        sh("ip", "link", "set", side, "netns", ns, ns=NS_S)
        sh("ip", "link", "set", side + "s", "master", "br0", "up", ns=NS_S)
        sh("ip", "addr", "add", ip + "/24", "dev", side, ns=ns)
        sh("ip", "link", "set", side, "up", ns=ns)
        sh("ip", "link", "set", "lo", "up", ns=ns)
    if shutil.which("ping") is None and not install(["iputils-ping"]):
        skip("no 'ping' (iputils-ping) and it cannot be installed")
    sh("ping", "-c", "1", "-W", "5", IP_B, ns=NS_A)


def client(e, port, nbytes, seed):
    r = sh(sys.executable, os.path.join(rl.HERE, "rel_lib.py"), "client", str(port), str(nbytes),
           str(seed), ns=NS_A, check_rc=False)
    try:
        return json.loads(r.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {"ok": False, "end": "client failed: %s" % r.stderr[-500:]}


def rtt_ms():
    r = sh("ping", "-c", "5", "-i", "0.2", "-q", IP_B, ns=NS_A, check_rc=False)
    m = re.search(r"= [\d.]+/([\d.]+)/", r.stdout)
    return float(m.group(1)) if m else -1.0


def main():
    e = E2E("netns")
    make_namespaces()
    ns_a, ns_b = ("ip", "netns", "exec", NS_A), ("ip", "netns", "exec", NS_B)
    echo_port, p2p, local = 8080, 32100, 9090  # inside the namespaces: nothing else there
    rl.start_apps(e, echo_port, prefix=ns_b)
    did = "REL-N0"
    server = rl.start_server(e, did, p2p, [echo_port], options=OPTS, host=IP_B, prefix=ns_b,
                             wait=False)
    server.wait_text(r"version .* on %s" % re.escape(IP_B), 10)
    agent = rl.start_agent(e, [(did, IP_B, p2p, [(local, echo_port)])], init_extra=OPTS,
                           prefix=ns_a)
    rl.wait_connected(agent, did, 30)
    nbytes = MIB << 20
    base = client(e, local, nbytes, 1)
    check(base["ok"], "baseline transfer failed: %s" % base)
    base_rate = nbytes / base["secs"] / 1e6
    base_rtt = rtt_ms()

    # Partition.
    install_ok = install(["nftables"]) and shutil.which("nft")
    if not install_ok:
        skip("nftables is missing and cannot be installed")
    err_mark, out_mark = len(agent.text()), len(agent.text("out"))
    sh("nft", "add table inet qxpart", ns=NS_A)
    sh("nft", "add chain inet qxpart out { type filter hook output priority 0 ; policy accept ; }",
       ns=NS_A)
    sh("nft", "add chain inet qxpart in { type filter hook input priority 0 ; policy accept ; }",
       ns=NS_A)
    sh("nft", "add rule inet qxpart out ip daddr %s drop" % IP_B, ns=NS_A)
    sh("nft", "add rule inet qxpart in ip saddr %s drop" % IP_B, ns=NS_A)
    t_cut = time.monotonic()
    agent.wait_text(r"P2P connect broken!", PARTITION + 2, start=err_mark)
    seen = time.monotonic() - t_cut
    time.sleep(max(0.0, PARTITION - (time.monotonic() - t_cut)))  # the partition's length is the case
    sh("nft", "delete table inet qxpart", ns=NS_A)
    t_heal = time.monotonic()
    rl.wait_connected(agent, did, 60, start=out_mark)
    recover = time.monotonic() - t_heal
    after = client(e, local, 1 << 20, 2)
    check(after["ok"], "transfer after the partition failed: %s" % after)
    print("partition %.0f s: break seen after %.2f s, connected %.2f s after it ended"
          % (PARTITION, seen, recover), flush=True)

    # Delay with a vde hub and a wirefilter on A's side of the link.
    delay_note = "delay: not run"
    if install(["vde-switch", "vde-wirefilter"]) and shutil.which("vde_switch") and \
            shutil.which("wirefilter"):
        sock = e.path("vde")
        shutil.rmtree(sock, ignore_errors=True)
        sh("ip", "tuntap", "add", "tA1", "mode", "tap", ns=NS_S)
        sh("ip", "tuntap", "add", "tA2", "mode", "tap", ns=NS_S)
        sh("ip", "link", "add", "brA", "type", "bridge", ns=NS_S)
        sh("ip", "link", "set", "vas", "nomaster", ns=NS_S)
        sh("ip", "link", "set", "vas", "master", "brA", ns=NS_S)
        sh("ip", "link", "set", "tA1", "master", "brA", ns=NS_S)
        sh("ip", "link", "set", "tA2", "master", "br0", ns=NS_S)
        for dev in ("brA", "tA1", "tA2"):
            sh("ip", "link", "set", dev, "up", ns=NS_S)
        log = open(e.path("vde.log"), "ab")
        subprocess.run(["ip", "netns", "exec", NS_S, "vde_switch", "--daemon", "--hub", "--tap",
                        "tA1", "--sock", sock], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                       timeout=30)
        wait_for(lambda: os.path.exists(os.path.join(sock, "ctl")), 10, "the vde switch")
        subprocess.run(["ip", "netns", "exec", NS_S, "setsid", "-f", "sh", "-c",
                        "sleep infinity | wirefilter -v %s:tap://tA2 -d %d" % (sock, DELAY_MS)],
                       stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=30)
        wait_for(lambda: rtt_ms() >= DELAY_MS, 20, "the delay to apply")
        d_rtt = rtt_ms()
        slow = client(e, local, nbytes, 3)
        check(slow["ok"], "transfer under %d ms delay failed: %s" % (DELAY_MS, slow))
        d_rate = nbytes / slow["secs"] / 1e6
        delay_note = ("delay %d ms each way: rtt %.0f ms, %.1f MB/s"
                      % (DELAY_MS, d_rtt, d_rate))
        print(delay_note, flush=True)
    else:
        print("vde-switch / vde-wirefilter unavailable: the delay case was not run", flush=True)

    rl.figure("baseline %.1f MB/s (rtt %.2f ms); %.0f s partition: break seen %.1f s, recovered "
              "%.2f s after; %s" % (base_rate, base_rtt, PARTITION, seen, recover, delay_note))
    check(recover <= 15, "recovered only %.1f s after the partition ended" % recover)


if __name__ == "__main__":
    try:
        run(main)
    finally:
        cleanup()
