# Sourced by the power-cut cases: their ends. Each works in $dir, with its
# images mounted on $mnt through the loop devices listed in $loops.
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

# Recordings of 188-byte chunks, every chunk its own bytes, so that a chunk
# out of place shows: n packets, and the null packet a lead-in chunk becomes.
packets() { for c in $(seq 1 "$1"); do printf 'G00%d%0184d' "$((c % 10))" "$c"; done; }
filler() { printf '\107\037\377'; printf '%0185d' 0 | tr 0 '\000'; }
