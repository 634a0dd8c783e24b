"""Wrong password: the agent's connection ends with "Auth is NOT OK!!", the
program exits non-zero with a clear reason; after 5 failures from one
address the server refuses sessions from it, even with the right password."""
import signal

from e2e_lib import E2E, check, run

FAILURES = 5


def main():
    e = E2E("auth_penalty")
    p2p_port, local_port = e.port(), e.port()
    server = e.start_server(p2p_port, [])
    wrong = e.secret_file("wrong", 0, value="not-the-password")

    for i in range(FAILURES):
        agent = e.start_agent(p2p_port, [(local_port, 80)], name="wrong%d" % i, password=wrong)
        rc = agent.wait(30)
        err = agent.text()
        check(rc != 0, "attempt %d: exit status 0 after refused credentials" % i)
        check("Auth is NOT OK!!" in err, "attempt %d: no 'Auth is NOT OK!!' in the log" % i)
        check("stopped: credentials refused" in err, "attempt %d: no reason given:\n%s" % (i, err[-2000:]))
        check("connected, session" not in agent.text("out"), "attempt %d: reported connected" % i)
    server.wait_text(r"%d failures within a minute: refusing sessions from 127\.0\.0\.1" % FAILURES, 10)

    # The right password from the same address is refused now, and the
    # program keeps trying (the cause may pass).
    agent = e.start_agent(p2p_port, [(local_port, 80)], name="right")
    server.wait_text(r"refused: too many failed authentications from 127\.0\.0\.1", 20)
    agent.wait_text(r"retrying in \d+ s", 20, which="out")
    check("Auth is OK!!" not in agent.text(), "authenticated during the penalty")
    rc = agent.stop(signal.SIGINT)
    check(rc == 0, "exit status %s after SIGINT" % rc)
    print("penalty engaged after %d failures" % FAILURES)


run(main)
