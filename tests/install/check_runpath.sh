#!/bin/sh
# Checks that no installed program or library searches a directory of the
# build machine: every ELF file under PREFIX has no search path (RPATH or
# RUNPATH) or $ORIGIN/../lib alone. Prints each file with its path.
# Usage: check_runpath.sh READELF PREFIX
set -eu
readelf=$1 prefix=$2

found=0 bad=0
for file in $(find "$prefix" -type f | LC_ALL=C sort); do
    [ "$(od -An -tx1 -N4 "$file" | tr -d ' ')" = 7f454c46 ] || continue
    found=$((found + 1))
    paths=$("$readelf" -d "$file" | sed -n 's/.*(R[UN]*PATH).*\[\(.*\)\]$/\1/p')
    echo "${file#"$prefix"/}: ${paths:-no search path}"
    for path in $paths; do
        # shellcheck disable=SC2016 # the loader's $ORIGIN, literally
        [ "$path" = '$ORIGIN/../lib' ] || bad=$((bad + 1))
    done
done
if [ "$found" = 0 ]; then
    echo "no program or library under $prefix"
    exit 1
fi
if [ "$bad" != 0 ]; then
    echo "$bad search paths other than \$ORIGIN/../lib"
    exit 1
fi
