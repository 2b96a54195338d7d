#!/bin/sh
# cmake/source_release.sh SOURCE_DIR VERSION EPOCH OUTPUT
# Packs the source release, tsleadin-VERSION.tar.gz: the commit's files
# (git ls-files in a checkout; in an unpacked source release every file but
# the build and dist folders that the presets put inside the tree) and the
# file SOURCE_DATE_EPOCH with the commit's time, which a build from it takes
# for its stamps. The same tar command either way, so that a source release
# packed again from its own files gives the same bytes: entries in name
# order, owned by root with fixed modes, the commit's time on each, and no
# name or time in the gzip header.
set -eu
source=$(cd "$1" && pwd -P)
version=$2 epoch=$3 output=$4
stem=tsleadin-$version
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$stem"
if top=$(git -C "$source" rev-parse --show-toplevel 2>/dev/null) &&
        [ "$(cd "$top" && pwd -P)" = "$source" ]; then
    git -C "$source" ls-files -z
else
    (cd "$source" && find . \( -path ./build -o -path ./dist \) -prune -o -type f -print0 | sed -z 's|^\./||')
fi | grep -zvx SOURCE_DATE_EPOCH | tar -C "$source" --null -T - -cf - | tar -C "$stage/$stem" -xf -
echo "$epoch" > "$stage/$stem/SOURCE_DATE_EPOCH"
tar --sort=name --format=gnu --owner=0 --group=0 --numeric-owner --mode=u+rwX,go=rX \
    --mtime=@"$epoch" -C "$stage" -cf - "$stem" | gzip -9n > "$output"
