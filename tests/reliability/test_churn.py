"""Wire churn soak: N wires opened and closed over one connection, with
both sides initiating the close: on mapping 0 the local client closes after
an echo round trip, on mapping 1 the device-side application closes first.
After a warm-up the agent's descriptors must not grow, its resident memory
must stay within 5%, and neither the agent nor the server may log an error.

  test_churn.py ... --wires 10000
"""
import socket
import threading
import time

import rel_lib as rl
from rel_lib import E2E, check, run, wait_for

WIRES = rl.pop_opt("wires", 2000, int)
PARALLEL = 8  # wires in flight at once (the wire table holds 20)
WARMUP = min(500, WIRES // 4)


def one(port, kind, i):
    """One wire; True when it behaved."""
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.settimeout(20)
    try:
        if kind == "echo":  # the local client closes
            msg = b"wire %d\n" % i
            s.sendall(msg)
            got = b""
            while len(got) < len(msg):
                d = s.recv(4096)
                if not d:
                    return "eof after %r" % got
                got += d
            return got == msg or "echo %r" % got
        got = b""  # the device side closes
        while True:
            d = s.recv(4096)
            if not d:
                break
            got += d
        return got == b"bye\n" or "closer sent %r" % got
    finally:
        s.close()


def main():
    e = E2E("churn")
    echo_port, closer_port, p2p = e.port(), e.port(), e.port()
    rl.start_apps(e, echo_port, closer_port)
    did = "REL-C0"
    maps = [(e.port(), echo_port), (e.port(), closer_port)]
    server = rl.start_server(e, did, p2p, [echo_port, closer_port])
    agent = rl.start_agent(e, [(did, "127.0.0.1", p2p, maps)])
    rl.wait_connected(agent, did, 20)
    for lp, _ in maps:
        wait_for(lambda: rl.listening(lp), 10, "local port %d" % lp)

    lock = threading.Lock()
    state = {"next": 0, "done": 0, "bad": []}

    def worker(target):
        while True:
            with lock:
                i = state["next"]
                if i >= target:
                    return
                state["next"] += 1
            kind = "echo" if i % 2 == 0 else "closer"
            try:
                r = one(maps[i % 2][0], kind, i)
            except OSError as ex:
                r = "error %s" % ex
            with lock:
                if r is not True:
                    state["bad"].append((i, r))
                state["done"] += 1

    def batch(count):
        target = min(WIRES, state["next"] + count)
        ts = [threading.Thread(target=worker, args=(target,), daemon=True)
              for _ in range(PARALLEL)]
        for t in ts:
            t.start()
        for t in ts:
            t.join(900)

    def idle_figures():
        # Every wire added to a table has been removed again, at both ends.
        def drained(p):
            t = p.text()
            return t.count("WireInfo_Remove:") >= t.count("Add Socket to Local WireMap successful")
        wait_for(lambda: drained(agent) and drained(server), 20, "every wire to be removed")
        return rl.fd_count(agent.pid), rl.rss_kb(agent.pid), rl.fd_count(server.pid)

    t0 = time.monotonic()
    batch(WARMUP)
    fd0, rss0, sfd0 = idle_figures()
    batch(WIRES - WARMUP)
    secs = time.monotonic() - t0
    fd1, rss1, sfd1 = idle_figures()
    check(not state["bad"], "%d wires misbehaved, first: %s" % (len(state["bad"]), state["bad"][:3]))
    check(state["done"] == WIRES, "only %d of %d wires done" % (state["done"], WIRES))
    growth = 100.0 * (rss1 - rss0) / rss0
    errs = rl.error_lines(agent.text()) + rl.error_lines(server.text())
    print("%d wires in %.1f s (%.0f/s); agent fds %d -> %d, RSS %d -> %d KiB (%+.1f%%); "
          "server fds %d -> %d; error lines %d"
          % (WIRES, secs, WIRES / secs, fd0, fd1, rss0, rss1, growth, sfd0, sfd1, len(errs)))
    rl.figure("%d wires (%.0f/s), agent fd delta %d, RSS %+.1f%% after warm-up, server fd delta "
              "%d, error lines %d" % (WIRES, WIRES / secs, fd1 - fd0, growth, sfd1 - sfd0,
                                      len(errs)))
    check(fd1 <= fd0, "agent descriptors grew from %d to %d" % (fd0, fd1))
    check(sfd1 <= sfd0, "server descriptors grew from %d to %d" % (sfd0, sfd1))
    check(growth <= 5.0, "agent RSS grew %.1f%% after warm-up" % growth)
    check(not errs, "error lines: %s" % errs[:5])


run(main)
