#!/usr/bin/env bash
# Cross-builds the Windows binaries with mingw-w64 and runs their tests under
# Wine, headless, in a fresh Wine prefix inside the build directory.
#
#   1. installs the Debian packages it needs that are missing;
#   2. builds OpenSSL (libcrypto and libssl, static) for mingw-w64 from
#      Debian's own source package, once per source version, into
#      ${XDG_CACHE_HOME:-$HOME/.cache}/qx/openssl-mingw64-<version>/;
#   3. build-win/: QX_P2PTunnelAgent.dll, PeerLink_API.dll (with import
#      libraries and .def files), P2PTunnelServer.exe, P2PTunnelAgent.exe
#      and the test programs, warnings as errors;
#   4. runs the tests under Wine, among them the check of the agent DLL's
#      export table against cmake/exports.txt (foundation_exports_pe);
#   5. moves an 8 MB file through P2PTunnelServer.exe and
#      P2PTunnelAgent.exe under Wine on loopback, each with its key and the
#      other's fingerprint (web server and client on
#      the Linux side) and compares SHA-256 sums.
#
# QX_WIN_BUILD (default build-win) names the build directory.
# Exits non-zero when any step fails.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${QX_WIN_BUILD:-build-win}
JOBS=$(nproc)
PACKAGES=(cmake make perl dpkg-dev g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
          mingw-w64-tools binutils-mingw-w64-x86-64 wine wine64 libgtest-dev libgmock-dev
          libcli11-dev libtomlplusplus-dev python3 coreutils)

log() { printf '\n==== %s\n' "$*"; }
die() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
SUDO=()
((EUID == 0)) || SUDO=(sudo)

install_missing() {
    local missing=() p
    for p in "${PACKAGES[@]}"; do
        if [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) != "install ok installed" ]]; then
            missing+=("$p")
        fi
    done
    ((${#missing[@]} == 0)) && return 0
    log "installing: ${missing[*]}"
    "${SUDO[@]}" apt-get update &&
        DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y --no-install-recommends \
            "${missing[@]}"
}

# A deb-src entry for each archive the machine already installs from, so
# that `apt-get source` fetches Debian's own OpenSSL sources.
ensure_deb_src() {
    local f=/etc/apt/sources.list.d/qx-deb-src.sources
    [[ -f $f ]] && return 0
    local tmp
    tmp=$(mktemp)
    local srcs=()
    [[ -f /etc/apt/sources.list.d/debian.sources ]] && srcs+=(/etc/apt/sources.list.d/debian.sources)
    if ((${#srcs[@]} > 0)); then
        # deb822: copy each stanza whose Types is deb, as deb-src.
        awk 'BEGIN { RS = ""; ORS = "\n\n" } /Types:[^\n]*deb/ && !/deb-src/ {
                 sub(/Types:[^\n]*/, "Types: deb-src"); print }' "${srcs[@]}" >"$tmp"
    fi
    if [[ -f /etc/apt/sources.list ]]; then
        grep -E '^deb[[:space:]]' /etc/apt/sources.list | sed 's/^deb[[:space:]]/deb-src /' \
            >"$tmp.list" || true
        if [[ -s $tmp.list ]]; then
            "${SUDO[@]}" cp "$tmp.list" /etc/apt/sources.list.d/qx-deb-src.list
        fi
        rm -f "$tmp.list"
    fi
    [[ -s $tmp ]] && "${SUDO[@]}" cp "$tmp" "$f"
    rm -f "$tmp"
    "${SUDO[@]}" apt-get update
}

# Builds Debian's OpenSSL source package <version> for mingw-w64 into
# <prefix> (static libcrypto and libssl, headers). Runs in its own shell so
# that `set -e` holds.
build_openssl() {
    local ver=$1 prefix=$2
    OSSL_WORK=$(mktemp -d)
    trap 'rm -rf "$OSSL_WORK"' EXIT
    set -e
    cd "$OSSL_WORK"
    apt-get source --download-only "openssl=$ver"
    dpkg-source --no-check -x openssl_*.dsc src
    cd src
    ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests \
        --prefix="$prefix" --libdir=lib64
    make -j"$JOBS" build_libs
    rm -rf "$prefix"
    make install_dev
    touch "$prefix/.complete"
}

# Prints the prefix of the cached mingw-w64 OpenSSL, building it when the
# cache has none for an available source version. Versions are tried newest
# first: an archive mirror may list a version whose files it lacks.
prepare_openssl() {
    local cache=${XDG_CACHE_HOME:-$HOME/.cache}/qx ver prefix
    ensure_deb_src >&2 || return 1
    local versions
    versions=$(apt-cache showsrc openssl 2>/dev/null |
        awk '/^Package: /{p=$2} /^Version: / && p=="openssl" {print $2}' | sort -Vr)
    [[ -n $versions ]] || { echo "no source version of openssl known to apt" >&2; return 1; }
    for ver in $versions; do
        prefix=$cache/openssl-mingw64-$ver
        if [[ -f $prefix/.complete ]]; then
            echo "$prefix"
            return 0
        fi
    done
    for ver in $versions; do
        prefix=$cache/openssl-mingw64-$ver
        echo "building OpenSSL $ver for mingw-w64 into $prefix" >&2
        if (build_openssl "$ver" "$prefix") >&2; then
            echo "$prefix"
            return 0
        fi
        echo "OpenSSL $ver could not be fetched or built; trying an older one" >&2
    done
    return 1
}

if [[ ${1:-} == --openssl-only ]]; then
    install_missing || die "package installation failed"
    prepare_openssl
    exit $?
fi

# free_ports N: N TCP ports on 127.0.0.1 that nothing listens on now.
free_ports() {
    python3 - "$1" <<'PY'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

# wait_port PORT SECONDS: true once something listens on 127.0.0.1:PORT.
wait_port() {
    local end=$((SECONDS + $2))
    while ((SECONDS < end)); do
        python3 -c "import socket,sys; s=socket.socket(); s.settimeout(0.2); sys.exit(s.connect_ex(('127.0.0.1', $1)))" \
            2>/dev/null && return 0
        sleep 0.2
    done
    return 1
}

# One file through the tunnel, the real way: a web server (Linux) on the
# device side, P2PTunnelServer.exe and P2PTunnelAgent.exe under Wine, and a
# client (Linux) on the agent's local port; the SHA-256 of what arrives
# must match the file's.
e2e_file_run() {
    local dir=$ROOT/$BUILD/e2e-wine bin=$ROOT/$BUILD/bin rc=1 pids=() web p2p local
    rm -rf "$dir"
    mkdir -p "$dir/www"
    read -r web p2p local < <(free_ports 3)
    head -c $((8 * 1024 * 1024)) /dev/urandom >"$dir/www/big.bin"
    (umask 077 && printf 'pw-%s' "$RANDOM$RANDOM" >"$dir/password" && printf 'k%s' "$RANDOM" >"$dir/aeskey")
    # The device's identity, and its fingerprint pinned in the agent's init
    # text: the run is encrypted, as by default.
    local fp
    fp=$("$WINE" "$bin/P2PTunnelServer.exe" --new-identity "$dir/identity.pem" --did WINE-0001 \
        </dev/null 2>"$dir/identity.err" | tr -d '\r')
    if [[ ${#fp} -ne 43 ]]; then
        echo "e2e: no identity: $(cat "$dir/identity.err")" >&2
        return 1
    fi
    # The agent's identity (its client key), the only one the device lists.
    local afp
    afp=$("$WINE" "$bin/P2PTunnelAgent.exe" --new-identity "$dir/agent.pem" \
        </dev/null 2>"$dir/agent-identity.err" | tr -d '\r')
    if [[ ${#afp} -ne 43 ]]; then
        echo "e2e: no agent identity: $(cat "$dir/agent-identity.err")" >&2
        return 1
    fi
    printf '%s wine-agent\n' "$afp" >"$dir/authorized_clients"
    python3 -m http.server "$web" --bind 127.0.0.1 --directory "$dir/www" \
        >"$dir/web.out" 2>&1 &
    pids+=($!)
    "$WINE" "$bin/P2PTunnelServer.exe" --did WINE-0001 --listen "127.0.0.1:$p2p" --user admin \
        --password-file "$dir/password" --aes-key-file "$dir/aeskey" --allow "$web" \
        --identity "$dir/identity.pem" --authorized-clients "$dir/authorized_clients" \
        </dev/null >"$dir/server.out" 2>"$dir/server.err" &
    pids+=($!)
    "$WINE" "$bin/P2PTunnelAgent.exe" --did WINE-0001 --user admin --password-file "$dir/password" \
        --aes-key-file "$dir/aeskey" --init "peer=WINE-0001@127.0.0.1:$p2p#$fp" -L "$local:$web" \
        --identity "$dir/agent.pem" </dev/null >"$dir/agent.out" 2>"$dir/agent.err" &
    pids+=($!)
    if ! wait_port "$web" 20 || ! wait_port "$p2p" 60 || ! wait_port "$local" 60; then
        echo "e2e: a port did not open (web $web, server $p2p, agent $local)" >&2
    elif python3 - "$local" "$dir" <<'PY'
import hashlib, sys, time, urllib.request
port, d = int(sys.argv[1]), sys.argv[2]
want = hashlib.sha256(open(d + "/www/big.bin", "rb").read()).hexdigest()
t0 = time.monotonic()
data = urllib.request.urlopen("http://127.0.0.1:%d/big.bin" % port, timeout=120).read()
dt = time.monotonic() - t0
got = hashlib.sha256(data).hexdigest()
print("e2e: %d bytes through the tunnel under Wine in %.2f s (%.1f MB/s); SHA-256 %s"
      % (len(data), dt, len(data) / dt / 1e6, "matches" if got == want else "DIFFERS"))
sys.exit(0 if got == want and len(data) == 8 * 1024 * 1024 else 1)
PY
    then
        rc=0
    fi
    kill "${pids[@]}" 2>/dev/null
    wait "${pids[@]}" 2>/dev/null
    if ((rc != 0)); then
        for f in server.err agent.out agent.err; do
            echo "---- $f" >&2
            tail -n 20 "$dir/$f" >&2
        done
    fi
    return $rc
}

START=$(date +%s)
install_missing || die "package installation failed"

log "OpenSSL for mingw-w64"
OPENSSL_PREFIX=$(prepare_openssl) || die "OpenSSL for mingw-w64 could not be prepared"
echo "using $OPENSSL_PREFIX"

# Wine: headless, quiet, its own prefix inside the build directory, made
# afresh by each run (wineboot -i once).
mkdir -p "$BUILD"
export WINEPREFIX=$ROOT/$BUILD/wineprefix WINEDEBUG=-all WINEARCH=win64 DISPLAY=
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
WINE=$(command -v wine || command -v wine64) || die "no wine command"
log "Wine prefix $WINEPREFIX ($("$WINE" --version))"
if [[ -d $WINEPREFIX ]]; then
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
fi
wineboot -i >/dev/null 2>&1 || die "wineboot -i failed"
# One wine server for the whole run: one that quits between two test
# programs makes the next one fail to connect ("wine client error").
wineserver -w
wineserver -p || die "wineserver -p failed"
trap 'wineserver -k 2>/dev/null || true' EXIT
# The first program under a new server starts Wine's own services, which
# inherit its standard handles and outlive it: started by a test, they keep
# ctest's output pipe open and the test "runs" until its time-out. Start
# them here, with handles that lead nowhere.
"$WINE" cmd.exe /c exit 0 </dev/null >/dev/null 2>&1 || die "wine cannot run a program"

failed=()

log "$BUILD: configure and build"
if ! cmake -S . -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw64.cmake" \
        -DQX_OPENSSL_MINGW_ROOT="$OPENSSL_PREFIX" -DQX_WERROR=ON ||
    ! cmake --build "$BUILD" -j"$JOBS"; then
    die "$BUILD: build failed"
fi
for f in bin/QX_P2PTunnelAgent.dll bin/PeerLink_API.dll lib/QX_P2PTunnelAgent.dll.a \
         lib/PeerLink_API.dll.a QX_P2PTunnelAgent.def PeerLink_API.def; do
    [[ -f $BUILD/$f ]] || failed+=("missing $f")
done

# Tests under Wine. Programs not built for Windows, and why, are listed in
# tests/CMakeLists.txt (QX_WIN_UNSUPPORTED and the notes beside it). Cases
# of the programs that are built but cannot pass on Windows:
#   TunnelListener.TwoMappingsLogTheirLinesAndListenOnLoopbackOnly reads
#     the bound addresses from Linux's /proc/net/tcp;
#   TunnelListener.BusyPortIsRetriedUntilFree expects Linux's errno 98 and
#     its text in the log line (Winsock reports 10048).
# Wine starts slowly under load: at most two tests at a time. The transport
# tests take a free port each and bind it later; Windows hands the same free
# port to the next process that asks, so they run one at a time.
WIN_EXCLUDED='^TunnelListener\.(TwoMappingsLogTheirLinesAndListenOnLoopbackOnly|BusyPortIsRetriedUntilFree)$'
# Wine now and then fails to start a program at all: the case "fails" in a
# few milliseconds with no output (seen in a CI run: an in-memory case
# failed in 0.01 s and printed nothing). The cases that failed run once
# more, one at a time, and the first failure stays in the log; a case that
# fails twice fails the stage.
wine_ctest() {
    ctest --test-dir "$BUILD" --output-on-failure "$@" && return 0
    log "$BUILD: the failed cases once more, one at a time"
    ctest --test-dir "$BUILD" --output-on-failure --rerun-failed
}
log "$BUILD: tests under Wine"
wine_ctest -j2 -LE transport -E "$WIN_EXCLUDED" || failed+=("$BUILD (tests)")
log "$BUILD: transport tests under Wine, one at a time"
wine_ctest -L transport -E "$WIN_EXCLUDED" || failed+=("$BUILD (transport tests)")

log "e2e: a file through P2PTunnelServer.exe and P2PTunnelAgent.exe under Wine"
e2e_file_run || failed+=("e2e file run under Wine")

log "Windows stage took $(( $(date +%s) - START )) s"
if ((${#failed[@]} > 0)); then
    log "FAILED: ${failed[*]}"
    exit 1
fi
log "Windows build and tests succeeded"
