"""Client keys, program to program. A server with authorized_clients lets in
only the agents whose key it lists: an agent with another key, or with
none, is refused in the TLS handshake (the server never reads a CMD_AUTH of
it; the agent stops with the transport's own code), each refusal is one
line naming the key and the source, and it counts towards the penalty. The
list is read again when the file changes (in place or replaced) and on
SIGHUP, without a restart. A server without the list says once that keys
are not checked and takes any agent."""
import os
import re
import signal
import subprocess

from e2e_lib import E2E, check, run

REFUSED = "-28 (the device does not accept this client's key"


def expect_refused(e, server, p2p, name, identity, local, fp=None):
    """Starts an agent that must be refused for its key, and checks both logs."""
    start = len(server.text())
    agent = e.start_agent(p2p, [(local, 80)], name=name, identity=identity)
    rc = agent.wait(30)
    err = agent.text()
    check(rc == 1, "%s: exit status %s after a refused key:\n%s" % (name, rc, err[-2000:]))
    check("stopped: P2P connect failed: " + REFUSED in err, "%s: no reason given:\n%s"
          % (name, err[-2000:]))
    check("connected, session" not in agent.text("out"), "%s: reported connected" % name)
    line = (r"client at 127\.0\.0\.1:\d+: key SHA256 %s is not an authorized client" % re.escape(fp)
            if fp else r"client at 127\.0\.0\.1:\d+ presented no client key: refused")
    server.wait_text(line, 10, start=start)
    new = server.text()[start:]
    check(len(re.findall(line, new)) == 1,
          "%s: not one refusal line (Connect retried?):\n%s" % (name, new))
    check("CMD_AUTH" not in new and "authenticated" not in new,
          "%s: the server gave a refused key a session:\n%s" % (name, new))
    return agent


def main():
    e = E2E("client_keys")
    p2p, open_p2p, local = e.port(), e.port(), e.port()
    listed = e.authorize(["agent"])
    server = e.start_server(p2p, [], clients=listed)
    server.wait_text(r"client keys: only those listed in ", 10)
    other_fp = e.client_identity("other")[1]

    # The listed key gets in.
    agent = e.start_agent(p2p, [(local, 80)], name="listed")
    e.wait_tunnel(agent, [local])
    agent.stop()

    # Another key, and none: refused before any CMD_AUTH.
    expect_refused(e, server, p2p, "unlisted", "other", local, other_fp)
    expect_refused(e, server, p2p, "keyless", "", local)

    # The list changes without a restart: replaced, then edited in place.
    e.authorize(["agent", "other"])
    agent = e.start_agent(p2p, [(local, 80)], name="added", identity="other")
    e.wait_tunnel(agent, [local])
    agent.stop()
    with open(listed, "w") as f:
        f.write("# the other agent was revoked\n%s agent\n" % e.client_identity()[1])
    expect_refused(e, server, p2p, "revoked", "other", local, other_fp)

    # SIGHUP reads it again at once (and says what it found).
    start = len(server.text())
    server.send(signal.SIGHUP)
    server.wait_text(r"authorized clients: 1 key\(s\) from ", 10, start=start)
    server.wait_text(r"SIGHUP: authorized clients read again: done", 10, start=start)
    check(server.alive(), "SIGHUP ended the server")

    # Refusals count towards the penalty: 3 so far, 2 more start it, and
    # then even the listed agent from that address is refused.
    expect_refused(e, server, p2p, "keyless2", "", local)
    expect_refused(e, server, p2p, "keyless3", "", local)
    server.wait_text(r"client key refused; 5 failures within a minute: refusing sessions from "
                     r"it for 60 s", 10)
    agent = e.start_agent(p2p, [(local, 80)], name="during_penalty")
    server.wait_text(r"refused: too many failed authentications from 127\.0\.0\.1", 20)
    agent.stop()

    # Without the list: said once at start, and any agent key or none is taken.
    open_server = e.start_server(open_p2p, [], name="open_server", clients="")
    open_server.wait_text(r"client keys are not checked \(no authorized_clients\)", 10)
    agent = e.start_agent(open_p2p, [(local, 80)], name="keyless_open", identity="")
    e.wait_tunnel(agent, [local])
    agent.stop()
    check(open_server.count(r"client keys are not checked") == 1, "the note is not said once")
    # --new-identity never overwrites an identity.
    path, fp = e.client_identity()
    with open(path) as f:
        before = f.read()
    r = subprocess.run([os.path.join(e.bin, "P2PTunnelAgent"), "--new-identity", path],
                       capture_output=True, text=True, timeout=30)
    check(r.returncode != 0 and r.stdout == "" and "never overwritten" in r.stderr,
          "--new-identity over an existing file: %d %r %r" % (r.returncode, r.stdout, r.stderr))
    with open(path) as f:
        check(f.read() == before, "--new-identity changed an existing identity")
    print("client keys: listed in, unlisted and keyless refused, reloads and penalty seen")


run(main)
