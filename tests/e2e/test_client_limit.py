"""Several agents on one server at once, each session independent: two fit
the client limit and forward side by side; a third is refused while both
are up and keeps retrying; when one agent leaves, the third gets in on its
next retry, and the other agent never noticed."""
import os
import signal
import subprocess

from e2e_lib import E2E, check, need, run, start_web


def fetch(port):
    r = subprocess.run(["curl", "-fsS", "-m", "15", "http://127.0.0.1:%d/" % port],
                       capture_output=True, text=True)
    return r.returncode == 0 and r.stdout == "limit\n"


def main():
    need("curl")
    e = E2E("client_limit")
    web_port, p2p_port = e.port(), e.port()
    locals_ = [e.port(), e.port(), e.port()]
    www = e.path("www")
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, "index.html"), "w") as f:
        f.write("limit\n")
    start_web(e, web_port, www)
    server = e.start_server(p2p_port, [web_port], extra=["--max-clients", "2"])

    a = e.start_agent(p2p_port, [(locals_[0], web_port)], name="agent_a")
    e.wait_tunnel(a, [locals_[0]])
    b = e.start_agent(p2p_port, [(locals_[1], web_port)], name="agent_b")
    e.wait_tunnel(b, [locals_[1]])
    check(fetch(locals_[0]) and fetch(locals_[1]), "the two agents do not both forward")

    c = e.start_agent(p2p_port, [(locals_[2], web_port)], name="agent_c")
    server.wait_text(r"refused: all 2 client slots are in use", 20)
    c.wait_text(r"E2E-0001: .*, retrying in \d+ s", 20, which="out")
    check(fetch(locals_[1]), "agent B stopped forwarding while C was refused")

    rc = a.stop(signal.SIGINT)
    check(rc == 0, "agent A exit status %s" % rc)
    e.wait_tunnel(c, [locals_[2]], timeout=40)
    check(fetch(locals_[2]), "agent C does not forward after getting in")
    check(fetch(locals_[1]), "agent B does not forward any more")
    check(b.count(r"P2P connect broken!") == 0, "agent B's session broke meanwhile")


run(main)
