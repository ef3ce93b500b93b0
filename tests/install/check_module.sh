#!/bin/sh
# Unpacks the host packages into a scratch root (no installation on this
# system), builds the module in MODULE_DIR from outside the project against
# them, once with pkg-config and once with CMake's find_package, and runs
# each, with no library path, on a bus of the installed router, where the
# installed busprobe posts to it. The installed programs also say the
# packages' version.
# Usage: check_module.sh CMAKE CXX MODULE_DIR PACKAGES WORK VERSION
set -eu
cmake=$1 cxx=$2 module_dir=$3 packages=$4 work=$5 version=$6
# shellcheck source-path=SCRIPTDIR source=installed_bus.sh
. "$(dirname "$0")/installed_bus.sh"

unpack_packages
build_module "$module_dir" module.cpp module
start_router

for built in module-pkg-config module-find-package; do
    env -u LD_LIBRARY_PATH "$work/$built" 90 >"$work/$built.out" 2>"$work/$built.err" &
    module=$!
    started="$started $module"
    wait_for "$work/$built.err" "module: joined"
    "$bin/busprobe" -t 90 -c 24008 -m 0a0b -p >"$work/probe.out"
    status=0
    wait "$module" || status=$?
    reaped "$module"
    [ $status = 0 ] || { echo "$built: status $status"; cat "$work/$built.err"; exit 1; }
    got=$(cat "$work/$built.out")
    [ "$got" = "msg 24008 from 61: 0a0b" ] || { echo "$built received: $got"; exit 1; }
    echo "$built: built against the packages, received the installed busprobe's post"
done
