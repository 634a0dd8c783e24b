#!/usr/bin/env python3
"""Splits 64-byte round trips through our tunnel into hops, from an
`strace -f -ttt` of the agent and the server taken together while
`tunnel_load rtt` runs (bench/rtt_split.sh does all of it).

A round trip is eight events, always in this order:
  P  a pump reads the request from its local socket (recvfrom, 65528 asked)
  S  that side's transport I/O thread sends the frame (sendmsg)
  R  the other side's I/O thread receives it (recvfrom, 524288 asked)
  D  that side's command reader delivers it to its local socket (sendto)
first agent -> server, then server -> agent. Prints the median and p90 of
each hop in ms. strace slows each system call by some microseconds, which
does not matter beside hops of milliseconds.
"""
import re
import statistics
import sys

PAT = re.compile(r"^\d+\s+(\d+\.\d+)\s+(recvfrom|sendmsg|sendto)\((\d+),.*=\s+(\d+)$")
events = []
pending = {}
for line in open(sys.argv[1]):
    line = line.rstrip()
    m = re.match(r"^(\d+)\s+(\d+\.\d+)\s+(\w+)\((\d+),(.*)<unfinished \.\.\.>$", line)
    if m:
        pending[m.group(1)] = (m.group(2), m.group(3), m.group(4), m.group(5))
        continue
    m = re.match(r"^(\d+)\s+(\d+\.\d+)\s+<\.\.\. (\w+) resumed>(.*)=\s+(\d+)$", line)
    if m and m.group(1) in pending:
        t0, call, fd, args = pending.pop(m.group(1))
        line = "%s %s %s(%s,%s%s= %s" % (m.group(1), m.group(2), call, fd, args, m.group(4), m.group(5))
    m = PAT.match(line)
    if not m:
        continue
    t, call, ret = float(m.group(1)), m.group(2), int(m.group(4))
    if call == "recvfrom" and "65528" in line and ret in (64, 80):
        events.append(("P", t))
    elif call == "sendmsg" and ret in (84, 100):
        events.append(("S", t))
    elif call == "recvfrom" and "524288" in line and ret in (84, 100):
        events.append(("R", t))
    elif call == "sendto" and ret in (64, 80):
        events.append(("D", t))

order = "PSRD"
trips, cur = [], []
for kind, t in events:
    want = order[len(cur) % 4]
    if kind != want:
        if kind == "P" and len(cur) % 4 == 0:
            pass
        cur = [] if kind != "P" else []
        if kind != "P":
            continue
    cur.append(t)
    if len(cur) == 8:
        trips.append(cur)
        cur = []
trips = trips[1:]  # the first carried the ECHO request as well
if len(trips) < 3:
    sys.exit("rtt_split: too few complete round trips in " + sys.argv[1])
names = [
    ("agent: data pump reads the request (4 ms quiet gap) until its transport send", 0, 1),
    ("transport + kernel, agent -> server", 1, 2),
    ("server: command reader picks the message up and sends it to the app", 2, 3),
    ("server: app answers; server pump comes round to the wire and reads it", 3, 4),
    ("server: data pump's quiet gap until its transport send", 4, 5),
    ("transport + kernel, server -> agent", 5, 6),
    ("agent: command reader picks the message up and delivers it", 6, 7),
]
print("%d round trips traced" % len(trips))
print("%-78s %8s %8s" % ("hop", "median", "p90"))
rows = []
for label, a, b in names:
    xs = sorted((tr[b] - tr[a]) * 1000 for tr in trips)
    rows.append(xs)
    print("%-78s %6.3f ms %6.3f ms" % (label, statistics.median(xs), xs[int(0.9 * (len(xs) - 1))]))
# The wait before the agent's pump reads: from the previous delivery (the
# client answers at once) to this trip's read.
wait = sorted((trips[i][0] - trips[i - 1][7]) * 1000 for i in range(1, len(trips)))
print("%-78s %6.3f ms %6.3f ms" % ("agent: client's next request waits for the agent pump to come round", statistics.median(wait),
                                     wait[int(0.9 * (len(wait) - 1))]))
tot = sorted((trips[i][7] - trips[i - 1][7]) * 1000 for i in range(1, len(trips)))
print("%-78s %6.3f ms %6.3f ms" % ("whole round trip (delivery to delivery)", statistics.median(tot), tot[int(0.9 * (len(tot) - 1))]))
