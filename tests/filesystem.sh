#!/bin/sh
# Makes and mounts a filesystem image for one run of the end-to-end suite,
# and takes it down again afterwards.
#
#   filesystem.sh mount KIND DIR     DIR/mnt is a fresh KIND filesystem
#   filesystem.sh unmount KIND DIR   unmounted, and DIR removed
#
# KIND is ext4, xfs, btrfs, tmpfs, exfat (through exfat-fuse), ntfs (through
# ntfs-3g), or vfat (FAT32), kernel-exfat, ntfs3 and kernel-ntfs (the
# newest kernels' ntfs) through the kernel's own drivers. Where the
# filesystem cannot be had here (not root, no loop device, no /dev/fuse, a
# tool missing), mount says why in DIR/why, leaves DIR/mnt absent and
# succeeds: the suite then skips every case with that reason instead of
# running them somewhere else. So it does for ext4 where the host suite runs
# on ext4.
set -u
action=$1 kind=$2 dir=$3
mnt=$dir/mnt store=$dir/store image=$dir/store/image

# Fails, and removes nothing, when the image cannot be let go: a leftover
# mount must show, and nothing may be removed through it.
take_down() {
    if mountpoint -q "$mnt" 2>/dev/null; then
        umount "$mnt" || umount -l "$mnt" || { echo "cannot unmount $mnt" >&2; return 1; }
    fi
    if [ -s "$dir/loop" ]; then
        losetup -d "$(cat "$dir/loop")" || { echo "cannot detach $(cat "$dir/loop")" >&2; return 1; }
    fi
    if mountpoint -q "$store" 2>/dev/null; then
        umount "$store" || umount -l "$store" || { echo "cannot unmount $store" >&2; return 1; }
    fi
    rm -rf "$dir"
}

cannot() {
    take_down || exit 1
    mkdir -p "$dir"
    echo "$kind cannot be mounted here: $*" > "$dir/why"
    echo "$kind cannot be mounted here: $*"
    exit 0
}

# The same, where the host suite covers the filesystem already.
covered() {
    take_down || exit 1
    mkdir -p "$dir"
    echo "$kind is not run again: $*" > "$dir/why"
    echo "$kind is not run again: $*"
    exit 0
}

need() {
    for tool in "$@"; do
        command -v "$tool" > /dev/null 2>&1 || cannot "$tool is not installed"
    done
}

# An image of a few hundred MiB, sparse until written, kept in memory: a
# sync in the filesystem under test, three to each conversion, then waits
# for no disk of the host's. ntfs-3g passes each on to its image, where
# the host's disk made eight runs at once take twice as long.
make_image() {
    mkdir -p "$store" && mount -t tmpfs -o size=330m,mode=700 tmpfs "$store" 2>&1 ||
        cannot "no tmpfs for the image"
    truncate -s 320M "$image" || cannot "no room for an image in $store"
}

attach_loop() {
    need losetup
    loop=$(losetup -f --show "$image" 2>&1) || cannot "no loop device ($loop)"
    echo "$loop" > "$dir/loop"
}

# FUSE filesystems are mounted for every user, so that the cases run as
# nobody meet the filesystem's own refusals, not FUSE's.
mount_it() {
    take_down || exit 1
    [ "$(id -u)" -eq 0 ] || cannot "mounting needs root"
    # Another user may pass through, as the cases for them need.
    mkdir -p "$mnt" && chmod 711 "$dir" || cannot "cannot make $mnt"
    # The host suite works in the system's temporary folder: where that is
    # on ext4, an ext4 image would run the same cases on the same
    # filesystem again.
    host=${TMPDIR:-/tmp}
    if [ "$kind" = ext4 ] && [ "$(findmnt -n -o FSTYPE --target "$host" 2> /dev/null)" = ext4 ]; then
        covered "the host suite runs on ext4 already, in $host"
    fi
    case $kind in
        tmpfs)
            mount -t tmpfs -o size=320m tmpfs "$mnt" 2>&1 || cannot "mount -t tmpfs failed" ;;
        ext4|xfs|btrfs)
            need "mkfs.$kind"
            make_image
            "mkfs.$kind" -q "$image" > /dev/null 2>&1 || cannot "mkfs.$kind failed"
            attach_loop
            mount -t "$kind" "$loop" "$mnt" 2>&1 || cannot "mount -t $kind failed" ;;
        vfat)
            need mkfs.vfat
            make_image
            mkfs.vfat -F 32 "$image" > /dev/null 2>&1 || cannot "mkfs.vfat failed"
            attach_loop
            mount -t vfat "$loop" "$mnt" 2>&1 || cannot "mount -t vfat failed (no vfat driver)" ;;
        kernel-exfat)
            need mkfs.exfat
            make_image
            mkfs.exfat "$image" > /dev/null 2>&1 || cannot "mkfs.exfat failed"
            attach_loop
            mount -t exfat "$loop" "$mnt" 2>&1 || cannot "mount -t exfat failed (no exfat driver)" ;;
        ntfs3|kernel-ntfs)
            driver=${kind#kernel-}
            need mkfs.ntfs
            make_image
            mkfs.ntfs -q -F -Q "$image" > /dev/null 2>&1 || cannot "mkfs.ntfs failed"
            attach_loop
            mount -t "$driver" "$loop" "$mnt" 2>&1 || cannot "mount -t $driver failed (no $driver driver)" ;;
        exfat)
            need mkfs.exfat mount.exfat-fuse
            [ -c /dev/fuse ] || cannot "no /dev/fuse"
            make_image
            attach_loop
            mkfs.exfat "$loop" > /dev/null 2>&1 || cannot "mkfs.exfat failed"
            mount.exfat-fuse -o allow_other "$loop" "$mnt" > /dev/null 2>&1 ||
                cannot "mount.exfat-fuse failed" ;;
        ntfs)
            need mkfs.ntfs ntfs-3g
            [ -c /dev/fuse ] || cannot "no /dev/fuse"
            make_image
            mkfs.ntfs -q -F -Q "$image" > /dev/null 2>&1 || cannot "mkfs.ntfs failed"
            ntfs-3g -o allow_other "$image" "$mnt" 2>&1 || cannot "ntfs-3g failed" ;;
        *)
            echo "unknown filesystem: $kind" >&2
            exit 2 ;;
    esac
    mountpoint -q "$mnt" || cannot "$mnt is not a mount point after mounting"
    # For the cases run as nobody; a filesystem without modes (exFAT) keeps
    # its own, and those cases skip there.
    chmod 1777 "$mnt" 2>/dev/null || true
    echo "$kind mounted on $mnt"
}

case $action in
    mount) mount_it ;;
    unmount) take_down ;;
    *) echo "usage: filesystem.sh mount|unmount KIND DIR" >&2; exit 2 ;;
esac
