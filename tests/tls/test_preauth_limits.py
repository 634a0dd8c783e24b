"""Sessions that never authenticate cannot lock agents out, and parallel
guesses are limited.

Squatting: a client of the test's own from 127.0.0.3 opens 8 sessions at
once (TLS and the transport hello done, then silence) against a server with
8 client slots. Only 2 of them may wait to authenticate (the rest are
refused at once, one log line naming the source); an agent from 127.0.0.1
connects within 2 s meanwhile. Then the squatter drops its sessions and
reconnects: every drop counts as a failure, so its source is soon under the
penalty, and the agent never noticed.

Parallel guesses: from 127.0.0.4, rounds of 8 sessions opened together,
each sending a wrong CMD_AUTH once the round is open. The server evaluates
at most 5 of them (its log lines of evaluated CMD_AUTH) before the penalty
stops the rest, whether they arrive at a new session or at CMD_AUTH.

A source address other than 127.0.0.1 must be bound explicitly: a connect to
127.0.0.2 still comes from 127.0.0.1 on Linux.
"""
import re
import signal
import socket
import ssl
import struct
import sys
import threading
import time

from tls_lib import DID, E2E, USER, Fail, check, client_context, cmd_auth, run, wait_for

SQUATTER, GUESSER = "127.0.0.3", "127.0.0.4"
SESSIONS = 8  # as many as the server has client slots
WAITING_PER_SOURCE = 2
PENALTY_LIMIT = 5

DATA, CLOSE, PING, PONG, HELLO, HELLO_ACCEPT, HELLO_REFUSE = 1, 5, 3, 4, 6, 7, 8


class Refused(Exception):
    """The transport answered the hello with a refusal."""


class RawPeer:
    """A PeerLink client of the test's own: TCP from `source`, TLS 1.3 (the
    device's key is not checked), the hello, then frames on channel 0."""

    def __init__(self, port, source, timeout=10):
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                       source_address=(source, 0))
        self.s = client_context().wrap_socket(raw, server_hostname=DID)
        did = DID.encode()
        self.frame(HELLO, b"PLNK" + struct.pack(">HHIB", 2, 0, 1 << 20, len(did)) + did)
        kind, _ = self.read_frame()
        if kind == HELLO_REFUSE:
            self.drop()
            raise Refused()
        check(kind == HELLO_ACCEPT, "the transport answered the hello with frame type %s" % kind)
        self.data = bytearray()

    def frame(self, kind, payload):
        self.s.sendall(struct.pack(">BBHI", kind, 0, 0, len(payload)) + payload)

    def _exact(self, n):
        b = bytearray()
        while len(b) < n:
            d = self.s.recv(n - len(b))
            if not d:
                raise EOFError
            b += d
        return bytes(b)

    def read_frame(self):
        kind, _, _, n = struct.unpack(">BBHI", self._exact(8))
        return kind, self._exact(n)

    def read_data(self, n):
        """n bytes of channel 0, answering pings; None when the session
        ends first (refused, closed or reset)."""
        try:
            while len(self.data) < n:
                kind, payload = self.read_frame()
                if kind == DATA:
                    self.data += payload
                elif kind == PING:
                    self.frame(PONG, payload)
                elif kind == CLOSE:
                    return None
        except (OSError, EOFError, ssl.SSLError):
            return None
        out, self.data = bytes(self.data[:n]), self.data[n:]
        return out

    def drop(self):
        """Ends the connection without a close frame: a link reset."""
        try:
            self.s.close()
        except OSError:
            pass


def open_round(port, source, n):
    """Opens n sessions at once; returns those the server took (it sent its
    version word) and how many it refused."""
    peers, refused = [], []
    lock = threading.Lock()

    def one():
        # A hello the transport itself turns away is tried again: the
        # server's own limits are what is tested.
        for _ in range(50):
            try:
                p = RawPeer(port, source)
                break
            except Refused:
                continue
            except (OSError, ssl.SSLError, Fail) as ex:
                with lock:
                    refused.append(str(ex))
                return
        else:
            with lock:
                refused.append("the transport refused every hello")
            return
        took = p.read_data(4) is not None
        if not took:
            p.drop()
        with lock:
            (peers if took else refused).append(p)

    threads = [threading.Thread(target=one) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    return peers, len(refused)


def squatting(e, server, p2p_port, local_port):
    held, refused = open_round(p2p_port, SQUATTER, SESSIONS)
    print("squatter: %d sessions waiting, %d refused" % (len(held), refused))
    started = time.monotonic()
    agent = e.start_agent(p2p_port, [(local_port, 80)], name="agent")
    e.wait_tunnel(agent, [], timeout=10)
    took = time.monotonic() - started
    print("agent connected in %.2f s while the squatter held %d sessions" % (took, len(held)))
    check(took <= 2.0, "the agent needed %.1f s to connect beside the squatter" % took)
    check(len(held) <= WAITING_PER_SOURCE,
          "%d sessions from one source wait to authenticate" % len(held))
    server.wait_text(r"from %s:\d+: refused: %d sessions from %s are already waiting to "
                     r"authenticate" % (re.escape(SQUATTER), WAITING_PER_SOURCE,
                                        re.escape(SQUATTER)), 5)

    # Drop and reconnect: each drop is a failure of the source, whatever
    # ended the session, until the penalty refuses it.
    penalty = r"refusing sessions from %s\b" % re.escape(SQUATTER)
    end = time.monotonic() + 30
    while not re.search(penalty, server.text()) and time.monotonic() < end:
        for p in held:
            p.drop()
        held, _ = open_round(p2p_port, SQUATTER, SESSIONS)
    for p in held:
        p.drop()
    server.wait_text(penalty, 5)
    check(server.count(r"from %s:\d+: reading CMD_AUTH failed: -14 \(link reset\) \(\d of 5"
                       % re.escape(SQUATTER)) > 0, "dropped sessions were not counted")
    server.wait_text(r"from %s:\d+: refused: too many failed authentications from %s"
                     % (re.escape(SQUATTER), re.escape(SQUATTER)), 10)
    check(agent.alive() and agent.count(r"P2P connect broken!") == 0,
          "the agent's session suffered from the squatter")
    check(agent.count(r"connected, session", which="out") == 1, "the agent reconnected")
    return agent


def parallel_guesses(e, server, p2p_port):
    evaluated = r"from %s:\d+: authentication failed" % re.escape(GUESSER)
    ended = r"from %s:\d+: (authentication failed|CMD_AUTH not evaluated)" % re.escape(GUESSER)
    wrong = cmd_auth(USER, "not-the-password", open(e.aeskey).read())
    refused_now = r"from %s:\d+: refused: too many failed authentications" % re.escape(GUESSER)
    sent = 0
    for _ in range(30):
        if re.search(refused_now, server.text()):
            break  # the penalty refuses new sessions now
        peers, _ = open_round(p2p_port, GUESSER, SESSIONS)
        if not peers:
            continue  # the last round's sessions still wait to be closed
        barrier = threading.Barrier(len(peers))

        def guess(p):
            barrier.wait(10)
            try:
                p.frame(DATA, wrong)
            except OSError:
                pass
            p.read_data(8)
            p.drop()

        threads = [threading.Thread(target=guess, args=(p,)) for p in peers]
        for t in threads:
            t.start()
        for t in threads:
            t.join(20)
        sent += len(peers)
        # Each guess sent ends in one server line: evaluated or not.
        wait_for(lambda: server.count(ended) >= sent, 10, "the server's verdict on every guess")
    n = server.count(evaluated)
    print("%d guesses sent in parallel rounds, %d evaluated" % (sent, n))
    check(n <= PENALTY_LIMIT, "%d guesses from one source evaluated, at most %d allowed"
          % (n, PENALTY_LIMIT))
    server.wait_text(r"refusing sessions from %s\b" % re.escape(GUESSER), 5)


def main():
    e = E2E("preauth_limits")
    p2p_port, local_port = e.port(), e.port()
    for source in (SQUATTER, GUESSER):
        try:
            socket.create_connection(("127.0.0.1", 1), timeout=1, source_address=(source, 0))
        except ConnectionRefusedError:
            pass
        except OSError as ex:
            print("SKIP: cannot connect from %s: %s" % (source, ex))
            sys.exit(77)
    # No client key list: the raw peers hold no key, and the squatter and
    # guesser stand for clients that get through TLS (a listed key that was
    # stolen, or a device that checks no keys); unlisted keys never reach
    # this stage.
    server = e.start_server(p2p_port, [], clients="", extra=["--max-clients", str(SESSIONS)])
    agent = squatting(e, server, p2p_port, local_port)
    parallel_guesses(e, server, p2p_port)
    check(agent.alive() and agent.count(r"P2P connect broken!") == 0,
          "the agent's session suffered from the guesses")
    rc = agent.stop(signal.SIGINT)
    check(rc == 0, "agent exit status %s" % rc)


run(main)
