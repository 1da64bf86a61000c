#!/usr/bin/env bash
# check_pe.sh OBJDUMP BINDIR - the export table of corvanec.dll holds
# exactly the host's fourteen names and our host's optional _cpmi_extras,
# and no binary we build needs a DLL
# beyond Windows' own (the Wine prefix's system32) and ours.
set -uo pipefail
objdump=${1:?objdump}
bindir=${2:?bin folder}
status=0

expected="_cpmi_can_process _cpmi_command _cpmi_config _cpmi_create_dialog _cpmi_extras _cpmi_init
_cpmi_shutdown _cpmi_startup _cpmi_state core_proc cvconfig_proc enum_children
frame3d_proc listselect_proc stddlg_proc"

dump=$("$objdump" -p "$bindir/corvanec.dll") || { echo "objdump failed"; exit 1; }
names=$(printf '%s\n' "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
        sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort)
want=$(printf '%s\n' $expected | sort)
if [ "$names" != "$want" ]; then
    echo "corvanec.dll exports differ:"
    diff <(printf '%s\n' "$want") <(printf '%s\n' "$names")
    status=1
fi
# No export by ordinal only: the address table has one entry per name.
count=$(printf '%s\n' "$dump" | sed -n '/^Number in:/,/^Table Addresses/p' |
        sed -n 's/^[[:space:]]*Export Address Table[[:space:]]*\([0-9a-fA-F]*\)$/\1/p' | head -1)
if [ -z "$count" ] || [ $((16#$count)) -ne 15 ]; then
    echo "corvanec.dll export address table has ${count:-no} entries, not 15"
    status=1
fi

system32=${WINEPREFIX:-}/drive_c/windows/system32
if [ ! -d "$system32" ]; then
    echo "no Wine prefix at '${WINEPREFIX:-}' to tell Windows' own DLLs"
    exit 1
fi
ours=" tcpip.dll corvanec.dll "
windows=" $(ls "$system32" | tr '[:upper:]' '[:lower:]' | tr '\n' ' ') "
checked=0
while IFS= read -r -d '' bin; do
    checked=$((checked + 1))
    while IFS= read -r dll; do
        lower=${dll,,}
        case "$ours" in *" $lower "*) continue ;; esac
        if [[ "$windows" != *" $lower "* ]]; then
            echo "${bin#$bindir/} needs $dll, which is neither Windows' nor ours"
            status=1
        fi
    done < <("$objdump" -p "$bin" | sed -n 's/^[[:space:]]*DLL Name: //p')
done < <(find "$bindir" \( -name '*.dll' -o -name '*.exe' \) -print0)
if [ "$checked" -lt 3 ]; then
    echo "only $checked binaries found under $bindir"
    status=1
fi
[ "$status" = 0 ] && echo "exports and imports of $checked binaries are as they must be"
exit "$status"
