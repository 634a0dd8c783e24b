"""Pending TLS handshakes against the real P2PTunnelServer: floods of
connections that send a ClientHello and never finish the handshake, first
from one loopback source, then from many (127.0.0.x), then from one again.
In every round:
  - the server's peak resident memory stays within a bound of its level
    before the flood (the listener holds at most 8 pending handshakes per
    source and 256 in all, and frees each one's TLS state when it drops it);
  - a real agent from 127.0.0.1, started while the flood holds, is
    connected within 1 s (it displaces the oldest stalled handshake);
  - the server drops the handshakes it kept once they are 10 s old (the
    flood's sockets see the close; nothing here sleeps for it);
  - once the flood has gone, the memory has been given back.
The figures: peak and final RSS above the level before, the handshakes
the server kept, the agent's connect time and the age of the dropped ones.
"""
import resource
import select
import signal
import socket
import ssl
import time

import rel_lib as rl
from rel_lib import E2E, check, run, wait_for

DID = "REL-P0"
CONNECTIONS = rl.pop_opt("connections", 2000, int)
# Above the level before the flood. Measured: +1 MiB with 8 kept, +11 MiB
# with 256 (before the bounds: +68 MiB for 2000 from one source), and +1 MiB
# once the flood has gone (+11 MiB when the free pages are not given back).
PEAK_BOUND_MIB = 20  # at any moment of a round
FINAL_BOUND_MIB = 6  # once the flood has gone
PER_SOURCE, TOTAL = 8, 256
DEADLINE = 10.0


def client_hello():
    """The first flight of a TLS 1.3 client offering our ALPN name."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["peerlink/1"])
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out, server_hostname=DID)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


class Flood:
    """n non-blocking connections to port, spread over the source addresses,
    each sending hello once connected and then only reading (whatever the
    server sends is discarded). closed[i]: when the server ended
    connection i (end of stream or reset), sent[i]: when its hello went."""

    def __init__(self, port, hello, sources, n):
        self.hello = hello
        self.socks, self.sent, self.closed = [], [None] * n, [None] * n
        self.poll = select.poll()
        self.index = {}
        for i in range(n):
            s = socket.socket()
            s.setblocking(False)
            s.bind((sources[i % len(sources)], 0))
            s.connect_ex(("127.0.0.1", port))
            self.socks.append(s)
            self.index[s.fileno()] = i
            self.poll.register(s, select.POLLOUT | select.POLLIN)

    def step(self, ms):
        for fd, ev in self.poll.poll(ms):
            i = self.index[fd]
            s = self.socks[i]
            now = time.monotonic()
            if self.sent[i] is None:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    self._end(i, now)  # refused or reset before it was accepted
                    continue
                try:
                    s.send(self.hello)
                    self.sent[i] = now
                    self.poll.modify(s, select.POLLIN)
                except OSError:
                    self._end(i, now)
                continue
            try:
                if s.recv(65536):
                    continue
            except BlockingIOError:
                continue
            except OSError:
                pass
            self._end(i, now)

    def _end(self, i, now):
        self.closed[i] = now
        self.poll.unregister(self.socks[i])

    def settled(self):
        """Every connection has sent its hello or has ended."""
        return all(self.sent[i] is not None or self.closed[i] is not None
                   for i in range(len(self.socks)))

    def held(self):
        return [i for i in range(len(self.socks))
                if self.sent[i] is not None and self.closed[i] is None]

    def run_until(self, cond, timeout, what):
        end = time.monotonic() + timeout
        while not cond():
            if time.monotonic() >= end:
                raise rl.Fail("timed out after %.0f s waiting for %s" % (timeout, what))
            self.step(20)

    def close(self):
        for s in self.socks:
            s.close()


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def peak_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = CONNECTIONS + 512
    if soft < want:
        if hard != resource.RLIM_INFINITY and hard < want:
            print("SKIP: %d descriptors needed, the limit is %d" % (want, hard))
            raise SystemExit(77)
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    e = E2E("pending_handshakes")
    echo_port, p2p, local = e.port(), e.port(), e.port()
    rl.start_apps(e, echo_port)
    server = rl.start_server(e, DID, p2p, [echo_port])
    hello = client_hello()

    def agent_round(name):
        """Starts an agent, waits for its tunnel; returns (agent, seconds)."""
        t0 = time.monotonic()
        agent = rl.start_agent(e, [(DID, "127.0.0.1", p2p, [(local, echo_port)])], name=name)
        rl.wait_connected(agent, DID, 20)
        return agent, time.monotonic() - t0

    # The level before: after one whole session, so TLS and the session's
    # own allocations have been made once.
    agent, warm = agent_round("agent_warm")
    wait_for(lambda: rl.listening(local), 10, "the local port")
    agent.stop(signal.SIGINT)
    server.wait_text(r"ended after", 10)
    base = rl.rss_kb(server.pid)
    print("server RSS before the floods %d KiB; agent connected in %.2f s without a flood"
          % (base, warm), flush=True)

    rounds = [("one source", ["127.0.0.1"], PER_SOURCE),
              ("64 sources", ["127.0.0.%d" % k for k in range(2, 66)], TOTAL),
              ("one source again", ["127.0.0.1"], PER_SOURCE)]
    for r, (what, sources, cap) in enumerate(rounds):
        reset_peak(server.pid)
        flood = Flood(p2p, hello, sources, CONNECTIONS)
        flood.run_until(flood.settled, 30, "the flood (%s) to be accepted or refused" % what)
        # Let the server take everything the kernel queued before counting.
        flood.run_until(lambda: len(flood.held()) <= cap, 5,
                        "the server to keep at most %d pending handshakes (%s)" % (cap, what))
        held = len(flood.held())
        t_agent = time.monotonic()
        agent = rl.start_agent(e, [(DID, "127.0.0.1", p2p, [(local, echo_port)])],
                               name="agent%d" % r)
        flood.run_until(lambda: agent.count(r"%s: connected, session" % DID, "out") > 0
                        or not agent.alive(), 20, "the agent to connect during the flood")
        took = time.monotonic() - t_agent
        peak = peak_kb(server.pid) - base
        # The handshakes still kept end at the deadline, counted from accept.
        flood.run_until(lambda: not flood.held(), DEADLINE + 5,
                        "the server to drop the pending handshakes (%s)" % what)
        kept = [i for i in range(CONNECTIONS)
                if flood.sent[i] is not None and flood.closed[i] - flood.sent[i] > 1.0]
        oldest = max((flood.closed[i] - flood.sent[i] for i in kept), default=0.0)
        flood.close()
        agent.stop(signal.SIGINT)
        server.wait_text(r"ended after", 10)
        final = None

        def given_back():
            nonlocal final
            final = rl.rss_kb(server.pid) - base
            return final < FINAL_BOUND_MIB * 1024

        try:
            wait_for(given_back, 5, "the memory to be given back")
        except rl.Fail:
            pass
        rl.figure("pending handshakes, %s: %d connections, %d kept, peak RSS +%.1f MiB, "
                  "after +%.1f MiB, agent in %.2f s, kept ones dropped at %.1f s"
                  % (what, CONNECTIONS, held, peak / 1024, final / 1024, took, oldest))
        check(held <= cap, "%s: %d pending handshakes kept, more than %d" % (what, held, cap))
        check(peak < PEAK_BOUND_MIB * 1024, "%s: peak RSS +%.1f MiB, bound %d MiB"
              % (what, peak / 1024, PEAK_BOUND_MIB))
        check(took < 1.0, "%s: the agent took %.2f s to connect" % (what, took))
        check(DEADLINE - 1 <= oldest <= DEADLINE + 2,
              "%s: the kept handshakes were dropped at %.1f s, not at the %.0f s deadline"
              % (what, oldest, DEADLINE))
        check(final < FINAL_BOUND_MIB * 1024, "%s: RSS still +%.1f MiB after the flood"
              % (what, final / 1024))
    check(server.alive(), "the server died")


if __name__ == "__main__":
    run(main)
