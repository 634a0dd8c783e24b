"""The server is killed (-9) during a transfer and started again after a
pause: the agent logs the break and reconnects, new clients work, and the
agent process holds no more open descriptors than before.

  test_server_restart.py ... --down 3    the library reconnects by itself
  test_server_restart.py ... --down 60   the program retries with its backoff
                                         and is back within one backoff step
"""
import os
import re
import signal
import subprocess
import sys
import time

from e2e_lib import E2E, check, fd_count, need, run, sha256_file, start_web, wait_for

DOWN = 3
if "--down" in sys.argv:
    i = sys.argv.index("--down")
    DOWN = int(sys.argv[i + 1])
    del sys.argv[i:i + 2]


def fetch(url, out):
    return subprocess.run(["curl", "-fsS", "-m", "30", "-o", out, url],
                          capture_output=True, text=True)


def main():
    need("curl")
    e = E2E("server_restart_%d" % DOWN)
    web_port, p2p_port, local_port = e.port(), e.port(), e.port()
    www = e.path("www")
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, "big.bin"), "wb") as f:
        f.write(os.urandom(64 * 1024 * 1024))  # far longer than the test waits
    with open(os.path.join(www, "small.bin"), "wb") as f:
        f.write(os.urandom(256 * 1024))
    start_web(e, web_port, www)
    server = e.start_server(p2p_port, [web_port])
    agent = e.start_agent(p2p_port, [(local_port, web_port)])
    e.wait_tunnel(agent, [local_port])
    url = "http://127.0.0.1:%d/" % local_port

    # Baseline: the tunnel up and one transfer behind it.
    r = fetch(url + "small.bin", e.path("warm.bin"))
    check(r.returncode == 0, "first fetch failed: %s" % r.stderr)
    before = wait_for(lambda: fd_count(agent.pid), 5, "fd count")

    # A transfer in flight when the server dies.
    got = e.path("partial.bin")
    curl = subprocess.Popen(["curl", "-sS", "-m", "120", "-o", got, url + "big.bin"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: os.path.exists(got) and os.path.getsize(got) > 1024 * 1024, 30,
             "the transfer to be under way")
    err_mark = len(agent.text())
    out_mark = len(agent.text("out"))
    server.p.kill()
    server.wait(10)
    agent.wait_text(r"P2P connect broken!", 30, start=err_mark)
    wait_for(lambda: curl.poll() is not None, 30, "the interrupted curl to end")
    check(os.path.getsize(got) < 64 * 1024 * 1024, "the transfer did not break")

    time.sleep(DOWN)  # the outage itself: its length is what is tested
    if DOWN > 20:
        text = agent.text("out")[out_mark:]
        check("retrying in" in text, "no 'retrying in' status while the server was down:\n" + text)
    back_mark = len(agent.text("out"))
    t_back = time.monotonic()
    e.start_server(p2p_port, [web_port], name="server2")
    e.wait_tunnel(agent, [local_port], timeout=max(40, DOWN), start=back_mark)
    took = time.monotonic() - t_back
    print("tunnel back %.1f s after the server's return" % took)
    if DOWN > 20:
        # The last backoff announced before the return bounds the wait.
        waits = [int(x) for x in re.findall(r"retrying in (\d+) s", agent.text("out")[out_mark:back_mark])]
        step = waits[-1] if waits else 30
        print("backoff steps while down: %s" % waits)
        check(took <= step + 3, "back after %.1f s, more than one backoff step (%d s)" % (took, step))

    # New clients work.
    r = fetch(url + "small.bin", e.path("after.bin"))
    check(r.returncode == 0, "fetch after the restart failed: %s" % r.stderr)
    check(sha256_file(e.path("after.bin")) == sha256_file(os.path.join(www, "small.bin")),
          "content differs after the restart")

    # No descriptor left behind by the broken session.
    after = wait_for(lambda: fd_count(agent.pid) <= before and fd_count(agent.pid), 10,
                     "the agent's descriptors to return to %d (now %d)" % (before, fd_count(agent.pid)))
    print("agent descriptors: %d before, %d after" % (before, after))
    rc = agent.stop(signal.SIGINT)
    check(rc == 0, "agent exit status %s after SIGINT" % rc)


run(main)
