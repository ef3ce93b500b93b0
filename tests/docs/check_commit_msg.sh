#!/bin/sh
# scripts/commit-msg takes the messages CONTRIBUTING.md asks for and
# refuses the others: a table of messages and the status each must get.
# Usage: check_commit_msg.sh HOOK
set -eu
hook=$1
status=0
# check EXPECTED MESSAGE: the hook's status on MESSAGE is EXPECTED.
check() {
    got=0
    printf '%s\n' "$2" | sh "$hook" - 2>/dev/null || got=$?
    if [ "$got" != "$1" ]; then
        echo "scripts/commit-msg gave status $got, not $1, for: $2"
        status=1
    fi
}
long=$(printf 'router: %065d' 0) # 73 characters
check 0 "router: hand a send over only before its deadline"
check 0 "bench, tests: bus_scale --only runs some measures"
check 0 "README: the sizes with the router's polling"
check 0 "$(printf 'zqbase: the wait has named outcomes\n\nwait_until returned -2 for a refusal.')"
check 0 "Merge branch 'house'"
check 1 "$long"
check 1 "the router hands a send over only before its deadline"
check 1 "router:no space after the colon"
check 1 "$(printf 'router: a subject\nand a body without the empty line')"
[ $status = 0 ] && echo "scripts/commit-msg: every message of the table as expected"
exit $status
