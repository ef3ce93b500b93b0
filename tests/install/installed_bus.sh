# shellcheck shell=sh
# What the tests of a module of one's own share, sourced by them: the host
# packages unpacked into a scratch root (no installation on this system), a
# module built from outside the project against them, and a bus of the
# installed router. The script sets cmake, cxx, packages, work and version
# (as their usage says) before it sources this.

# Unpacks the packages of $version into $work/root (a fresh $work), and
# checks that the installed programs say that version. Sets root and bin.
unpack_packages() {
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
}

# build_module DIR SOURCE TARGET: builds the module in DIR twice, as its
# author would: SOURCE with pkg-config (zqbase(3)'s line for a prefix other
# than /usr, as the root's is to the loader) into $work/TARGET-pkg-config,
# and DIR's CMakeLists.txt, which makes TARGET with find_package, into
# $work/TARGET-find-package. Each takes the root's library, whatever this
# system has, with no library path.
build_module() {
    dir=$1 source=$2 target=$3
    # The .pc file names the package's prefix, /usr: here it lies under the root.
    export PKG_CONFIG_LIBDIR="$root/usr/lib/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root" \
        PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
    libdir=$(pkg-config --variable=libdir zqbase)
    [ "$libdir" = "$root/usr/lib" ] || { echo "pkg-config: libdir $libdir, not $root/usr/lib"; exit 1; }
    echo "pkg-config: $(pkg-config --cflags --libs zqbase) -Wl,-rpath,$libdir"
    # shellcheck disable=SC2046 # the flags' words
    "$cxx" -std=c++17 -Wall -Wextra -Werror -o "$work/$target-pkg-config" "$dir/$source" \
        $(pkg-config --cflags --libs zqbase) -Wl,-rpath,$(pkg-config --variable=libdir zqbase)
    unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_ALLOW_SYSTEM_CFLAGS PKG_CONFIG_ALLOW_SYSTEM_LIBS

    "$cmake" -S "$dir" -B "$work/build-$target" -DCMAKE_CXX_COMPILER="$cxx" \
        -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >"$work/cmake.log" 2>&1 &&
        "$cmake" --build "$work/build-$target" >>"$work/cmake.log" 2>&1 || {
        cat "$work/cmake.log"
        exit 1
    }
    cp "$work/build-$target/$target" "$work/$target-find-package"

    for built in "$target-pkg-config" "$target-find-package"; do
        loaded=$(env -u LD_LIBRARY_PATH LD_TRACE_LOADED_OBJECTS=1 "$work/$built" | grep libzqbase) || true
        case $loaded in
            *"=> $root/usr/lib/libzqbase.so.0 "*) ;;
            *) echo "$built: libzqbase.so.0 is not found in $root/usr/lib: ${loaded:-not needed}"; exit 1 ;;
        esac
    done
}

# Waits until FILE holds TEXT, at most 10 s.
wait_for() {
    i=0
    until grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        [ $i -lt 100 ] || { echo "no '$2' in $1:"; cat "$1"; return 1; }
        sleep 0.1
    done
}

# Every process whose id is added to $started is killed when the script
# ends, unless reaped: it ended and was waited for.
started=""
trap 'kill $started 2>/dev/null || true' EXIT
reaped() {
    started=$(echo "$started" | tr ' ' '\n' | grep -vx "$1" | tr '\n' ' ')
}

# Starts the installed router on a socket of its own in $work; $router is its id.
start_router() {
    export ZQBUS_SOCKET="$work/bus.sock"
    "$bin/busrouter" 2>"$work/router.err" &
    router=$!
    started="$started $router"
    wait_for "$work/router.err" "listening on"
}
