#!/bin/sh
# Checks that a program or library exports exactly what its export list
# names: the linker's own list (a dynamic list or a version script), read
# here as the linker reads it. Uninitialised data (B) is not counted: what a
# program exports of it is its copy of a library's variable (stdout, optarg,
# the sanitizers' flags), never its own.
# Usage: check_exports.sh NM FILE LIST   (NM: the nm of the target's binutils)
set -eu
nm=$1
file=$2
list=$3

# The list's entries: names and quoted C++ signatures ending in ';', without
# comments and the version script's "local: *;". Mangled names are shown
# demangled, as nm -C shows the file's.
expected=$(sed -e 's|/\*.*\*/||g' -e '/\/\*/,/\*\//d' "$list" |
    grep -oE '"[^"]+"[[:space:]]*;|[A-Za-z_][A-Za-z0-9_]*[[:space:]]*;' |
    sed -E 's/[[:space:]]*;$//; s/^"(.*)"$/\1/' | c++filt | LC_ALL=C sort -u)

actual=$("$nm" -DC --defined-only "$file" | grep -vE '^[0-9a-fA-F]* +[Bb] ' |
    sed -E 's/^[0-9a-fA-F]* +[A-Za-z] //' | LC_ALL=C sort -u)

if [ "$actual" != "$expected" ]; then
    echo "$file exports:"
    echo "$actual"
    echo "$list names:"
    echo "$expected"
    exit 1
fi
echo "$file: exactly the $(echo "$expected" | wc -l) exports of $list"
