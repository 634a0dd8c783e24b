"""Floods against the real P2PTunnelServer from a peer that never reads.

  pings:    before authenticating, a raw transport client (tls=off) sends
            256 MiB of ping frames and reads nothing;
  refusals: an authenticated raw client with eight port mappings sends
            CMD_WIRE_OPEN for a target the server does not allow on every
            channel, as fast as the server consumes them, and reads nothing.
            It learns what the server consumed from the server's log (the
            library's "Process_CMD - CMD_WIRE_OPEN  CH= n" line per request),
            so it sends all the credit that consumption returns, had it read
            it: the worst a peer that never reads can do.

Either way the server's resident set must stay within 16 MiB of where it
was before the flood, the flooded session must end (a protocol error) or
stay bounded, and a legitimate agent moves data through the server during
the flood and after it. --only pings|refusals runs one of the two.
"""
import os
import re
import socket
import struct
import sys
import threading
import time

import rel_lib as rl
from rel_lib import E2E, check, run, wait_for

sys.path.insert(0, os.path.join(rl.HERE, "..", "tls"))
import tls_lib  # noqa: E402  (CMD_AUTH and AES-128 blocks through libcrypto)

DID = "REL-F0"
BOUND_KB = 16 * 1024
WINDOW = 256 * 1024  # the server's receive window per channel (the default)
WIRE_OPEN = 0x11000020
REQUEST = 36  # command word + 32 bytes
ONLY = rl.pop_opt("only", "")  # "pings" or "refusals": that flood alone


def frame(ftype, ch, payload):
    return struct.pack(">BBHI", ftype, ch, 0, len(payload)) + payload


def hello(did):
    # Protocol version 2, a receive window of 64 MiB: the server's sends never
    # wait for credit.
    body = b"PLNK" + struct.pack(">HHI", 2, 0, 64 << 20) + bytes([len(did)]) + did.encode()
    return frame(6, 0, body)


def raw_client(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # what it never reads piles up less
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    s.sendall(hello(DID))
    return s


class Frames:
    """The frames a raw session receives, read only while asked for."""

    def __init__(self, s):
        self.s, self.buf = s, b""

    def until(self, want):
        """Reads frames until want(type, channel, payload) returns True."""
        while True:
            while len(self.buf) >= 8:
                t, ch, _, n = struct.unpack(">BBHI", self.buf[:8])
                if len(self.buf) < 8 + n:
                    break
                payload, self.buf = self.buf[8:8 + n], self.buf[8 + n:]
                if want(t, ch, payload):
                    return
            d = self.s.recv(65536)
            check(d, "the server closed the raw session during its handshake")
            self.buf += d


class RssWatch:
    """Samples a process's resident set every 5 ms; peak growth over base."""

    def __init__(self, pid):
        self.pid = pid
        self.base = rl.rss_kb(pid)
        self.peak = self.base
        self.stop = False
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        while not self.stop:
            self.peak = max(self.peak, rl.rss_kb(self.pid))
            time.sleep(0.005)  # sampling, not waiting

    def growth(self):
        return self.peak - self.base

    def over(self):
        return self.growth() > BOUND_KB

    def end(self):
        self.stop = True
        self.t.join()
        return self.growth()


class Legit:
    """Wires through the legitimate agent, one after the other, until stopped."""

    def __init__(self, port):
        self.port, self.results, self.stop = port, [], False
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        seed = 100
        while not self.stop:
            self.results.append(rl.wire_transfer(self.port, 1 << 20, seed))
            seed += 1

    def end(self):
        self.stop = True
        self.t.join(60)
        bad = [r for r in self.results if not r["ok"]]
        check(self.results and not bad, "legitimate wires failed beside the flood: %s" % bad[:2])
        return len(self.results)


def ping_flood(e, srv, p2p, local):
    burst = b"".join(frame(3, 0, struct.pack(">Q", i)) for i in range(65536))  # 1 MiB
    legit = Legit(local)
    rss = RssWatch(srv.pid)
    s = raw_client(p2p)
    sent = 0
    try:
        while sent < 256 and not rss.over():
            s.sendall(burst)
            sent += 1
    except OSError as ex:
        print("the server ended the ping flood after %d MiB: %s" % (sent, ex))
    growth = rss.end()
    s.close()
    wires = legit.end()
    rl.figure("ping flood before authentication: %d MiB of pings, server resident set +%d KiB; "
              "%d legitimate wires beside it" % (sent, growth, wires))
    check(growth < BOUND_KB, "the server grew by %d KiB under %d MiB of pings" % (growth, sent))
    check(srv.alive(), "the server died under the ping flood")


def refusal_flood(e, srv, p2p, local):
    with open(e.password) as f:
        password = f.read()
    with open(e.aeskey) as f:
        key = f.read()
    k16 = key.encode()[:16].ljust(16, b"\0")
    s = raw_client(p2p)
    frames = Frames(s)
    frames.until(lambda t, ch, p: t == 7)  # hello-accept
    s.sendall(frame(1, 0, tls_lib.cmd_auth(rl.USER, password, key)))
    got = bytearray()

    def auth_resp(t, ch, p):
        got.extend(p if t == 1 and ch == 0 else b"")
        return len(got) >= 12  # the version word, then CMD_AUTH_RESP

    frames.until(auth_resp)
    check(got[4:8] == struct.pack("<I", 0x02000004), "no CMD_AUTH_RESP: %r" % bytes(got))
    s.sendall(frame(1, 0, struct.pack("<i", 8)))  # eight port mappings: channels 0..7
    srv.wait_text(r"authenticated as %s, 8 port mapping" % rl.USER, 10)
    # Everything from here on is never read.
    plain = struct.pack("<iHHI8s", 7, 2, socket.htons(1), socket.htonl(0x7F000001), b"")
    plain = plain.ljust(32, b"\0")
    body = struct.pack("<I", WIRE_OPEN) + tls_lib.aes128_ecb_block(k16, plain[:16]) + \
        tls_lib.aes128_ecb_block(k16, plain[16:])
    requests = [frame(1, ch, body) for ch in range(8)]

    log = srv.err_path
    offset = os.path.getsize(log)
    consumed = [0] * 8
    line = re.compile(rb"Process_CMD - CMD_WIRE_OPEN  CH= (\d)")
    legit = Legit(local)
    rss = RssWatch(srv.pid)
    sent = [0] * 8
    ended = None
    deadline = time.monotonic() + 120
    while ended is None and not rss.over() and time.monotonic() < deadline:
        with open(log, "rb") as f:
            f.seek(offset)
            chunk = f.read()
        cut = chunk.rfind(b"\n") + 1
        offset += cut
        for m in line.finditer(chunk[:cut]):
            consumed[int(m.group(1))] += REQUEST
        out = []
        for ch in range(8):
            # What the server's reader returns as it consumes (in quarter
            # windows), had it been read: the window, plus the consumption
            # less half a window.
            allow = WINDOW + max(0, consumed[ch] - WINDOW // 2)
            n = max(0, (allow - sent[ch]) // REQUEST)  # credit counts payload bytes
            out.append(requests[ch] * n)
            sent[ch] += n * REQUEST
        try:
            s.sendall(b"".join(out))
        except OSError as ex:
            ended = "send failed: %s" % ex
        if "link broken" in chunk.decode("utf-8", "replace"):
            ended = "the server ended the session"
        time.sleep(0.01)  # the log is polled: the server's consumption has no other signal
    growth = rss.end()
    wires = legit.end()
    total = sum(consumed) // REQUEST
    rl.figure("refusal flood: %d requests answered, server resident set +%d KiB, session: %s; "
              "%d legitimate wires beside it" % (total, growth, ended or "still up", wires))
    check(growth < BOUND_KB, "the server grew by %d KiB under %d refused requests"
          % (growth, total))
    check(ended is not None, "the flooded session neither ended nor stopped growing")
    srv.wait_text(r"link broken: -15", 20)
    s.close()


def main():
    e = E2E("rss_flood")
    echo = e.port()
    p2p = e.port()
    local = e.port()
    rl.start_apps(e, echo)
    srv = rl.start_server(e, DID, p2p, [echo], options="tls=off")
    agent = rl.start_agent(e, [(DID, "127.0.0.1", p2p, [(local, echo)])], init_extra="tls=off")
    rl.wait_connected(agent, DID, 20)
    wait_for(lambda: rl.listening(local), 10, "the agent's local port")
    first = rl.wire_transfer(local, 1 << 20, 1)
    check(first["ok"], "the tunnel does not work before the floods: %s" % first)
    if ONLY != "refusals":
        ping_flood(e, srv, p2p, local)
    if ONLY != "pings":
        refusal_flood(e, srv, p2p, local)
    after = rl.wire_transfer(local, 4 << 20, 2)
    check(after["ok"], "the tunnel does not work after the floods: %s" % after)


if __name__ == "__main__":
    run(main)
