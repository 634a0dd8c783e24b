"""Slow and stuck local clients.

  slow  (default): a client on mapping 0 reads its echo slowly; it gets every
        byte, while wires on mapping 1 keep at least half the speed they
        have alone.
  stuck (--stuck): a client on mapping 0 sends and then stops reading; its
        wire is closed once the library's bound for a stalled send (30 s)
        has passed, and a wire on mapping 1 meanwhile completes.
"""
import socket
import threading
import time

import rel_lib as rl
from rel_lib import E2E, check, run, wait_for

STUCK = "--stuck" in __import__("sys").argv
if STUCK:
    __import__("sys").argv.remove("--stuck")
FAST_MIB = rl.pop_opt("fast-mib", 8, int)
SLOW_MIB = rl.pop_opt("slow-mib", 6, int)
STALL_BOUND = 30.0


def setup(e, did):
    echo_port, p2p = e.port(), e.port()
    rl.start_apps(e, echo_port)
    maps = [(e.port(), echo_port), (e.port(), echo_port)]
    rl.start_server(e, did, p2p, [echo_port])
    agent = rl.start_agent(e, [(did, "127.0.0.1", p2p, maps)])
    rl.wait_connected(agent, did, 20)
    for lp, _ in maps:
        wait_for(lambda: rl.listening(lp), 10, "local port %d" % lp)
    return agent, maps


def rate(r):
    return r["got"] / r["secs"] / 1e6


def slow():
    e = E2E("slow_client")
    agent, maps = setup(e, "REL-S0")
    fast_bytes = FAST_MIB << 20
    alone = rl.wire_transfer(maps[1][0], fast_bytes, 1)
    check(alone["ok"], "fast wire alone failed: %s" % alone)

    slow_res = {}
    progress = [0]
    # 16 KiB reads 25 ms apart (about 0.6 MB/s, a fifth of a wire's speed),
    # through a small receive buffer, so the tunnel's deliveries to it block.
    t = threading.Thread(target=lambda: slow_res.update(
        rl.wire_transfer(maps[0][0], SLOW_MIB << 20, 2, read_pause=0.025, idle_timeout=60,
                         read_size=16384, rcvbuf=16384,
                         on_progress=lambda n: progress.__setitem__(0, n))),
        daemon=True)
    t.start()
    wait_for(lambda: progress[0] >= 1 << 20, 20, "the slow reader to be under way")
    beside = rl.parallel(rl.wire_transfer, [(maps[1][0], fast_bytes, 10 + i) for i in range(2)],
                         timeout=300)
    t.join(300)
    for b in beside:
        check(b["ok"], "fast wire beside the slow one failed: %s" % b)
    check(slow_res.get("ok"), "slow reader did not get all its data: %s" % slow_res)
    check(slow_res["secs"] > max(b["secs"] for b in beside),
          "the slow reader ended before the wires beside it: the case was not tested")
    r_alone = rate(alone)
    r_beside = min(rate(b) for b in beside)
    print("fast wire alone %.0f MB/s; beside a slow reader %.0f MB/s; slow reader %.2f MB/s, "
          "%d MiB intact" % (r_alone, r_beside, rate(slow_res), SLOW_MIB))
    rl.figure("slow reader %d MiB intact at %.2f MB/s; other wires %.0f MB/s beside it vs %.0f "
              "alone (%.0f%%)" % (SLOW_MIB, rate(slow_res), r_beside, r_alone,
                                  100 * r_beside / r_alone))
    check(r_beside >= 0.5 * r_alone, "other wires slowed to %.0f MB/s from %.0f"
          % (r_beside, r_alone))


def stuck():
    e = E2E("stuck_client")
    agent, maps = setup(e, "REL-T0")
    mark = len(agent.text())
    s = socket.create_connection(("127.0.0.1", maps[0][0]), timeout=10)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    payload = bytes(64 * 1024)
    sent = 0
    s.settimeout(2.0)
    t0 = time.monotonic()
    try:  # sends until everything on the way back is full
        while sent < 64 << 20:
            s.sendall(payload)
            sent += len(payload)
    except socket.timeout:
        pass
    # A wire on the other mapping while the stuck one is stalled.
    other = rl.wire_transfer(maps[1][0], 8 << 20, 3, idle_timeout=STALL_BOUND + 20)
    other_done = time.monotonic() - t0
    agent.wait_text(r"write to Application Socket Error!", STALL_BOUND + 20, start=mark)
    closed = time.monotonic() - t0
    # The stuck client's wire is closed: after what was buffered, EOF.
    s.settimeout(10)
    end = "open"
    try:
        while True:
            d = s.recv(1 << 20)
            if not d:
                end = "eof"
                break
    except socket.timeout:
        end = "still open"
    except OSError:
        end = "reset"
    s.close()
    after = rl.wire_transfer(maps[0][0], 1 << 20, 4)
    print("stuck client sent %d MiB; its wire closed %.1f s after it stopped reading (%s); the "
          "other mapping's 8 MiB wire completed after %.1f s; mapping 0 works again: %s"
          % (sent >> 20, closed, end, other_done, after["ok"]))
    rl.figure("stuck wire closed after %.1f s (bound %.0f s), other mapping's wire done after "
              "%.1f s, tunnel works after: %s" % (closed, STALL_BOUND, other_done, after["ok"]))
    check(other["ok"], "the other mapping's wire failed: %s" % other)
    check(end in ("eof", "reset"), "the stuck client's connection is %s" % end)
    check(closed <= STALL_BOUND + 10, "closed only after %.1f s" % closed)
    check(after["ok"], "a new wire on mapping 0 failed: %s" % after)


run(stuck if STUCK else slow)
