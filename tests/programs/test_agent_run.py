"""P2PTunnelAgent as a person sees it while it runs: quiet by default (the
library's log in the log file, time-stamped) and the log on stderr with -v;
opens the device refused counted per mapping in the status; a local port
taken while the link was down shown as such after the reconnect; Ctrl-C
ending the program within the bound, connected and while a connect is
still under way in the transport.
"""
import os
import re
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e_lib import (DID, E2E, SANITIZER_REPORT, check, listening, port_free, run,  # noqa: E402
                     start_web, wait_for)

STAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d "
# Generous: the program's own bound is 0.5 s; sanitizer builds are slower.
STOP_LIMIT_S = 2.0


def stop_timed(agent):
    """SIGINT, then the time until the process has exited."""
    t0 = time.monotonic()
    agent.p.send_signal(signal.SIGINT)
    rc = agent.wait(10)
    return rc, time.monotonic() - t0


def main():
    e = E2E("agent_run")
    os.environ["XDG_STATE_HOME"] = e.path("state")
    log = os.path.join(e.path("state"), "qx", "P2PTunnelAgent.log")
    web_port, closed_port, p2p_port = e.port(), e.port(), e.port()
    local_web, local_closed, local_v = e.port(), e.port(), e.port()
    www = e.path("www")
    os.makedirs(www, exist_ok=True)
    start_web(e, web_port, www)
    # Allowed, but nothing listens there: the device's open fails.
    server = e.start_server(p2p_port, [web_port, closed_port])

    # Quiet by default: the status on stdout, nothing of the library on
    # stderr; its lines in the log file, each with its time.
    agent = e.start_agent(p2p_port, [(local_web, web_port), (local_closed, closed_port)],
                          verbose=False)
    e.wait_tunnel(agent, [local_web, local_closed])
    wait_for(lambda: os.path.exists(log) and "Listen local prot OK: %d" % local_closed in open(log).read(),
             10, "the listener's lines in the log file")
    err = agent.text()
    check("P2P Connecting" not in err and "Auth is OK" not in err,
          "the library's log on stderr by default:\n" + err)
    check(re.search(r"(?m)^" + STAMP + r"P2P Connecting\.\.\. 1$", open(log).read()),
          "no time-stamped library line in the log file:\n" + open(log).read()[-2000:])
    check(os.stat(log).st_mode & 0o777 == 0o600, "the log file is not mode 600")

    # Two opens the device answers with a failure: counted for that mapping.
    out_mark = len(agent.text("out"))
    for n in (1, 2):
        c = socket.create_connection(("127.0.0.1", local_closed), timeout=10)
        try:
            c.recv(10)
        except OSError:
            pass
        c.close()
        agent.wait_text(r"%d->%d \(%d refused\)" % (local_closed, closed_port, n), 15,
                        which="out", start=out_mark)
    agent.wait_text(r"%d->%d \(2 refused\); 2 connections refused by the device: not allowed or "
                    r"nothing listening there; see its log" % (local_closed, closed_port), 15,
                    which="out", start=out_mark)
    check("%d->%d (" % (local_web, web_port) not in agent.text("out")[out_mark:],
          "the other mapping was counted too")

    # A local port taken while the link is down: after the reconnect the
    # status says so for that mapping, and clears once the port is free.
    out_mark = len(agent.text("out"))
    server.stop()
    agent.wait_text(r"%s: reconnecting \(link lost: device closed the session\)" % DID, 20,
                    which="out", start=out_mark)
    wait_for(lambda: port_free(local_web) and not listening(local_web), 10,
             "the listener to let go of its port")
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past TIME_WAIT, as the agent
    holder.bind(("127.0.0.1", local_web))
    holder.listen(1)
    server = e.start_server(p2p_port, [web_port, closed_port], name="server2")
    end = agent.wait_text(r"%s: connected, session .*; %d: cannot listen: address in use, retrying"
                          % (DID, local_web), 30, which="out", start=out_mark)
    holder.close()
    agent.wait_text(r"%s: connected, session [^;\n]*; server" % DID, 15, which="out", start=end)
    wait_for(lambda: listening(local_web), 10, "the port taken back")

    rc, took = stop_timed(agent)
    check(rc == 0, "exit status %s after Ctrl-C" % rc)
    err = agent.text()
    check("stopping..." in err and err.rstrip().endswith("P2PTunnelAgent: stopped"),
          "Ctrl-C: no 'stopping...' or lines after the end:\n" + err[-1000:])
    check(took < STOP_LIMIT_S, "Ctrl-C while connected took %.2f s" % took)
    print("Ctrl-C while connected: exited in %.3f s" % took)

    # -v: the library's log on stderr, each line with its time.
    agent = e.start_agent(p2p_port, [(local_v, web_port)], name="verbose")
    e.wait_tunnel(agent, [local_v])
    check(re.search(r"(?m)^" + STAMP + r"Auth is OK!!$", agent.text()),
          "-v: no time-stamped library line on stderr:\n" + agent.text()[-2000:])
    agent.stop()

    # Ctrl-C while the transport still tries to connect (nothing answers
    # there, and it goes on for its connect time-out of 10 s).
    agent = e.start_agent(e.port(), [(e.port(), web_port)], name="connecting", verbose=False)
    agent.wait_text(r"%s: connecting to 127\.0\.0\.1:\d+" % DID, 10, which="out")
    time.sleep(0.3)  # well inside the transport's connect, which is what is tested
    rc, took = stop_timed(agent)
    err = agent.text()
    check(rc == 0, "exit status %s after Ctrl-C while connecting:\n%s" % (rc, err))
    check(err.rstrip().endswith("P2PTunnelAgent: stopped"), "lines after the end:\n" + err)
    check(took < STOP_LIMIT_S, "Ctrl-C while connecting took %.2f s" % took)
    print("Ctrl-C while connecting: exited in %.3f s" % took)

    # The quiet agents' stderr went to the log file: a sanitizer's report too.
    m = SANITIZER_REPORT.search(open(log).read())
    check(m is None, "sanitizer report in the log file:\n" + open(log).read()[m.start():][:3000]
          if m else "")


run(main)
