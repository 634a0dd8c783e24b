"""The device reached by its DID alone: a broker cluster (rdv_cluster_tool:
nats-server with TLS and per-user rights), P2PTunnelServer with broker
settings, P2PTunnelAgent whose directory says "DID p2p FINGERPRINT". curl
fetches 10 MB through the tunnel (ICE, then QUIC) with an equal SHA-256,
the session record says direct, and once the device is gone the agent's
connect reports "device offline" within 1 s."""
import os
import subprocess
import time

import e2e_lib
from e2e_lib import DID, E2E, USER, check, download_equal, need, run, web_with_file

e2e_lib.use_program_tsan_suppressions()


def start_cluster(e, tool):
    """The cluster process (its stdin open: it runs until that closes) and
    what it printed: urls, ca, creds by user."""
    p = subprocess.Popen([tool, e.path("broker"), "1", DID, "agent"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    info = {"url": [], "creds": {}}
    for line in p.stdout:
        parts = line.split()
        if parts == ["ready"]:
            return p, info
        if parts[0] == "url":
            info["url"].append(parts[2])
        elif parts[0] == "ca":
            info["ca"] = parts[1]
        elif parts[0] == "creds":
            info["creds"][parts[1]] = parts[2]
    raise AssertionError("rdv_cluster_tool failed: " + p.stderr.read())


def write_dir(e, name, did, pin, info):
    path = e.path(name)
    with open(path, "w") as f:
        f.write("%s p2p %s\n" % (did, pin))
        f.write("broker_url %s\n" % ",".join(info["url"]))
        f.write("broker_ca %s\n" % info["ca"])
        f.write("broker_credentials %s\n" % info["creds"]["cli-agent"])
    return path


def start_agent(e, name, dirfile, maps, did=DID):
    argv = [os.path.join(e.bin, "P2PTunnelAgent"), "--did", did, "--user", USER,
            "--password-file", e.password, "--aes-key-file", e.aeskey,
            "--init", "dir=" + dirfile, "--identity", e.client_identity("agent")[0], "-v"]
    for local, remote in maps:
        argv += ["-L", "%d:%d" % (local, remote)]
    return e.start(name, argv)


def main():
    need("curl")
    e = E2E("p2p_tunnel")
    tool = os.path.join(e.bin, "rdv_cluster_tool")
    cluster, info = start_cluster(e, tool)
    try:
        web_port, tcp_port, local_port = e.port(), e.port(), e.port()
        big = web_with_file(e, web_port)
        server = e.start_server(tcp_port, [web_port], extra=[
            "--broker-url", info["url"][0], "--broker-ca", info["ca"],
            "--broker-credentials", info["creds"]["dev-" + DID]])
        server.wait_text(r"device %s: registered with the broker" % DID, 15)

        dirfile = write_dir(e, "dir", DID, e.pin(), info)
        t0 = time.monotonic()
        agent = start_agent(e, "agent", dirfile, [(local_port, web_port)])
        e.wait_tunnel(agent, [local_port])
        connect_s = time.monotonic() - t0
        agent.wait_text(r"%s: connected, session .*, path direct" % DID, 5, which="out")

        dt = download_equal(e, local_port, big)
        print("by DID: agent start to tunnel %.2f s; 10 MB in %.2f s (%.1f MB/s)"
              % (connect_s, dt, 10 / dt))

        # The device gone: a new agent's connect says "offline" at once.
        agent.stop()
        server.stop()
        t0 = time.monotonic()
        late = start_agent(e, "late", dirfile, [(e.port(), web_port)])
        late.wait_text(r"device is offline", 10, which="out")
        dt = time.monotonic() - t0
        check(dt < 1.0, "device offline reported after %.2f s" % dt)
        print("device offline reported %.3f s after the agent started" % dt)
    finally:
        cluster.stdin.close()
        cluster.wait(10)


run(main)
