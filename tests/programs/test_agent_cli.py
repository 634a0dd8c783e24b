"""P2PTunnelAgent's mistakes before it connects: every command-line and
configuration error exits 2 with a message that starts with the program's
name and says what is wrong; a local port another program holds is one of
them; a malformed pin (init text or directory) or an unknown device is told
by name, and a device nothing answers for by its address. No server runs
here: each case is one short run of the program.
"""
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e_lib import E2E, check, run  # noqa: E402

PIN = "ePZGoLv9vdXEl89VH6JQXzGi_zy0pzMWUnEuEJmr864"
SECRET = "hunter2-not-for-argv"


def agent(e, args, cwd=None):
    env = dict(os.environ, XDG_STATE_HOME=e.path("state"))
    env.pop("QX_PASSWORD", None)
    env.pop("QX_AESKEY", None)
    r = subprocess.run([os.path.join(os.path.abspath(e.bin), "P2PTunnelAgent")] + args, capture_output=True,
                       text=True, timeout=30, cwd=cwd, env=env)
    return r.returncode, r.stdout, r.stderr


def main():
    e = E2E("agent_cli")
    pw, key = e.password, e.aeskey
    port = e.port()
    init = "peer=UXDEV-01@127.0.0.1:%d#%s" % (e.port(), PIN)
    one = ["--did", "UXDEV-01", "--user", "u", "--password-file", pw, "--aes-key-file", key,
           "--init", init]

    # A configuration file in a folder of its own, with relative paths.
    cdir = e.path("conf")
    os.makedirs(cdir, exist_ok=True)
    for name, src in (("pw", pw), ("key", key)):
        with open(src) as f, open(os.path.join(cdir, name), "w") as g:
            g.write(f.read())
        os.chmod(os.path.join(cdir, name), 0o600)
    with open(os.path.join(cdir, "devices"), "w") as f:
        f.write("UXDEV-01 127.0.0.1:1 %s\n" % PIN)

    def conf(name, device_lines, top='init = "dir=devices"'):
        path = os.path.join(cdir, name)
        with open(path, "w") as f:
            f.write(top + "\n\n[[device]]\n" + "\n".join(device_lines) + "\n")
        return path

    good = ['did = "UXDEV-01"', 'user = "u"', 'password_file = "pw"', 'aes_key_file = "key"',
            'forward = ["%d:80"]' % port]
    missing = conf("missing.toml", good[:2] + ['password_file = "pw-gone"'] + good[3:])
    unknown = conf("unknown.toml", good + ['colour = "red"'])
    relative = conf("relative.toml", good)

    # (what, arguments, the first words of the message on stderr)
    cases = [
        ("unknown option", ["--bogus"], "unknown option --bogus"),
        ("option without its value", ["--did"], "--did: 1 required"),
        ("password on the command line", ["--password", SECRET] + one,
         "--password is not taken"),
        ("password= on the command line", ["--password=" + SECRET] + one,
         "--password is not taken"),
        ("a stray argument", one + [SECRET], "an argument that belongs to no option"),
        ("one letter run into its value", one + ["-p" + SECRET], "unknown option -p; "),
        ("a flag given a value", one + ["--verbose=" + SECRET], "--verbose is a flag"),
        ("-L without REMOTE", one + ["-L", "8080"], "-L '8080': not LOCAL:REMOTE"),
        ("-L not a number", one + ["-L", "8080:http"], "-L '8080:http': remote port 'http' is not a number"),
        ("-L out of range", one + ["-L", "70000:80"], "-L '70000:80': local port 70000 is out of range"),
        ("-L port 0", one + ["-L", "0:80"], "-L '0:80': local port 0 is out of range"),
        ("-L with a host part", one + ["-L", "8080:localhost:80"],
         "-L '8080:localhost:80': a host part is not supported: the device decides"),
        ("-L twice the same port", one + ["-L", "8080:80", "-L", "8080:22"],
         "-L '8080:22': local port 8080 is mapped twice"),
        ("-v and -q", one + ["-v", "-q"], "-v and -q contradict"),
        ("missing password file", one[:4] + ["--password-file", e.path("nope")] + one[6:],
         "--password-file: %s: No such file" % e.path("nope")),
        ("missing identity", one + ["--identity", e.path("nope.pem"), "-L", "8080:80"],
         "--identity: %s: No such file" % e.path("nope.pem")),
        ("missing directory file", one[:-1] + ["dir=" + e.path("nodir"), "-L", "8080:80"],
         "--init: the directory file (dir=) %s: No such file" % e.path("nodir")),
        ("init text too long", one[:-1] + ["peer=" + "x" * 130, "-L", "8080:80"],
         "--init: the transport init text is required, at most 128"),
        ("missing configuration file", ["--config", e.path("none.toml")],
         "--config: %s: No such file" % e.path("none.toml")),
        ("relative file missing in a configuration", ["--config", missing],
         "%s: device 1: password_file: %s: No such file" % (missing, os.path.join(cdir, "pw-gone"))),
        ("unknown configuration setting", ["--config", unknown],
         "%s: device 1: unknown setting 'colour'" % unknown),
        ("--new-identity over a file", ["--new-identity", pw], "--new-identity: "),
    ]
    for what, args, first in cases:
        rc, out, err = agent(e, args)
        check(rc == 2, "%s: exit status %d, not 2:\n%s" % (what, rc, err))
        check(err.startswith("P2PTunnelAgent: " + first),
              "%s: the message does not start with %r:\n%s" % (what, first, err))
        check(SECRET not in out + err, "%s: the secret was repeated:\n%s" % (what, err))
        print("%-42s 2  %s" % (what, err.splitlines()[0][:100]))
    rc, out, err = agent(e, ["--password", SECRET])
    check("--password-file" in err and "QX_PASSWORD" in err, "no way to give the password:\n" + err)

    # A local port another program holds: refused before connecting, and
    # the relative paths of the configuration (files and dir=) were found
    # from another working directory on the way there.
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past TIME_WAIT, as the agent
    holder.bind(("127.0.0.1", port))
    holder.listen(1)
    for what, args in (("flags", one + ["-L", "%d:80" % port]),
                       ("configuration", ["--config", relative])):
        rc, out, err = agent(e, args, cwd="/")
        check(rc == 2 and err.startswith("P2PTunnelAgent: local port %d is in use (by another "
                                         "program)" % port),
              "%s: port in use: %d\n%s" % (what, rc, err))
    holder.close()
    print("local port in use:                         2  local port %d is in use" % port)
    # Held on [::1] only: a client of localhost:PORT might go there first.
    try:
        holder = socket.socket(socket.AF_INET6)
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        holder.bind(("::1", port))
        holder.listen(1)
    except OSError:
        holder = None  # no IPv6 loopback here
    if holder is not None:
        rc, out, err = agent(e, one + ["-L", "%d:80" % port])
        check(rc == 2 and err.startswith("P2PTunnelAgent: local port %d is in use on [::1]" % port),
              "port in use on ::1: %d\n%s" % (rc, err))
        holder.close()

    # The transport says which part of the init text is wrong, and the
    # program stops with status 2, as for any mistake in what it was given.
    for what, text, line in (
            ("pin one short", "peer=UXDEV-01@127.0.0.1:1#" + PIN[:-1],
             "PeerLink: init text: the pin for UXDEV-01 is 42 characters, a fingerprint has 43"),
            ("pin with a bad character", "peer=UXDEV-01@127.0.0.1:1#" + PIN[:10] + "+" + PIN[11:],
             "PeerLink: init text: the pin for UXDEV-01 holds '+' at character 11"),
            ("unknown key", "peer=UXDEV-01@127.0.0.1:1#%s;colour=red" % PIN,
             "PeerLink: init text: unknown key 'colour'")):
        rc, out, err = agent(e, one[:-1] + [text, "-L", "%d:80" % port])
        check(rc == 2 and line in err, "%s: %d\n%s" % (what, rc, err))
        check("the transport did not accept the init text" in out, "%s: status:\n%s" % (what, out))
        print("%-42s 2  %s" % (what, line))
    rc, out, err = agent(e, ["--did", "UXDEV-O1"] + one[2:] + ["-L", "%d:80" % port])
    check(rc == 2 and "unknown device UXDEV-O1 (the init text knows UXDEV-01)" in out,
          "unknown device: %d\n%s\n%s" % (rc, out, err))

    # Mistakes in a directory file: the transport's line names the file (and
    # the line, or the device), and the status's code does not contradict it.
    bad_dir = e.path("bad-devices")
    for what, lines, line, status in (
            ("directory pin one short", ["UXDEV-01 127.0.0.1:1 " + PIN[:-1]],
             "PeerLink: directory %s: the pin for UXDEV-01 is 42 characters, a fingerprint "
             "has 43" % bad_dir,
             "-23 (no usable key pinned for this device: missing or malformed)"),
            ("p2p pin one long", ["UXDEV-01 p2p " + PIN + "A"],
             "PeerLink: directory %s: the pin for UXDEV-01 is 44 characters" % bad_dir,
             "-23 (no usable key pinned for this device: missing or malformed)"),
            ("misspelt setting", ["UXDEV-01 127.0.0.1:1 " + PIN, "turn_credential /tmp/x"],
             "PeerLink: %s:2: unknown setting 'turn_credential' (did you mean "
             "'turn_credentials'?)" % bad_dir,
             "-5 (invalid init text or directory file)")):
        with open(bad_dir, "w") as f:
            f.write("\n".join(lines) + "\n")
        rc, out, err = agent(e, one[:-1] + ["dir=" + bad_dir, "-L", "%d:80" % port])
        check(rc == 2 and line in err, "%s: %d\n%s" % (what, rc, err))
        check("stopped: P2P connect failed: " + status in err, "%s: stop reason:\n%s" % (what, err))
        print("%-42s 2  %s" % (what, status))

    # A device address where nothing listens: the status names the address,
    # why and when the next try comes.
    closed = e.port()
    p = e.start("unreached", [os.path.join(os.path.abspath(e.bin), "P2PTunnelAgent")] + one[:-1] +
                ["peer=UXDEV-01@127.0.0.1:%d#%s;connect_timeout=1" % (closed, PIN),
                 "-L", "%d:80" % port, "--log-file", "none"])
    p.wait_text(r"UXDEV-01: device not reached at 127\.0\.0\.1:%d \(connection refused\), "
                r"retrying in \d+ s" % closed, 15, which="out")
    check(p.stop() == 0, "the unreached agent did not stop with status 0")


run(main)
