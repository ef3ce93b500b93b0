#!/usr/bin/env zsh
# Drives the zsh completions of busprobe, buslisten and busbridge in an
# interactive zsh on a pseudo-terminal: compinit finds them on fpath, a key
# bound to complete-word completes each line, and every match the completion
# adds is noted (compadd wrapped) and checked.
# Usage: zsh -f zsh_test.zsh COMPLETION_DIR [--bridge]
#   COMPLETION_DIR: the directory of _busprobe; --bridge: busbridge's
#   completion too (where busbridge is built)
emulate -L zsh
setopt err_return no_unset
zmodload zsh/zpty
dir=$1
bridge=${2:-}
scratch=$(mktemp -d)
trap 'rm -rf $scratch' EXIT
matches=$scratch/matches

# A scratch ZDOTDIR: no startup file but these.
print -r 'setopt no_global_rcs' > $scratch/.zshenv
cat > $scratch/.zshrc <<EOF_RC
PS1=''
fpath=(${(q)dir} \$fpath)
autoload -Uz compinit && compinit -u -D
print -r -- \${_comps[busprobe]-} \${_comps[buslisten]-} \${_comps[busbridge]-} > $scratch/registered
# Every match added, after compadd's own matching, into the file.
compadd() {
    if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then builtin compadd "\$@"; return; fi
    local -a added; builtin compadd -A added "\$@"
    (( \$#added )) && print -rl -- \$added >> $matches
    builtin compadd "\$@"
}
zle -C list-every-match complete-word _main_complete
# The line editor has the terminal (raw, no line discipline) from here on.
zle-line-init() { : > $scratch/ready }
zle -N zle-line-init
bindkey -e
bindkey '^T' list-every-match
EOF_RC
zpty shell env ZDOTDIR=$scratch zsh -i

# Waits until the line editor has the terminal, then types the keys and a
# command that leaves a mark, and waits for the mark: zsh has then done with
# the keys. Keys typed before the editor has the terminal would meet the
# terminal's own line editing, where ^U erases them. What zsh shows is read
# as it comes, so that it never blocks.
wait_for() {
    local file=$1 what=$2 i chunk
    for i in {1..200}; do
        while zpty -rt shell chunk 2>/dev/null; do :; done
        [[ -e $file ]] && return 0
        sleep 0.05
    done
    print "no answer from zsh: $what"
    exit 1
}
type_and_wait() {
    wait_for $scratch/ready "it never started its line editor"
    rm -f $scratch/ready $scratch/done
    zpty -w -n shell "${1}touch $scratch/done"$'\n'
    wait_for $scratch/done "'$1' was never done"
}

# Completes the line (complete-word on ^T), then empties it (^U).
complete_line() {
    rm -f $matches
    type_and_wait "$1"$'\x14\x15'
    offered=()
    [[ -e $matches ]] && offered=(${(uf)"$(<$matches)"})
    return 0
}

wait_for $scratch/ready "it never started its line editor" # .zshrc is read
failures=0 cases=0
registered=$(<$scratch/registered)
expected='_busprobe _buslisten'
[[ $bridge == --bridge ]] && expected+=' _busbridge'
[[ ${registered% } == $expected ]] || {
    print -r "FAIL: compinit registered '$registered', not $expected"
    failures=$((failures + 1))
}
for expect line in \
    'only MSG_PLAY_START MSG_PLAY_STATUS MSG_PLAY_STOP' 'busprobe -c MSG_PLAY_ST' \
    'only PLAY PLYM' 'busprobe -t PL' \
    'only PLAY PLYM' 'busprobe -p -tPL' \
    'only all none err level=' 'busprobe -t PLYM -g ' \
    'has -t -c -g -u -w -a' 'busprobe -' \
    'only --help --version' 'busprobe --' \
    'only PLAY PLYM' 'buslisten PL' \
    'only PRBE' 'buslisten --from=PR' \
    'only PRBE' 'buslisten --to PR' \
    'has MSG_PLAY_STATUS MSG_PLAY_STOP' 'buslisten --msg MSG_PLAY_ST' \
    'has --monitor --no-ack --from --to --msg --version' 'buslisten --' \
    'only PLAY PLYM' 'busbridge --id PL' \
    'only PLAY PLYM' 'busbridge --monitor --id=PL' \
    'only --password-file' 'busbridge --passw' \
    'has --config --id --monitor --device --host --port --unix --user --password-file --queue --allow-requests --allow --response-prefix --max-packet --cafile --capath --cert --key --version' 'busbridge --'
do
    [[ $line == busbridge* && $bridge != --bridge ]] && continue
    cases=$((cases + 1))
    complete_line $line
    want=(${=expect#* })
    missing=(${want:|offered})
    extra=(${offered:|want})
    if (( $#missing )) || [[ $expect == only* && $#extra -gt 0 ]]; then
        print -r "FAIL: '$line': offered ${offered[*]}; expected ${expect}"
        failures=$((failures + 1))
    fi
done
zpty -d shell
print "$failures of $cases completions failed"
(( failures == 0 ))
