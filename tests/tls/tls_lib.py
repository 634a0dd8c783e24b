"""Proxies for the encryption tests, on top of the end-to-end fixture
(tests/e2e/e2e_lib.py, imported unchanged): a relay that records or alters
the bytes between agent and server, a man in the middle that ends the
agent's TLS with a key of its own, a device that presents any identity,
the bytes of CMD_AUTH as the agent builds them, and the few PeerLink frames
a hostile device or a replaying attacker needs (tests speak them by hand).

Every proxy runs its threads as daemons and serves 127.0.0.1 only.
"""
import ctypes
import ctypes.util
import os
import socket
import ssl
import struct
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import e2e_lib  # noqa: E402
from e2e_lib import (DID, E2E, USER, Fail, check, listening, need, run,  # noqa: E402,F401
                     start_web, wait_for)

ALPN = "peerlink/1"
CHUNK = 64 * 1024


# ---- CMD_AUTH ------------------------------------------------------------------

def _libcrypto():
    for name in ("libcrypto.so.3", ctypes.util.find_library("crypto")):
        if name:
            try:
                return ctypes.CDLL(name)
            except OSError:
                pass
    raise Fail("libcrypto not found")


def aes128_ecb_block(key16, block16):
    """One AES-128 block (FIPS-197) through libcrypto's block functions."""
    lib = _libcrypto()
    schedule = ctypes.create_string_buffer(512)  # AES_KEY is 244 bytes
    check(lib.AES_set_encrypt_key(key16, 128, schedule) == 0, "AES_set_encrypt_key failed")
    out = ctypes.create_string_buffer(16)
    lib.AES_encrypt(block16, out, schedule)
    return out.raw


def cmd_auth(user, password, key):
    """The 20 bytes of CMD_AUTH: the command word 0x01000010 little-endian,
    then AES-128-ECB of the first 16 bytes of "user:password" (zero-filled)
    under the key text zero-filled to 16 bytes."""
    cred = ("%s:%s" % (user, password)).encode()[:16].ljust(16, b"\0")
    k = key.encode()[:16].ljust(16, b"\0")
    return struct.pack("<I", 0x01000010) + aes128_ecb_block(k, cred)


# ---- a relay that records and alters -----------------------------------------------

class _Listener:
    """A listening socket on 127.0.0.1 whose accept thread hands each
    connection to self._take until the socket is closed."""

    def _listen(self, port, backlog=16):
        self.ls = socket.socket()
        self.ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ls.bind(("127.0.0.1", port))
        self.ls.listen(backlog)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.ls.accept()
            except OSError:
                return
            self._take(c)


class Relay(_Listener):
    """Forwards 127.0.0.1:listen_port to 127.0.0.1:target_port, one
    upstream connection per accepted one. Records every byte each way
    (c2s: agent to server, s2c: server to agent) per connection.

    flips: a list, one entry per connection in the order they arrive, of
    the offsets in that connection's server->agent stream whose byte is
    inverted (XOR 0xFF) on the way; connections past the list pass
    unchanged. flipped[i] lists the offsets actually altered on connection i.
    """

    def __init__(self, listen_port, target_port, flips=()):
        self.target = target_port
        self.flips = [sorted(f) for f in flips]
        self.lock = threading.Lock()
        self.c2s, self.s2c, self.flipped = [], [], []
        self._listen(listen_port)

    def connections(self):
        with self.lock:
            return len(self.c2s)

    def recorded(self):
        """All bytes seen, both directions, every connection."""
        with self.lock:
            return b"".join(bytes(b) for b in self.c2s + self.s2c)

    def _take(self, a):
        try:
            b = socket.create_connection(("127.0.0.1", self.target), timeout=10)
            b.settimeout(None)
        except OSError:
            a.close()
            return
        with self.lock:
            i = len(self.c2s)
            self.c2s.append(bytearray())
            self.s2c.append(bytearray())
            self.flipped.append([])
        flips = self.flips[i] if i < len(self.flips) else []
        threading.Thread(target=self._pump, args=(a, b, self.c2s[i], [], None),
                         daemon=True).start()
        threading.Thread(target=self._pump, args=(b, a, self.s2c[i], flips, self.flipped[i]),
                         daemon=True).start()

    def _pump(self, src, dst, record, flips, flipped):
        pos = 0
        try:
            while True:
                d = src.recv(CHUNK)
                if not d:
                    break
                if flips and flips[0] < pos + len(d):
                    d = bytearray(d)
                    while flips and flips[0] < pos + len(d):
                        off = flips.pop(0)
                        d[off - pos] ^= 0xFF
                        with self.lock:
                            flipped.append(off)
                    d = bytes(d)
                with self.lock:
                    record += d
                pos += len(d)
                dst.sendall(d)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


# ---- TLS endpoints of the tests' own ---------------------------------------------

def device_context(identity_pem):
    """A TLS 1.3 server context like a device's: the identity file's key
    and certificate, our ALPN name, no session tickets."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.maximum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(identity_pem)
    ctx.set_alpn_protocols([ALPN])
    try:
        ctx.num_tickets = 0
    except (AttributeError, ValueError):
        pass
    return ctx


def client_context(identity_pem=None):
    """A TLS 1.3 client that accepts any device (the man in the middle's
    side towards the real server), presenting identity_pem as its client
    certificate when given."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols([ALPN])
    if identity_pem:
        ctx.load_cert_chain(identity_pem)
    return ctx


# ---- PeerLink frames, by hand ---------------------------------------------------------

FRAME_DATA, FRAME_HELLO, FRAME_ACCEPT, FRAME_REFUSE = 1, 6, 7, 8
WINDOW = 256 * 1024


def frame(ftype, channel, payload):
    return struct.pack(">BBHI", ftype, channel, 0, len(payload)) + payload


def hello_body(did, window=WINDOW):
    return b"PLNK" + struct.pack(">HHIB", 2, 0, window, len(did)) + did.encode()


def read_exact(s, n):
    out = b""
    while len(out) < n:
        d = s.recv(n - len(out))
        if not d:
            raise EOFError("the peer closed after %d of %d bytes" % (len(out), n))
        out += d
    return out


def read_frame(s):
    """(type, channel, payload) of the next frame."""
    ftype, channel, _flags, length = struct.unpack(">BBHI", read_exact(s, 8))
    return ftype, channel, read_exact(s, length)


def read_channel0(s, n):
    """The next n bytes of channel 0, skipping credit, ping and pong frames."""
    out = b""
    while len(out) < n:
        ftype, channel, payload = read_frame(s)
        if ftype == FRAME_DATA and channel == 0:
            out += payload
        elif ftype not in (2, 3, 4):
            raise EOFError("frame type %d instead of channel 0 data" % ftype)
    return out


class TlsEndpoint(_Listener):
    """Accepts on 127.0.0.1:listen_port and ends TLS there with identity_pem.

    With target_port it is a man in the middle: for each agent it opens its
    own TLS session to the real server (SNI = the DID the agent asked for)
    and relays the plaintext both ways. Without it, it is a device that
    completes the handshake and then reads until the agent goes.

    connections: TCP connections accepted. handshakes: TLS handshakes
    completed with an agent (an agent that refuses the key may end before
    its side is finished). from_agent: the plaintext the agent sent after
    the handshake (nothing, when it refuses this key). upstream: sessions
    opened to the real server.
    """

    def __init__(self, listen_port, identity_pem, target_port=None):
        self.ctx = device_context(identity_pem)
        self.target = target_port
        self.lock = threading.Lock()
        self.connections = 0
        self.handshakes = 0
        self.upstream = 0
        self.from_agent = bytearray()
        self._listen(listen_port)

    def _take(self, a):
        with self.lock:
            self.connections += 1
        threading.Thread(target=self._serve, args=(a,), daemon=True).start()

    def _serve(self, raw):
        a = b = None
        try:
            raw.settimeout(20)
            a = self.ctx.wrap_socket(raw, server_side=True)
            with self.lock:
                self.handshakes += 1
            if self.target is not None:
                up = socket.create_connection(("127.0.0.1", self.target), timeout=10)
                b = client_context().wrap_socket(up, server_hostname=DID)
                with self.lock:
                    self.upstream += 1
                threading.Thread(target=self._copy, args=(b, a, None), daemon=True).start()
            self._copy(a, b, self.from_agent)
        except (OSError, ssl.SSLError):
            pass
        finally:
            for s in (a, b, raw):
                if s is not None:
                    try:
                        s.close()
                    except OSError:
                        pass

    def _copy(self, src, dst, record):
        try:
            while True:
                d = src.recv(CHUNK)
                if not d:
                    return
                if record is not None:
                    with self.lock:
                        record += d
                if dst is not None:
                    dst.sendall(d)
        except (OSError, ssl.SSLError):
            pass
        finally:
            if dst is not None:
                try:
                    dst.close()
                except OSError:
                    pass


# ---- a device-side application server that counts its clients -----------------------

class App(_Listener):
    """Listens on 127.0.0.1:port; each client is sent `payload` and closed.
    accepted counts the connections it ever took."""

    def __init__(self, port, payload=b"hello\n"):
        self.payload = payload
        self.accepted = 0
        self.lock = threading.Lock()
        self._listen(port, 64)

    def count(self):
        with self.lock:
            return self.accepted

    def _take(self, c):
        with self.lock:
            self.accepted += 1
        threading.Thread(target=self._send, args=(c,), daemon=True).start()

    def _send(self, c):
        try:
            c.sendall(self.payload)
            c.shutdown(socket.SHUT_WR)
            c.settimeout(5)
            while c.recv(CHUNK):
                pass
        except OSError:
            pass
        finally:
            c.close()


def fetch(port, timeout=30):
    """Connects to 127.0.0.1:port and reads until the end of the stream.
    Returns (bytes received, how it ended: 'eof', 'reset', 'timeout',
    'connect')."""
    got = bytearray()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
    except OSError:
        return bytes(got), "connect"
    s.settimeout(timeout)
    end = "eof"
    try:
        while True:
            d = s.recv(CHUNK)
            if not d:
                break
            got += d
    except socket.timeout:
        end = "timeout"
    except OSError:
        end = "reset"
    finally:
        s.close()
    return bytes(got), end
