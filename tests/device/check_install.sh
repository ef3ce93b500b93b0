#!/bin/sh
# Installs a device build into a fresh prefix and checks the installed
# busprobe: stripped of its symbol table, still exporting exactly the five
# functions, still running (under the emulator, finding the build's platform
# library through LIBRARY_PATH).
# Usage: check_install.sh CMAKE BUILD_DIR PREFIX NM CHECK_EXPORTS EMULATOR LIBRARY_PATH
set -eu
cmake=$1 build=$2 prefix=$3 nm=$4 check_exports=$5 emulator=$6 library_path=$7

rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
program=$prefix/bin/busprobe
[ -x "$program" ] || { echo "no $program"; exit 1; }

if "$nm" "$program" 2>&1 | grep -qv 'no symbols'; then
    echo "$program keeps its symbol table:"
    "$nm" "$program" | head -5
    exit 1
fi

sh "$check_exports" "$nm" "$program"

# The usage text, exit status 0.
# shellcheck disable=SC2086 # the emulator's words
out=$($emulator -E LD_LIBRARY_PATH="$library_path" "$program" -h)
case $out in
    "Usage: $program [options]"*) ;;
    *) echo "unexpected output of $program -h:"; echo "$out"; exit 1 ;;
esac
echo "$program: stripped, five exports, runs"
