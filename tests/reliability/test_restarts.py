"""Peer restarts: the server is killed (-9) during transfers, K times, each
time after a different pause before it comes back. Each time:
  - every in-flight local client is closed (EOF or reset) within a bound,
    and what it got back is a prefix of what it sent (never corrupt, never
    left open and silent);
  - the agent is connected again within 1000 ms (its pause after a break)
    + one connect of the server being back (listening), and a new wire
    works;
and at the end the agent's descriptors (/proc/PID/fd) and threads
(/proc/PID/task) are back at their baseline.

  test_restarts.py ... --kills 5
"""
import signal
import threading
import time

import rel_lib as rl
from rel_lib import E2E, check, run, wait_for

KILLS = rl.pop_opt("kills", 5, int)
DOWN = [0.0, 0.3, 1.5, 0.1, 2.5, 0.7, 0.0, 4.0]  # pause before the server is back, per kill
INFLIGHT = 4
BIG = 256 * 1024 * 1024  # far more than a transfer gets through before the kill
# The agent pauses 1000 ms after a break; one connect is one retry step of
# the transport (250 ms) plus the handshake.
ONE_CONNECT = 0.5
CLOSE_BOUND = 5.0  # an in-flight client must see its close within this of the kill


def main():
    e = E2E("restarts")
    echo_port, p2p = e.port(), e.port()
    rl.start_apps(e, echo_port)
    did = "REL-R0"
    maps = [(e.port(), echo_port), (e.port(), echo_port)]
    server = rl.start_server(e, did, p2p, [echo_port], name="server0")
    agent = rl.start_agent(e, [(did, "127.0.0.1", p2p, maps)])
    rl.wait_connected(agent, did, 20)
    for lp, _ in maps:
        wait_for(lambda: rl.listening(lp), 10, "local port %d" % lp)
    r = rl.wire_transfer(maps[0][0], 256 * 1024, 1)
    check(r["ok"], "first transfer failed: %s" % r)
    # Baseline once the tunnel is idle again.
    base_fd = wait_for(lambda: rl.fd_count(agent.pid), 5, "fd count")
    base_thr = rl.thread_count(agent.pid)

    worst = 0.0
    recovered = 0
    closes = []
    for k in range(KILLS):
        down = DOWN[k % len(DOWN)]
        progress = [0] * INFLIGHT
        results = [None] * INFLIGHT

        def go(i):
            def prog(n, i=i):
                progress[i] = n
            results[i] = rl.wire_transfer(maps[i % 2][0], BIG, 100 * k + i, idle_timeout=15,
                                          on_progress=prog)
            results[i]["closed_at"] = time.monotonic()

        ts = [threading.Thread(target=go, args=(i,), daemon=True) for i in range(INFLIGHT)]
        for t in ts:
            t.start()
        wait_for(lambda: all(p > 512 * 1024 for p in progress), 30, "the transfers to be under way")
        err_mark = len(agent.text())
        out_mark = len(agent.text("out"))
        server.p.send_signal(signal.SIGKILL)
        t_kill = time.monotonic()
        server.wait(10)
        agent.wait_text(r"P2P connect broken!", 10, start=err_mark)
        for t in ts:
            t.join(30)
        for i, res in enumerate(results):
            check(res is not None, "kill %d: client %d did not end" % (k + 1, i))
            check(res["end"] in ("eof", "reset"),
                  "kill %d: client %d ended '%s' (want a close)" % (k + 1, i, res["end"]))
            check(res["prefix_ok"], "kill %d: client %d got %d bytes that are not what it sent"
                  % (k + 1, i, res["got"]))
            took = res["closed_at"] - t_kill
            closes.append(took)
            check(took <= CLOSE_BOUND, "kill %d: client %d closed %.2f s after the kill"
                  % (k + 1, i, took))

        # The outage itself is what varies between kills.
        time.sleep(down)
        server = rl.start_server(e, did, p2p, [echo_port], name="server0_%d" % (k + 1),
                                 wait=False)
        wait_for(lambda: rl.listening(p2p) or not server.alive(), 10, "the server to listen")
        t_back = time.monotonic()
        rl.wait_connected(agent, did, 15, start=out_mark)
        t_conn = time.monotonic()
        # The agent cannot be back before its 1000 ms pause after the break.
        since_back = t_conn - t_back
        bound = max(0.0, 1.0 - (t_back - t_kill)) + ONE_CONNECT
        worst = max(worst, since_back)
        print("kill %d: server down %.2f s, agent connected %.2f s after the server was back "
              "(bound %.2f s), clients closed within %.2f s"
              % (k + 1, t_back - t_kill, since_back, bound, max(closes[-INFLIGHT:])), flush=True)
        check(since_back <= bound, "kill %d: reconnected %.2f s after the server was back, bound "
              "%.2f s" % (k + 1, since_back, bound))
        for lp, _ in maps:
            wait_for(lambda: rl.listening(lp), 5, "local port %d" % lp)
        r = rl.wire_transfer(maps[k % 2][0], 128 * 1024, 7777 + k)
        check(r["ok"], "kill %d: a new wire failed after the restart: %s" % (k + 1, r))
        recovered += 1

    def settled():
        return rl.fd_count(agent.pid) <= base_fd and rl.thread_count(agent.pid) <= base_thr

    ok = True
    try:
        wait_for(settled, 10, "the agent's descriptors and threads to return to the baseline")
    except rl.Fail:
        ok = False
    fd_delta = rl.fd_count(agent.pid) - base_fd
    thr_delta = rl.thread_count(agent.pid) - base_thr
    rl.figure("%d/%d recovered, worst %.2f s after the server's return, clients closed within "
              "%.2f s, fd delta %d, thread delta %d"
              % (recovered, KILLS, worst, max(closes), fd_delta, thr_delta))
    check(ok, "agent fds %d (baseline %d), threads %d (baseline %d)"
          % (rl.fd_count(agent.pid), base_fd, rl.thread_count(agent.pid), base_thr))
    rc = agent.stop(signal.SIGINT)
    check(rc == 0, "agent exit status %s after SIGINT" % rc)


run(main)
