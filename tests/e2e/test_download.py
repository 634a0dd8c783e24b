"""curl downloads a 10 MB file through the tunnel from a web server on the
device side; the SHA-256 of what arrives matches the file's."""
import os
import subprocess
import time

from e2e_lib import E2E, need, check, run, sha256_file, start_web


def main():
    need("curl")
    e = E2E("download")
    web_port, p2p_port, local_port = e.port(), e.port(), e.port()
    www = e.path("www")
    os.makedirs(www, exist_ok=True)
    big = os.path.join(www, "big.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(10 * 1024 * 1024))
    start_web(e, web_port, www)
    e.start_server(p2p_port, [web_port])
    agent = e.start_agent(p2p_port, [(local_port, web_port)])
    e.wait_tunnel(agent, [local_port])

    got = e.path("got.bin")
    t0 = time.monotonic()
    r = subprocess.run(["curl", "-fsS", "-m", "120", "-o", got,
                        "http://127.0.0.1:%d/big.bin" % local_port],
                       capture_output=True, text=True)
    dt = time.monotonic() - t0
    check(r.returncode == 0, "curl failed (%d): %s" % (r.returncode, r.stderr))
    check(os.path.getsize(got) == os.path.getsize(big),
          "size %d, want %d" % (os.path.getsize(got), os.path.getsize(big)))
    check(sha256_file(got) == sha256_file(big), "SHA-256 differs")
    print("10 MB through the tunnel in %.2f s (%.1f MB/s)" % (dt, 10 / dt))


run(main)
