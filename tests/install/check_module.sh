#!/bin/sh
# Unpacks the host packages into a scratch root (no installation on this
# system), builds the module in MODULE_DIR from outside the project against
# them, once with pkg-config and once with CMake's find_package, and runs
# each on a bus of the installed router, where the installed busprobe posts
# to it. The installed programs also say the packages' version.
# Usage: check_module.sh CMAKE CXX MODULE_DIR PACKAGES WORK VERSION
set -eu
cmake=$1 cxx=$2 module_dir=$3 packages=$4 work=$5 version=$6

rm -rf "$work"
mkdir -p "$work"
root=$work/root
for deb in "$packages"/busprobe_"$version"_*.deb "$packages"/busprobe-bus_"$version"_*.deb; do
    dpkg -x "$deb" "$root"
done
bin=$root/usr/bin

for program in busrouter buslisten; do
    said=$("$bin/$program" --version)
    [ "$said" = "$program $version" ] || { echo "$program --version: $said"; exit 1; }
done

# The .pc file names the package's prefix, /usr: here it lies under the root.
flags=$(PKG_CONFIG_LIBDIR=$root/usr/lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root \
    PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 \
    pkg-config --cflags --libs zqbase)
echo "pkg-config: $flags"
# shellcheck disable=SC2086 # the flags' words
"$cxx" -std=c++17 -Wall -Wextra -Werror -o "$work/module-pkg-config" "$module_dir/module.cpp" $flags

"$cmake" -S "$module_dir" -B "$work/build" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >"$work/cmake.log" 2>&1 &&
    "$cmake" --build "$work/build" >>"$work/cmake.log" 2>&1 || {
    cat "$work/cmake.log"
    exit 1
}
cp "$work/build/module" "$work/module-find-package"

# Waits until FILE holds TEXT, at most 10 s.
wait_for() {
    i=0
    until grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        [ $i -lt 100 ] || { echo "no '$2' in $1:"; cat "$1"; return 1; }
        sleep 0.1
    done
}

export ZQBUS_SOCKET="$work/bus.sock"
router=""
module=""
trap 'kill $router $module 2>/dev/null || true' EXIT
"$bin/busrouter" 2>"$work/router.err" &
router=$!
wait_for "$work/router.err" "listening on"

for built in module-pkg-config module-find-package; do
    LD_LIBRARY_PATH=$root/usr/lib "$work/$built" 90 >"$work/$built.out" 2>"$work/$built.err" &
    module=$!
    wait_for "$work/$built.err" "module: joined"
    "$bin/busprobe" -t 90 -c 24008 -m 0a0b -p >"$work/probe.out"
    wait "$module" || { echo "$built: status $?"; cat "$work/$built.err"; exit 1; }
    module=""
    got=$(cat "$work/$built.out")
    [ "$got" = "msg 24008 from 61: 0a0b" ] || { echo "$built received: $got"; exit 1; }
    echo "$built: built against the packages, received the installed busprobe's post"
done
