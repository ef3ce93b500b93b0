#!/bin/sh
# Installs this build's host bus into a scratch prefix, as a workstation gets
# it (the component bus), and builds the modules of SRC against it from
# outside the project with find_package(zqbase): the build's compiler, build
# type and sanitizers, warnings as errors. Each program builds on its own:
# one that does not (a library without a function its header declares) is
# named here, and the cases that run it fail with its errors from
# WORK/build.log; the others are built all the same.
# A cross build gives its toolchain's settings after SANITIZE
# (-DCMAKE_TOOLCHAIN_FILE=...): the modules are built for its target.
# Usage: build_modules.sh CMAKE BUILD_DIR SRC WORK GENERATOR MAKE_PROGRAM CXX BUILD_TYPE
#        [SANITIZE [CROSS_SETTING...]]
set -eu
cmake=$1 build_dir=$2 src=$3 work=$4 generator=$5 make_program=$6 cxx=$7 build_type=$8
sanitize=${9:-}
shift 8
[ $# -gt 0 ] && shift

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
"$cmake" --install "$build_dir" --prefix "$prefix" --component bus >"$work/install.log" 2>&1 || {
    cat "$work/install.log"
    echo "modules: the bus did not install into $prefix"
    exit 1
}
for f in bin/busrouter lib/libzqbase.so include/zqbase/bus_host.h lib/cmake/zqbase/zqbaseConfig.cmake; do
    [ -e "$prefix/$f" ] || { echo "modules: the installed bus has no $f"; exit 1; }
done

flags="-Wall -Wextra -Werror"
link_flags=""
if [ -n "$sanitize" ]; then
    flags="$flags -fsanitize=$sanitize -fno-omit-frame-pointer -fno-sanitize-recover=all"
    link_flags="-fsanitize=$sanitize"
fi
"$cmake" -S "$src" -B "$work/build" -G "$generator" -DCMAKE_MAKE_PROGRAM="$make_program" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$link_flags" "$@" >"$work/configure.log" 2>&1 || {
    cat "$work/configure.log"
    echo "modules: the modules' project did not configure against $prefix"
    exit 1
}
echo "modules: bus installed in $prefix; modules configured ($build_type${sanitize:+, -fsanitize=$sanitize}${1:+, $*})"

# Go on past a program that does not build, to build the others.
case $generator in
    Ninja*) keep_going="-k 0" ;;
    *) keep_going="-k" ;;
esac
# shellcheck disable=SC2086 # the build tool's words
"$cmake" --build "$work/build" -- $keep_going >"$work/build.log" 2>&1 || true

built="" missing=""
for source in "$src"/*.cpp; do
    program=$(basename "$source" .cpp)
    if [ -x "$work/build/$program" ]; then
        built="$built $program"
    else
        missing="$missing $program"
    fi
done
echo "modules: built:${built:- none}"
if [ -n "$missing" ]; then
    echo "modules: not built:$missing (their cases fail with the errors; the whole log: $work/build.log)"
    lacking=$(sed -n "s/.*undefined reference to \`\(.*\)'.*/\1/p" "$work/build.log" | sort -u)
    [ -z "$lacking" ] || printf 'modules: the library lacks:\n%s\n' "$lacking" | sed '2,$s/^/    /'
    grep -E "error:" "$work/build.log" | grep -v "^collect2: " | sed 's/^/    /' | head -20 || true
fi
