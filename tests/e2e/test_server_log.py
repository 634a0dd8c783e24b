"""What P2PTunnelServer's log tells its operator, read from the real
server's standard error:
  - every line: local ISO 8601 time, a level word, its origin (the server,
    the transport's "PeerLink: ", or the tunnel library, marked "library: ");
  - each refused open: the agent's address, the target and the reason (not
    an allowed target; nothing listening there);
  - an agent that disconnects (Ctrl-C) apart from one whose link breaks
    (killed);
  - a failed TLS handshake (an agent pinning another key; an agent without
    TLS): one line with the client's address;
  - a second server on a busy port: "address in use", exit status 1, and a
    warning that it allows no target.
"""
import os
import re
import signal
import socket
import subprocess

from e2e_lib import E2E, DID, check, run, start_web, wait_for

LINE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d "
                  r"(DEBUG|INFO |WARN |ERROR) (P2PTunnelServer|PeerLink|library): \S")


def refused_open(local):
    """Opens a connection through the tunnel that the device refuses: the
    client sees it closed without a byte."""
    c = socket.create_connection(("127.0.0.1", local), timeout=15)
    c.sendall(b"GET / HTTP/1.0\r\n\r\n")
    try:
        data = c.recv(100)
    except ConnectionResetError:
        data = b""
    c.close()
    check(data == b"", "a refused open got %r" % data)


def main():
    e = E2E("server_log")
    web, dead, forbidden, p2p = e.port(), e.port(), e.port(), e.port()
    l_web, l_dead, l_forbidden = e.port(), e.port(), e.port()
    www = e.path("www")
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, "index.html"), "w") as f:
        f.write("hello\n")
    start_web(e, web, www)
    # dead: allowed, nothing listens there; forbidden: not allowed.
    server = e.start_server(p2p, [web, dead])

    agent = e.start_agent(p2p, [(l_web, web), (l_dead, dead), (l_forbidden, forbidden)])
    e.wait_tunnel(agent, [l_web, l_dead, l_forbidden])
    peer = r"127\.0\.0\.1:\d+"
    refused_open(l_forbidden)
    server.wait_text(r"WARN  P2PTunnelServer: session \d+ from %s: refused to connect to "
                     r"127\.0\.0\.1:%d: not an allowed target" % (peer, forbidden), 10)
    refused_open(l_dead)
    server.wait_text(r"WARN  P2PTunnelServer: session \d+ from %s: refused to connect to "
                     r"127\.0\.0\.1:%d: nothing listening there" % (peer, dead), 10)

    # Ctrl-C at the agent: a normal end. A killed agent: a broken link.
    mark = len(server.text())
    agent.stop(signal.SIGINT)
    server.wait_text(r"INFO  P2PTunnelServer: session \d+ from %s: ended after \d+ s: the agent "
                     r"disconnected" % peer, 15, start=mark)
    agent = e.start_agent(p2p, [(l_web, web)], name="agent_killed")
    e.wait_tunnel(agent, [l_web])
    mark = len(server.text())
    agent.stop(signal.SIGKILL)
    server.wait_text(r"WARN  P2PTunnelServer: session \d+ from %s: ended after \d+ s: link broken"
                     % peer, 30, start=mark)

    # TLS failures: the source address in one line each.
    cases = [
        ("a pin of another key", dict(pin=e.client_identity()[1]),
         r"client at %s: the TLS handshake failed: it closed the connection after this "
         r"device's certificate" % peer),
        ("no TLS at the agent", dict(init_extra="tls=off"),
         r"client at %s does not run TLS \(it has tls=off\): refused" % peer),
    ]
    for i, (what, kw, line) in enumerate(cases):
        mark = len(server.text())
        bad = e.start_agent(p2p, [(e.port(), web)], name="agent_tls%d" % i, **kw)
        bad.wait_text(r"%s: failed: " % DID, 30, which="out")
        bad.stop()
        server.wait_text(r"WARN  PeerLink: " + line, 10, start=mark)
        print("%-22s %s" % (what, re.search(line, server.text()[mark:]).group(0)), flush=True)

    # The same port again: the second server says why it cannot listen.
    r = subprocess.run([os.path.join(e.bin, "P2PTunnelServer"), "--did", DID, "--listen",
                        "127.0.0.1:%d" % p2p, "--user", "u", "--password-file", e.password,
                        "--aes-key-file", e.aeskey, "--transport-options", "tls=off"],
                       capture_output=True, text=True, timeout=30)
    check(r.returncode == 1, "busy port: exit %d, not 1:\n%s" % (r.returncode, r.stderr))
    check(re.search(r"cannot listen on 127\.0\.0\.1:%d: address in use" % p2p, r.stderr),
          "busy port: no 'address in use':\n" + r.stderr)
    check(re.search(r"WARN  P2PTunnelServer: no allowed target", r.stderr),
          "no --allow: no warning:\n" + r.stderr)

    server.stop()
    text = server.text() + r.stderr
    bad_lines = [ln for ln in text.splitlines() if not LINE.match(ln)]
    check(not bad_lines, "lines without time, level and origin:\n" + "\n".join(bad_lines[:10]))
    check(re.search(r"INFO  library: CMD_WIRE_OPEN - target 127\.0\.0\.1:%d not allowed"
                    % forbidden, text), "the library's own refusal line is missing or unmarked")


if __name__ == "__main__":
    run(main)
