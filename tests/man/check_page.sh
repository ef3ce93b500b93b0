#!/bin/sh
# Renders a manual page (mdoc) as man would, with every warning of groff's
# on, for a terminal and for plain ASCII: any line groff says fails the page.
# Then checks that each of the program's options has an item of its own in a
# list of the page (.It Fl x).
# Usage: check_page.sh PAGE --options OPTION...
#        check_page.sh PAGE --help-of COMMAND...   (the options its --help names)
set -eu
page=$1 how=$2
shift 2

for device in utf8 ascii; do
    warnings=$(groff -ww -z -mandoc -T$device "$page" 2>&1) || {
        echo "groff failed on $page (status $?): $warnings"
        exit 1
    }
    if [ -n "$warnings" ]; then
        echo "groff -T$device warns on $page:"
        echo "$warnings"
        exit 1
    fi
done

case $how in
--options) options=$* ;;
--help-of)
    # The words of the usage text that are options: -x or --word.
    options=$("$@" --help | tr -c 'a-zA-Z0-9_-' '\n' | grep -E '^--?[a-zA-Z][a-zA-Z-]*$' | sort -u)
    ;;
*) echo "check_page.sh: --options or --help-of, not $how"; exit 1 ;;
esac
[ -n "$options" ] || { echo "no options to look for in $page"; exit 1; }

# The options of the items: ".It Fl h , Fl \-help" is -h and --help.
items=$(awk '/^\.It / { for (i = 2; i < NF; i++) if ($i == "Fl") { w = $(i + 1); gsub(/\\-/, "-", w); print "-" w } }' "$page")
missing=""
for option in $options; do
    printf '%s\n' "$items" | grep -qxF -- "$option" || missing="$missing $option"
done
[ -z "$missing" ] || { echo "$page does not document:$missing"; exit 1; }
echo "$page: renders without a warning; documents$(echo $options | tr '\n' ' ' | sed 's/^/ /')"
