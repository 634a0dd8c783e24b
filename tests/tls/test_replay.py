"""The CMD_AUTH replay. CMD_AUTH is the same 20 bytes every time, so a
hostile device the user connected to (pinned: the agent trusts it) keeps
what the agent sent it and replays it to another device that has the same
credentials. A device with authorized_clients refuses the attacker inside
the TLS handshake, whether it presents its own (device) key or none, so no
CMD_AUTH of it is ever read; the agent's own, listed key still gets in. The
control, a device without the list, takes the very same replay: that is the
hole the list closes (and shows the replay itself is sound)."""
import socket
import ssl
import struct
import threading

from tls_lib import (DID, E2E, FRAME_ACCEPT, FRAME_DATA, FRAME_HELLO, USER, _Listener, check,
                     client_context, cmd_auth, device_context, frame, hello_body, read_channel0,
                     read_frame, run)

VERSION_WORD = 0x01010000


class HostileDevice(_Listener):
    """Speaks just enough of a device to an agent to get its CMD_AUTH."""

    def __init__(self, port, identity_pem):
        self.ctx = device_context(identity_pem)
        self.captured = None
        self.got = threading.Event()
        self._listen(port)

    def _take(self, raw):
        threading.Thread(target=self._serve, args=(raw,), daemon=True).start()

    def _serve(self, raw):
        try:
            raw.settimeout(20)
            s = self.ctx.wrap_socket(raw, server_side=True)
            ftype, _, _ = read_frame(s)
            if ftype != FRAME_HELLO:
                return
            s.sendall(frame(FRAME_ACCEPT, 0, hello_body(DID)))
            s.sendall(frame(FRAME_DATA, 0, struct.pack("<I", VERSION_WORD)))
            if self.captured is None:
                self.captured = read_channel0(s, 20)
                self.got.set()
        except (OSError, ssl.SSLError, EOFError):
            pass
        finally:
            raw.close()


def replay(port, auth, identity_pem):
    """Plays the attacker towards the device at port: TLS (presenting
    identity_pem as client key when given), hello, the captured CMD_AUTH,
    a port-map count of 0. Returns what happened, as text."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        s = client_context(identity_pem).wrap_socket(raw, server_hostname=DID)
        s.sendall(frame(FRAME_HELLO, 0, hello_body(DID)))
        ftype, _, _ = read_frame(s)
        if ftype != FRAME_ACCEPT:
            return "hello refused (frame type %d)" % ftype
        read_channel0(s, 4)  # the server's version
        s.sendall(frame(FRAME_DATA, 0, auth))
        resp = read_channel0(s, 8)
        s.sendall(frame(FRAME_DATA, 0, struct.pack("<i", 0)))
        return "answered %s" % resp.hex()
    except ssl.SSLError as ex:
        return "TLS refused: %s" % ex
    except (OSError, EOFError) as ex:
        return "dropped: %s" % ex
    finally:
        raw.close()


def main():
    e = E2E("tls_replay")
    victim_port, control_port, hostile_port, local = e.port(), e.port(), e.port(), e.port()
    with open(e.password) as f:
        password = f.read()
    with open(e.aeskey) as f:
        key = f.read()

    victim = e.start_server(victim_port, [], name="victim")          # lists the agent's key
    control = e.start_server(control_port, [], name="control", clients="")  # checks no key
    hostile_path, hostile_fp = e.identity(DID, name="hostile")
    hostile = HostileDevice(hostile_port, hostile_path)

    # The user connects to the hostile device (pinned by its own key).
    agent = e.start_agent(hostile_port, [(local, 80)], name="agent_to_hostile", pin=hostile_fp)
    check(hostile.got.wait(30), "the hostile device got no CMD_AUTH:\n" + agent.text())
    agent.stop()
    check(hostile.captured == cmd_auth(USER, password, key),
          "the captured CMD_AUTH %s is not the one expected" % hostile.captured.hex())

    # Control: where client keys are not checked, the replay gets in.
    got = replay(control_port, hostile.captured, hostile_path)
    print("control: %s" % got, flush=True)
    control.wait_text(r"authenticated as %s" % USER, 10)

    # The victim lists only the agent's key: refused in the handshake.
    for label, ident, line in (
            ("its own device key", hostile_path,
             r"key SHA256 %s is not an authorized client: refused" % hostile_fp),
            ("no key", None, r"presented no client key: refused")):
        got = replay(victim_port, hostile.captured, ident)
        print("victim, attacker with %s: %s" % (label, got), flush=True)
        check(not got.startswith("answered"), "the victim answered a replayed CMD_AUTH: " + got)
        victim.wait_text(r"PeerLink: client at 127\.0\.0\.1:\d+: " + line
                         if ident else r"PeerLink: client at 127\.0\.0\.1:\d+ " + line, 10)
    log = victim.text()
    check("CMD_AUTH" not in log and "authenticated" not in log and "session " not in log,
          "the victim gave the attacker a session:\n" + log)

    # The agent's own, listed key gets in.
    agent = e.start_agent(victim_port, [(local, 80)], name="agent_to_victim")
    e.wait_tunnel(agent, [local])
    victim.wait_text(r"authenticated as %s" % USER, 10)


run(main)
