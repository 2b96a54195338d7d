#!/bin/sh
# A power cut in the moment of a rename, on FAT, where the old entry and the
# new one (with its long name's slots) may lie in different sectors of the
# folder, each of which the disk may hold old or new; and on NTFS (ntfs3),
# where the name lies both in the folder's index and in the file's own
# record.
#
#   rename_cut.sh vfat|ntfs3 DIR TOOL FAULT_LIBRARY
#
# For recordings of names of several lengths, in a folder with other files:
# the image as the disk holds it before the rename (the file masked and
# synced under its old name, its run killed at the rename) and after it (as
# the run's own syncs left it when it said converted, which must then hold
# the file whole under its new name). Every mix of the pieces in which the
# two differ is a disk the cut can leave: on FAT each sector; on NTFS each
# file record (1,024 bytes) and index block (4,096), whose update sequence
# makes one written in part a record that the driver refuses as a whole,
# as it would refuse a record the disk never wrote (so a torn record is the
# old one or damage, not a third state of the name), and each sector
# outside them. On each, after the repair that a machine that finds the
# disk unclean runs (fsck.vfat -a, ntfsfix -d), the tool over the old name
# never reports converted a file that is not masked whole; and where the
# mix still holds the recording (on FAT an entry with its first cluster and
# length; on NTFS always, as a rename frees no record), the masked recording
# is in the folder afterwards, found by its name: one of its two names, or
# on FAT the short name of an entry whose long name the cut tore. On NTFS a
# mix whose file record and folder index hold different names (the kernel
# may write back either before the tool's syncs, so no order of them rules
# it out) is found by the name in the index only once the folder has been
# listed; one whose folder record and index block disagree leaves the
# folder unreadable to ntfs3, whatever it holds, and is counted apart; the
# mix of the run's own syncs is found by its new name at once.
set -u
kind=$1 dir=$2 tool=$3 faults=$4
image=$dir/image mix=$dir/mix mnt=$dir/mnt

. "$(dirname "$0")/image_case.sh"

case $kind in
    vfat) tools="mkfs.vfat fsck.vfat" driver=vfat ;;
    ntfs3) tools="mkfs.ntfs ntfsfix" driver=ntfs3 ;;
    *) echo "rename_cut.sh is for vfat and ntfs3" >&2; exit 2 ;;
esac
[ "$(id -u)" -eq 0 ] || skip "mounting needs root"
for need in $tools losetup cmp od; do
    command -v "$need" > /dev/null 2>&1 || skip "$need is not installed"
done
grep -qw "$driver" /proc/filesystems || modprobe "$driver" 2> /dev/null || skip "this kernel has no $driver driver"

mount_image() {
    loop=$(losetup -f --show "$1") || fail "no loop device for $1"
    loops=$loop
    mount -t "$driver" "$loop" "$mnt" || fail "cannot mount $1"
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

# The first four bytes of sector $2 of image $1: an NTFS record's magic.
magic() { dd if="$1" bs=512 skip="$2" count=1 2> /dev/null | head -c 4; }

# The pieces in which the images $1 and $2 differ, each "first-sector:count"
# of 512-byte sectors: on NTFS a sector within a file record or index block
# (by its magic in either image) stands for the whole of it.
pieces() {
    cmp -l "$1" "$2" | awk '{print int(($1 - 1) / 512)}' | uniq | while read -r sector; do
        if [ "$kind" = ntfs3 ]; then
            block=$((sector - sector % 8)) record=$((sector - sector % 2))
            if [ "$(magic "$1" $block)" = INDX ] || [ "$(magic "$2" $block)" = INDX ]; then
                echo "$block:8"
                continue
            elif [ "$(magic "$1" $record)" = FILE ] || [ "$(magic "$2" $record)" = FILE ]; then
                echo "$record:2"
                continue
            fi
        fi
        echo "$sector:1"
    done | uniq | tr '\n' ' '
}

rm -rf "$dir" && mkdir -p "$mnt" || fail "cannot make $dir"
# Small, so that each mix is quick to copy: FAT32 at its smallest, and NTFS
# of the same size.
truncate -s 40M "$image" || fail "no room for $image"
if [ "$kind" = vfat ]; then
    mkfs.vfat -F 32 -s 1 "$image" > /dev/null 2>&1 || fail "mkfs.vfat failed"
else
    mkfs.ntfs -q -F -Q "$image" > /dev/null 2>&1 || fail "mkfs.ntfs failed"
fi
mount_image "$image"
mkdir "$mnt/recs" || fail "cannot make the folder"
cd "$mnt/recs" || fail "cannot enter the folder"
printf 'another file' > x1
printf 'another file' > 'a bystander with a long name.txt'
# On FAT names of several lengths, which take long-name slots of their own;
# on NTFS, whose every name is one index entry and whose mixes are slower to
# check, one long name.
names="a.rec b1234567.rec Recording_2026-12-19_20.15_BBC_One_HD.rec c.rec"
[ "$kind" = vfat ] || names="Recording_2026-12-19_20.15_BBC_One_HD.rec"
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

# Which of its two names opens the masked recording $1, as a player opens a
# file by name.
by_its_names() {
    for file in "$1" "$1.ts"; do
        cmp -s "$file" "$dir/$1.masked" && echo "$file" && return
    done
}

mixes=0 listed=0 unreadable=0
for name in $names; do
    size=$(wc -c < "$dir/$name.masked")
    cd "$mnt/recs" || fail "cannot enter the folder"
    LD_PRELOAD=$faults FAULT_AT=renameat2#1:kill "$tool" "$name" > /dev/null 2>&1
    cmp -s "$name" "$dir/$name.masked" || fail "$name is not masked under its old name before its rename"
    cd / && sync -f "$mnt" && cp "$image" "$dir/before" || fail "cannot copy the image"
    cd "$mnt/recs" && "$tool" "$name" > "$dir/out" || fail "the run over $name failed"
    grep -q "^file converted to \"$name.ts\"" "$dir/out" || fail "$name was not converted"
    # What the run's own syncs put on the disk, nothing more.
    cp "$image" "$dir/after" || fail "cannot copy the image"

    pieces=$(pieces "$dir/before" "$dir/after")
    count=$(echo $pieces | wc -w)
    [ "$count" -ge 1 ] && [ "$count" -le 8 ] || fail "$name: $count pieces differ ($pieces), not the rename's few"
    if [ "$kind" = vfat ]; then
        sectors=$(echo $pieces | sed 's/:1//g')
        cluster=$(entries "$dir/before" "$sectors" | awk -v size="$size" '$1 != 0 && $1 != 229 && $2 != 15 && $4 == size {print $3; exit}')
        # Its old entry is among them, removed, unless the run left it on the disk.
        [ -n "$cluster" ] || fail "$name: its old entry is still on the disk as the run left it when it said converted"
    fi

    unmount_image
    m=0
    while [ "$m" -lt $((1 << count)) ]; do
        cp "$dir/before" "$mix" || fail "cannot copy the image"
        i=0 taken=""
        for piece in $pieces; do
            if [ $(((m >> i) & 1)) -eq 1 ]; then
                dd if="$dir/after" of="$mix" bs=512 skip="${piece%:*}" seek="${piece%:*}" count="${piece#*:}" \
                    conv=notrunc 2> /dev/null || fail "cannot mix the images"
                taken="$taken $piece"
            fi
            i=$((i + 1))
        done
        if [ "$kind" = vfat ]; then
            held=$(entries "$mix" "$sectors" |
                awk -v size="$size" -v cluster="$cluster" '$1 != 0 && $1 != 229 && $2 != 15 && $3 == cluster && $4 == size {n++} END {print n + 0}')
            fsck.vfat -a "$mix" > "$dir/fsck.log" 2>&1
            [ $? -le 1 ] || fail "$name, pieces after the rename:$taken: fsck.vfat could not repair it"
        else
            held=1
            ntfsfix -d "$mix" > "$dir/fsck.log" 2>&1 ||
                fail "$name, pieces after the rename:$taken: ntfsfix could not repair it: $(tail -n 3 "$dir/fsck.log")"
        fi
        mount_image "$mix"
        cd "$mnt/recs" || fail "$name, pieces after the rename:$taken: the folder is gone"
        # The disk as the run left it when it said converted: the recording
        # under its new name alone, found by that name, before any run.
        if [ "$m" -eq $(((1 << count) - 1)) ] && { [ -e "$name" ] || ! cmp -s "$name.ts" "$dir/$name.masked"; }; then
            fail "$name: the disk as the run left it when it said converted does not hold $name.ts masked, found by that name, and no $name"
        fi
        "$tool" "$name" > "$dir/out" 2>&1
        if grep -q "^file converted to \"$name.ts\"" "$dir/out"; then
            cmp -s "$name.ts" "$dir/$name.masked" ||
                fail "$name, pieces after the rename:$taken: reported converted, but $name.ts is not the masked recording"
        fi
        if [ "$held" -gt 0 ]; then
            kept=""
            # On NTFS by its two names alone, as a player opens a file:
            # ntfs3 finds a name that a listing of the folder has shown,
            # whatever the file's own record holds.
            if [ "$kind" = ntfs3 ]; then
                kept=$(by_its_names "$name")
                if [ -z "$kept" ] && ls -A > /dev/null 2>&1; then
                    kept=$(by_its_names "$name")
                    [ -z "$kept" ] || listed=$((listed + 1))
                elif [ -z "$kept" ]; then
                    # The folder's record and its index block from either
                    # side of the rename: ntfs3 refuses the folder itself
                    # until Windows has checked the disk, whatever is in it.
                    unreadable=$((unreadable + 1)) kept=unreadable
                fi
            else
                for file in *; do
                    cmp -s "$file" "$dir/$name.masked" && kept=$file
                done
            fi
            [ -n "$kept" ] || fail "$name, pieces after the rename:$taken: the copy held the recording, and it is lost"
        fi
        unmount_image
        m=$((m + 1)) mixes=$((mixes + 1))
    done
    mount_image "$image"
done
echo "$kind: $mixes mixes of the pieces before and after a rename; none reported converted what is not, none lost a recording it held"
[ "$kind" = vfat ] || echo "$kind: in $listed of them the file's record and its folder's index named it apart, and it was found by name only once the folder was listed; in $unreadable the folder itself could not be read"
cleanup
