"""Idle cost: one connected, idle tunnel (two mappings, no wire). Over 10 s
the CPU time of the agent and of the server (utime + stime from
/proc/PID/stat) is reported and must stay under BOUND_PCT of one core, and
no single thread may use more than THREAD_PCT (no thread spins).

The bound: by design the idle tunnel still polls. The data pump walks the
wire table of 20 entries, pausing 1 ms per free entry (about 48 passes a
second); the command reader checks each channel's buffer and pauses 1 ms
(about 900 passes a second, one transport call per mapping each); the
supervisor checks the session every 50 ms; the listener waits 1 s per
accept. Each wake-up costs a few microseconds, so about 2,000-3,000
wake-ups a second come to 2-3% of a core on this machine (measured: see
the report); one busy thread (reader or pump) is about 1-2.5%. The row runs
alone (RUN_SERIAL), since other tests' load makes each wake-up dearer: beside
a full 2-core suite the server was seen at 6.6%, its busiest thread at 3.3%.
The bounds, 10% in all and 6% per thread, are about three times what was
measured alone and still far below a spinning thread, which takes 100%.
"""
import time

import rel_lib as rl
from rel_lib import E2E, check, run, wait_for

SECS = rl.pop_opt("seconds", 10, float)
BOUND_PCT = 10.0
THREAD_PCT = 6.0


def usage(pid, secs):
    t0 = rl.thread_ticks(pid)
    c0 = rl.cpu_ticks(pid)
    time.sleep(secs)  # the idle period itself is what is measured
    c1 = rl.cpu_ticks(pid)
    t1 = rl.thread_ticks(pid)
    total = 100.0 * (c1 - c0) / rl.HZ / secs
    per = {tid: (t1[tid][0], 100.0 * (t1[tid][1] - t0[tid][1]) / rl.HZ / secs)
           for tid in t1 if tid in t0}
    return total, per


def main():
    e = E2E("idle")
    echo_port, p2p = e.port(), e.port()
    rl.start_apps(e, echo_port)
    did = "REL-D0"
    maps = [(e.port(), echo_port), (e.port(), echo_port)]
    server = rl.start_server(e, did, p2p, [echo_port])
    agent = rl.start_agent(e, [(did, "127.0.0.1", p2p, maps)])
    rl.wait_connected(agent, did, 20)
    for lp, _ in maps:
        wait_for(lambda: rl.listening(lp), 10, "local port %d" % lp)
    r = rl.wire_transfer(maps[0][0], 64 * 1024, 1)
    check(r["ok"], "warm-up transfer failed: %s" % r)
    wait_for(lambda: "WireInfo_Remove:" in agent.text(), 5, "the warm-up wire to close")

    a_total, a_per = usage(agent.pid, SECS)
    s_total, s_per = usage(server.pid, SECS)
    a_top = max(a_per.values(), key=lambda v: v[1])
    s_top = max(s_per.values(), key=lambda v: v[1])
    print("agent %.2f%% of a core (busiest thread %s %.2f%%), server %.2f%% (busiest %s %.2f%%)"
          % (a_total, a_top[0], a_top[1], s_total, s_top[0], s_top[1]))
    print("agent threads: %s" % sorted(("%s %.2f%%" % v for v in a_per.values())))
    rl.figure("agent %.2f%% of a core over %.0f s (%.3f s CPU), server %.2f%%, busiest thread "
              "%.2f%%; bound %.0f%%, %.0f%% per thread"
              % (a_total, SECS, a_total * SECS / 100, s_total, max(a_top[1], s_top[1]),
                 BOUND_PCT, THREAD_PCT))
    check(a_total <= BOUND_PCT, "idle agent used %.2f%% of a core" % a_total)
    check(s_total <= BOUND_PCT, "idle server used %.2f%% of a core" % s_total)
    check(a_top[1] <= THREAD_PCT and s_top[1] <= THREAD_PCT, "a thread spins: %s / %s"
          % (a_top, s_top))


run(main)
