"""Half-open link: a proxy between agent and server stops forwarding without
closing anything. Both ends run the transport with keepalive=1;timeout=3.
  - the agent sees the break ("P2P connect broken!") within the transport's
    time-out + 1 s of the freeze, and its in-flight client is closed;
  - the server ends that session on its own, while the proxy is still frozen
    (no stale session is left waiting for a peer that is gone);
  - when the proxy forwards again the agent reconnects, a new wire works,
    and the server serves exactly one session.
"""
import re
import signal
import threading
import time

import rel_lib as rl
from rel_lib import E2E, check, run, wait_for

KEEPALIVE, TIMEOUT = 1, 3
OPTS = "keepalive=%d;timeout=%d" % (KEEPALIVE, TIMEOUT)


def sessions(server):
    """(authenticated, ended) session numbers in the server's log."""
    t = server.text()
    auth = re.findall(r"session (\d+) from \S+: authenticated", t)
    ended = re.findall(r"session (\d+) from \S+: ended after", t)
    return auth, ended


def main():
    e = E2E("half_open")
    echo_port, p2p, proxy_port, local = e.port(), e.port(), e.port(), e.port()
    rl.start_apps(e, echo_port)
    did = "REL-H0"
    server = rl.start_server(e, did, p2p, [echo_port], options=OPTS)
    proxy = rl.Proxy(proxy_port, p2p)
    agent = rl.start_agent(e, [(did, "127.0.0.1", proxy_port, [(local, echo_port)])],
                           init_extra=OPTS)
    rl.wait_connected(agent, did, 20)
    wait_for(lambda: rl.listening(local), 10, "the local port")
    r = rl.wire_transfer(local, 256 * 1024, 1)
    check(r["ok"], "transfer before the freeze failed: %s" % r)
    base_srv_fd = rl.fd_count(server.pid)

    # A transfer in flight when the link goes silent.
    progress = [0]
    res = {}

    def go():
        res.update(rl.wire_transfer(local, 1 << 30, 2, idle_timeout=TIMEOUT + 10,
                                    on_progress=lambda n: progress.__setitem__(0, n)))
        res["closed_at"] = time.monotonic()

    t = threading.Thread(target=go, daemon=True)
    t.start()
    wait_for(lambda: progress[0] > 512 * 1024, 20, "the transfer to be under way")
    err_mark, out_mark = len(agent.text()), len(agent.text("out"))
    srv_mark = len(server.text())
    proxy.freeze()
    t_freeze = time.monotonic()
    agent.wait_text(r"P2P connect broken!", TIMEOUT + 5, start=err_mark)
    seen = time.monotonic() - t_freeze
    # The server's end of the same session, with the proxy still frozen.
    old = sessions(server)[0][-1]
    server.wait_text(r"session %s from \S+: ended after" % old, TIMEOUT + 5, start=srv_mark)
    srv_seen = time.monotonic() - t_freeze
    t.join(TIMEOUT + 15)
    check(res.get("end") in ("eof", "reset"), "in-flight client ended '%s'" % res.get("end"))
    check(res["prefix_ok"], "in-flight client got bytes it did not send")
    print("break seen by the agent %.2f s, by the server %.2f s after the freeze (bound %d s)"
          % (seen, srv_seen, TIMEOUT + 1), flush=True)

    proxy.thaw()
    t_thaw = time.monotonic()
    rl.wait_connected(agent, did, 30, start=out_mark)
    back = time.monotonic() - t_thaw
    wait_for(lambda: rl.listening(local), 10, "the local port after the reconnect")
    r = rl.wire_transfer(local, 256 * 1024, 3)
    check(r["ok"], "transfer after the thaw failed: %s" % r)

    def one_live():
        auth, ended = sessions(server)
        live = set(auth) - set(ended)
        return len(live) == 1 and live
    live = wait_for(one_live, 10, "the server to serve exactly one session")
    wait_for(lambda: rl.fd_count(server.pid) <= base_srv_fd, 10,
             "the server's descriptors to return to %d (now %d)"
             % (base_srv_fd, rl.fd_count(server.pid)))
    rl.figure("break seen in %.2f s by the agent, %.2f s by the server (bound %d s), "
              "reconnected %.2f s after the link returned, server sessions live: %d"
              % (seen, srv_seen, TIMEOUT + 1, back, len(live)))
    check(seen <= TIMEOUT + 1, "the agent saw the break after %.2f s" % seen)
    check(srv_seen <= TIMEOUT + 1, "the server saw the break after %.2f s" % srv_seen)
    check(agent.stop(signal.SIGINT) == 0, "agent exit status after SIGINT")


run(main)
