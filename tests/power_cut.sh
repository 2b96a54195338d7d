#!/bin/sh
# A power cut after a run, simulated: what the disk holds once the run has
# said "file converted to" for each file must be the converted files.
#
#   power_cut.sh KIND DIR TOOL FAULT_LIBRARY
#
# In a fresh KIND (ext4 or xfs) image in DIR, loop-mounted: recordings
# converted by TOOL; control files converted with every sync withheld (the
# fault library); a file whose run was killed before its sync, then
# converted by a clean run. The folder is synced, so that its entries (the
# new names) reach the disk and the files' data need not; the image is
# copied as the device holds it while still mounted, which is what a power
# cut leaves; the copy is replayed and mounted, and every converted file
# must hold its masked bytes there. The control files must show the loss:
# where they do not, the kernel wrote their data back before the copy, this
# run proves nothing, and it is skipped (exit status 77), saying so.
set -u
kind=$1 dir=$2 tool=$3 faults=$4
image=$dir/image copy=$dir/copy mnt=$dir/mnt

loops=""
# Removes nothing through a mount it cannot let go of: a leftover mount or
# loop device must show, and fails the case.
cleanup() {
    cd /
    if mountpoint -q "$mnt" 2>/dev/null && ! umount "$mnt"; then
        echo "FAIL: cannot unmount $mnt" >&2
        exit 1
    fi
    for loop in $loops; do
        losetup -d "$loop" || { echo "FAIL: cannot detach $loop" >&2; exit 1; }
    done
    rm -rf "$dir"
}
skip() { echo "skipped: $*"; cleanup; exit 77; }
fail() { echo "FAIL: $*"; cleanup; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "mounting needs root"
for need in "mkfs.$kind" losetup python3 cmp; do
    command -v "$need" > /dev/null 2>&1 || skip "$need is not installed"
done
rm -rf "$dir" && mkdir -p "$mnt" || fail "cannot make $dir"
truncate -s 320M "$image" || skip "no room for an image in $dir"
"mkfs.$kind" -q "$image" > /dev/null 2>&1 || fail "mkfs.$kind failed"
loop=$(losetup -f --show "$image" 2>/dev/null) || skip "no loop device"
loops=$loop
mount -t "$kind" "$loop" "$mnt" || fail "cannot mount the image"
mkdir "$mnt/recs" && cd "$mnt/recs" || fail "cannot make the folder"

# Recordings with a lead-in of 3 chunks, and what they become.
EXPECTED=$dir python3 - << 'MAKE'
import os
filler = bytes([0x47, 0x1F, 0xFF]) + bytes(185)
for name in [f"r{i:02}.rec" for i in range(20)] + [f"c{i}.rec" for i in range(5)] + ["k.rec"]:
    lead_in = b"".join(bytes([0x48]) + bytes((i * 7 + c) % 251 or 1 for i in range(187)) for c in range(3))
    stream = b"".join(bytes([0x47]) + bytes([c + 1]) * 187 for c in range(40))
    open(name, "wb").write(lead_in + stream)
    open(os.environ["EXPECTED"] + "/" + name + ".masked", "wb").write(3 * filler + stream)
MAKE

LD_PRELOAD=$faults FAULT_KILL=fdatasync:1 "$tool" k.rec > /dev/null 2>&1
[ -e k.rec ] || fail "the run killed before its sync renamed the file"
"$tool" k.rec > "$dir/k.out" || fail "the clean run over k.rec failed"
"$tool" r*.rec > "$dir/r.out" || fail "the run over the recordings failed"
LD_PRELOAD=$faults FAULT_SYNC_WITHHELD=1 "$tool" c*.rec > "$dir/c.out" || fail "the control run failed"
[ "$(grep -c 'file converted to' "$dir/r.out" "$dir/c.out" "$dir/k.out" | awk -F: '{n += $2} END {print n}')" -eq 26 ] ||
    fail "not every file was reported converted"
# The folder's entries to the disk, and nothing else.
sync "$mnt/recs" || fail "cannot sync the folder"
cp "$image" "$copy" || fail "cannot copy the image"

cd / && umount "$mnt" && losetup -d "$loop" || fail "cannot let go of the image"
loops=""
if [ "$kind" = ext4 ]; then
    e2fsck -fy "$copy" > /dev/null 2>&1
    [ $? -le 1 ] || fail "e2fsck could not repair the copy"
fi
loop=$(losetup -f --show "$copy") || fail "no loop device for the copy"
loops=$loop
mount -t "$kind" "$loop" "$mnt" || fail "cannot mount the copy"

for name in k.rec $(cd "$dir" && ls r*.masked | sed 's/\.masked$//'); do
    [ -e "$mnt/recs/$name.ts" ] || fail "$name.ts was not on the disk: the folder's sync did not reach it"
    cmp -s "$mnt/recs/$name.ts" "$dir/$name.masked" || fail "$name.ts is not masked on the disk"
done
lost=0
for name in c0.rec c1.rec c2.rec c3.rec c4.rec; do
    [ -e "$mnt/recs/$name.ts" ] || fail "$name.ts was not on the disk: the folder's sync did not reach it"
    cmp -s "$mnt/recs/$name.ts" "$dir/$name.masked" || lost=$((lost + 1))
done
[ "$lost" -eq 5 ] || skip "only $lost of the 5 control files lost their masking: the kernel wrote the rest back before the copy"
echo "$kind: 21 converted files masked on the disk after the cut; the 5 converted without a sync lost it"
cleanup
