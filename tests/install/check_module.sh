#!/bin/sh
# Unpacks the host packages into a scratch root (no installation on this
# system), builds the module in MODULE_DIR from outside the project against
# them, once with pkg-config (the README's line for a prefix other than
# /usr, as the root's is to the loader) and once with CMake's find_package,
# and runs each, with no library path, on a bus of the installed router,
# where the installed busprobe posts to it. The installed programs also say
# the packages' version.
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
export PKG_CONFIG_LIBDIR="$root/usr/lib/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root" \
    PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
libdir=$(pkg-config --variable=libdir zqbase)
[ "$libdir" = "$root/usr/lib" ] || { echo "pkg-config: libdir $libdir, not $root/usr/lib"; exit 1; }
echo "pkg-config: $(pkg-config --cflags --libs zqbase) -Wl,-rpath,$libdir"
# shellcheck disable=SC2046 # the flags' words
"$cxx" -std=c++17 -Wall -Wextra -Werror -o "$work/module-pkg-config" "$module_dir/module.cpp" \
    $(pkg-config --cflags --libs zqbase) -Wl,-rpath,$(pkg-config --variable=libdir zqbase)
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_ALLOW_SYSTEM_CFLAGS PKG_CONFIG_ALLOW_SYSTEM_LIBS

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
    # The library the loader takes is the root's, whatever this system has.
    loaded=$(env -u LD_LIBRARY_PATH LD_TRACE_LOADED_OBJECTS=1 "$work/$built" | grep libzqbase) || true
    case $loaded in
        *"=> $root/usr/lib/libzqbase.so.0 "*) ;;
        *) echo "$built: libzqbase.so.0 is not found in $root/usr/lib: ${loaded:-not needed}"; exit 1 ;;
    esac
    env -u LD_LIBRARY_PATH "$work/$built" 90 >"$work/$built.out" 2>"$work/$built.err" &
    module=$!
    wait_for "$work/$built.err" "module: joined"
    "$bin/busprobe" -t 90 -c 24008 -m 0a0b -p >"$work/probe.out"
    wait "$module" || { echo "$built: status $?"; cat "$work/$built.err"; exit 1; }
    module=""
    got=$(cat "$work/$built.out")
    [ "$got" = "msg 24008 from 61: 0a0b" ] || { echo "$built received: $got"; exit 1; }
    echo "$built: built against the packages, received the installed busprobe's post"
done
