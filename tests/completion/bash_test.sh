#!/usr/bin/env bash
# Drives the bash completions of busprobe, buslisten and busbridge as bash
# does on a TAB: COMP_WORDS and COMP_CWORD set, the completion function that
# `complete -p` names called, its COMPREPLY read. Whole lists of names are
# checked against what the built busprobe lists with -l.
# Usage: bash_test.sh [--bridge] DIR [EMULATOR...] BUSPROBE
#   --bridge: busbridge's completion too (where busbridge is built);
#   DIR: holds the completions busprobe and buslisten, as a build tree's
#   completion/bash or an install's share/bash-completion/completions;
#   then the command that runs busprobe (behind the emulator, if any)
set -u
bridge=0
[ "$1" = --bridge ] && bridge=1 && shift
# shellcheck source=/dev/null
source "$1/busprobe" && source "$1/buslisten" || exit 1
# shellcheck source=/dev/null
((bridge == 0)) || source "$1/busbridge" || exit 1
shift
listing=$("$@" -l 2>&1)
# The listing: modules, then after an empty line (or a line ending in a
# tab) the messages; each entry NAME:ID.
names() {
    awk -v want="$1" 'BEGIN { section = "modules" }
        /^$/ { section = "messages"; next }
        { n = split($0, t, /[ \t]+/)
          for (i = 1; i <= n; i++) if (t[i] != "") { sub(/:-?[0-9]+$/, "", t[i]); if (section == want) print t[i] } }
        /\t$/ { section = "messages" }' <<<"$listing" | sort -u
}
modules=$(names modules)
messages=$(names messages)
[ -n "$modules" ] && [ -n "$messages" ] || { echo "busprobe -l listed no names: $listing"; exit 1; }

# compopt acts only in a completion that bash itself started: note its words.
compopt() { options+=" $*"; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/updates"
touch "$scratch/update.img" "$scratch/other"

failures=0 cases=0
fail() {
    echo "FAIL: '$line': $*"
    failures=$((failures + 1))
}

# Completes the line: the word under the cursor is the last one, or the one
# marked with a leading ^; a line ending in a space completes an empty word.
complete_line() {
    local words=() word i=0
    read -ra words <<<"$1"
    [[ $1 == *' ' ]] && words+=("")
    COMP_CWORD=$((${#words[@]} - 1))
    for word in "${words[@]}"; do
        [[ $word == ^* ]] && COMP_CWORD=$i && words[i]=${word#^}
        i=$((i + 1))
    done
    COMP_WORDS=("${words[@]}")
    COMP_LINE="${words[*]}"
    COMP_POINT=${#COMP_LINE}
    current=${COMP_WORDS[COMP_CWORD]}
    options=""
    COMPREPLY=()
    local completion function
    completion=$(complete -p "${words[0]}") || { fail "no completion for ${words[0]}"; return; }
    function=$(sed -n 's/.*-F \([^ ]*\) .*/\1/p' <<<"$completion")
    "$function" "${words[0]}" "$current" "${COMP_WORDS[COMP_CWORD - 1]}"
    offered=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort -u)
}

# Each line of the table: what is expected | the command line
#   modules, messages   exactly the names busprobe -l lists
#   only WORD...        exactly these words
#   has WORD...         these words among others
#   none                nothing
#   +nospace            and no space is added after the word
check() {
    local expect=$1 words
    read -ra words <<<"${expect#* }"
    [[ $expect == *' '* ]] || words=()
    case ${expect%% *} in
    modules) [ "$offered" = "$modules" ] || fail "offered $(wc -l <<<"$offered") words, not the $(wc -l <<<"$modules") module names" ;;
    messages) [ "$offered" = "$messages" ] || fail "offered $(wc -l <<<"$offered") words, not the $(wc -l <<<"$messages") message names" ;;
    none) [ -z "$offered" ] || fail "offered $(tr '\n' ' ' <<<"$offered")" ;;
    only | has)
        local want=() w
        for w in "${words[@]}"; do [ "$w" = +nospace ] || want+=("$w"); done
        for w in "${want[@]}"; do
            grep -qxF -- "$w" <<<"$offered" || fail "did not offer $w (offered: $(tr '\n' ' ' <<<"$offered"))"
        done
        if [ "${expect%% *}" = only ] && [ "$(printf '%s\n' "${want[@]}" | sort -u)" != "$offered" ]; then
            fail "offered more than ${want[*]}: $(tr '\n' ' ' <<<"$offered")"
        fi
        ;;
    *) fail "unknown expectation $expect" ;;
    esac
    case " ${words[*]} " in
    *' +nospace '*) [[ $options == *nospace* ]] || fail "a space would follow" ;;
    *) [[ $options != *nospace* ]] || fail "no space would follow" ;;
    esac
    # What is offered completes the word typed (after a lone '=', the value).
    local offer
    [ "$current" = = ] && return
    for offer in $offered; do
        [[ $offer == "$current"* ]] || fail "offered $offer, which does not begin with '$current'"
    done
}

while IFS='|' read -r expect line; do
    [[ -z $expect || $expect == '#'* ]] && continue
    [[ $line == busbridge* ]] && ((bridge == 0)) && continue
    line=${line//@DIR@/$scratch} expect=${expect//@DIR@/$scratch}
    cases=$((cases + 1))
    complete_line "$line"
    check "$expect"
done <<'EOF_CASES'
has MSG_PLAY_STATUS MSG_PLAY_START MSG_PLAY_STOP|busprobe -c MSG_PLAY_ST
only PLYM PLAY                      |busprobe -t PL
modules                             |busprobe -t 
messages                            |busprobe -c 
modules                             |busprobe -p -b -t 
has MSG_APP_DUMP                    |busprobe -p -t PLYM -c MSG_APP_D
only PLYM PLAY                      |busprobe -t ^PL -c MSG_APP_HB -p
only -ptPLYM -ptPLAY                |busprobe -ptPL
only -cMSG_APP_HB                   |busprobe -cMSG_APP_H
only all none err level=            |busprobe -t PLYM -g 
only level= +nospace                |busprobe -g l
only err                            |busprobe -g e
none                                |busprobe -g x
has -t -c -g -u -w -a -l -h -s -p -b|busprobe -
only --help --version               |busprobe --
none                                |busprobe -m 
none                                |busprobe -n f
none                                |busprobe -t PLYM 
only @DIR@/update.img @DIR@/updates |busprobe -a @DIR@/up
only PLYM PLAY                      |buslisten PL
modules                             |buslisten 
modules                             |buslisten -n 3 --no-ack 
none                                |buslisten PLYM 
none                                |buslisten --monitor 
none                                |buslisten -n 
only PRBE                           |buslisten --from PR
only PRBE                           |buslisten --to = PR
modules                             |buslisten --from =
messages                            |buslisten --msg 
has MSG_PLAY_STATUS                 |buslisten --msg MSG_PLAY_ST
modules                             |buslisten --from PLYM --msg = MSG_APP_HB -n 1 
none                                |buslisten --from PLYM -n 1 81 
has --monitor --no-ack --show-secrets --from --to --msg --help --version|buslisten --
modules                             |busbridge --id 
only PLYM PLAY                      |busbridge --monitor --id PL
only PLYM PLAY                      |busbridge --id = PL
only @DIR@/update.img @DIR@/updates |busbridge --config @DIR@/up
only @DIR@/update.img @DIR@/updates |busbridge --password-file @DIR@/up
only @DIR@/updates                  |busbridge --capath @DIR@/up
has localhost                       |busbridge --host local
none                                |busbridge --device 
none                                |busbridge --port 
none                                |busbridge --monitor 
only --password-file                |busbridge --passw
has --config --id --monitor --device --host --port --unix --user --password-file --queue --allow-requests --allow --response-prefix --max-packet --cafile --capath --cert --key --help --version|busbridge --
EOF_CASES

echo "$failures of $cases completions failed"
[ "$failures" -eq 0 ]
