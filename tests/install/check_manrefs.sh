#!/bin/sh
# Installs the build each way a user or a package installs it, into fresh
# prefixes: whole, the component busprobe alone, where the build has the
# host bus the component bus alone, and where it has busbridge the
# component bridge with bus (the package busprobe-bridge with the one it
# depends on). Each manual page installed refers (.Xr) only to pages
# installed with it, or to pages that are not the project's own (the
# system's: ps(1), prlimit(1)).
# Usage: check_manrefs.sh CMAKE BUILD_DIR PREFIX MAN_SOURCES HOST_BUS BRIDGE
#   MAN_SOURCES: the directory of the project's pages (NAME.SECTION.in);
#   HOST_BUS: ON when the build has the host bus; BRIDGE: ON when it has
#   busbridge
set -eu
cmake=$1 build=$2 prefix=$3 sources=$4 host_bus=$5 bridge=$6

ours=$(for source in "$sources"/*.in; do if [ -f "$source" ]; then basename "$source" .in; fi; done)
[ -n "$ours" ] || { echo "no manual pages in $sources"; exit 1; }

rm -rf "$prefix"
status=0
ways="whole busprobe"
[ "$host_bus" = ON ] && ways="$ways bus"
[ "$bridge" = ON ] && ways="$ways bridge"
for way in $ways; do
    dir=$prefix/$way
    case $way in
    whole) "$cmake" --install "$build" --prefix "$dir" >/dev/null ;;
    bridge)
        "$cmake" --install "$build" --prefix "$dir" --component bus >/dev/null
        "$cmake" --install "$build" --prefix "$dir" --component bridge >/dev/null
        ;;
    *) "$cmake" --install "$build" --prefix "$dir" --component "$way" >/dev/null ;;
    esac
    pages=$(find "$dir" -path '*/share/man/man*/*' -type f | LC_ALL=C sort)
    [ -n "$pages" ] || { echo "$way: no manual page installed"; status=1; continue; }
    for page in $pages; do
        name=$(basename "$page" .gz)
        # "Xr NAME SECTION" wherever a macro line calls it (.Xr, .Pq Xr ...).
        refs=$(gzip -dc "$page" | awk '/^\./ {
            for (i = 1; i + 2 <= NF; i++)
                if ($i == ".Xr" || $i == "Xr") print $(i + 1) "." $(i + 2)
        }' | sed 's/[^a-zA-Z0-9_.-]//g' | LC_ALL=C sort -u)
        for ref in $refs; do
            if echo "$ours" | grep -qxF "$ref"; then
                section=${ref##*.}
                if [ -f "$dir/share/man/man$section/$ref.gz" ]; then
                    echo "$way: $name refers to $ref, installed with it"
                else
                    echo "$way: $name refers to $ref, which this install does not carry"
                    status=1
                fi
            else
                echo "$way: $name refers to $ref, a system page"
            fi
        done
    done
done
exit $status
