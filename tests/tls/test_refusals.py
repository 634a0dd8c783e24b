"""Devices the agent must refuse, against the real programs: a wrong pin, no
pin, a man in the middle with a key of its own, a certificate for another
DID, and TLS on one side only. Each ends the connect with its own code in
the agent's status and in the library's log, with the transport's own log
line, and nothing reaches the device's application server. The right pin
then reaches it, which shows the application server would have seen a
connection. First the device side's own refusals: the server does not
start on an identity it must not use."""
import os
import re
import shutil
import subprocess

from tls_lib import (DID, E2E, USER, App, Fail, Relay, TlsEndpoint, check, fetch, run,
                     wait_for)

NO_PIN, KEY_MISMATCH, TLS_MISMATCH = -23, -24, -26


def server_refusals(e, port):
    """The server exits 2 with a clear reason, before it listens, on an
    identity that is missing, not configured, readable by others, or made
    for another DID."""
    own = e.identity(DID)[0]
    loose = e.path("identity-loose.pem")
    shutil.copy(own, loose)
    os.chmod(loose, 0o640)
    cases = [
        ("no identity configured", [], "no device identity configured"),
        ("identity file missing", ["--identity", e.path("absent.pem")], "--new-identity"),
        ("identity readable by group", ["--identity", loose], "chmod 600"),
        ("identity of another DID", ["--identity", e.identity("OTHER-0001")[0]],
         "names device 'OTHER-0001'"),
    ]
    base = [os.path.join(e.bin, "P2PTunnelServer"), "--did", DID, "--listen",
            "127.0.0.1:%d" % port, "--user", USER, "--password-file", e.password,
            "--aes-key-file", e.aeskey]
    for what, extra, reason in cases:
        try:
            r = subprocess.run(base + extra, capture_output=True, text=True, timeout=10)
        except subprocess.TimeoutExpired:
            raise Fail("%s: the server started" % what)
        check(r.returncode == 2 and reason in r.stderr,
              "%s: exit %d, want 2 with '%s':\n%s" % (what, r.returncode, reason, r.stderr))


def main():
    e = E2E("tls_refusals")
    app_port, p2p, plain_p2p, relay_port, mitm_port, fake_port = (e.port() for _ in range(6))
    server_refusals(e, p2p)
    app = App(app_port, b"the device's application\n")
    e.start_server(p2p, [app_port])
    e.start_server(plain_p2p, [app_port], name="server_plain",
                                  extra=["--transport-options", "tls=off"])
    own_path, own_fp = e.identity(DID)
    mitm_path, mitm_fp = e.identity(DID, name="mitm")   # same DID, another key
    other_path, other_fp = e.identity("OTHER-0001")     # another DID
    relay = Relay(relay_port, p2p)
    mitm = TlsEndpoint(mitm_port, mitm_path, target_port=p2p)
    fake = TlsEndpoint(fake_port, other_path)

    cases = [
        # (name, agent's device port, pin, init extra, code)
        ("wrong pin", p2p, mitm_fp, "", KEY_MISMATCH),
        ("no pin", relay_port, "", "", NO_PIN),
        ("man in the middle with its own key", mitm_port, own_fp, "", KEY_MISMATCH),
        ("certificate for another DID, pinned key", fake_port, other_fp, "", KEY_MISMATCH),
        ("TLS agent, plain server", plain_p2p, own_fp, "", TLS_MISMATCH),
        ("plain agent, TLS server", p2p, "", "tls=off", TLS_MISMATCH),
    ]
    for i, (what, port, pin, extra, code) in enumerate(cases):
        local = e.port()
        agent = e.start_agent(port, [(local, app_port)], name="agent%d" % i, pin=pin,
                              init_extra=extra)
        agent.wait_text(r"%s: failed: P2P connect failed: %d \(" % (DID, code), 30, which="out")
        agent.stop()
        err = agent.text()
        check(re.search(r"P2P connect failed for: %d\b" % code, err) is not None,
              "%s: the library did not log code %d:\n%s" % (what, code, err[-2000:]))
        lines = [ln for ln in err.splitlines() if "PeerLink: " in ln and DID in ln]
        check(lines, "%s: no line of the transport's own about %s in the agent's log:\n%s"
              % (what, DID, err[-2000:]))
        check(app.count() == 0, "%s: the application server got a connection" % what)
        print("%-42s %d  %s" % (what, code, lines[0]), flush=True)

    check(relay.connections() == 0, "no pin: the agent connected to the device anyway")
    check(mitm.connections >= 1 and fake.connections >= 1,
          "the agent never reached the impostors (%d, %d): the test saw nothing"
          % (mitm.connections, fake.connections))
    check(len(mitm.from_agent) == 0 and len(fake.from_agent) == 0,
          "the agent sent %d / %d bytes inside TLS to a device it refused"
          % (len(mitm.from_agent), len(fake.from_agent)))

    # The right pin reaches the application server.
    local = e.port()
    agent = e.start_agent(p2p, [(local, app_port)], name="agent_right")
    e.wait_tunnel(agent, [local])
    got, end = fetch(local)
    check(got == b"the device's application\n", "right pin: got %r (%s)" % (got, end))
    wait_for(lambda: app.count() == 1, 10, "the application server's one connection")


run(main)
