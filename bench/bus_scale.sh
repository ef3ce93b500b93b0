#!/usr/bin/env bash
# This bus beside dbus-daemon (libdbus) and mosquitto (libmosquitto) as the
# load grows: 1→1 at three payload sizes, round trips, fan-out to 8 and 64
# consumers, a flow beside 1000 idle connections, and each daemon's CPU per
# message (bench/bus_scale.cpp). Each daemon is started privately on a Unix
# socket in a temporary directory and stopped at the end. Installs what is
# missing from Debian, builds the host preset and prints a Markdown table.
# Usage: bench/bus_scale.sh [-n COUNT] [-r ROUNDS] [--idle N]
#   (defaults: 20000 messages, 7 rounds, 1000 idle; about a minute here)
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v dbus-daemon >/dev/null || need+=(dbus-daemon)
command -v mosquitto >/dev/null || [ -x /usr/sbin/mosquitto ] || need+=(mosquitto)
command -v pkg-config >/dev/null || need+=(pkg-config)
pkg-config --exists dbus-1 2>/dev/null || need+=(libdbus-1-dev)
pkg-config --exists libmosquitto 2>/dev/null || need+=(libmosquitto-dev)
# bench/ is built only where Google Benchmark is.
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
if [ ${#need[@]} -gt 0 ]; then
    sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
fi
# The Debian service may have started with the package: it is not ours to use.
mosquitto_bin=$(command -v mosquitto || echo /usr/sbin/mosquitto)

# Configured again: what was just installed decides whether bus_scale is built.
cmake --preset host >/dev/null
cmake --build --preset host --target bus_scale busrouter >/dev/null
exec build/host/bin/bus_scale --dbus-daemon "$(command -v dbus-daemon)" \
    --mosquitto "$mosquitto_bin" "$@"
