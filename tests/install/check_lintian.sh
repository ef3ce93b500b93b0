#!/bin/sh
# Debian's lintian finds no error in the packages in DIR (warnings are
# printed). Lintian says so when run as root; that is no error either.
# Usage: check_lintian.sh DIR
set -eu
dir=$1
set -- "$dir"/*.deb
[ -f "$1" ] || { echo "no package in $dir"; exit 1; }
lintian --fail-on error "$@"
echo "lintian: no errors in $*"
