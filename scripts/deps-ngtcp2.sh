#!/usr/bin/env bash
# Prints the install prefix of ngtcp2 1.x (static, PIC, GnuTLS crypto
# helper, library only), building it from Debian's own source package when
# the cache has none:
#
#   ${XDG_CACHE_HOME:-$HOME/.cache}/qx/ngtcp2-<version>/
#     include/ngtcp2/*.h, lib/libngtcp2.a, lib/libngtcp2_crypto_gnutls.a,
#     lib/pkgconfig/*.pc, .complete
#
# Why from source: bookworm ships ngtcp2 0.12 (before 1.0, whose API and
# loss recovery differ); sid carries 1.x. Only the source package is used:
# a deb-src line for sid goes into a file of its own under
# /etc/apt/sources.list.d for the download, and is removed afterwards (then
# apt-get update, so that apt forgets it). Nothing from sid is installed.
# The OpenSSL helper of that package needs a newer OpenSSL than bookworm's,
# so it is built --with-gnutls --without-openssl.
#
# Version: pinned to NGTCP2_PIN. When sid no longer offers it, the newest
# 1.x that sid offers is taken instead, with a line on stderr saying that
# the pin moved (update NGTCP2_PIN then); when sid offers no 1.x, it fails
# with a clear message.
#
# Progress goes to stderr; stdout carries the prefix alone.
set -uo pipefail

NGTCP2_PIN=1.24.0-1
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/qx
JOBS=${QX_NGTCP2_JOBS:-4}
SRC_LIST=/etc/apt/sources.list.d/qx-ngtcp2-sid.sources
SUDO=()
((EUID == 0)) || SUDO=(sudo)

die() { printf 'deps-ngtcp2: %s\n' "$*" >&2; exit 1; }
note() { printf 'deps-ngtcp2: %s\n' "$*" >&2; }

# The upstream version of a Debian version: 1.24.0-1 -> 1.24.0.
upstream() { local v=${1#*:}; v=${v%-*}; echo "${v%%+*}"; }

cached_prefix() { echo "$CACHE/ngtcp2-$(upstream "$1")"; }

# Any complete build of the pinned version in the cache ends the script at
# once (no network, no apt).
prefix=$(cached_prefix "$NGTCP2_PIN")
if [[ -f $prefix/.complete ]]; then
    echo "$prefix"
    exit 0
fi

for p in dpkg-dev pkg-config libgnutls28-dev make gcc g++; do
    [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == "install ok installed" ]] ||
        die "package $p is missing (scripts/test.sh installs it)"
done

# apt with the sid deb-src file as its only source: fast, and no other
# source's state is touched.
APT_OPTS=(-o "Dir::Etc::sourcelist=$SRC_LIST" -o "Dir::Etc::sourceparts=-"
          -o "APT::Get::List-Cleanup=0")

remove_src() {
    if [[ -f $SRC_LIST ]]; then
        "${SUDO[@]}" rm -f "$SRC_LIST"
        "${SUDO[@]}" apt-get update -qq >&2 || note "apt-get update after removing $SRC_LIST failed"
    fi
}

WORK=$(mktemp -d)
cleanup() {
    rm -rf "$WORK"
    remove_src
}
trap cleanup EXIT

printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: sid' \
    'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' \
    >"$WORK/sid.sources"
"${SUDO[@]}" cp "$WORK/sid.sources" "$SRC_LIST" || die "cannot write $SRC_LIST"
"${SUDO[@]}" apt-get "${APT_OPTS[@]}" update -qq >&2 || die "apt-get update (sid deb-src) failed"

versions=$(apt-cache "${APT_OPTS[@]}" showsrc ngtcp2 2>/dev/null |
    awk '/^Package: /{p=$2} /^Version: / && p=="ngtcp2" {print $2}' | sort -Vru)
ver=
if grep -qxF "$NGTCP2_PIN" <<<"$versions"; then
    ver=$NGTCP2_PIN
else
    ver=$(grep -E '^([0-9]+:)?1\.' <<<"$versions" | head -n 1)
    [[ -n $ver ]] || die "sid offers no ngtcp2 1.x source (offered: ${versions//$'\n'/ }); \
cannot build the QUIC path"
    note "the pin moved: sid no longer offers ngtcp2 $NGTCP2_PIN; building $ver (update NGTCP2_PIN)"
    prefix=$(cached_prefix "$ver")
    if [[ -f $prefix/.complete ]]; then
        echo "$prefix"
        exit 0
    fi
fi

note "building ngtcp2 $ver into $prefix"
(
    set -e
    cd "$WORK"
    apt-get "${APT_OPTS[@]}" source --download-only "ngtcp2=$ver" >&2
    # apt checked the .dsc against sid's signed Sources index; dpkg-source
    # checks the tarballs against the .dsc's SHA-256 sums before it unpacks
    # (the maintainer's own signature needs debian-keyring, which bookworm
    # machines lack: dpkg-source only warns about it).
    dpkg-source --require-strong-checksums -x ngtcp2_*.dsc src >&2
    cd src
    CFLAGS="-O2 -g -fPIC" CXXFLAGS="-O2 -g -fPIC" ./configure --prefix="$prefix" \
        --with-gnutls --without-openssl --disable-shared --enable-static --enable-lib-only \
        --with-pic --without-libev --without-libnghttp3 >&2
    make -j"$JOBS" >&2
    rm -rf "$prefix"
    make install >&2
    [[ -f $prefix/lib/libngtcp2.a && -f $prefix/lib/libngtcp2_crypto_gnutls.a ]]
    touch "$prefix/.complete"
) || die "building ngtcp2 $ver failed"
echo "$prefix"
