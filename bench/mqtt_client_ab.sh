#!/usr/bin/env bash
# The bridge on libmosquitto (OLD, a busbridge built from before the switch)
# against the bridge on our own MQTT client (this tree's), side by side:
# bench/bridge_rate.sh's carried run for each, interleaved ROUNDS times,
# without and with --monitor; then each one's median lines/s and CPU per
# line, and the ratios new/old. Also the stripped size of both programs.
# Usage: bench/mqtt_client_ab.sh OLD_BUSBRIDGE [ROUNDS] [COUNT]
#   (defaults: 5 rounds of 100000 posts of 16 bytes)
set -euo pipefail
cd "$(dirname "$0")/.."

old=${1:?usage: $0 OLD_BUSBRIDGE [ROUNDS] [COUNT]}
rounds=${2:-5} count=${3:-100000}
cmake --preset host >/dev/null
cmake --build --preset host --target busbridge busrouter bridge_load >/dev/null
new=build/host/bin/busbridge
work=$(mktemp -d /tmp/mqtt-ab-XXXXXX)
trap 'rm -rf "$work"' EXIT

# One carried run: prints "RATE CPU_US" from bridge_rate.sh's table. The
# old bridge may know no --queue-max: its queue is bounded in lines alone.
one() { # BRIDGE ARGS
    local bound=--queue-max\ 2047
    [ "$1" = "$new" ] || bound=
    CARRIED_ARGS=$bound BUSBRIDGE=$1 BRIDGE_ARGS=$2 bench/bridge_rate.sh -c -r 1 -n "$count" | awk -F'|' '
        $2 ~ /carried/ { gsub(/ /, "", $7); gsub(/ /, "", $8); print $7, $8 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for mode in "" "--monitor"; do
    for i in $(seq "$rounds"); do
        one "$old" "$mode" >>"$work/old$mode"
        one "$new" "$mode" >>"$work/new$mode"
    done
done

echo "| bridge | --monitor | lines/s (median of $rounds) | CPU per line (µs) |"
echo "|---|---|---|---|"
for mode in "" "--monitor"; do
    for side in old new; do
        rate=$(cut -d' ' -f1 "$work/$side$mode" | median)
        cpu=$(cut -d' ' -f2 "$work/$side$mode" | median)
        echo "$rate $cpu" >"$work/$side$mode.median"
        echo "| $side | ${mode:+yes} | $rate | $cpu |"
    done
done
echo
for mode in "" "--monitor"; do
    read -r old_rate old_cpu <"$work/old$mode.median"
    read -r new_rate new_cpu <"$work/new$mode.median"
    awk -v m="${mode:-plain}" -v a="$old_rate" -v b="$new_rate" -v c="$old_cpu" -v d="$new_cpu" \
        'BEGIN { printf "%s: new/old lines/s %.2f, CPU per line %.2f\n", m, b / a, d / c }'
done
for side in old new; do
    bin=$([ $side = old ] && echo "$old" || echo "$new")
    strip -o "$work/$side.stripped" "$bin"
    echo "$side stripped: $(stat -c %s "$work/$side.stripped") bytes"
done
