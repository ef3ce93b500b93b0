#!/bin/sh
# Makes the build's Debian packages into OUT (cpack) and checks them: just
# the packages named, each carrying the project's version, for the build's
# architecture, holding the files its list in this directory names
# (PACKAGE.contents, @VERSION@ for the version) and, for busprobe, depending on what the probe needs;
# busprobe-bridge depending on the bus of its version and on libssl (its TLS),
# its configuration file a conffile, and the other packages having none.
# Usage: check_packages.sh CPACK BUILD_DIR OUT VERSION ARCH DEPENDS PACKAGE...
#   ARCH: empty for the build machine's; DEPENDS: busprobe's Depends field
set -eu
cpack=$1 build=$2 out=$3 version=$4 arch=${5:-$(dpkg --print-architecture)} depends=$6
shift 6
here=$(dirname "$0")

rm -rf "$out"
"$cpack" --config "$build/CPackConfig.cmake" -B "$out" >"$out.log" 2>&1 || {
    cat "$out.log"
    exit 1
}
rm -rf "$out/_CPack_Packages"

status=0
expected=""
for package in "$@"; do
    deb=${package}_${version}_$arch.deb
    expected="$expected$deb
"
    if [ ! -f "$out/$deb" ]; then
        echo "no $deb"
        status=1
        continue
    fi
    echo "$deb: $(wc -c <"$out/$deb") bytes"
    for field in Package:$package Version:$version Architecture:$arch; do
        value=$(dpkg-deb -f "$out/$deb" "${field%%:*}")
        [ "$value" = "${field#*:}" ] || { echo "  ${field%%:*}: $value, not ${field#*:}"; status=1; }
    done
    if [ "$package" = busprobe ] && [ "$(dpkg-deb -f "$out/$deb" Depends)" != "$depends" ]; then
        echo "  Depends: $(dpkg-deb -f "$out/$deb" Depends), not $depends"
        status=1
    fi
    if [ "$package" = busprobe-bridge ]; then
        bridge_depends=$(dpkg-deb -f "$out/$deb" Depends)
        case "$bridge_depends" in
        "busprobe-bus (= $version), "*libssl3\ \(*) ;;
        *) echo "  Depends: $bridge_depends, not busprobe-bus (= $version) and libssl3"; status=1 ;;
        esac
        want_conffiles=/etc/busprobe/busbridge.conf
    else
        want_conffiles=""
    fi
    conffiles=$(dpkg-deb -I "$out/$deb" conffiles 2>/dev/null) || conffiles=""
    [ "$conffiles" = "$want_conffiles" ] || { echo "  conffiles: '$conffiles', not '$want_conffiles'"; status=1; }
    # Files and links, the CMake package's per build type file under one name.
    contents=$(dpkg-deb -c "$out/$deb" | grep -v '^d' | awk '{ $1 = $2 = $3 = $4 = $5 = ""; print }' |
        sed -E 's/^ +//; s/zqbaseConfig-[a-z]+\.cmake/zqbaseConfig-BUILDTYPE.cmake/' | LC_ALL=C sort)
    listed=$(sed "s/@VERSION@/$version/g" "$here/$package.contents" | LC_ALL=C sort)
    if [ "$contents" != "$listed" ]; then
        echo "  holds:"
        echo "$contents" | sed 's/^/    /'
        echo "  not as $package.contents says"
        status=1
    fi
done
made=$(cd "$out" && ls -- *.deb | LC_ALL=C sort)
if [ "$made" != "$(printf '%s' "$expected" | LC_ALL=C sort)" ]; then
    echo "cpack made: $made"
    status=1
fi
exit $status
