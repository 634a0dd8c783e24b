"""20 clients at once on two mappings (10 each, which fills the wire table
of 20), each sending a pattern of its own to an echo server on the device
side and checking that every byte comes back in order."""
import random
import socket
import socketserver
import threading

from e2e_lib import E2E, check, run

CLIENTS = 20
SIZE = 128 * 1024


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            data = self.request.recv(65536)
            if not data:
                return
            self.request.sendall(data)


class EchoServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def client(port, seed, results):
    pattern = random.Random(seed).randbytes(SIZE)
    got = bytearray()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        s.settimeout(60)

        def reader():
            while len(got) < SIZE:
                d = s.recv(65536)
                if not d:
                    return
                got.extend(d)

        t = threading.Thread(target=reader)
        t.start()
        for off in range(0, SIZE, 8192):  # no half-close: the tunnel closes a wire whole
            s.sendall(pattern[off:off + 8192])
        t.join(90)
        s.close()
        results[seed] = bytes(got) == pattern or "got %d of %d bytes%s" % (
            len(got), SIZE, "" if len(got) < SIZE else ", content differs")
    except OSError as ex:
        results[seed] = "error: %s" % ex


def main():
    e = E2E("many_clients")
    echo_ports = [e.port(), e.port()]
    p2p_port = e.port()
    local_ports = [e.port(), e.port()]
    servers = []
    for p in echo_ports:
        srv = EchoServer(("127.0.0.1", p), Echo)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        servers.append(srv)
    e.start_server(p2p_port, echo_ports)
    agent = e.start_agent(p2p_port, list(zip(local_ports, echo_ports)))
    e.wait_tunnel(agent, local_ports)

    results = {}
    threads = [threading.Thread(target=client, args=(local_ports[i % 2], i, results))
               for i in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    bad = {k: v for k, v in results.items() if v is not True}
    check(len(results) == CLIENTS, "only %d of %d clients finished" % (len(results), CLIENTS))
    check(not bad, "clients failed: %s" % bad)
    print("%d clients x %d KiB echoed intact over 2 mappings" % (CLIENTS, SIZE // 1024))
    for srv in servers:
        srv.shutdown()


run(main)
