#!/usr/bin/env bash
# Whole runs of busprobe beside the usual one-shot bus clients, interleaved
# in one measurement:
#   busprobe -p / -s   to a buslisten through busrouter (a private socket)
#   dbus-send          a signal / a method call with --print-reply, through a private dbus-daemon
#   mosquitto_pub      to a mosquitto listening on loopback only
# Installs the peers from Debian when missing; every server it starts is its
# own and is stopped at the end. Usage: bench/whole_runs.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-300}

need=()
command -v dbus-daemon >/dev/null || need+=(dbus-daemon)
command -v dbus-send >/dev/null || need+=(dbus-bin)
command -v mosquitto >/dev/null || need+=(mosquitto)
command -v mosquitto_pub >/dev/null || need+=(mosquitto-clients)
if [ ${#need[@]} -gt 0 ]; then
    sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null 2>&1
fi
# The Debian service may have started with the package: it is not ours to use.
mosquitto_bin=$(command -v mosquitto)

[ -f build/host/build.ninja ] || cmake --preset host >/dev/null
cmake --build --preset host --target busprobe busrouter buslisten whole_runs >/dev/null
bin=$PWD/build/host/bin

dir=$(mktemp -d /tmp/busprobe-bench-XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT
mkfifo "$dir/ready"
exec 3<>"$dir/ready"
ready() {
    local line
    read -r -t 10 -u 3 line || { echo "bench: $1 did not start" >&2; exit 1; }
}

export ZQBUS_SOCKET="$dir/bus.sock"
"$bin/busrouter" 2>&3 & pids+=($!); ready busrouter
"$bin/buslisten" PLYM >/dev/null 2>&3 & pids+=($!); ready buslisten

cat >"$dir/dbus.conf" <<EOC
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/dbus.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOC
dbus-daemon --config-file="$dir/dbus.conf" --nofork --print-address=3 & pids+=($!); ready dbus-daemon
dbus="unix:path=$dir/dbus.sock"

port=$(( 20000 + RANDOM % 20000 ))
printf 'listener %d 127.0.0.1\nallow_anonymous true\n' "$port" >"$dir/mosquitto.conf"
"$mosquitto_bin" -c "$dir/mosquitto.conf" 2>"$dir/mosquitto.log" & pids+=($!)
for _ in $(seq 50); do # the broker says nothing when ready: try until it answers
    mosquitto_pub -h 127.0.0.1 -p "$port" -t probe -m x 2>/dev/null && break
    read -r -t 0.1 -u 3 _ || true
done

echo "machine: $(nproc) x $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "rounds: $rounds, each command once per round, in a new random order each round"
echo
"$bin/whole_runs" "$rounds" \
    "true (floor)=/bin/true" \
    "busprobe -p=$bin/busprobe -t PLYM -c MSG_PLAY_STATUS -m 0a0b -p" \
    "dbus-send signal=dbus-send --bus=$dbus --type=signal /probe org.busprobe.Probe.Status" \
    "mosquitto_pub=mosquitto_pub -h 127.0.0.1 -p $port -t probe/status -m 0a0b" \
    "busprobe -s=$bin/busprobe -t PLYM -c MSG_PLAY_STATUS -m 0a0b -s" \
    "dbus-send --print-reply=dbus-send --bus=$dbus --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.GetId"
