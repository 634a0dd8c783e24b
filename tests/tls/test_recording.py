"""A recording relay between agent and server while curl fetches a file
that holds a known marker through the tunnel. With TLS (the default) the
recording holds neither the marker nor the 20 bytes of CMD_AUTH; with
tls=off on both sides the same recording holds both, which shows that the
relay sees the session's traffic and that CMD_AUTH is computed right."""
import os
import secrets
import subprocess

from tls_lib import E2E, USER, Relay, check, cmd_auth, need, run, start_web


def main():
    need("curl")
    e = E2E("tls_recording")
    web_port = e.port()
    www = e.path("www")
    os.makedirs(www, exist_ok=True)
    marker = "MARKER-%s" % secrets.token_hex(16)
    body = "".join("%s line %06d\n" % (marker, i) for i in range(4000)).encode()
    with open(os.path.join(www, "marked.txt"), "wb") as f:
        f.write(body)
    start_web(e, web_port, www)
    with open(e.password) as f:
        password = f.read()
    with open(e.aeskey) as f:
        key = f.read()
    auth = cmd_auth(USER, password, key)

    for mode in ("tls", "plain"):
        p2p, relay_port, local = e.port(), e.port(), e.port()
        plain = mode == "plain"
        server = e.start_server(p2p, [web_port], name="server_" + mode,
                                extra=["--transport-options", "tls=off"] if plain else [])
        relay = Relay(relay_port, p2p)
        agent = e.start_agent(relay_port, [(local, web_port)], name="agent_" + mode,
                              init_extra="tls=off" if plain else "")
        e.wait_tunnel(agent, [local])
        got = e.path("got_" + mode)
        r = subprocess.run(["curl", "-fsS", "-m", "30", "-o", got,
                            "http://127.0.0.1:%d/marked.txt" % local],
                           capture_output=True, text=True)
        check(r.returncode == 0, "%s: curl failed (%d): %s" % (mode, r.returncode, r.stderr))
        with open(got, "rb") as f:
            check(f.read() == body, "%s: the file did not come back intact" % mode)
        # Both ends stopped, so the recording holds the whole session.
        agent.stop()
        server.stop()
        rec = relay.recorded()
        check(relay.connections() >= 1 and len(rec) > len(body),
              "%s: the relay saw %d bytes on %d connections, less than the file"
              % (mode, len(rec), relay.connections()))
        has_marker = marker.encode() in rec
        has_auth = auth in rec
        print("%s: %d bytes recorded; marker %s, CMD_AUTH %s"
              % (mode, len(rec), "seen" if has_marker else "absent",
                 "seen" if has_auth else "absent"), flush=True)
        if plain:
            check(has_marker, "plain: the marker is not in the recording (the relay sees nothing?)")
            check(has_auth, "plain: CMD_AUTH %s is not in the recording" % auth.hex())
        else:
            first = bytes(relay.c2s[0][:3])
            check(first[:1] == b"\x16" and first[1:2] == b"\x03",
                  "tls: the agent's first bytes %s are not a TLS handshake record" % first.hex())
            check(not has_marker, "tls: the marker crossed the relay in clear")
            check(not has_auth, "tls: the 20 bytes of CMD_AUTH crossed the relay in clear")
            check(password.encode() not in rec, "tls: the password crossed the relay in clear")


run(main)
