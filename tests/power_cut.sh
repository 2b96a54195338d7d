#!/bin/sh
# A power cut after a run, simulated: what the disk holds once the run has
# said "file converted to" for each file must be the converted files.
#
#   power_cut.sh KIND DIR TOOL FAULT_LIBRARY
#
# In a fresh KIND (ext4, xfs, vfat, exfat, ntfs3 or the newest kernels'
# ntfs, each by the kernel's own driver) image in DIR, loop-mounted: recordings converted by TOOL;
# control files converted with the syncs withheld (the fault library) that
# the filesystem needs: on FAT those of the new names, which it writes
# without the file's place and length, and on ntfs3, whose file records
# keep their old names, elsewhere every one; a file whose run was
# killed before its sync, then converted by a clean run. The folder is synced, so that its entries (the
# new names) reach the disk and the files' data need not; the image is
# copied as the device holds it while still mounted, which is what a power
# cut leaves (the folder way); the copy is replayed and mounted, and every converted file
# must hold its masked bytes there. The control files must show the loss:
# where they do not, the kernel wrote their data back before the copy, this
# run proves nothing, and it is skipped (exit status 77), saying so.
#
#   power_cut.sh KIND DIR TOOL FAULT_LIBRARY timeline [MOUNT_OPTIONS]
#
# By hand, some 90 s a run: no folder sync; the image copied at steps from
# 0 to 60 s after the run, as the kernel writes back on its own, the
# filesystem mounted with MOUNT_OPTIONS (flush, as desktops mount sticks).
# On every copy each converted file is whole under its new name or masked
# under its old one; the control files' losses are counted.
set -u
kind=$1 dir=$2 tool=$3 faults=$4 mode=${5:-folder} options=${6:-defaults}
image=$dir/image mnt=$dir/mnt

. "$(dirname "$0")/image_case.sh"

case $kind in
    vfat) mkfs="mkfs.vfat -F 32" fsck="fsck.vfat -a" withheld=FAULT_FSYNC_WITHHELD ;;
    exfat) mkfs=mkfs.exfat fsck="fsck.exfat -y" withheld=FAULT_SYNC_WITHHELD ;;
    # ntfsfix without -d marks the volume dirty, which ntfs3 then refuses.
    ntfs3|ntfs) mkfs="mkfs.ntfs -q -F -Q" fsck="ntfsfix -d" withheld=FAULT_FSYNC_WITHHELD ;;
    ext4) mkfs="mkfs.ext4 -q" fsck="e2fsck -fy" withheld=FAULT_SYNC_WITHHELD ;;
    xfs) mkfs="mkfs.xfs -q" fsck="" withheld=FAULT_SYNC_WITHHELD ;;
    *) echo "unknown filesystem: $kind" >&2; exit 2 ;;
esac
[ "$(id -u)" -eq 0 ] || skip "mounting needs root"
for need in ${mkfs%% *} ${fsck%% *} losetup cmp; do
    command -v "$need" > /dev/null 2>&1 || skip "$need is not installed"
done
grep -qw "$kind" /proc/filesystems || modprobe "$kind" 2> /dev/null || skip "this kernel has no $kind driver"
rm -rf "$dir" && mkdir -p "$mnt" || fail "cannot make $dir"
truncate -s 320M "$image" || skip "no room for an image in $dir"
$mkfs "$image" > /dev/null 2>&1 || fail "$mkfs failed"
loop=$(losetup -f --show "$image" 2>/dev/null) || skip "no loop device"
loops=$loop
mount -t "$kind" -o "$options" "$loop" "$mnt" || fail "cannot mount the image"
mkdir "$mnt/recs" && cd "$mnt/recs" || fail "cannot make the folder"

# Recordings with a lead-in of 3 chunks, and what they become.
for name in $(seq -f r%02g.rec 0 19) c0.rec c1.rec c2.rec c3.rec c4.rec k.rec; do
    { printf 'H%0187d' 1; printf 'H%0187d' 2; printf 'H%0187d' 3; packets 40; } > "$name" || fail "cannot write $name"
    { filler; filler; filler; packets 40; } > "$dir/$name.masked"
done
# Mounted anew, as a stick that the recorder wrote: a folder made in this
# mount would have its first sectors tied to its parent's sync, not its own.
cd / && umount "$mnt" && mount -t "$kind" -o "$options" "$loop" "$mnt" && cd "$mnt/recs" ||
    fail "cannot mount the image again"

LD_PRELOAD=$faults FAULT_AT=fdatasync#1:kill "$tool" k.rec > /dev/null 2>&1
[ -e k.rec ] || fail "the run killed before its sync renamed the file"
"$tool" k.rec > "$dir/k.out" || fail "the clean run over k.rec failed"
"$tool" r*.rec > "$dir/r.out" || fail "the run over the recordings failed"
# The newest kernels' ntfs driver writes each rename in a folder with the
# next one: the control run's renames would write the last recording's.
# So there the recordings' own copy is taken before the control run.
if [ "$kind" = ntfs ] && [ "$mode" = folder ]; then
    sync "$mnt/recs" && cp "$image" "$dir/converted" || fail "cannot copy the image"
fi
env LD_PRELOAD="$faults" "$withheld=1" "$tool" c*.rec > "$dir/c.out" || fail "the control run failed"
[ "$(grep -c 'file converted to' "$dir/r.out" "$dir/c.out" "$dir/k.out" | awk -F: '{n += $2} END {print n}')" -eq 26 ] ||
    fail "not every file was reported converted"

# A copy as a machine would find it after the cut: repaired by fsck,
# mounted. Fails where a converted file lost its data or its masking; the
# number of control files that lost theirs in $lost.
check_copy() {
    copy=$1
    if [ -n "$fsck" ]; then
        $fsck "$copy" > "$dir/fsck.log" 2>&1
        [ $? -le 1 ] || fail "$fsck could not repair $copy: $(tail -n 3 "$dir/fsck.log")"
    fi
    loop=$(losetup -f --show "$copy") || fail "no loop device for $copy"
    loops=$loop
    mount -t "$kind" "$loop" "$mnt" || fail "cannot mount $copy"
    for name in k.rec $(cd "$dir" && ls r*.masked | sed 's/\.masked$//'); do
        if [ -e "$mnt/recs/$name.ts" ]; then
            cmp -s "$mnt/recs/$name.ts" "$dir/$name.masked" || fail "$copy: $name.ts is not masked on the disk"
        elif [ "$mode" = folder ]; then
            fail "$copy: $name.ts was not on the disk: the folder's sync did not reach it"
        else
            cmp -s "$mnt/recs/$name" "$dir/$name.masked" || fail "$copy: $name is neither renamed nor masked"
        fi
    done
    lost=0
    for name in c0.rec c1.rec c2.rec c3.rec c4.rec; do
        if [ -e "$mnt/recs/$name.ts" ]; then
            cmp -s "$mnt/recs/$name.ts" "$dir/$name.masked" || lost=$((lost + 1))
        elif [ "$kind" = ntfs3 ] || [ "$kind" = ntfs ]; then
            # Its folder's index may name it while its own record does not:
            # a player that opens it by name does not find it.
            lost=$((lost + 1))
        elif [ "$mode" = folder ]; then
            fail "$copy: $name.ts was not on the disk: the folder's sync did not reach it"
        fi
    done
    cd / && umount "$mnt" && losetup -d "$loop" || fail "cannot let go of $copy"
    loops=""
}

if [ "$mode" = timeline ]; then
    start=$(date +%s)
    for at in $(seq 0 5 60); do
        while [ $(($(date +%s) - start)) -lt "$at" ]; do sleep 1; done
        cp "$image" "$dir/copy.$at" || fail "cannot copy the image"
    done
    cd / && umount "$mnt" && losetup -d "$loop" || fail "cannot let go of the image"
    loops=""
    for at in $(seq 0 5 60); do
        check_copy "$dir/copy.$at"
        echo "$kind -o $options, $at s after the run: every converted file whole; $lost of 5 control files lost"
        rm -f "$dir/copy.$at"
    done
    cleanup
    exit 0
fi

# The folder's entries to the disk, and nothing else.
sync "$mnt/recs" || fail "cannot sync the folder"
cp "$image" "$dir/copy" || fail "cannot copy the image"
cd / && umount "$mnt" && losetup -d "$loop" || fail "cannot let go of the image"
loops=""
[ ! -e "$dir/converted" ] || check_copy "$dir/converted"
check_copy "$dir/copy"
# There only the last control file is left without its new name.
shown=5
[ "$kind" != ntfs ] || shown=1
[ "$lost" -ge "$shown" ] || skip "only $lost of the 5 control files lost their masking or their data: the kernel wrote the rest back before the copy"
echo "$kind: 21 converted files masked on the disk after the cut; $lost of the 5 converted without $withheld lost it"
cleanup
