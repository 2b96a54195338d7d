#!/bin/sh
# tests/readme_examples.sh README TOOL
# Runs the README's examples for a folder of recordings, each as it is
# printed there, with TOOL as tsleadin, in a folder of recordings whose
# names hold blanks and a line break, beside files that are no recordings:
# every recording converted, the report whole, nothing else touched.
set -eu
readme=$1
tool=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$tool" "$work/bin/tsleadin"
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# A recording with a lead-in of one chunk and five packets of sync bytes,
# and a file without a packet.
recording() { printf '\110%.0s' $(seq 188) > "$1" && printf '\107%.0s' $(seq 940) >> "$1"; }
folder() {
    rm -rf "$work/folder"
    mkdir -p "$work/folder/sub"
    recording "$work/folder/a.rec"
    recording "$work/folder/late film.rec"
    recording "$work/folder/sub/line
break.rec"
    printf 'no packet' > "$work/folder/sub/notes.rec"
    recording "$work/folder/done.ts"
}

# The examples: the lines of the README's code blocks that run the tool
# over a folder or over *.rec.
examples=$(sed -n 's/^    \(find \. .*tsleadin.*\)$/\1/p; s/^    \(tsleadin \*\.rec |.*\)$/\1/p' "$readme")
[ "$(printf '%s\n' "$examples" | grep -c .)" -ge 3 ] || fail "the README's examples are not found: $examples"

confirmed='file converted to "./a.rec.ts"
file converted to "./late film.rec.ts"
file converted to "./sub/line%0Abreak.rec.ts"'
while IFS= read -r example; do
    folder
    printf 'running: %s\n' "$example"
    printed=$(cd "$work/folder" && PATH="$work/bin:$PATH" sh -c "$example" 2> "$work/errors") ||
        fail "$example: exit status $?"
    cd "$work/folder"
    case $example in
    find*)
        for name in a.rec "late film.rec" "sub/line
break.rec"; do
            [ -f "$name.ts" ] && [ ! -e "$name" ] || fail "$example: $name not converted"
        done
        [ -f sub/notes.rec ] && [ -f done.ts ] || fail "$example: a file that is no recording was touched"
        [ "$(tr -d '\r' < convert.log | grep '^file converted to ' | LC_ALL=C sort)" = "$confirmed" ] ||
            fail "$example: the confirmations are not the three expected"
        # Every line whole, ended with CR LF.
        [ "$(wc -l < convert.log)" = "$(grep -c "$(printf '\r')\$" convert.log)" ] ||
            fail "$example: a line of the report not ended with CR LF"
        [ "$(cat "$work/errors")" = "tsleadin: ./sub/notes.rec: not a transport stream: no run of packets starts in the first 26 chunks" ] ||
            fail "$example: standard error holds $(cat "$work/errors")"
        ;;
    tsleadin*)
        [ "$printed" = "a.rec.ts
late film.rec.ts" ] || fail "$example printed: $printed"
        ;;
    esac
    cd "$work"
done <<EXAMPLES
$examples
EXAMPLES
[ "$failures" -eq 0 ] || exit 1
echo "the README's examples ran as printed"
