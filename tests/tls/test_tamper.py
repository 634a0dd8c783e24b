"""A relay that inverts one byte of the server->agent stream, at a
different offset on each session, during a download: the local client
never receives an altered byte (what it got is a prefix of the file), the
session breaks, and the agent reconnects and then downloads the whole file.
With tls=off on both sides the same relay does deliver an altered byte,
which shows that the flips land in the session's data."""
import random

from tls_lib import E2E, App, Fail, Relay, check, fetch, run

SIZE = 6 * 1024 * 1024
# Past the handshakes (about 1 KiB), inside the download.
OFFSETS = [4096, 150001, 2500000]


def main():
    e = E2E("tls_tamper")
    payload = random.Random(7).randbytes(SIZE)
    app_port, p2p, relay_port, local = e.port(), e.port(), e.port(), e.port()
    App(app_port, payload)
    e.start_server(p2p, [app_port])
    relay = Relay(relay_port, p2p, flips=[[o] for o in OFFSETS])
    agent = e.start_agent(relay_port, [(local, app_port)])
    mark = e.wait_tunnel(agent, [local])
    for i, off in enumerate(OFFSETS):
        got, end = fetch(local)
        if got != payload[:len(got)]:
            first = next(k for k in range(len(got)) if got[k] != payload[k])
            raise Fail("offset %d: the client received an altered byte at %d" % (off, first))
        check(relay.flipped[i] == [off], "offset %d: the relay flipped %s on session %d"
              % (off, relay.flipped[i], i))
        check(len(got) < SIZE, "offset %d: the whole file arrived although a byte was altered"
              % off)
        print("offset %7d: session broke after %d good bytes (%s)" % (off, len(got), end),
              flush=True)
        mark = e.wait_tunnel(agent, [local], timeout=30, start=mark)
    got, end = fetch(local)
    check(got == payload, "after the tampering: %d of %d bytes (%s)" % (len(got), SIZE, end))
    check(relay.connections() == len(OFFSETS) + 1,
          "%d sessions through the relay, want %d" % (relay.connections(), len(OFFSETS) + 1))

    # The same flip without TLS reaches the client.
    p2p, relay_port, local = e.port(), e.port(), e.port()
    e.start_server(p2p, [app_port], name="server_plain",
                   extra=["--transport-options", "tls=off"])
    relay = Relay(relay_port, p2p, flips=[[OFFSETS[1]]])
    agent = e.start_agent(relay_port, [(local, app_port)], name="agent_plain", init_extra="tls=off")
    e.wait_tunnel(agent, [local])
    got, end = fetch(local)
    check(relay.flipped[0] == [OFFSETS[1]], "plain: the relay flipped %s" % relay.flipped[0])
    check(got != payload[:len(got)], "plain: no altered byte reached the client (%d bytes, %s): "
          "the flips may not land in the data" % (len(got), end))
    print("plain: an altered byte reached the client, as expected without TLS", flush=True)


run(main)
