#!/bin/sh
# Every file and function docs/architecture.md names exists in the tree:
#   `name()`     a function defined in the product's sources (a line at the
#                start of which a definition of it begins, not a declaration)
#   `file.cpp`   a file of the tree by that name; `dir/file.cpp` and `dir/`
#                a path from the top of the tree, or the end of one
#   [text](doc)  a link to a document beside it
# The router's steps name files only, between the markers
# <!-- router files: begin --> and <!-- router files: end -->: each is a
# file of platform/host/busrouter/. Those not there yet (the router being
# split into them) are listed and the test is skipped (status 77) when
# nothing else is missing; anything else missing fails it.
# Usage: check_architecture.sh DOCUMENT SOURCE_DIR
set -eu
doc=$1 root=$2
[ -f "$doc" ] || { echo "no $doc"; exit 1; }
router_dir=$root/platform/host/busrouter
sources="$root/platform $root/tool $root/util $root/vocabulary $root/number_text"

# The document's text outside the router's block, and the block itself.
outside=$(awk '/<!-- router files: begin -->/ { inside = 1; sub(/<!-- router files: begin -->.*/, "") }
               !inside { print }
               /<!-- router files: end -->/ { inside = 0 }' "$doc")
block=$(awk '/<!-- router files: begin -->/ { inside = 1 } inside { print } /<!-- router files: end -->/ { inside = 0 }' "$doc")
[ -n "$block" ] || { echo "$doc: no block between <!-- router files: begin --> and <!-- router files: end -->"; exit 1; }

# The words of TEXT in backquotes, one a line.
quoted() { printf '%s\n' "$1" | grep -o '`[^`]*`' | tr -d '`' | LC_ALL=C sort -u; }

functions=$(quoted "$outside" | sed -n 's/^\([A-Za-z_][A-Za-z0-9_]*\)()$/\1/p')
files=$(quoted "$outside" | grep -E '^[A-Za-z0-9_./-]+(\.(cpp|h|sh|md|map|list)|/)$' || true)
links=$(printf '%s\n' "$outside" | grep -o '](\([^)#]*\)' | sed 's/^](//' | grep -v '^https\?:' | LC_ALL=C sort -u || true)
router_files=$(quoted "$block" | grep -E '^[A-Za-z0-9_]+\.(cpp|h)$' || true)
[ -n "$functions" ] && [ -n "$files" ] && [ -n "$router_files" ] ||
    { echo "$doc: found no functions, files or router files to look for"; exit 1; }

tree=$(cd "$root" && find . -path ./build -prune -o -path ./.git -prune -o -print | sed 's|^\./||')
missing=""
for f in $functions; do
    # A definition begins at the start of a line and does not end as a
    # declaration does: "int zq_mod_base::post_msg(...) {", "static void x(".
    grep -rqsE --include='*.cpp' "^[A-Za-z_][^;]*[^A-Za-z0-9_]$f\([^;]*(\{|,|\()?$" $sources ||
        missing="$missing $f()"
done
for f in $files; do
    path=${f%/}
    if printf '%s\n' "$tree" | grep -qxF -- "$path"; then continue; fi
    case $path in
    */*) printf '%s\n' "$tree" | grep -q -- "/$path\$" && continue ;;
    *) printf '%s\n' "$tree" | grep -q -- "\(^\|/\)$path\$" && continue ;;
    esac
    missing="$missing $f"
done
dir=$(dirname "$doc")
for l in $links; do
    [ -e "$dir/$l" ] || missing="$missing ($l)"
done
pending=""
for f in $router_files; do
    [ -f "$router_dir/$f" ] || pending="$pending $f"
done

if [ -n "$missing" ]; then
    echo "$doc names what the tree does not have:$missing"
    exit 1
fi
count=$(printf '%s\n' $functions $files $links | wc -l)
echo "$doc: the $count functions, files and links it names exist"
if [ -n "$pending" ]; then
    echo "router files the document names that platform/host/busrouter/ does not have yet:$pending"
    exit 77
fi
echo "and the router's files:" $router_files
