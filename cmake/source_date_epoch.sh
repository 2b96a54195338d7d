#!/bin/sh
# cmake/source_date_epoch.sh SOURCE_DIR
# Prints the time that every stamp of a release carries: SOURCE_DATE_EPOCH
# where the builder sets it, as reproducible builds expect; else, where
# SOURCE_DIR is the top of a git work tree, the time of its last commit
# (git would otherwise search upward, and a copy unpacked inside another
# repository would take that one's time); else the commit's time that
# git archive wrote into cmake/commit_time (marked export-subst in
# .gitattributes; in a checkout it holds the placeholder, never a time),
# or that a source release carries in its file SOURCE_DATE_EPOCH; a source
# release packed from an archive's tree has both, and they agree. Fails,
# saying so, where none is to be had.
set -eu
source=$(cd "$1" && pwd -P)
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    echo "$SOURCE_DATE_EPOCH"
elif top=$(git -C "$source" rev-parse --show-toplevel 2>/dev/null) &&
        [ "$(cd "$top" && pwd -P)" = "$source" ]; then
    git -C "$source" log -1 --format=%ct
elif archived=$(cat "$source/cmake/commit_time" 2>/dev/null) && [ -n "$archived" ] &&
        [ -z "$(printf '%s' "$archived" | tr -d 0-9)" ]; then
    echo "$archived"
elif [ -f "$source/SOURCE_DATE_EPOCH" ]; then
    cat "$source/SOURCE_DATE_EPOCH"
else
    echo "no time for a release's stamps: set SOURCE_DATE_EPOCH, or build from a git checkout, a git archive or a source release" >&2
    exit 1
fi
