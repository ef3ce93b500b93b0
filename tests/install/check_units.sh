#!/bin/sh
# The systemd user units of the packages in DIR, unpacked into a scratch
# root (dpkg -x, nothing installed on the system): `systemd-analyze verify`
# has not a word to say on any of them, each service's program is in the
# packages, and busprobe-bridge's unit starts: the configuration file it
# names is in the package, as installed, and the unpacked busbridge takes it
# and runs, waiting for a broker and a bus (moved to sockets of the scratch
# directory, where there are none) until it is stopped.
# Usage: check_units.sh DIR SCRATCH PACKAGE...
#   PACKAGE: the packages whose units to check, unpacked together
set -eu
dir=$1 scratch=$2
shift 2
root=$scratch/root

rm -rf "$scratch"
mkdir -p "$root" "$scratch/units"
for package in "$@"; do
    set -- "$dir/${package}"_*.deb
    [ -f "$1" ] || { echo "no $package package in $dir"; exit 1; }
    dpkg-deb -x "$1" "$root"
done
units=$(cd "$root/usr/lib/systemd/user" && ls | tr '\n' ' ')
[ -n "$units" ] || { echo "no systemd user unit in $*"; exit 1; }

# The units with their programs where the packages were unpacked (verify
# looks for them), beside each other (for the units they name).
status=0
for unit in $units; do
    sed "s|^\(Exec[A-Za-z]*=\)/usr/|\1$root/usr/|" "$root/usr/lib/systemd/user/$unit" >"$scratch/units/$unit"
    program=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$root/usr/lib/systemd/user/$unit")
    case $unit in *.service)
        [ -x "$root$program" ] || { echo "$unit: its program $program is not in the packages"; status=1; }
    esac
done
said=$(cd "$scratch/units" && SYSTEMD_UNIT_PATH="$scratch/units:" systemd-analyze verify --man=no \
    $units 2>&1) || { echo "systemd-analyze verify failed: $said"; exit 1; }
[ -z "$said" ] || { echo "systemd-analyze verify on $units:"; echo "$said"; status=1; }
[ $status = 0 ] && echo "${units}verified"

if [ -f "$root/usr/lib/systemd/user/busbridge.service" ]; then
    line=$(sed -n 's/^ExecStart=//p' "$root/usr/lib/systemd/user/busbridge.service")
    command=""
    for word in $line; do
        case $word in /*) word=$root$word ;; esac
        # The state directory systemd would make and name.
        # shellcheck disable=SC2016 # the unit's words, as written
        [ "$word" = '${STATE_DIRECTORY}' ] && word=$scratch/state
        [ "${word#"$root"/etc/}" = "$word" ] || [ -f "$word" ] ||
            { echo "busbridge.service: $word is not in the package"; exit 1; }
        command="$command $word"
    done
    # shellcheck disable=SC2086 # the unit's words, none with a blank
    ZQBUS_SOCKET=$scratch/bus.sock $command --unix "$scratch/mqtt.sock" 2>"$scratch/bridge.err" &
    pid=$!
    tries=100
    until grep -q "cannot reach the broker" "$scratch/bridge.err" || [ $tries = 0 ]; do
        kill -0 $pid 2>/dev/null || break
        sleep 0.1
        tries=$((tries - 1))
    done
    if kill -0 $pid 2>/dev/null && grep -q "cannot reach the broker" "$scratch/bridge.err"; then
        kill $pid
        wait $pid || { echo "busbridge ended with status $? on SIGTERM"; status=1; }
        echo "busbridge.service:$line: runs, waiting for its broker"
    else
        kill $pid 2>/dev/null || true
        wait $pid || true
        echo "busbridge.service:$line: does not run:"
        cat "$scratch/bridge.err"
        status=1
    fi
fi
exit $status
