#!/bin/sh
# Installs the build into a fresh prefix, the whole host bus too (the
# component bus, where the build has it), and checks the installed busprobe:
# exporting exactly the five functions, stripped of its symbol table when
# the build strips, and running from the prefix as a user would run it:
# with no library path of the build's (under an emulator, only the target
# C library's). A platform library given from outside is found as on the
# board, in a directory of the system's: LIBRARY_DIR stands in for it.
# Usage: check_install.sh CMAKE BUILD_DIR PREFIX NM CHECK_EXPORTS EXPORTS STRIPPED EMULATOR [LIBRARY_DIR]
#   STRIPPED: ON or OFF; EMULATOR: the emulator's command line, or empty
set -eu
cmake=$1 build=$2 prefix=$3 nm=$4 check_exports=$5 exports=$6 stripped=$7 emulator=${8:-}
library_dir=${9:-}

rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
"$cmake" --install "$build" --prefix "$prefix" --component bus >/dev/null
program=$prefix/bin/busprobe
[ -x "$program" ] || { echo "no $program"; exit 1; }

if [ "$stripped" = ON ] && "$nm" "$program" 2>&1 | grep -qv 'no symbols'; then
    echo "$program keeps its symbol table:"
    "$nm" "$program" | head -5
    exit 1
fi

sh "$check_exports" "$nm" "$program" "$exports"

# The usage text, exit status 0.
# shellcheck disable=SC2086 # the emulator's words
if [ -n "$library_dir" ]; then
    out=$(env LD_LIBRARY_PATH="$library_dir" $emulator "$program" -h)
else
    out=$(env -u LD_LIBRARY_PATH $emulator "$program" -h)
fi || {
    echo "$program -h failed (status $?)"
    exit 1
}
case $out in
    "Usage: $program [options]"*) ;;
    *) echo "unexpected output of $program -h:"; echo "$out"; exit 1 ;;
esac
echo "$program: installed, five exports, runs"
