#!/usr/bin/env bash
# Cross-builds the Windows binaries with mingw-w64 and runs their tests under
# Wine, headless, in a fresh Wine prefix inside the build directory.
#
#   1. installs the Debian packages it needs that are missing;
#   2. builds OpenSSL (libcrypto and libssl, static) for mingw-w64 from
#      Debian's own source package, once per source version, into
#      ${XDG_CACHE_HOME:-$HOME/.cache}/qx/openssl-mingw64-<version>/;
#   3. build-win/: QX_P2PTunnelAgent.dll, PeerLink_API.dll (with import
#      libraries and .def files) and the test programs, warnings as errors;
#   4. runs the tests under Wine, among them the check of the agent DLL's
#      export table against cmake/exports.txt (foundation_exports_pe).
# Not yet: P2PTunnelServer.exe and P2PTunnelAgent.exe (they still call
# POSIX signals and the console relay directly), and so no end-to-end run
# of the two programs under Wine.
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
# tests/CMakeLists.txt (QX_WIN_UNSUPPORTED and the notes beside it). Wine
# starts slowly under load: at most two tests at a time.
log "$BUILD: tests under Wine"
if ! ctest --test-dir "$BUILD" --output-on-failure -j2; then
    failed+=("$BUILD (tests)")
fi

log "Windows stage took $(( $(date +%s) - START )) s"
if ((${#failed[@]} > 0)); then
    log "FAILED: ${failed[*]}"
    exit 1
fi
log "Windows build and tests succeeded"
