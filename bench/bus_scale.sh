#!/usr/bin/env bash
# This bus beside nats-server (libnats), mosquitto (libmosquitto) and
# dbus-daemon (libdbus) as the load grows: 1→1 at three payload sizes, round
# trips, fan-out to 8 and 64 consumers, a flow beside 1000 idle connections,
# each daemon's CPU per message and memory per idle connection
# (bench/bus_scale.cpp). Each daemon is started privately, with its
# configuration in a temporary directory, on a Unix socket there (nats-server,
# which has none, on a free TCP port of 127.0.0.1 alone), and stopped at the
# end. Installs what is missing from Debian, builds the host preset and
# prints a Markdown table.
# Usage: bench/bus_scale.sh [-n COUNT] [-r ROUNDS] [--idle N] [--only WORD]... [--record FILE]
#   (defaults: 20000 messages, 7 rounds, 1000 idle; about four minutes here)
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v nats-server >/dev/null || [ -x /usr/sbin/nats-server ] || need+=(nats-server)
command -v mosquitto >/dev/null || [ -x /usr/sbin/mosquitto ] || need+=(mosquitto)
command -v dbus-daemon >/dev/null || need+=(dbus-daemon)
command -v pkg-config >/dev/null || need+=(pkg-config)
pkg-config --exists libnats 2>/dev/null || need+=(libnats-dev)
pkg-config --exists libmosquitto 2>/dev/null || need+=(libmosquitto-dev)
pkg-config --exists dbus-1 2>/dev/null || need+=(libdbus-1-dev)
# bench/ is built only where Google Benchmark is.
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
if [ ${#need[@]} -gt 0 ]; then
    sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
fi
# The Debian services may have started with the packages: they are not ours
# to use.
nats_bin=$(command -v nats-server || echo /usr/sbin/nats-server)
mosquitto_bin=$(command -v mosquitto || echo /usr/sbin/mosquitto)

# Configured again: what was just installed decides whether bus_scale is built.
cmake --preset host >/dev/null
cmake --build --preset host --target bus_scale busrouter >/dev/null
exec build/host/bin/bus_scale --nats-server "$nats_bin" \
    --mosquitto "$mosquitto_bin" --dbus-daemon "$(command -v dbus-daemon)" "$@"
