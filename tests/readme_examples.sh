#!/bin/sh
# tests/readme_examples.sh README TOOL CHECK
# Runs the README's examples for a folder of recordings, each as it is
# printed there, with TOOL as tsleadin and CHECK as tsleadin-check, in a
# UTF-8 locale as most users
# have, in a folder of recordings whose names hold blanks, a line break,
# bytes that are no UTF-8 and a leading "-", beside files that are no
# recordings: every recording converted, the report whole, nothing else
# touched.
set -eu
readme=$1
tool=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
check=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
ln -s "$tool" "$work/bin/tsleadin"
ln -s "$check" "$work/bin/tsleadin-check"
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# A recording with a lead-in of one chunk and five packets, each the sync
# byte, a payload and its continuity counter, and zeros.
recording() {
    printf '\110%.0s' $(seq 188) > "$1"
    for counter in 0 1 2 3 4; do
        printf "\\107\\000\\000\\02$counter" >> "$1"
        head -c 184 /dev/zero >> "$1"
    done
}
folder() {
    rm -rf "$work/folder"
    mkdir -p "$work/folder/sub"
    recording "$work/folder/a.rec"
    recording "$work/folder/late film.rec"
    # Names that the report shows escaped: %, CR LF, a bidirectional control.
    recording "$work/folder/100% film.rec"
    recording "$work/folder/$(printf 'a\r\nb.rec')"
    recording "$work/folder/$(printf 'rtl\342\200\256cer.rec')"
    recording "$work/folder/$(printf 'caf\351.rec')"
    recording "$work/folder/-x.rec"
    recording "$work/folder/sub/line
break.rec"
    printf 'no packet' > "$work/folder/sub/notes.rec"
    recording "$work/folder/done.ts"
}

# The examples: the lines of the README's code blocks that run the tool
# over a folder or over *.rec, the check's that converts what it lists, and
# the one that lists what the names kept in "converted" name.
examples=$(sed -n 's/^    \(find \. .*tsleadin.*\)$/\1/p; s/^    \(tsleadin \*\.rec |.*\)$/\1/p
                  s/^    \(tsleadin-check \*\.rec |.*| xargs -0 -r tsleadin\)$/\1/p' "$readme")
[ "$(printf '%s\n' "$examples" | grep -c .)" -ge 4 ] || fail "the README's examples are not found: $examples"
listing=$(sed -n 's/^    \(xargs .*< converted\)$/\1/p' "$readme")
[ -n "$listing" ] || fail "the README's listing example is not found"

confirmed='file converted to "./-x.rec.ts"
file converted to "./100%25 film.rec.ts"
file converted to "./a%0D%0Ab.rec.ts"
file converted to "./a.rec.ts"
file converted to "./caf'"$(printf '\351')"'.rec.ts"
file converted to "./late film.rec.ts"
file converted to "./rtl%E2%80%AEcer.rec.ts"
file converted to "./sub/line%0Abreak.rec.ts"'
# What *.rec lists, in the order of code points, which C.UTF-8 sorts by as
# C does: the names as the report shows them, and the names themselves,
# each ended with a NUL byte.
shown='-x.rec.ts
100%25 film.rec.ts
a%0D%0Ab.rec.ts
a.rec.ts
caf'"$(printf '\351')"'.rec.ts
late film.rec.ts
rtl%E2%80%AEcer.rec.ts'
printf -- '-x.rec.ts\000100%% film.rec.ts\0a\r\nb.rec.ts\0a.rec.ts\0caf\351.rec.ts\0late film.rec.ts\0rtl\342\200\256cer.rec.ts\0' > "$work/names"
reason='tsleadin: ./sub/notes.rec: not a transport stream: no run of packets starts in the first 26 chunks'
while IFS= read -r example; do
    folder
    printf 'running: %s\n' "$example"
    # As a user's shell has it: a UTF-8 locale, no LC_ALL.
    (cd "$work/folder" && env -u LC_ALL LANG=C.UTF-8 PATH="$work/bin:$PATH" sh -c "$example" \
        > "$work/printed" 2> "$work/errors") || fail "$example: exit status $?"
    cd "$work/folder"
    case $example in
    tsleadin-check*)
        # The recordings that *.rec names converted, each of them; the
        # report is tsleadin's, with a confirmation for each.
        for name in a.rec "late film.rec" "100% film.rec" "$(printf 'a\r\nb.rec')" \
            "$(printf 'rtl\342\200\256cer.rec')" "$(printf 'caf\351.rec')" -x.rec; do
            [ -f "$name.ts" ] && [ ! -e "$name" ] || fail "$example: $name not converted"
        done
        [ -f "sub/line
break.rec" ] && [ -f sub/notes.rec ] && [ -f done.ts ] || fail "$example: a file not named was touched"
        [ "$(tr -d '\r' < "$work/printed" | LC_ALL=C sed -n 's/^file converted to "\(.*\)"$/\1/p')" = "$shown" ] ||
            fail "$example printed: $(cat "$work/printed")"
        [ ! -s "$work/errors" ] || fail "$example: standard error holds $(cat "$work/errors")"
        ;;
    find*)
        for name in a.rec "late film.rec" "100% film.rec" "$(printf 'a\r\nb.rec')" \
            "$(printf 'rtl\342\200\256cer.rec')" "$(printf 'caf\351.rec')" -x.rec "sub/line
break.rec"; do
            [ -f "$name.ts" ] && [ ! -e "$name" ] || fail "$example: $name not converted"
        done
        [ -f sub/notes.rec ] && [ -f done.ts ] || fail "$example: a file that is no recording was touched"
        [ "$(tr -d '\r' < convert.log | grep -a '^file converted to ' | LC_ALL=C sort)" = "$confirmed" ] ||
            fail "$example: the confirmations are not the ones expected"
        # Every report line whole, ended with CR LF, and the reason in the
        # log, right after its file's report lines in a run of one.
        [ "$(grep -avc '^tsleadin: ' convert.log)" = "$(grep -ac "$(printf '\r')\$" convert.log)" ] ||
            fail "$example: a line of the report not ended with CR LF"
        [ "$(grep -a '^tsleadin: ' convert.log)" = "$reason" ] || fail "$example: the log holds no reason"
        case $example in
        *-P*) ;;
        *) grep -a -B 1 '^tsleadin: ' convert.log | head -n 1 | grep -q 'no TS-Packet found' ||
            fail "$example: the reason is not right after its report lines" ;;
        esac
        [ ! -s "$work/errors" ] || fail "$example: standard error holds $(cat "$work/errors")"
        ;;
    *awk*)
        cmp -s converted "$work/names" || fail "$example gave: $(od -c converted | head -n 8)"
        # The names listed, each of them, a name that begins with "-" too.
        if env -u LC_ALL LANG=C.UTF-8 sh -c "$listing" > "$work/listed" 2> "$work/errors"; then
            [ "$(grep -ac '\.rec\.ts$' "$work/listed")" -ge 6 ] && grep -aq ' -x\.rec\.ts$' "$work/listed" ||
                fail "$listing listed: $(cat "$work/listed")"
        else
            fail "$listing: exit status $?, $(cat "$work/errors")"
        fi
        ;;
    tsleadin*)
        [ "$(cat "$work/printed")" = "$shown" ] || fail "$example printed: $(cat "$work/printed")"
        ;;
    esac
    cd "$work"
done <<EXAMPLES
$examples
EXAMPLES
[ "$failures" -eq 0 ] || exit 1
echo "the README's examples ran as printed"
