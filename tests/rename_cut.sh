#!/bin/sh
# A power cut in the moment of a rename on FAT, where the old entry and the
# new one (with its long name's slots) may lie in different sectors of the
# folder, each of which the disk may hold old or new.
#
#   rename_cut.sh vfat DIR TOOL FAULT_LIBRARY
#
# For recordings of names of several lengths, in a folder with other files:
# the image as the disk holds it before the rename (the file masked and
# synced under its old name, its run killed at the rename) and after it (as
# the run's own syncs left it when it said converted, which must then hold
# the file whole under its new name). Every mix of the sectors in which the two differ is a
# disk the cut can leave. On each, after fsck.vfat -a as a machine that
# finds the stick unclean runs it, the tool over the old name never reports
# converted a file that is not masked whole; and where the mix still holds
# an entry of the recording (its first cluster and its length), the masked
# recording is in the folder afterwards: under one of its two names, or
# under the short name of an entry whose long name the cut tore.
set -u
kind=$1 dir=$2 tool=$3 faults=$4
image=$dir/image mix=$dir/mix mnt=$dir/mnt

. "$(dirname "$0")/image_case.sh"

[ "$kind" = vfat ] || { echo "rename_cut.sh is for vfat" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || skip "mounting needs root"
for need in mkfs.vfat fsck.vfat losetup cmp od; do
    command -v "$need" > /dev/null 2>&1 || skip "$need is not installed"
done
grep -qw vfat /proc/filesystems || modprobe vfat 2> /dev/null || skip "this kernel has no vfat driver"

mount_image() {
    loop=$(losetup -f --show "$1") || fail "no loop device for $1"
    loops=$loop
    mount -t vfat "$loop" "$mnt" || fail "cannot mount $1"
}
unmount_image() {
    cd / && umount "$mnt" && losetup -d "$loop" || fail "cannot let go of the image"
    loops=""
}

# The entries of FAT folder sectors, one line each: first byte, attributes,
# first cluster, length.
entries() {
    for sector in $2; do
        dd if="$1" bs=512 skip="$sector" count=1 2> /dev/null
    done | od -An -v -tu1 -w32 |
        awk '{print $1, $12, ($21 + $22 * 256) * 65536 + $27 + $28 * 256, $29 + $30 * 256 + $31 * 65536 + $32 * 16777216}'
}

rm -rf "$dir" && mkdir -p "$mnt" || fail "cannot make $dir"
# FAT32 at its smallest, so that each mix is quick to copy.
truncate -s 40M "$image" && mkfs.vfat -F 32 -s 1 "$image" > /dev/null 2>&1 || fail "mkfs.vfat failed"
mount_image "$image"
mkdir "$mnt/recs" || fail "cannot make the folder"
cd "$mnt/recs" || fail "cannot enter the folder"
printf 'another file' > x1
printf 'another file' > 'a bystander with a long name.txt'
names="a.rec b1234567.rec Recording_2026-12-19_20.15_BBC_One_HD.rec c.rec"
n=0
for name in $names; do
    n=$((n + 1))
    # A length of its own for each, by which its entry is known.
    { printf 'H%0187d' 1; printf 'H%0187d' 2; packets $((10 + n)); } > "$name" || fail "cannot write $name"
    { filler; filler; packets $((10 + n)); } > "$dir/$name.masked"
done
printf 'another file' > z9
# Mounted anew, as a stick that the recorder wrote.
unmount_image
mount_image "$image"

mixes=0
for name in $names; do
    size=$(wc -c < "$dir/$name.masked")
    cd "$mnt/recs" || fail "cannot enter the folder"
    LD_PRELOAD=$faults FAULT_AT=renameat2#1:kill "$tool" "$name" > /dev/null 2>&1
    cmp -s "$name" "$dir/$name.masked" || fail "$name is not masked under its old name before its rename"
    cd / && sync && cp "$image" "$dir/before" || fail "cannot copy the image"
    cd "$mnt/recs" && "$tool" "$name" > "$dir/out" || fail "the run over $name failed"
    grep -q "^file converted to \"$name.ts\"" "$dir/out" || fail "$name was not converted"
    # What the run's own syncs put on the disk, nothing more.
    cp "$image" "$dir/after" || fail "cannot copy the image"

    sectors=$(cmp -l "$dir/before" "$dir/after" | awk '{print int(($1 - 1) / 512)}' | uniq | tr '\n' ' ')
    count=$(echo $sectors | wc -w)
    [ "$count" -ge 1 ] && [ "$count" -le 8 ] || fail "$name: $count sectors differ ($sectors), not the rename's few"
    cluster=$(entries "$dir/before" "$sectors" | awk -v size="$size" '$1 != 0 && $1 != 229 && $2 != 15 && $4 == size {print $3; exit}')
    # Its old entry is among them, removed, unless the run left it on the disk.
    [ -n "$cluster" ] || fail "$name: its old entry is still on the disk as the run left it when it said converted"

    unmount_image
    m=0
    while [ "$m" -lt $((1 << count)) ]; do
        cp "$dir/before" "$mix" || fail "cannot copy the image"
        i=0 taken=""
        for sector in $sectors; do
            if [ $(((m >> i) & 1)) -eq 1 ]; then
                dd if="$dir/after" of="$mix" bs=512 skip="$sector" seek="$sector" count=1 conv=notrunc 2> /dev/null ||
                    fail "cannot mix the images"
                taken="$taken $sector"
            fi
            i=$((i + 1))
        done
        held=$(entries "$mix" "$sectors" |
            awk -v size="$size" -v cluster="$cluster" '$1 != 0 && $1 != 229 && $2 != 15 && $3 == cluster && $4 == size {n++} END {print n + 0}')
        fsck.vfat -a "$mix" > "$dir/fsck.log" 2>&1
        [ $? -le 1 ] || fail "$name, sectors after the rename:$taken: fsck.vfat could not repair it"
        mount_image "$mix"
        cd "$mnt/recs" || fail "$name, sectors after the rename:$taken: the folder is gone"
        "$tool" "$name" > "$dir/out" 2>&1
        if grep -q "^file converted to \"$name.ts\"" "$dir/out"; then
            cmp -s "$name.ts" "$dir/$name.masked" ||
                fail "$name, sectors after the rename:$taken: reported converted, but $name.ts is not the masked recording"
        fi
        if [ "$m" -eq $(((1 << count) - 1)) ] && ! cmp -s "$name.ts" "$dir/$name.masked"; then
            fail "$name: the disk as the run left it when it said converted holds no $name.ts masked"
        fi
        if [ "$held" -gt 0 ]; then
            kept=""
            for file in *; do
                cmp -s "$file" "$dir/$name.masked" && kept=$file
            done
            [ -n "$kept" ] || fail "$name, sectors after the rename:$taken: the copy held the recording, and it is lost"
        fi
        unmount_image
        m=$((m + 1)) mixes=$((mixes + 1))
    done
    mount_image "$image"
done
echo "vfat: $mixes mixes of the sectors before and after a rename; none reported converted what is not, none lost a recording it held"
cleanup
