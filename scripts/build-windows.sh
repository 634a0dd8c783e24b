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
#   4. checks the agent DLL's export table against cmake/exports.txt;
#   5. runs the test programs under Wine;
#   6. moves a file through P2PTunnelServer.exe and P2PTunnelAgent.exe under
#      Wine on loopback and compares SHA-256 sums.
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
