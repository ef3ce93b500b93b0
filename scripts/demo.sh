#!/usr/bin/env bash
# The typical request on a private bus: builds what is missing, starts a
# router and a listener (module PLYM) on a temporary socket, posts
# MSG_PLAY_STATUS with the bytes 0a 0b, shows what arrived, stops it all.
set -euo pipefail
cd "$(dirname "$0")/.."

# The build needs cmake, ninja and g++; install them when missing and allowed.
missing=()
for p in cmake ninja-build g++; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
    echo "demo: installing ${missing[*]}"
    $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
if [ ! -f build/host/build.ninja ]; then
    # The tests need GoogleTest; the demo does not (scripts/test.sh turns them on).
    tests=OFF
    dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null | grep -q 'install ok installed' && tests=ON
    cmake --preset host -DBUSPROBE_TESTS=$tests >/dev/null
fi
cmake --build --preset host --target busprobe busrouter buslisten >/dev/null
bin=build/host/bin

dir=$(mktemp -d /tmp/busprobe-demo-XXXXXX)
export ZQBUS_SOCKET="$dir/bus.sock"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT

# The programs' first stderr lines say when they are ready: read them
# through a pipe instead of guessing with sleeps.
mkfifo "$dir/ready"
exec 3<>"$dir/ready"
ready() {
    local line
    if ! read -r -t 5 -u 3 line; then
        echo "demo: $1 did not start" >&2
        exit 1
    fi
    echo "$line"
}

"$bin/busrouter" 2>&3 &
pids+=($!)
ready busrouter
"$bin/buslisten" -n 1 PLYM >"$dir/arrived" 2>&3 &
listener=$!
pids+=($listener)
ready buslisten

echo "\$ busprobe -t PLYM -c MSG_PLAY_STATUS -m 0a0b -p"
status=0
"$bin/busprobe" -t PLYM -c MSG_PLAY_STATUS -m 0a0b -p || status=$?
echo "busprobe exit status: $status"

# The listener leaves after its one message; if nothing came, give up.
(sleep 5 && kill "$listener" 2>/dev/null) &
pids+=($!)
wait "$listener" || true
echo "arrived at PLYM:"
cat "$dir/arrived"
exit "$status"
