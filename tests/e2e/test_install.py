"""`cmake --install` into a temporary prefix; the example host builds against
that copy with pkg-config (and with the CMake package), and runs against the
installed P2PTunnelServer: one HTTP request through the tunnel."""
import os
import shutil
import subprocess
import sys

from e2e_lib import E2E, need, check, run, start_web

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def sh(argv, env=None, what=None):
    r = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=300)
    check(r.returncode == 0, "%s failed (%d):\n%s\n%s" % (what or argv[0], r.returncode,
                                                          r.stdout[-3000:], r.stderr[-3000:]))
    return r.stdout


def main():
    need("cc", "pkg-config", "cmake")
    build = None
    if "--build" in sys.argv:
        i = sys.argv.index("--build")
        build = sys.argv[i + 1]
        del sys.argv[i:i + 2]
    # A sanitizer build's libraries need the example built the same way.
    san = []
    for a in list(sys.argv):
        if a.startswith("--sanitize="):
            sys.argv.remove(a)
            if a != "--sanitize=":
                san = ["-fsanitize=" + a.split("=", 1)[1]]
    e = E2E("install")
    check(build is not None, "--build DIR is required")
    prefix = e.path("prefix")
    shutil.rmtree(prefix, ignore_errors=True)
    sh(["cmake", "--install", build, "--prefix", prefix], what="cmake --install")
    for rel in ("include/QX_P2PTunnelAgent.h", "include/PeerLink_API.h", "bin/P2PTunnelServer",
                "bin/P2PTunnelAgent"):
        check(os.path.exists(os.path.join(prefix, rel)), "not installed: " + rel)
    pcs = [os.path.join(d, f) for d, _, fs in os.walk(prefix) for f in fs if f == "qx_p2ptunnelagent.pc"]
    check(len(pcs) == 1, "pkg-config file not installed")
    libdir = os.path.dirname(os.path.dirname(pcs[0]))

    env = dict(os.environ, PKG_CONFIG_PATH=os.path.dirname(pcs[0]))
    flags = sh(["pkg-config", "--cflags", "--libs", "qx_p2ptunnelagent"], env=env).split()
    exe = e.path("tunnel_host")
    sh(["cc", "-O2", "-Wall", "-Wextra", "-Werror"] + san + ["-o", exe,
        os.path.join(SOURCE, "examples", "tunnel_host.c")] + flags, what="cc (pkg-config)")
    cmk = e.path("cmake-build")
    shutil.rmtree(cmk, ignore_errors=True)
    sh(["cmake", "-S", os.path.join(SOURCE, "examples", "cmake"), "-B", cmk,
        "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_C_FLAGS=" + " ".join(san),
        "-DCMAKE_EXE_LINKER_FLAGS=" + " ".join(san)], what="cmake (package config)")
    sh(["cmake", "--build", cmk], what="cmake --build (package config)")

    web_port, p2p_port, local_port = e.port(), e.port(), e.port()
    www = e.path("www")
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, "index.html"), "w") as f:
        f.write("installed\n")
    start_web(e, web_port, www)
    e.bin = os.path.join(prefix, "bin")  # the installed server
    e.start_server(p2p_port, [web_port])
    with open(e.password) as f:
        password = f.read()
    with open(e.aeskey) as f:
        key = f.read()
    # The host's client key, by the transport's documented variable (the
    # installed agent program makes it; the server lists it).
    run_env = dict(os.environ, QX_PASSWORD=password, QX_AESKEY=key, LD_LIBRARY_PATH=libdir,
                   PEERLINK_CLIENT_IDENTITY=e.client_identity()[0])
    for host in (exe, os.path.join(cmk, "tunnel_host")):
        r = subprocess.run([host, "E2E-0001", "e2e",
                            "peer=E2E-0001@127.0.0.1:%d#%s" % (p2p_port, e.pin()),
                            "%d:%d" % (local_port, web_port)],
                           capture_output=True, text=True, env=run_env, timeout=60)
        check(r.returncode == 0 and "answer through the tunnel: HTTP/1.0 200 OK" in r.stdout,
              "%s failed (%d):\n%s\n%s" % (host, r.returncode, r.stdout, r.stderr[-2000:]))
    # A failure ends in one line saying what went wrong: here a pin of
    # another key.
    r = subprocess.run([exe, "E2E-0001", "e2e",
                        "peer=E2E-0001@127.0.0.1:%d#%s" % (p2p_port, e.client_identity()[1]),
                        "%d:%d" % (local_port, web_port)],
                       capture_output=True, text=True, env=run_env, timeout=60)
    last = (r.stderr.strip().splitlines() or [""])[-1]
    check(r.returncode == 1 and last.startswith("tunnel_host: failed: no tunnel to E2E-0001"),
          "a wrong pin: exit %d, last line %r" % (r.returncode, last))
    print("installed copy: pkg-config and CMake package builds both ran through the tunnel")


run(main)
