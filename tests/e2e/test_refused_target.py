"""A mapping to a port the server does not allow: the local client's
connection is closed, the server logs the refusal, and nothing connects to
that port; an allowed mapping of the same session keeps working."""
import os
import socket
import subprocess

from e2e_lib import E2E, need, check, run, start_web


def main():
    need("curl")
    e = E2E("refused_target")
    web_port, secret_port, p2p_port = e.port(), e.port(), e.port()
    local_web, local_secret = e.port(), e.port()
    www = e.path("www")
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, "index.html"), "w") as f:
        f.write("allowed\n")
    start_web(e, web_port, www)
    # A service the server must never connect to.
    guard = socket.socket()
    guard.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    guard.bind(("127.0.0.1", secret_port))
    guard.listen(8)
    guard.setblocking(False)

    server = e.start_server(p2p_port, [web_port])
    agent = e.start_agent(p2p_port, [(local_web, web_port), (local_secret, secret_port)])
    e.wait_tunnel(agent, [local_web, local_secret])

    c = socket.create_connection(("127.0.0.1", local_secret), timeout=15)
    c.sendall(b"GET / HTTP/1.0\r\n\r\n")
    try:
        data = c.recv(100)
    except ConnectionResetError:
        data = b""
    c.close()
    check(data == b"", "the refused client got %r" % data)
    server.wait_text(r"CMD_WIRE_OPEN - target 127\.0\.0\.1:%d not allowed, refused" % secret_port, 10)
    server.wait_text(r"refused to connect to 127\.0\.0\.1:%d: not an allowed target" % secret_port, 10)
    try:
        guard.accept()
        check(False, "something connected to the refused port")
    except BlockingIOError:
        pass

    r = subprocess.run(["curl", "-fsS", "-m", "15", "http://127.0.0.1:%d/" % local_web],
                       capture_output=True, text=True)
    check(r.returncode == 0 and r.stdout == "allowed\n",
          "the allowed mapping failed after the refusal: %s %s" % (r.returncode, r.stderr))
    guard.close()


run(main)
