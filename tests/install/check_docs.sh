#!/bin/sh
# Installs the build into a fresh prefix and checks the manual pages and
# shell completions there: each installed program has its own, and only
# installed programs have any; `--component bus` brings busrouter's and
# buslisten's, `--component bridge` busbridge's; bash-completion finds the
# installed completions where it looks for them, and they complete as the
# build tree's do.
# Usage: check_docs.sh CMAKE BUILD_DIR PREFIX HOST_BUS BRIDGE TESTS [EMULATOR...] BUSPROBE
#   HOST_BUS: ON when the build has the host bus's programs; BRIDGE: ON when
#   it has busbridge; TESTS: the directory of the completion tests; then the
#   command that runs busprobe
set -eu
cmake=$1 build=$2 prefix=$3 host_bus=$4 bridge=$5 tests=$6
shift 6
share=$prefix/share

rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

# docs PROGRAM: the files that go with it.
docs() {
    case $1 in
    busrouter) echo "$share/man/man8/busrouter.8.gz" ;;
    *) echo "$share/man/man1/$1.1.gz $share/bash-completion/completions/$1 $share/zsh/vendor-completions/_$1" ;;
    esac
}
check_docs() {
    for program in busprobe buslisten busrouter busbridge; do
        for file in $(docs $program); do
            if [ -x "$prefix/bin/$program" ] && [ ! -f "$file" ]; then
                echo "$program is installed, $file is not"
                exit 1
            fi
            if [ ! -e "$prefix/bin/$program" ] && [ -e "$file" ]; then
                echo "$program is not installed, but $file is"
                exit 1
            fi
        done
    done
}
check_docs

if [ "$host_bus" = ON ]; then
    "$cmake" --install "$build" --prefix "$prefix" --component bus >/dev/null
    for file in $(docs busrouter) $(docs buslisten); do
        [ -f "$file" ] || { echo "--component bus installs no $file"; exit 1; }
    done
fi
if [ "$bridge" = ON ]; then
    "$cmake" --install "$build" --prefix "$prefix" --component bridge >/dev/null
    for file in $(docs busbridge); do
        [ -f "$file" ] || { echo "--component bridge installs no $file"; exit 1; }
    done
fi
check_docs

# bash-completion loads a command's completion on its first TAB from
# share/bash-completion/completions of each of $XDG_DATA_DIRS.
loader=/usr/share/bash-completion/bash_completion
[ -f "$loader" ] || { echo "no $loader: install the package bash-completion"; exit 1; }
programs=busprobe
[ "$host_bus" = ON ] && programs="busprobe buslisten"
[ "$bridge" = ON ] && programs="$programs busbridge"
for program in $programs; do
    found=$(XDG_DATA_DIRS=$share BASH_COMPLETION_USER_DIR=$prefix/none bash -c \
        ". $loader; __load_completion $program && complete -p $program" 2>&1) || true
    [ "$found" = "complete -F _$program $program" ] || {
        echo "bash-completion did not load $program's completion from $share: $found"
        exit 1
    }
done

if [ "$host_bus" = ON ]; then
    with_bridge=""
    [ "$bridge" = ON ] && with_bridge=--bridge
    bash "$tests/bash_test.sh" $with_bridge "$share/bash-completion/completions" "$@"
    zsh -f "$tests/zsh_test.zsh" "$share/zsh/vendor-completions" $with_bridge
fi
echo "$prefix: manual pages and completions installed with their programs, and completing"
