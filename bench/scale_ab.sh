#!/usr/bin/env bash
# Builds of this bus side by side in bus_scale (bench/bus_scale.sh), for an
# A/B run of a change: each round runs bus_scale once (-r 1) for every
# build, the builds in a new random order each round, so that a slow patch
# of the machine falls on all of them alike. A build is a router and the
# platform library the modules load (by default the benchmark's own), both
# beside nats-server, mosquitto, dbus-daemon and the relay floor in the
# same run. Prints, per measure and build, this bus's median over the
# rounds with its spread (lowest–highest), its ratios to nats-server and to
# the floor (the median of each round's ratio, both measured in the same
# run), and its median over the first build's; for the daemon's CPU, means
# and the ratios of the means.
# Usage: bench/scale_ab.sh [-b BUS_SCALE] [-r ROUNDS] [-n COUNT] [--only WORD]...
#                          NAME=ROUTER[:LIBDIR]...
#   BUS_SCALE: the benchmark (default build/host/bin/bus_scale); LIBDIR: where
#   a build's libzqbase.so.0 is (default: the benchmark's own); 5 rounds.
# Example: bench/scale_ab.sh --only trip old=/tmp/old/bin/busrouter:/tmp/old/lib \
#              new=build/release/bin/busrouter
set -euo pipefail
cd "$(dirname "$0")/.."

bench=build/host/bin/bus_scale rounds=5 count=20000 only=()
usage() {
    sed -n '/^# Usage:/,/^# Example:/s/^# \{0,1\}//p' "$0" | sed '$d' >&2
    exit 1
}
while [ $# -gt 0 ]; do
    case $1 in
    -b) bench=$2; shift 2 ;;
    -r) rounds=$2; shift 2 ;;
    -n) count=$2; shift 2 ;;
    --only) only+=(--only "$2"); shift 2 ;;
    -*) usage ;;
    *) break ;;
    esac
done
[ $# -ge 1 ] || usage
[ -x "$bench" ] || { echo "scale_ab: no $bench (cmake --build --preset host --target bus_scale)" >&2; exit 1; }

work=$(mktemp -d /tmp/scale-ab-XXXXXX)
trap '[ -n "${KEEP_AB:-}" ] || rm -rf "$work"' EXIT
# Each build gets a copy of the benchmark beside its library: the
# benchmark finds libzqbase in ../lib from where it lies.
names=()
for spec in "$@"; do
    name=${spec%%=*} rest=${spec#*=}
    router=${rest%%:*} lib=
    [ "$rest" != "$router" ] && lib=${rest#*:}
    [ -x "$router" ] || { echo "scale_ab: $name: no router $router" >&2; exit 1; }
    mkdir -p "$work/$name/bin" "$work/$name/lib"
    cp "$bench" "$work/$name/bin/bus_scale"
    cp -P "${lib:-$(dirname "$bench")/../lib}"/libzqbase.so* "$work/$name/lib/"
    realpath "$router" >"$work/$name/router"
    names+=("$name")
done

echo "machine: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg) at the start"
for round in $(seq "$rounds"); do
    for name in $(printf '%s\n' "${names[@]}" | shuf); do
        echo "round $round of $rounds: $name" >&2
        "$work/$name/bin/bus_scale" -r 1 -n "$count" "${only[@]}" \
            --router "$(cat "$work/$name/router")" >"$work/$name.$round.md" 2>"$work/$name.$round.log" ||
            echo "scale_ab: $name, round $round failed (left out)" >&2
    done
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo

# Each table's rows as NAME<TAB>MEASURE<TAB>WHAT<TAB>VALUE: this bus's
# figure, and its ratio to nats-server's and to the floor's of that run.
figures() {
    for name in "${names[@]}"; do
        for round in $(seq "$rounds"); do
            [ -s "$work/$name.$round.md" ] || continue
            awk -F'|' -v name="$name" '
                function trim(s) { gsub(/^ +| +$/, "", s); return s }
                function value(s,   n) {
                    s = trim(s)
                    if (s !~ /^[0-9.]+( [kM])?$/) return ""
                    n = s + 0
                    if (s ~ / k$/) n *= 1e3
                    if (s ~ / M$/) n *= 1e6
                    return n
                }
                /^\| measure/ { for (i = 2; i < NF; i++) col[trim($i)] = i; table = 1; next }
                table && /^\|-/ { next }
                table && /^\|/ {
                    m = trim($2); ours = value($(col["this bus"]))
                    if (ours == "") next
                    print name "\t" m "\tbus\t" ours
                    nats = value($(col["nats-server"]))
                    if (nats != "" && nats > 0) {
                        print name "\t" m "\tnats\t" ours / nats
                        print name "\t" m "\tnats_figure\t" nats
                    }
                    if ("relay floor" in col) {
                        floor = value($(col["relay floor"]))
                        if (floor != "" && floor > 0) {
                            print name "\t" m "\tfloor\t" ours / floor
                            print name "\t" m "\tfloor_figure\t" floor
                        }
                    }
                }
                table && !/^\|/ { table = 0 }' "$work/$name.$round.md"
        done
    done
}

# Medians (and means) per build, measure and kind, the measures in the
# table's order. A daemon's CPU per message is counted in clock ticks, too
# coarse for one round's figure: its rows take the mean over the rounds
# (all rounds send as many), and the ratio of the means.
figures >"$work/all.tsv"
awk -F'\t' '!seen[$2]++ { print $2 }' "$work/all.tsv" >"$work/measures"
sort -t$'\t' -k1,1 -k2,2 -k3,3 -k4,4g "$work/all.tsv" |
    awk -F'\t' '
        function flush() {
            if (key == "") return
            median = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
            print key "\t" median "\t" v[1] "\t" v[n] "\t" n "\t" sum / n
        }
        { k = $1 "\t" $2 "\t" $3; if (k != key) { flush(); key = k; n = 0; sum = 0 } v[++n] = $4; sum += $4 }
        END { flush() }' >"$work/medians.tsv"

printf '| measure | build | this bus (median) | lowest–highest | rounds | / nats-server | / floor | / %s |\n' "${names[0]}"
echo '|---|---|---|---|---|---|---|---|'
while IFS= read -r measure; do
    for name in "${names[@]}"; do
        awk -F'\t' -v m="$measure" -v name="$name" -v first="${names[0]}" '
            function f(x) { return x >= 1000 ? sprintf("%.0f", x) : x >= 10 ? sprintf("%.1f", x) : sprintf("%.2f", x) }
            $2 == m && $3 == "bus" && $1 == first { base = cpu ? $8 : $4 }
            $2 == m && $1 == name { med[$3] = $4; lo[$3] = $5; hi[$3] = $6; n[$3] = $7; mean[$3] = $8 }
            BEGIN { cpu = m ~ /^daemon CPU/ }
            END {
                if (!("bus" in med)) exit
                ours = cpu ? mean["bus"] : med["bus"]
                if (cpu) {
                    nats = mean["nats_figure"] > 0 ? sprintf("%.2f", ours / mean["nats_figure"]) : "-"
                    floor = mean["floor_figure"] > 0 ? sprintf("%.2f", ours / mean["floor_figure"]) : "-"
                } else {
                    nats = ("nats" in med) ? sprintf("%.2f", med["nats"]) : "-"
                    floor = ("floor" in med) ? sprintf("%.2f", med["floor"]) : "-"
                }
                printf "| %s | %s | %s%s | %s–%s | %d | %s | %s | %s |\n", m, name, f(ours),
                    cpu ? " (mean)" : "", f(lo["bus"]), f(hi["bus"]), n["bus"], nats, floor,
                    (base > 0 ? sprintf("%.3f", ours / base) : "-")
            }' "$work/medians.tsv"
    done
done <"$work/measures"
