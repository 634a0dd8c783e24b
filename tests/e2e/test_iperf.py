"""iperf3 through the tunnel in both directions. Prints the figures; asserts
only that data flowed and that what was sent arrived."""
import json
import subprocess

from e2e_lib import need, E2E, check, listening, run, wait_for

SECONDS = 3


def measure(local_port, reverse):
    argv = ["iperf3", "-c", "127.0.0.1", "-p", str(local_port), "-t", str(SECONDS), "-J"]
    if reverse:
        argv.append("-R")
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, "iperf3 %s failed: %s %s" % ("-R" if reverse else "", r.stdout[-1500:], r.stderr))
    end = json.loads(r.stdout)["end"]
    sent, recv = end["sum_sent"], end["sum_received"]
    check(sent["bytes"] > 0 and recv["bytes"] > 0, "no data flowed")
    check(recv["bytes"] <= sent["bytes"], "more received than sent")
    return sent, recv


def main():
    need("iperf3")
    e = E2E("iperf")
    iperf_port, p2p_port, local_port = e.port(), e.port(), e.port()
    srv = e.start("iperf3", ["iperf3", "-s", "-p", str(iperf_port), "-B", "127.0.0.1"])
    wait_for(lambda: listening(iperf_port), 10, "iperf3 -s")
    e.start_server(p2p_port, [iperf_port])
    agent = e.start_agent(p2p_port, [(local_port, iperf_port)])
    e.wait_tunnel(agent, [local_port])
    for reverse in (False, True):
        sent, recv = measure(local_port, reverse)
        print("iperf3 %-24s sent %6.1f MB, received %6.1f MB, %7.1f Mbit/s" % (
            "agent -> device:" if not reverse else "device -> agent (-R):",
            sent["bytes"] / 1e6, recv["bytes"] / 1e6, recv["bits_per_second"] / 1e6))
    srv.stop()


run(main)
