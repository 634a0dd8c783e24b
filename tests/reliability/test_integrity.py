"""Integrity under load: D devices (one P2PTunnelServer each) behind one
agent, W wires per device at once (spread over 4 mappings), each wire
sending N MiB of seeded random data to an echo server on the device side
and reading it back; the SHA-256 of what was sent and of what came back
must be equal for every wire.

  test_integrity.py ... --devices 4 --wires 8 --mib 16
"""
import time

import rel_lib as rl
from rel_lib import E2E, check, run

DEVICES = rl.pop_opt("devices", 4, int)
WIRES = rl.pop_opt("wires", 8, int)
MIB = rl.pop_opt("mib", 2, float)
MAPS = 4


def main():
    e = E2E("integrity")
    echo_port = e.port()
    rl.start_apps(e, echo_port)
    devices = []
    for d in range(DEVICES):
        did = "REL-I%d" % d
        p2p = e.port()
        rl.start_server(e, did, p2p, [echo_port], name="server%d" % d)
        maps = [(e.port(), echo_port) for _ in range(MAPS)]
        devices.append((did, "127.0.0.1", p2p, maps))
    agent = rl.start_agent(e, devices)
    for did, _, _, maps in devices:
        rl.wait_connected(agent, did, 20)
        for lp, _ in maps:
            rl.wait_for(lambda: rl.listening(lp), 10, "local port %d" % lp)

    nbytes = int(MIB * 1024 * 1024)
    jobs = []
    for d, (_, _, _, maps) in enumerate(devices):
        for w in range(WIRES):
            jobs.append((maps[w % MAPS][0], nbytes, 1000 * d + w))
    t0 = time.monotonic()
    res = rl.parallel(rl.wire_transfer, jobs, timeout=600)
    secs = time.monotonic() - t0
    bad = [(j[2], r) for j, r in zip(jobs, res) if not r.get("ok")]
    total = len(jobs) * nbytes
    rate = 2 * total / secs / 1e6
    print("%d wires x %.1f MiB each way in %.1f s (%.0f MB/s both ways together)"
          % (len(jobs), MIB, secs, rate))
    rl.figure("%d/%d wires intact (%d dev x %d wires x %g MiB each way), %.0f MB/s, %.1f s"
              % (len(jobs) - len(bad), len(jobs), DEVICES, WIRES, MIB, rate, secs))
    check(not bad, "wires failed: %s" % bad[:5])
    errs = rl.error_lines(agent.text())
    check(not errs, "agent logged errors: %s" % errs[:5])


run(main)
