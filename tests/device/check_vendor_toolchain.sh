#!/bin/sh
# Builds busprobe for the board as a device engineer does with a vendor's
# toolchain and the board's platform library, tests off: Debian's cross
# tools wrapped under another prefix (armv7-board-linux-gnueabihf-), found
# only through what the build is given, on a machine without qemu-arm (a
# PATH of the wrappers and gzip, and no search of the system's own
# directories). Once
# with the prefix as a cache variable, once with the compilers given on the
# command line. Checks that the wrappers did the work, that the programs are
# ARM ones, and that the install searches no directory of this machine.
# With the tests on, the missing emulator is named.
# Usage: check_vendor_toolchain.sh CMAKE NINJA SOURCE_DIR WORK PLATFORM_LIBRARY PLATFORM_PROGRAMS CHECK_RUNPATH
#   PLATFORM_PROGRAMS: the directory of the busrouter and buslisten that go with the library
set -eu
cmake=$1 ninja=$2 source=$3 work=$4 library=$5 programs=$6 check_runpath=$7

rm -rf "$work"
mkdir -p "$work/bin"
prefix=$work/bin/armv7-board-linux-gnueabihf-
for tool in gcc g++ ar ranlib nm strip objcopy objdump readelf; do
    real=$(command -v "arm-linux-gnueabihf-$tool")
    printf '#!/bin/sh\necho %s >>"%s/calls"\nexec %s "$@"\n' "$tool" "$work" "$real" >"$prefix$tool"
    chmod +x "$prefix$tool"
done
ln -s "$(command -v gzip)" "$work/bin/gzip"

# configure NAME ARGS...: a build tree $work/NAME, with only the wrappers on PATH.
configure() {
    name=$1
    shift
    env PATH="$work/bin" "$cmake" -S "$source" -B "$work/$name" -G Ninja \
        -DCMAKE_MAKE_PROGRAM="$ninja" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/arm-linux-gnueabihf.cmake" \
        -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DBUSPROBE_PLATFORM_LIBRARY="$library" "$@" \
        >"$work/$name.log" 2>&1
}

for way in prefix compilers; do
    if [ "$way" = prefix ]; then
        set -- -DBUSPROBE_CROSS_PREFIX="$prefix"
    else
        set -- -DCMAKE_C_COMPILER="${prefix}gcc" -DCMAKE_CXX_COMPILER="${prefix}g++"
    fi
    rm -f "$work/calls"
    if ! configure "$way" -DBUSPROBE_TESTS=OFF "$@" ||
        ! env PATH="$work/bin" "$cmake" --build "$work/$way" >>"$work/$way.log" 2>&1 ||
        ! "$cmake" --install "$work/$way" --prefix "$work/$way-installed" >>"$work/$way.log" 2>&1; then
        echo "$way: the build failed:"
        tail -20 "$work/$way.log"
        exit 1
    fi
    # Every source was compiled by the wrapper, and it ran the other tools.
    others=$(grep '"command"' "$work/$way/compile_commands.json" | grep -vc "\"command\": \"${prefix}g++ ") || true
    [ "$others" = 0 ] || { echo "$way: $others sources compiled by another compiler"; exit 1; }
    for tool in g++ strip; do
        grep -qx "$tool" "$work/calls" || { echo "$way: ${prefix}$tool never ran"; exit 1; }
    done
    program=$work/$way-installed/bin/busprobe
    machine=$("${prefix}readelf" -h "$program" | sed -n 's/^ *Machine: *//p')
    [ "$machine" = ARM ] || { echo "$way: $program is for $machine"; exit 1; }
    sh "$check_runpath" "${prefix}readelf" "$work/$way-installed"
    echo "$way: busprobe built with the wrapped toolchain, no qemu-arm needed"
done

if configure tests -DBUSPROBE_TESTS=ON -DBUSPROBE_CROSS_PREFIX="$prefix" \
    -DBUSPROBE_PLATFORM_PROGRAMS="$programs"; then
    echo "tests on without qemu-arm: configured anyway"
    exit 1
fi
grep -q "qemu-arm" "$work/tests.log" || { echo "tests on without qemu-arm:"; cat "$work/tests.log"; exit 1; }
echo "tests on without qemu-arm: the build says it needs it"
