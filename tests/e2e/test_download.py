"""curl downloads a 10 MB file through the tunnel from a web server on the
device side; the SHA-256 of what arrives matches the file's."""
from e2e_lib import E2E, download_equal, need, run, web_with_file


def main():
    need("curl")
    e = E2E("download")
    web_port, p2p_port, local_port = e.port(), e.port(), e.port()
    big = web_with_file(e, web_port)
    e.start_server(p2p_port, [web_port])
    agent = e.start_agent(p2p_port, [(local_port, web_port)])
    e.wait_tunnel(agent, [local_port])

    dt = download_equal(e, local_port, big)
    print("10 MB through the tunnel in %.2f s (%.1f MB/s)" % (dt, 10 / dt))


run(main)
