#!/bin/sh
# A figure a document quotes is what its command prints. COMMAND prints
# lines KEY TEXT (scripts/figures.sh); the document writes each such figure
# after a marker <!-- figure WHAT KEY -->, as <!-- figure WHAT KEY -->TEXT.
# Fails with a line for each figure the document gives otherwise or not at
# all, and for each marker of WHAT with a KEY matching KEYS that COMMAND did
# not print (a figure of something the build no longer has).
# Usage: check_figures.sh DOCUMENT WHAT KEYS COMMAND...
#   KEYS: a shell pattern of the keys this build has figures for (* for all),
#   or !PATTERN for all keys but those
set -eu
doc=$1 what=$2 keys=$3
shift 3

printed=$("$@") || { echo "$*: failed"; exit 1; }
[ -n "$printed" ] || { echo "$*: printed nothing"; exit 1; }

status=0
# Each place that quotes MARKER must go on with TEXT, and TEXT must end
# there (not 638 of 6380, nor 2.3 of 2.34). Prints the first place that does
# otherwise, as its line and as much of what follows the marker as TEXT is
# long, to the end of a word; "none" when no place quotes it.
wrong() {
    awk -v m="$1" -v t="$2" '{
        line = $0
        while (i = index(line, m)) {
            found = 1
            line = substr(line, i + length(m))
            rest = substr(line, length(t) + 1)
            if (index(line, t) != 1 || rest ~ /^[0-9A-Za-z_]/ || rest ~ /^[,.][0-9]/) {
                sub(/[ |].*/, "", rest)
                print FNR ": " substr(line, 1, length(t)) rest
                exit
            }
        }
    }
    END { if (!found) print "none" }' "$doc"
}
while read -r key text; do
    marker="<!-- figure $what $key -->"
    found=$(wrong "$marker" "$text")
    [ -z "$found" ] && continue
    if [ "$found" = none ]; then
        echo "$doc: no figure $what $key ($* prints $text)"
    else
        echo "$doc:${found%%: *}: figure $what $key: the document says '${found#*: }', $* prints '$text'"
    fi
    status=1
done <<EOT
$printed
EOT

# Markers of keys the command no longer prints.
grep -o -- "<!-- figure $what [^ ]* -->" "$doc" | sed "s/^<!-- figure $what \(.*\) -->$/\1/" |
    while read -r key; do
        case $keys in
        !*) case $key in ${keys#!}) continue ;; esac ;;
        *) case $key in $keys) ;; *) continue ;; esac ;;
        esac
        echo "$printed" | grep -q "^$key " || {
            echo "$doc: figure $what $key: $* prints no $key"
            exit 1
        }
    done || status=1
[ $status = 0 ] && echo "$doc: the figures $what are as $* prints them"
exit $status
