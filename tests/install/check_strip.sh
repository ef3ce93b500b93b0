#!/bin/sh
# Installs the build each way a user or a package installs it, into fresh
# prefixes: whole, the component busprobe alone and, where the build has
# the host bus, the component bus alone (as the package busprobe-bus and
# `cmake --install BUILD --component bus` do), and where it has busbridge
# the component bridge alone. Every program and library
# installed is stripped of its symbol table and debugging information when
# the build strips (BUSPROBE_INSTALL_STRIP), and keeps them when it does not,
# whichever way it came.
# Usage: check_strip.sh CMAKE BUILD_DIR PREFIX READELF STRIPPED HOST_BUS BRIDGE
#   STRIPPED: ON or OFF; HOST_BUS: ON when the build has the host bus;
#   BRIDGE: ON when it has busbridge
set -eu
cmake=$1 build=$2 prefix=$3 readelf=$4 stripped=$5 host_bus=$6 bridge=$7

rm -rf "$prefix"
status=0

# check WAY FILE...: installs that way (a component, or "whole") and checks
# every ELF file it installed; each FILE (relative to the prefix) must be one.
check() {
    way=$1
    shift
    dir=$prefix/$way
    if [ "$way" = whole ]; then
        "$cmake" --install "$build" --prefix "$dir" >/dev/null
    else
        "$cmake" --install "$build" --prefix "$dir" --component "$way" >/dev/null
    fi
    for file in "$@"; do
        [ -f "$dir/$file" ] || { echo "$way: no $file installed"; status=1; }
    done
    for file in $(find "$dir" -type f | LC_ALL=C sort); do
        [ "$(od -An -tx1 -N4 "$file" | tr -d ' ')" = 7f454c46 ] || continue
        sections=$("$readelf" -S --wide "$file" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) .*/\1/p')
        symtab=$(echo "$sections" | grep -c '^\.symtab$' || true)
        debug=$(echo "$sections" | grep -c '^\.debug_' || true)
        name=${file#"$dir"/}
        if [ "$stripped" = ON ] && [ "$symtab$debug" != 00 ]; then
            echo "$way: $name is not stripped ($symtab symbol table, $debug debugging sections)"
            status=1
        elif [ "$stripped" != ON ] && [ "$symtab" = 0 ]; then
            echo "$way: $name is stripped, though the build does not strip"
            status=1
        else
            echo "$way: $name: $([ "$stripped" = ON ] && echo stripped || echo symbols kept)"
        fi
    done
}

if [ "$host_bus" = ON ]; then
    check whole bin/busprobe lib/libzqbase.so
    check bus bin/busrouter bin/buslisten lib/libzqbase.so
else
    check whole bin/busprobe
fi
check busprobe bin/busprobe
[ "$bridge" = ON ] && check bridge bin/busbridge
exit $status
