#!/usr/bin/env bash
# Checks the agent library's dynamic interface:
#   - its defined dynamic symbols are exactly the export list, each with the
#     library's own version node (default version, name@@NODE);
#   - every PeerLink_* symbol is an undefined, unversioned reference (the
#     transport is found at load time, so another one can be dropped in);
#   - it needs libPeerLink_API.so.1 and the loader finds it;
#   - no PLT slot (JUMP_SLOT relocation) names one of its own exports:
#     internal calls bind inside the library.
# Usage: check_exports.sh <libQX_P2PTunnelAgent.so> <exports.txt> <version node>
set -uo pipefail

lib=$1
list=$2
node=$3
status=0
fail() {
    echo "FAIL: $*" >&2
    status=1
}

for tool in nm readelf ldd; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool not found" >&2; exit 1; }
done
[[ -f $lib ]] || { echo "FAIL: no library at $lib" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

grep -v '^[[:space:]]*$' "$list" | sed 's/[[:space:]]//g' | sort -u >"$tmp/expected"

# Defined dynamic symbols, without version suffixes; the version node's own
# absolute symbol is not an export.
nm -D --defined-only "$lib" | awk -v node="$node" '$3 != node { sub(/@.*/, "", $3); print $3 }' |
    sort -u >"$tmp/defined"
missing=$(comm -23 "$tmp/expected" "$tmp/defined")
extra=$(comm -13 "$tmp/expected" "$tmp/defined")
[[ -z $missing ]] || fail "exports missing:"$'\n'"$missing"
[[ -z $extra ]] || fail "symbols exported that are not in $list:"$'\n'"$extra"

# Versions, from the dynamic symbol table: Ndx, Name@@version.
readelf --dyn-syms -W "$lib" | awk 'NF >= 8 && $1 ~ /^[0-9]+:$/ { print $7, $8 }' >"$tmp/dynsyms"
while read -r name; do
    if ! grep -qxF -- "$name@@$node" <(awk '$1 != "UND" { print $2 }' "$tmp/dynsyms"); then
        fail "$name is not defined with version $node"
    fi
done <"$tmp/expected"

# The transport's functions: undefined and unversioned, never defined here.
peerlink=$(awk '$2 ~ /^PeerLink_/' "$tmp/dynsyms")
[[ -n $peerlink ]] || fail "no PeerLink_* references at all"
bad=$(awk '$2 ~ /^PeerLink_/ && ($1 != "UND" || $2 ~ /@/)' "$tmp/dynsyms")
[[ -z $bad ]] || fail "PeerLink_* symbols that are defined or versioned:"$'\n'"$bad"

# Dependencies.
readelf -d -W "$lib" | grep -q 'NEEDED.*\[libPeerLink_API\.so\.1\]' ||
    fail "libPeerLink_API.so.1 is not NEEDED"
ldd_out=$(ldd "$lib" 2>&1)
grep -Eq 'libPeerLink_API\.so\.1 => /' <<<"$ldd_out" ||
    fail "ldd does not resolve libPeerLink_API.so.1:"$'\n'"$ldd_out"

# No PLT slot for an own export.
readelf -r -W "$lib" | awk '$3 ~ /JUMP_SLOT/ { n = $5; sub(/@.*/, "", n); print n }' |
    sort -u >"$tmp/plt"
own=$(comm -12 "$tmp/expected" "$tmp/plt")
[[ -z $own ]] || fail "own exports called through the PLT:"$'\n'"$own"

if ((status == 0)); then
    echo "exports OK: $(wc -l <"$tmp/expected") symbols, version $node, PeerLink_* undefined"
fi
exit $status
