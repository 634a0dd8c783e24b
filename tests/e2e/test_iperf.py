"""iperf3 through the tunnel in both directions. Prints the figures; asserts
only that data flowed and that what was sent arrived."""
import json
import subprocess

from e2e_lib import E2E, need, Fail, check, listening, run, wait_for

SECONDS = 3
# Unlimited: the tunnel must end a run whose sender is ahead of what the
# wire carries (about 20 Mbit/s), with the test's results still coming back
# over the control connection, a wire of the same mapping.
RATE = "0"


def measure(local_port, reverse):
    argv = ["iperf3", "-c", "127.0.0.1", "-p", str(local_port), "-t", str(SECONDS), "-b", RATE,
            "-J"]
    if reverse:
        argv.append("-R")
    try:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired as ex:
        raise Fail("iperf3 %s did not end within 60 s: %s" % ("-R" if reverse else "", (ex.stdout or b"")[-1500:]))
    check(r.returncode == 0, "iperf3 %s failed: %s %s" % ("-R" if reverse else "", r.stdout[-1500:], r.stderr))
    doc = json.loads(r.stdout)
    check("error" not in doc, "iperf3 %s: %s" % ("-R" if reverse else "", doc.get("error")))
    end = doc["end"]
    sent, recv = end["sum_sent"], end["sum_received"]
    check(sent["bytes"] > 0 and recv["bytes"] > 0, "no data flowed")
    check(recv["bytes"] <= sent["bytes"], "more received than sent")
    return sent, recv


def main():
    need("iperf3")
    e = E2E("iperf")
    # One iperf3 server per direction: a server still closing one test's
    # control connection answers the next one with "busy".
    iperf_ports = [e.port(), e.port()]
    p2p_port = e.port()
    local_ports = [e.port(), e.port()]
    servers = []
    for i, p in enumerate(iperf_ports):
        servers.append(e.start("iperf3_%d" % i, ["iperf3", "-s", "-p", str(p), "-B", "127.0.0.1"]))
        wait_for(lambda: listening(p), 10, "iperf3 -s")
    e.start_server(p2p_port, iperf_ports)
    agent = e.start_agent(p2p_port, list(zip(local_ports, iperf_ports)))
    e.wait_tunnel(agent, local_ports)
    for reverse, local_port in ((False, local_ports[0]), (True, local_ports[1])):
        sent, recv = measure(local_port, reverse)
        print("iperf3 %-24s sent %6.1f MB, received %6.1f MB, %7.1f Mbit/s" % (
            "agent -> device:" if not reverse else "device -> agent (-R):",
            sent["bytes"] / 1e6, recv["bytes"] / 1e6, recv["bits_per_second"] / 1e6))
    for srv in servers:
        srv.stop()


run(main)
