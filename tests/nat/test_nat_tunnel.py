"""A device reached by its DID alone, through NATs made of network
namespaces, with the real P2PTunnelServer and P2PTunnelAgent and curl
through the tunnel (nat_lib.py: the topology, the broker cluster, coturn).

  test_nat_tunnel.py CASE --bin DIR --work DIR [--rogue RDV_DEVICE]

RDV_DEVICE (tests/nat/rdv_device.cpp) answers offers for a DID with the
identity it is given: the forged responder, and the subscription probe.

CASE:
  lan        client and device on one LAN: the IPv4 host pair (the data
             comes from the device's LAN address, the device's session from
             the client's; the agent reports a direct path); 10 MB intact;
             connect time by DID reported
  punched    client behind masquerade, device behind masquerade with
             "ct state new drop": a punched, direct path (the data comes from
             the device router's public address, the device's session from
             the client router's; the agent reports direct); 10 MB intact;
             connect time reported
  offline    no device: "device offline" within 1 s of the agent's start;
             then the device hung (SIGSTOP): "not answering" within 3 s; and
             once it runs again the agent gets through
  failover   the broker node the device is connected to is killed: a new
             agent reaches the device through another node within 3 s
  forged     a responder with the device's broker account but another
             identity key answers: the agent refuses it (key mismatch)
             without sending one ICE packet toward the answer's candidates;
             the real device then works (and the packet counter sees its
             checks)
  permissions  the device's broker credentials cannot subscribe to another
             device's requests, nor a client's to a device's (the broker
             refuses the subscription)
  blackhole  the path cut at both routers during a transfer: the session
             breaks within the time-out + 1 s; when the path is back the
             agent reconnects and 10 MB arrive intact
Skips (exit 77) unless root with the tools nat_lib names.
"""
import os
import re
import signal
import subprocess
import sys
import threading
import time

import nat_lib as nl
from nat_lib import DID, Fail, check, wait_for

# PEERLINK_ERR_* codes as the agent prints them.
DEVICE_OFFLINE, NOT_ANSWERING, KEY_MISMATCH = -29, -30, -24
CASES = ("lan", "punched", "offline", "failover", "forged", "permissions", "blackhole")
# The blackhole case's transport settings (init text). A keep-alive
# interval near the time-out shows a silence clock that restarts at our own
# PING (it would end the session after timeout + keepalive).
TIMEOUT_S, KEEPALIVE_S = 3, 2


def pop_case():
    args = sys.argv[1:]
    if not args or args[0] not in CASES:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    case = args.pop(0)
    rogue = None
    if "--rogue" in args:
        i = args.index("--rogue")
        rogue = args[i + 1]
        del args[i:i + 2]
    sys.argv[1:] = args
    return case, rogue


CASE, ROGUE = pop_case()


def reached_text(agent, start=0, timeout=10):
    """The agent's first "device not reached" (a status line on stdout) or
    "stopped" (a note on stderr) reason after offset start of stdout:
    (offset in stdout, text)."""
    rx = re.compile(r"%s: (retrying in \d+ s \(device not reached: |device not reached: |stopped: )"
                    r"([^\n]*)"
                    % re.escape(DID))

    def found():
        alive = agent.alive()  # before reading: a line written as it exits is seen
        out = agent.text("out")
        m = rx.search(out, start) or rx.search(agent.text())
        if m:
            return (m.end() if m.string is out else len(out)), m.group(2)
        if not alive:
            raise Fail("agent exited:\n" + agent.text("out")[-2000:] + agent.text()[-2000:])
        return None

    return wait_for(found, timeout, "the agent's failure line", interval=0.005)


def connect_span(agent, start=0, timeout=10):
    """Times one connect of the agent's library from its stderr: from its
    "P2P Connecting" line to its "P2P_Connect ret = CODE" line (each seen
    within 5 ms). Returns (seconds, code, stderr offset after the result)."""
    t0 = wait_for(lambda: re.compile(r"P2P Connecting").search(agent.text(), start) and
                  (time.monotonic(),), timeout, "the agent's connect", interval=0.005)[0]
    rx = re.compile(r"P2P_Connect ret = (-?\d+)")
    m = wait_for(lambda: rx.search(agent.text(), start), timeout, "the connect's result",
                 interval=0.005)
    return time.monotonic() - t0, int(m.group(1)), m.end()


def proc_state(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def figure(name, value, unit):
    print("FIGURE %s %.2f %s" % (name, value, unit), flush=True)


def direct_case(w, agent_host, device_host, want_peer, device_seen_as, label):
    """want_peer: the client's address as the device's session has it;
    device_seen_as: the device's address as the client receives from it."""
    sha = w.start_web(device_host)
    server = w.start_server(device_host)
    w.wait_registered()
    w.count_from(device_seen_as, agent_host)
    times, pos = [], 0
    for i in range(3):
        before = w.bytes_from(agent_host)
        t0 = time.monotonic()
        agent = w.start_agent(agent_host, "agent%d" % i)
        span, code, _ = connect_span(agent)
        check(code > 0, "run %d: the connect returned %d" % (i, code))
        w.wait_tunnel(agent)
        t1 = time.monotonic()
        rc, ttfb, err = w.curl(agent_host, "small.txt")
        check(rc == 0, "curl of small.txt failed (%d): %s" % (rc, err))
        times.append(((t1 - t0 + ttfb) * 1000, span * 1000))
        peer, pos = w.session_peer(server, pos)
        if i == 0:
            w.fetch_big(agent_host, sha)
        v4, v6 = (a - b for a, b in zip(w.bytes_from(agent_host), before))
        # The data came straight from the device's address (the host pair,
        # or its router's public one): no relay carried it, and no IPv6
        # pair (the session record holds IPv4 addresses only).
        want = 10 * nl.MIB if i == 0 else 1
        check(v4 >= want and v6 == 0, "run %d: %d bytes came from %s, %d from IPv6 link-local"
              % (i, v4, device_seen_as, v6))
        check(peer == want_peer, "run %d: the device's session came from %s, not %s"
              % (i, peer, want_peer))
        # And the agent's status names the record's mode.
        check(re.search(r"%s: connected, session \d+, [^\n]*, path direct\n" % re.escape(DID),
                        agent.text("out")), "run %d: the agent does not report a direct path:\n%s"
              % (i, agent.text("out")))
        agent.stop()
    # From the agent's start to the first tunnelled byte; and the library's
    # connect call alone (rendezvous, ICE, QUIC handshake).
    for i, (ms, call) in enumerate(times):
        figure("connect_by_did_ms %s run%d" % (label, i), ms, "ms")
        figure("connect_call_ms %s run%d" % (label, i), call, "ms")
    figure("connect_by_did_ms %s median" % label, sorted(t[0] for t in times)[1], "ms")
    figure("connect_call_ms %s median" % label, sorted(t[1] for t in times)[1], "ms")


def case_lan(w):
    # The device on the client's LAN (l, 10.1.0.3): the host pair.
    direct_case(w, "c", "l", nl.HOST_ADDR["c"], nl.HOST_ADDR["l"], "lan")


def case_punched(w):
    direct_case(w, "c", "d", nl.ROUTERS["rc"], nl.ROUTERS["rd"], "two_nats")


def case_offline(w):
    sha = w.start_web("d")
    agent = w.start_agent("c", "agent-offline")
    dt, code, _ = connect_span(agent)
    _, why = reached_text(agent)
    figure("device_offline_after_s", dt, "s")
    check(code == DEVICE_OFFLINE and why.startswith("%d " % DEVICE_OFFLINE),
          "not 'device offline': %d, %s" % (code, why))
    check(dt <= 1.0, "'device offline' after %.2f s (> 1 s)" % dt)
    agent.stop()

    server = w.start_server("d")
    w.wait_registered()
    server.send(signal.SIGSTOP)
    try:
        # Timed from when it is stopped, not from when the signal was sent.
        wait_for(lambda: proc_state(server.pid) == "T", 5, "the device to stop", interval=0.005)
        agent = w.start_agent("c", "agent-hung")
        dt, code, _ = connect_span(agent)
        pos, why = reached_text(agent)
        figure("device_not_answering_after_s", dt, "s")
        check(code == NOT_ANSWERING and why.startswith("%d " % NOT_ANSWERING),
              "not 'not answering': %d, %s" % (code, why))
        check(dt <= 3.0, "'not answering' after %.2f s (> 3 s)" % dt)
    finally:
        server.send(signal.SIGCONT)
    # Running again: the agent's next attempt gets through.
    w.wait_tunnel(agent, timeout=40, start=pos)
    w.fetch_big("c", sha)


def case_failover(w):
    sha = w.start_web("d")
    w.start_server("d")
    node = w.wait_registered()
    agent = w.start_agent("c", "agent-before")
    w.wait_tunnel(agent)
    agent.stop()
    t0 = time.monotonic()
    w.kill_node(node)
    moved = w.wait_registered(timeout=5, other_than=node)
    t_moved = time.monotonic() - t0
    agent = w.start_agent("c", "agent-after")
    w.wait_tunnel(agent, timeout=10)
    rc, ttfb, err = w.curl("c", "small.txt")
    check(rc == 0, "curl after the failover failed (%d): %s" % (rc, err))
    dt = time.monotonic() - t0 + ttfb
    figure("device_moved_node_after_ms", t_moved * 1000, "ms")
    figure("reachable_after_node_killed_s", dt, "s")
    check(dt <= 3.0, "reachable again after %.2f s (> 3 s)" % dt)
    w.fetch_big("c", sha)


def case_forged(w):
    check(ROGUE is not None and os.access(ROGUE, os.X_OK), "--rogue RDV_DEVICE needed")
    other_key, _ = w.e.identity(DID, name="rogue")
    settings = w.path("dev.broker")
    with open(settings, "w") as f:
        f.write("broker_url = %s\nbroker_ca = %s\nbroker_credentials = %s\n"
                % (",".join(w.broker_urls()), w.ca, w.credentials("dev-" + DID)))
    # The rogue runs until its standard input closes: keep a pipe to it.
    rogue = subprocess.Popen(w.topo.wrap("d", [ROGUE, settings, DID, other_key]),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        line = rogue.stdout.readline()
        if not line.startswith("registered "):
            raise Fail("rogue responder: %r %s" % (line, rogue.stderr.read() if rogue.poll() is not None
                                                   else ""))
        w.wait_registered()  # on every node, not only the rogue's
        w.count_ice("c")
        agent = w.start_agent("c", "agent-forged")
        _, why = reached_text(agent)
        check(why.startswith("P2P connect failed: %d " % KEY_MISMATCH),
              "the forged answer was not refused as a key mismatch: %s" % why)
        n = w.ice_packets("c")
        check(n == 0, "%d UDP packets went toward the forged answer's candidates" % n)
        agent.stop()
    finally:
        rogue.stdin.close()
        rogue.wait(timeout=10)

    # The real device: the same agent set-up works, and the counter sees
    # the checks it did not see before.
    sha = w.start_web("d")
    w.start_server("d")
    w.wait_registered()
    agent = w.start_agent("c", "agent-real")
    w.wait_tunnel(agent)
    w.fetch_big("c", sha)
    check(w.ice_packets("c") > 0, "the packet counter saw no ICE traffic on a good connect")


def case_permissions(w):
    """The broker's per-user rights, probed with the device's credentials
    (and a client's): a subscription to another device's subject is
    refused, and so is a client's to a device's."""
    check(ROGUE is not None and os.access(ROGUE, os.X_OK), "--rogue RDV_DEVICE needed")
    for user, did in (("dev-" + DID, "NAT-0002"), (nl.CLIENT_USER, DID)):
        settings = w.path(user + ".broker")
        with open(settings, "w") as f:
            f.write("broker_url = %s\nbroker_ca = %s\nbroker_credentials = %s\n"
                    % (",".join(w.broker_urls()), w.ca, w.credentials(user)))
        r = subprocess.run(w.topo.wrap("d", [ROGUE, settings, did, w.e.identity(did)[0]]),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        check(r.returncode != 0 and "registered" not in r.stdout,
              "%s subscribed to sig.dev.%s: %s" % (user, did, r.stdout))
        check(re.search(r"permissions violation", r.stderr, re.I),
              "no refusal reported for %s on sig.dev.%s: %s" % (user, did, r.stderr.strip()))
        print("refused: %s on sig.dev.%s: %s" % (user, did, r.stderr.strip()), flush=True)


def case_blackhole(w):
    sha = w.start_web("d", mib=10)
    w.start_server("d")
    w.wait_registered()
    agent = w.start_agent("c", "agent",
                          init_extra="keepalive=%d;timeout=%d" % (KEEPALIVE_S, TIMEOUT_S))
    pos = w.wait_tunnel(agent)
    out = w.path("partial.out")
    result = {}

    def slow_fetch():
        result["r"] = w.curl("c", "big.bin", out, extra=["--limit-rate", "1M"], timeout=60)

    t = threading.Thread(target=slow_fetch, daemon=True)
    t.start()
    wait_for(lambda: os.path.exists(out) and os.path.getsize(out) > 256 * 1024, 20,
             "the transfer under way")
    err_mark = len(agent.text())
    t0 = time.monotonic()
    w.topo.cut()
    agent.wait_text(r"P2P connect broken!", TIMEOUT_S + 10, start=err_mark)
    dt = time.monotonic() - t0
    figure("session_broken_after_blackhole_s", dt, "s")
    check(dt <= TIMEOUT_S + 1.0, "the session broke after %.2f s (time-out %d s)" % (dt, TIMEOUT_S))
    t.join(timeout=70)
    check(result.get("r", (0,))[0] != 0, "the transfer across the cut completed")
    w.topo.uncut()
    t1 = time.monotonic()
    w.wait_tunnel(agent, timeout=60, start=pos)
    figure("reconnected_after_path_back_s", time.monotonic() - t1, "s")
    w.fetch_big("c", sha)


def main():
    tag = {"lan": "nl", "punched": "np", "offline": "no", "failover": "nf", "forged": "ng",
           "permissions": "nr", "blackhole": "nb"}[CASE]
    w = nl.World(tag)
    globals()["case_" + CASE](w)


if __name__ == "__main__":
    nl.run(main)
