#!/bin/sh
# Prints the figures of a build that the documents quote, one per line as
# KEY TEXT, TEXT as they write it. Next to each figure the document has a
# marker <!-- figure WHAT KEY --> and the command that prints it; the tests
# in tests/figures compare the two (bench/README.md, docs/fleet.md,
# docs/device.md, docs/install.md).
# Usage: figures.sh stripped BUILD   each program's and the library's size, stripped, in bytes
#        figures.sh glibc BUILD      the newest GLIBC_ version each of them needs
#        figures.sh names BUILD      how many module and message names busprobe -l lists
#        figures.sh packages DIR     each Debian package's size in DIR, in whole KB (1000 bytes)
#        figures.sh lintian DIR      lintian's warnings on the packages in DIR
#        figures.sh bridge RESULTS   busbridge's rate and memory as bench/bridge_rate.sh
#                                    --record measured them last
#        figures.sh scale RESULTS    the bus's ratios to the relay floor and to nats-server
#                                    as bench/bus_scale.sh --record measured them last
#   BUILD: a build tree (build/armhf); DIR: where cpack put the packages (build/packages);
#   RESULTS: bench/results
set -eu
usage() {
    sed -n '/^# Usage:/,/^#   BUILD:/s/^# \{0,1\}//p' "$0" >&2
    exit 1
}
[ $# = 2 ] || usage
what=$1 dir=$2
[ -d "$dir" ] || { echo "figures: no directory $dir" >&2; exit 1; }

# The tool of the build's own binutils (the cross ones for a cross build).
tool() {
    found=$(sed -n "s/^CMAKE_$1:FILEPATH=//p" "$dir/CMakeCache.txt" 2>/dev/null)
    [ -n "$found" ] || { echo "figures: $dir is no configured build tree" >&2; exit 1; }
    echo "$found"
}
# The build's programs and platform library, as installed (the library by its
# file); busbridge where the build has it (where OpenSSL is).
binaries() {
    for program in busprobe busrouter buslisten busbridge; do
        [ -f "$dir/bin/$program" ] && echo "$program $dir/bin/$program"
    done
    if [ -e "$dir/lib/libzqbase.so" ]; then
        echo "libzqbase.so $(readlink -f "$dir/lib/libzqbase.so")"
    fi
}
# 80200 as 80,200.
thousands() {
    echo "$1" | sed -e ':a' -e 's/\([0-9]\)\([0-9]\{3\}\)\($\|,\)/\1,\2\3/' -e 'ta'
}

case $what in
stripped)
    strip=$(tool STRIP)
    scratch=$(mktemp -d /tmp/busprobe-figures-XXXXXX)
    trap 'rm -rf "$scratch"' EXIT
    binaries | while read -r name file; do
        "$strip" -o "$scratch/$name" "$file"
        echo "$name $(thousands "$(wc -c <"$scratch/$name")")"
    done
    ;;
glibc)
    readelf=$(tool READELF)
    binaries | while read -r name file; do
        newest=$("$readelf" -V --wide "$file" | sed -n '/Version needs section/,$p' |
            grep -o 'Name: GLIBC_[0-9.]*' | sed 's/Name: GLIBC_//' | sort -uV | tail -1)
        echo "$name ${newest:-none}"
    done
    ;;
names)
    [ -x "$dir/bin/busprobe" ] || { echo "figures: no $dir/bin/busprobe" >&2; exit 1; }
    # -l ends with status 1 by design; an empty list is the fault.
    list=$("$dir/bin/busprobe" -l) || true
    count=$(echo "$list" | tr -s ' \t' '\n\n' | grep -c '^[A-Za-z0-9_]*:-\{0,1\}[0-9]*$') || true
    [ "$count" -gt 0 ] || { echo "figures: busprobe -l listed no names" >&2; exit 1; }
    echo "names $count"
    ;;
packages)
    set -- "$dir"/*.deb
    [ -f "$1" ] || { echo "figures: no package in $dir" >&2; exit 1; }
    for deb in "$@"; do
        # Whole KB, the rest dropped: a package's size moves by some bytes
        # from one build to the next (the times its archives record), so a
        # size rounded to the nearest KB would flip where it lies near half a KB.
        echo "$(basename "$deb") $(($(wc -c <"$deb") / 1000)) KB"
    done
    ;;
lintian)
    set -- "$dir"/*.deb
    [ -f "$1" ] || { echo "figures: no package in $dir" >&2; exit 1; }
    # "W: PACKAGE: TAG [DETAIL]": each tag once, in the order of their names.
    tags=$(lintian --fail-on none "$@" | sed -n 's/^W: [^:]*: \([^ ]*\).*/\1/p' | LC_ALL=C sort -u)
    echo "warnings $(echo "$tags" | sed 's/.*/`&`/' | paste -sd, - | sed 's/,/, /g')"
    ;;
bridge)
    # A measurement of the machine it ran on, kept with what it says of it:
    # docs/fleet.md quotes the one recorded, not one made anew.
    [ -f "$dir/bridge_rate.txt" ] || { echo "figures: no $dir/bridge_rate.txt" >&2; exit 1; }
    grep -v '^#' "$dir/bridge_rate.txt"
    ;;
scale)
    # Recorded as the bridge's are: bench/README.md quotes the run kept.
    [ -f "$dir/bus_scale.txt" ] || { echo "figures: no $dir/bus_scale.txt" >&2; exit 1; }
    grep -v '^#' "$dir/bus_scale.txt"
    ;;
*) usage ;;
esac
