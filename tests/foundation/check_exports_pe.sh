#!/usr/bin/env bash
# Checks a Windows DLL's export table and imports (the PE counterpart of
# check_exports.sh):
#   - the names it exports are exactly the export list;
#   - the agent DLL imports the PeerLink_* functions from PeerLink_API.dll
#     (found at load time, so another transport DLL can be dropped in) and
#     defines none of them;
#   - it needs no runtime DLL of the compiler (libstdc++, libgcc,
#     winpthread): everything but the transport comes from Windows itself.
# Usage: check_exports_pe.sh <objdump> <QX_P2PTunnelAgent.dll> <exports.txt>
set -uo pipefail

objdump=$1
dll=$2
list=$3
status=0
fail() {
    echo "FAIL: $*" >&2
    status=1
}
[[ -f $dll ]] || { echo "FAIL: no DLL at $dll" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$objdump" -p "$dll" >"$tmp/p" || { echo "FAIL: $objdump -p $dll" >&2; exit 1; }

grep -v '^[[:space:]]*$' "$list" | sed 's/[[:space:]]//g' | sort -u >"$tmp/expected"

# The export name table: lines "[ n] name" after its heading.
awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
     on && /^[[:space:]]*$/ { on = 0 }
     on && $1 ~ /^\[/ { print $NF }' "$tmp/p" | sort -u >"$tmp/defined"
[[ -s $tmp/defined ]] || fail "no export table in $dll"
missing=$(comm -23 "$tmp/expected" "$tmp/defined")
extra=$(comm -13 "$tmp/expected" "$tmp/defined")
[[ -z $missing ]] || fail "exports missing:"$'\n'"$missing"
[[ -z $extra ]] || fail "names exported that are not in $list:"$'\n'"$extra"
grep -q '^PeerLink_' "$tmp/defined" && fail "PeerLink_* functions defined in $dll"

# Imports: "DLL Name: X" followed by its hint/name lines.
awk '/DLL Name:/ { dll = $3; next } dll != "" && NF >= 3 && $1 ~ /^[0-9a-f]+$/ { print dll, $3 }
     /^[[:space:]]*$/ { dll = "" }' "$tmp/p" >"$tmp/imports"
awk '{ print $1 }' "$tmp/imports" | sort -u >"$tmp/dlls"
grep -qx 'PeerLink_API.dll' "$tmp/dlls" || fail "PeerLink_API.dll is not imported"
n=$(awk '$1 == "PeerLink_API.dll" && $2 ~ /^PeerLink_/' "$tmp/imports" | wc -l)
((n > 0)) || fail "no PeerLink_* function imported from PeerLink_API.dll"
runtime=$(grep -Ei '^(libstdc\+\+|libgcc|libwinpthread|libssl|libcrypto)' "$tmp/dlls")
[[ -z $runtime ]] || fail "needs runtime DLLs:"$'\n'"$runtime"

if ((status == 0)); then
    echo "exports OK: $(wc -l <"$tmp/expected") names; imports $n PeerLink_* functions;" \
        "needs $(paste -sd' ' "$tmp/dlls")"
fi
exit $status
