#!/bin/sh
# Renders a manual page (mdoc) as man would, with every warning of groff's
# on, for a terminal and for plain ASCII: any line groff says fails the page.
# Then checks that each of the program's options has an item of its own in a
# list of the page (.It Fl x); for a library's page, that each function it
# exports or declares has one (.It ... Fn name), each setting of the
# environment too (.It Ev NAME), and that each constant is named (Dv NAME).
# Usage: check_page.sh PAGE --options OPTION...
#        check_page.sh PAGE --help-of COMMAND...   (the options its --help names)
#        check_page.sh PAGE --library MAP HEADER...
#   MAP: the library's version script, "name(args)" or "class::name(args)"
#   for each function; HEADER: its installed headers, which declare the rest
#   at the start of a line, list the settings as "//   ZQBUS_NAME  what" and
#   define the constants ("ZQ_NAME = value")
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

# The words that follow MACRO (.MACRO at the start of a line) on the page's
# macro lines; only on .It lines with a second argument.
named() {
    awk -v macro="$1" -v items="${2:-}" '/^\./ && (!items || /^\.It /) {
        for (i = 1; i < NF; i++)
            if ($i == macro || $i == "." macro) { w = $(i + 1); gsub(/\\-/, "-", w); print w }
    }' "$page"
}
# missing WANTED HAVE: the words of WANTED that are not lines of HAVE.
missing() {
    for word in $1; do
        printf '%s\n' "$2" | grep -qxF -- "$word" || printf ' %s' "$word"
    done
}

case $how in
--options | --help-of)
    if [ "$how" = --options ]; then
        options=$*
    else
        # The words of the usage text that are options: -x or --word.
        options=$("$@" --help | tr -c 'a-zA-Z0-9_-' '\n' | grep -E '^--?[a-zA-Z][a-zA-Z-]*$' | sort -u)
    fi
    [ -n "$options" ] || { echo "no options to look for in $page"; exit 1; }
    # The options of the items: ".It Fl h , Fl \-help" is -h and --help.
    gaps=$(missing "$options" "$(named Fl items | sed 's/^/-/')")
    wanted=$options
    ;;
--library)
    map=$1
    shift
    functions=$({
        sed -n 's/^ *"\([^"(]*\)(.*/\1/p' "$map" | sed 's/.*:://' | grep -v '^~'
        sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$map"
        sed -n '/^typedef/d; s/^[A-Za-z][^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$@"
    } | LC_ALL=C sort -u)
    settings=$(sed -n 's/^\/\/  *\(ZQBUS_[A-Z_]*\)  .*/\1/p' "$@" | LC_ALL=C sort -u)
    constants=$(sed -n 's/.*\<\(ZQ[A-Z_]*\) =.*/\1/p' "$@" | LC_ALL=C sort -u)
    [ -n "$functions" ] && [ -n "$settings" ] && [ -n "$constants" ] ||
        { echo "no functions, settings or constants to look for in $map $*"; exit 1; }
    gaps="$(missing "$functions" "$(named Fn items)")$(missing "$settings" "$(named Ev items)")"
    gaps="$gaps$(missing "$constants" "$(named Dv)")"
    wanted="$functions $settings $constants"
    ;;
*) echo "check_page.sh: --options, --help-of or --library, not $how"; exit 1 ;;
esac
[ -z "$gaps" ] || { echo "$page does not document:$gaps"; exit 1; }
echo "$page: renders without a warning; documents$(echo $wanted | tr '\n' ' ' | sed 's/^/ /')"
