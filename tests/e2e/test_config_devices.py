"""Two devices from one configuration file: the device whose credentials
are refused is stopped with its reason while the other one stays connected
and forwards; the program exits 0 on SIGINT. A configuration file holding a
secret that others can read is refused."""
import os
import signal
import subprocess

from e2e_lib import E2E, USER, check, listening, need, run, start_web, wait_for


def main():
    need("curl")
    e = E2E("config_devices")
    web_port, port_a, port_b, local_a, local_b = (e.port() for _ in range(5))
    www = e.path("www")
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, "index.html"), "w") as f:
        f.write("device A\n")
    start_web(e, web_port, www)
    with open(e.password) as f:
        password = f.read()
    with open(e.aeskey) as f:
        key = f.read()

    # Two devices, one server each; B's server expects another password.
    # Two pinned peers pass the init text's 128 characters, so the agent
    # finds them in a directory file (DID, address, fingerprint).
    server = os.path.join(e.bin, "P2PTunnelServer")
    other = e.secret_file("other_password", 12)
    for did, port, pw, name in (("DEV-A", port_a, e.password, "server_a"),
                                ("DEV-B", port_b, other, "server_b")):
        e.start(name, [server, "--did", did, "--listen", "127.0.0.1:%d" % port, "--user", USER,
                       "--password-file", pw, "--aes-key-file", e.aeskey, "--allow", str(web_port),
                       "--identity", e.identity(did)[0], "--authorized-clients", e.authorize()])
        wait_for(lambda: listening(port), 10, name + " to listen")

    devices = e.path("devices")
    with open(devices, "w") as f:
        f.write("# DID address fingerprint\nDEV-A 127.0.0.1:%d %s\nDEV-B 127.0.0.1:%d %s\n"
                % (port_a, e.pin("DEV-A"), port_b, e.pin("DEV-B")))
    cfg = e.path("agent.toml")
    text = """init = "dir=%s"
identity = "%s"
[[device]]
did = "DEV-A"
user = "%s"
password = "%s"
aes_key = "%s"
forward = ["%d:%d"]
[[device]]
did = "DEV-B"
user = "%s"
password = "%s"
aes_key_file = "%s"
forward = ["%d:%d"]
""" % (devices, e.client_identity()[0], USER, password, key, local_a, web_port, USER, password, e.aeskey,
       local_b, web_port)
    with open(cfg, "w") as f:
        f.write(text)

    agent_bin = os.path.join(e.bin, "P2PTunnelAgent")
    os.chmod(cfg, 0o644)
    r = subprocess.run([agent_bin, "--config", cfg], capture_output=True, text=True, timeout=10)
    check(r.returncode == 2 and "accessible to group or others" in r.stderr,
          "a readable secrets file was accepted: %d %s" % (r.returncode, r.stderr))
    os.chmod(cfg, 0o600)

    agent = e.start("agent", [agent_bin, "--config", cfg, "-v"])
    agent.wait_text(r"DEV-B: stopped: credentials refused", 30)
    agent.wait_text(r"DEV-A: connected, session", 30, which="out")
    r = subprocess.run(["curl", "-fsS", "-m", "15", "http://127.0.0.1:%d/" % local_a],
                       capture_output=True, text=True)
    check(r.returncode == 0 and r.stdout == "device A\n", "DEV-A does not forward: %s" % r.stderr)
    check(agent.alive(), "the program ended although DEV-A is still up")
    out = agent.text("out")
    check("DEV-A: failed" not in out, "DEV-A was reported failed:\n" + out)
    rc = agent.stop(signal.SIGINT)
    check(rc == 0, "exit status %s after SIGINT" % rc)


run(main)
