#!/bin/sh
# The example module that busprobe-bus installs, built where the package
# puts it, as its author would (pkg-config and its own CMakeLists.txt), and
# run on a bus of the installed router: one build serves as module 90, the
# other asks it, a buslisten and nobody, posts to it and to nobody, and
# posts readings to it as a sensor; the installed busprobe sends to it too. Each answer and outcome is the one the
# example's comments promise, the served module counts what it answered and
# received (said by its timer), it joins again by itself when the router
# restarts, and it leaves cleanly on SIGTERM.
# Usage: check_example.sh CMAKE CXX PACKAGES WORK VERSION
set -eu
cmake=$1 cxx=$2 packages=$3 work=$4 version=$5
# shellcheck source-path=SCRIPTDIR source=installed_bus.sh
. "$(dirname "$0")/installed_bus.sh"

unpack_packages
example=$root/usr/share/doc/busprobe-bus/examples/echo_module
build_module "$example" echo_module.cpp echo_module
start_router
server=$work/echo_module-find-package
client=$work/echo_module-pkg-config

env -u LD_LIBRARY_PATH "$server" serve 90 >"$work/serve.out" 2>"$work/serve.err" &
serving=$!
started="$started $serving"
"$bin/buslisten" 81 >"$work/listen.out" 2>"$work/listen.err" &
started="$started $!"
wait_for "$work/serve.err" "echo_module: serving"
wait_for "$work/listen.err" "joined the bus"

# STATUS|OUTPUT|COMMAND: the command (the example, as the client, or the
# installed busprobe) ends with STATUS, and its standard output is OUTPUT
# (- for any: busprobe's request lines).
status=0
while IFS='|' read -r expected_status expected_output command; do
    [ -n "$command" ] || continue
    eval "set -- $command" # its words, "" an empty one
    program=$1
    shift
    case $program in
    echo_module) set -- env -u LD_LIBRARY_PATH "$client" "$@" ;;
    busprobe) set -- "$bin/busprobe" "$@" ;;
    esac
    ran=0
    output=$("$@" 2>"$work/run.err") || ran=$?
    if [ "$ran" != "$expected_status" ] || { [ "$expected_output" != - ] && [ "$output" != "$expected_output" ]; }; then
        echo "$command: status $ran, printed '$output'; expected $expected_status, '$expected_output'"
        sed 's/^/    /' "$work/run.err"
        status=1
    else
        echo "$command: status $ran${output:+, }$(echo "$output" | head -1)"
    fi
done <<'EOT'
0|reply from module 90, 5 bytes: hello|echo_module ask 91 90 hello
0|reply from module 90, 0 bytes: |echo_module ask 91 90 ""
0|reply from module 81, 0 bytes: |echo_module ask 91 81 hi
2||echo_module ask 91 99 hi
0|5 posts to module 90: 0 not delivered|echo_module post 91 90 5 note
2|3 posts to module 99: 3 not delivered|echo_module post 91 99 3 note
0|1000 readings to module 90: 0 not delivered|echo_module sense 92 90 1000
0|-|busprobe -t 90 -c 60001 -m 6869 -s
2|-|busprobe -t 90 -c 60003 -s
EOT
[ $status = 0 ] || exit 1

# buslisten got the one send to it, as sent.
grep -q '"kind":"send","from":91,"to":81,"msg":60001,"mask":4294967295,"len":2,"data":"6869"' \
    "$work/listen.out" || { echo "buslisten printed:"; cat "$work/listen.out"; exit 1; }

# The router restarts under the service: it joins again by itself, says the
# loss and the return once each, and answers as before.
kill -TERM "$router"
wait "$router" || true
reaped "$router"
wait_for "$work/serve.err" "joins again"
start_router
wait_for "$work/serve.err" "joined the bus at .* again"
back=$(env -u LD_LIBRARY_PATH "$client" ask 91 90 back 2>"$work/run.err") || {
    echo "the service did not answer after the router's restart: $back"
    cat "$work/run.err" "$work/serve.err"
    exit 1
}
[ "$back" = "reply from module 90, 4 bytes: back" ] || { echo "after the restart: $back"; exit 1; }
said=$(grep -c "bus" "$work/serve.err")
[ "$said" = 2 ] || { echo "the service said more than its loss and return:"; cat "$work/serve.err"; exit 1; }

# Four echoes answered (three asks, busprobe's send; not the refused one),
# five posts, the sensor's newest reading: said by the timer within a second
# or so, and once more as the module leaves on SIGTERM, with status 0 (the
# time it was away is no failure).
counts="echo_module: 4 sends answered, 5 posts received, latest reading 1000"
wait_for "$work/serve.out" "$counts"
kill -TERM "$serving"
left=0
wait "$serving" || left=$?
reaped "$serving"
last=$(tail -1 "$work/serve.out")
if [ $left != 0 ] || [ "$last" != "$counts" ]; then
    echo "serve: status $left after SIGTERM, last line '$last', not '$counts'"
    cat "$work/serve.err"
    exit 1
fi
echo "echo_module: built from the package's examples, answered, posted and left as it says"
