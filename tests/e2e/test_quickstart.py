"""The README's first command as a new user runs it, twice on the same ports.

First `quickstart.sh --check`: exit 0, the page came back intact. Then the
kept-up tunnel, started right after, with its web port in TIME_WAIT from the
first run and two of its other ports held by a listener here: only the held
ones are said to be in use, each replaced by a port of its own from
7100-7199, and the tunnel works. Then SIGINT to the script's process group,
as the terminal's Ctrl-C sends it: the script returns within 2 s, having
killed nothing (all it started end on its one SIGTERM), nothing it started
still runs, and both programs stopped on their clean path (one stop request
each: the server ends the session and says so, the agent disconnects).

Usage: test_quickstart.py QUICKSTART_SH; the ports and the build come from
QS_WEB_PORT, QS_P2P_PORT, QS_LOCAL_PORT and QX_BUILD_DIR, as the script
reads them.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import time

from e2e_lib import Fail, check, run, wait_for


def text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def in_time_wait(port):
    """True when a TCP socket of local port `port` is in TIME_WAIT."""
    want = ":%04X" % port
    with open("/proc/net/tcp") as f:
        next(f)
        return any(l.split()[1].endswith(want) and l.split()[3] == "06" for l in f)


def session_members(sid):
    """The processes of session sid (the script's children are in process
    groups of their own, but all stay in its session)."""
    pids = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(fields[3]) == sid:  # pid (comm) state ppid pgrp session
            pids.append(int(d))
    return pids


def hold(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(1)
    return s


def main():
    script = sys.argv[1]
    qs = os.path.join(os.environ["QX_BUILD_DIR"], "quickstart")
    web, p2p, local = (int(os.environ[v]) for v in ("QS_WEB_PORT", "QS_P2P_PORT", "QS_LOCAL_PORT"))

    r = subprocess.run([script, "--check"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=240)
    check(r.returncode == 0 and "OK: the page came back intact" in r.stdout,
          "quickstart.sh --check exited %d:\n%s" % (r.returncode, r.stdout[-3000:]))
    check(in_time_wait(web), "the first run left no TIME_WAIT socket on port %d" % web)

    held = [hold(p2p), hold(local)]
    out_path = os.path.join(os.environ["QX_BUILD_DIR"], "quickstart-up.out")
    with open(out_path, "wb") as out:
        p = subprocess.Popen([script], stdout=out, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        def up():
            if p.poll() is not None:
                raise Fail("quickstart.sh exited %d:\n%s" % (p.returncode, text(out_path)[-3000:]))
            return "the tunnel stays up" in text(out_path)

        wait_for(up, 120, "the tunnel to be up")
        said = text(out_path)
        check("OK: the page came back intact" in said, "no page through the tunnel:\n" + said)
        moved = dict(re.findall(r"port (\d+) \(.*?\) is in use: using (\d+) instead", said))
        check(set(moved) == {str(p2p), str(local)},
              "ports said in use: %s, not just the held %d and %d:\n%s" % (sorted(moved), p2p, local, said))
        check(len(set(moved.values())) == 2 and all(7100 <= int(v) < 7200 for v in moved.values()),
              "replacements %s are not two ports of 7100-7199" % sorted(moved.values()))

        t0 = time.monotonic()
        os.killpg(p.pid, signal.SIGINT)
        try:
            rc = p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise Fail("quickstart.sh still runs 10 s after Ctrl-C")
        dt = time.monotonic() - t0
        print("Ctrl-C: quickstart.sh returned in %.2f s" % dt, flush=True)
        check(rc == 0, "quickstart.sh exited %d on Ctrl-C" % rc)
        check(dt <= 2.0, "quickstart.sh took %.2f s to return on Ctrl-C" % dt)
        check("killed:" not in text(out_path),
              "the clean-up had to kill:\n" + text(out_path)[-1500:])
        left = session_members(p.pid)
        check(not left, "still running after the script's end: %s" % left)

        server, agent = text(os.path.join(qs, "server.log")), text(os.path.join(qs, "agent.log"))
        check("second signal" not in server, "the server got a second stop request:\n" + server[-1500:])
        check(re.search(r"session \d+ from \S+: ended after \d+ s: (the agent disconnected|server stopping)", server)
              and re.search(r"P2PTunnelServer: stopped$", server, re.M),
              "the server did not end the session and stop cleanly:\n" + server[-1500:])
        check("second stop request" not in agent and "P2PTunnelAgent: stopping..." in agent
              and re.search(r"P2PTunnelAgent: stopped$", agent, re.M),
              "the agent did not stop cleanly:\n" + agent[-1500:])
    finally:
        for s in held:
            s.close()
        if p.poll() is None:
            p.terminate()  # the script's clean-up stops what it started
            p.wait(timeout=10)
        for pid in session_members(p.pid):
            os.kill(pid, signal.SIGKILL)


run(main)
