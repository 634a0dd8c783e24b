"""P2PTunnelServer's command-line and configuration mistakes, as a user makes
them: each exits 2 with one message that starts with the program's name
and names what is wrong, and none repeats a secret typed where it does not
belong. Then the configuration file's relative paths (taken from its
folder, whatever the working directory) and --new-secret (a password and an
AES key of sensible size, mode 600, never overwritten, in a folder it makes
when missing).
"""
import os
import re
import shutil
import stat
import subprocess

from e2e_lib import E2E, DID, check, listening, run, wait_for

SECRET = "hunter2secret"


def main():
    e = E2E("server_cli")
    server = os.path.join(e.bin, "P2PTunnelServer")
    ident, _ = e.identity()
    conf_dir = e.path("conf")
    os.makedirs(conf_dir, exist_ok=True)

    def conf(name, text, mode=0o600):
        path = os.path.join(conf_dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    base = ["--did", DID, "--user", "u", "--password-file", e.password, "--aes-key-file",
            e.aeskey, "--identity", ident]
    head = 'did = "%s"\nuser = "u"\n' % DID
    no_identity = conf("no_identity.toml", head + 'identity = "missing.pem"\n'
                       'password_file = "%s"\naes_key_file = "%s"\n' % (e.password, e.aeskey))
    no_password = conf("no_password.toml", head + 'identity = "%s"\npassword_file = "pw"\n'
                       'aes_key_file = "%s"\n' % (ident, e.aeskey))
    typo = conf("typo.toml", head + 'alow = ["80"]\n')
    d = re.escape(conf_dir)
    cases = [
        # (what, argv, stderr's first words as a regex)
        ("unknown option", ["--bogus"], r"unknown option --bogus; see --help"),
        ("a value out of range", base + ["--max-clients", "99"],
         r"--max-clients: 99 is out of range \(1 to 64\)"),
        ("not a number", base + ["--max-clients", "x"], r"--max-clients: 'x' is not a number"),
        ("a penalty past a day", base + ["--penalty-seconds", "86401"],
         r"--penalty-seconds: 86401 is out of range \(0 to 86400\)"),
        ("option without its value", ["--did"], r"--did: 1 required"),
        ("missing configuration file", ["--config", e.path("nope.toml")],
         r"--config: %s: No such file" % re.escape(e.path("nope.toml"))),
        # A secret where no option takes it: refused by the option's name,
        # the value never repeated.
        ("a secret on the command line", ["--password", SECRET],
         r"--password is not taken: .* --password-file FILE .* QX_PASSWORD"),
        ("a misspelt password option", ["--did", DID, "--passwd", SECRET],
         r"--passwd is not taken: .* QX_PASSWORD"),
        ("a misspelt AES key option", ["--did", DID, "--aeskey", SECRET],
         r"--aeskey is not taken: .* --aes-key-file FILE .* QX_AESKEY"),
        ("an unknown option with =VALUE", ["--did", DID, "--pasword=" + SECRET],
         r"unknown option --pasword; "),
        ("one letter run into its value", ["-p" + SECRET], r"unknown option -p; "),
        ("a flag given a value", base + ["--allow-remote-targets=" + SECRET],
         r"--allow-remote-targets is a flag: it takes no value"),
        ("a stray argument", base + [SECRET], r"an argument that belongs to no option"),
        ("no DID", [], r"a DID of 1 to 32 printable characters is required"),
        ("no user", ["--did", DID], r"a user name of 1 to 64"),
        ("a misspelt setting", ["--config", typo], r"%s/typo\.toml: unknown setting 'alow'" % d),
        ("a target off loopback", base + ["--allow", "192.0.2.1:80"],
         r"allowed target '192\.0\.2\.1:80' is not on loopback"),
        ("a malformed target", base + ["--allow", "80:80:80"], r"allowed target '80:80:80' is not"),
        ("a target port out of range", base + ["--allow", "99999"],
         r"allowed target '99999': port 99999 is out of range \(1 to 65535\)"),
        ("a bad listen address", base + ["--listen", "nowhere"], r"listen address must be HOST:PORT"),
        ("a listen port out of range", base + ["--listen", "127.0.0.1:99999"],
         r"listen address '127\.0\.0\.1:99999': port 99999 is out of range \(1 to 65535\)"),
        ("an identity the config names, not there", ["--config", no_identity],
         r"%s/no_identity\.toml: identity: %s/missing\.pem: " % (d, d)),
        ("a secret file the config names, not there", ["--config", no_password],
         r"%s/no_password\.toml: password_file: %s/pw: " % (d, d)),
        ("--new-identity without a DID", ["--new-identity", e.path("x.pem")],
         r"--new-identity needs the device's DID"),
    ]
    for what, argv, first in cases:
        # From another folder: relative names must not depend on it.
        r = subprocess.run([server] + argv, capture_output=True, text=True, timeout=30, cwd="/",
                           env={k: v for k, v in os.environ.items()
                                if k not in ("QX_PASSWORD", "QX_AESKEY")})
        msg = r.stderr.strip()
        print("%-44s %d  %s" % (what, r.returncode, msg.splitlines()[0] if msg else ""), flush=True)
        check(r.returncode == 2, "%s: exit %d, not 2:\n%s" % (what, r.returncode, r.stderr))
        check(re.match(r"P2PTunnelServer: " + first, msg) is not None,
              "%s: expected 'P2PTunnelServer: %s', got:\n%s" % (what, first, msg))
        check(len(msg.splitlines()) == 1, "%s: more than one line:\n%s" % (what, msg))
        check(SECRET not in r.stdout + r.stderr, "%s: the secret was repeated:\n%s" % (what, msg))

    # --new-secret: a missing folder is made (mode 700) but not a missing
    # parent; two fresh secrets, mode 600, of the sizes said; a second run
    # into the same folder changes nothing.
    secrets_dir = e.path("secrets")
    shutil.rmtree(secrets_dir, ignore_errors=True)
    r = subprocess.run([server, "--new-secret", os.path.join(secrets_dir, "deeper")],
                       capture_output=True, text=True, timeout=30)
    check(r.returncode == 1 and r.stderr.startswith("P2PTunnelServer: --new-secret: ") and
          "its parent folder %s does not exist" % secrets_dir in r.stderr and
          not os.path.exists(secrets_dir),
          "--new-secret with its parent missing: %d %s" % (r.returncode, r.stderr))
    r = subprocess.run([server, "--new-secret", secrets_dir], capture_output=True, text=True,
                       timeout=30)
    check(r.returncode == 0, "--new-secret failed (%d): %s" % (r.returncode, r.stderr))
    check(stat.S_IMODE(os.stat(secrets_dir).st_mode) == 0o700, "the folder made is not mode 700")
    got = {}
    for name, size in (("password", 24), ("aeskey", 16)):
        path = os.path.join(secrets_dir, name)
        check(stat.S_IMODE(os.stat(path).st_mode) == 0o600, "%s is not mode 600" % name)
        with open(path) as f:
            got[name] = f.read()
        check(re.fullmatch(r"[A-Za-z0-9]{%d}" % size, got[name]) is not None,
              "%s is not %d letters and digits: %d characters" % (name, size, len(got[name])))
        check(got[name] not in r.stdout + r.stderr, "--new-secret printed the %s" % name)
    check(got["password"][:16] != got["aeskey"], "the two secrets are one")
    r = subprocess.run([server, "--new-secret", secrets_dir], capture_output=True, text=True,
                       timeout=30)
    check(r.returncode == 1 and r.stderr.startswith("P2PTunnelServer: --new-secret: ") and
          "exists already" in r.stderr, "second --new-secret: %d %s" % (r.returncode, r.stderr))
    with open(os.path.join(secrets_dir, "password")) as f:
        check(f.read() == got["password"], "a second --new-secret overwrote the password")

    # A configuration file with relative names, beside the files, started
    # from another folder: the server finds them and listens.
    for name in ("password", "aeskey"):
        os.replace(os.path.join(secrets_dir, name), os.path.join(conf_dir, name))
    os.replace(ident, os.path.join(conf_dir, "identity.pem"))
    with open(os.path.join(conf_dir, "clients"), "w") as f:
        f.write("# nobody yet\n")
    port = e.port()
    good = conf("server.toml", head + 'listen = "127.0.0.1:%d"\nidentity = "identity.pem"\n'
                'authorized_clients = "clients"\npassword_file = "password"\n'
                'aes_key_file = "aeskey"\nallow = ["80"]\n' % port)
    p = subprocess.Popen([server, "--config", good], cwd="/", stdout=subprocess.DEVNULL,
                         stderr=open(e.path("relative.err"), "w"))
    try:
        wait_for(lambda: listening(port) or p.poll() is not None, 10, "the server to listen")
        check(p.poll() is None, "relative paths: the server exited:\n" +
              open(e.path("relative.err")).read())
    finally:
        p.terminate()
        p.wait(timeout=10)


if __name__ == "__main__":
    run(main)
