#!/bin/sh
# The suite and the power-cut trials on the drivers that Linux mounts USB
# sticks with (vfat, exfat and ntfs3, in the kernel), where this machine's
# kernel has none of them: Debian's own kernel, booted once under qemu from
# an initramfs that holds the programs under test at their build paths and
# what they need.
#
#   guest.sh boot DIR SOURCE SUITE TOOL FAULTS [timeline|newest-ntfs]
#       fetches the kernel that linux-image-6.12-amd64 depends on into DIR
#       (once), or where there is none that of linux-image-amd64, whose
#       6.1 has no ntfs3 (its steps then skip, saying so); boots it, and
#       keeps its console in DIR/console. With timeline, by
#       hand: only the power cut's timeline of copies on vfat, mounted with
#       the default options and with flush (some 90 s each). With
#       newest-ntfs: the newest kernel of Debian 13's backports, with the
#       new ntfs driver, and there the name cases and the power cut
#   guest.sh result DIR STEP
#       the outcome of one step of that boot, read from the console: exit
#       status 0 passed, 1 failed, 77 skipped (the reason printed)
#
# Where the guest cannot be had (no qemu, no package to fetch, another
# processor), boot says why in DIR/why and succeeds; every step then skips
# with that reason.
set -u
action=$1 dir=$2

cannot() {
    echo "the guest kernel cannot be had here: $*" > "$dir/why"
    echo "the guest kernel cannot be had here: $*"
    exit 0
}

# DIR/kernel/root: the package unpacked; its vmlinuz and the modules found
# by name, whatever the version.
kernel_of() {
    apt-cache depends "$1" 2> /dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -n 1
}
# DIR/kernel/unpacked marks a whole unpacking: one cut short is done again.
fetch_kernel() {
    [ -e "$dir/kernel/unpacked" ] && return
    if [ "$steps" = newest-ntfs ]; then
        fetch_newest_kernel
    else
        fetch_listed_kernel
    fi
    touch "$dir/kernel/unpacked" || cannot "cannot write in $dir/kernel"
}
fetch_listed_kernel() {
    command -v apt-get > /dev/null 2>&1 || cannot "no apt-get to fetch Debian's kernel"
    package=$(kernel_of linux-image-6.12-amd64)
    [ -n "$package" ] || package=$(kernel_of linux-image-amd64)
    [ -n "$package" ] || cannot "apt-cache knows no linux-image-amd64 (apt-get update?)"
    rm -rf "$dir/kernel" && mkdir -p "$dir/kernel" || cannot "cannot make $dir/kernel"
    (cd "$dir/kernel" && apt-get download "$package" > download.log 2>&1) ||
        cannot "apt-get download $package failed: $(tail -n 1 "$dir/kernel/download.log")"
    dpkg-deb -x "$dir/kernel"/*.deb "$dir/kernel/root" || cannot "dpkg-deb -x failed"
}

# The newest kernel that Debian builds, from Debian 13's backports, through
# an apt configuration of its own in DIR/apt, which leaves this machine's
# package sources as they are; split into its image and its modules.
fetch_newest_kernel() {
    command -v apt-get > /dev/null 2>&1 || cannot "no apt-get to fetch Debian's kernel"
    apt=$dir/apt
    rm -rf "$apt" "$dir/kernel" && mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$dir/kernel" ||
        cannot "cannot make $apt"
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie-backports main" \
        > "$apt/sources.list"
    set -- -o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent \
        -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt" -o Dir::State::status=/dev/null \
        -o APT::Sandbox::User=root
    apt-get "$@" update > "$apt/update.log" 2>&1 ||
        cannot "apt-get update of trixie-backports failed: $(tail -n 1 "$apt/update.log")"
    image=$(apt-cache "$@" depends linux-image-amd64 2> /dev/null |
        sed -n 's/^ *Depends: linux-image-\([0-9][^ ]*\)$/\1/p' | head -n 1)
    [ -n "$image" ] || cannot "trixie-backports has no linux-image-amd64"
    (cd "$dir/kernel" && apt-get "$@" download "linux-binary-$image" "linux-modules-$image" > download.log 2>&1) ||
        cannot "apt-get download of Linux $image failed: $(tail -n 1 "$dir/kernel/download.log")"
    for deb in "$dir/kernel"/*.deb; do
        dpkg-deb -x "$deb" "$dir/kernel/root" || cannot "dpkg-deb -x $deb failed"
    done
}

# A module of the kernel's, unpacked into the guest's root; false where the
# kernel has none of that name.
take_module() {
    found=$(find "$dir/kernel/root" -path '*/modules/*' -name "$1.ko*" | head -n 1)
    [ -n "$found" ] || return 1
    case $found in
        *.xz) xz -dc "$found" > "$root/modules/$1.ko" ;;
        *.zst) zstd -dqc "$found" > "$root/modules/$1.ko" ;;
        *) cp "$found" "$root/modules/$1.ko" ;;
    esac || cannot "cannot unpack $found"
}

# A program, or a library, at its own path in the guest's root, with the
# libraries it loads.
copy_in() {
    for file in "$@"; do
        [ -e "$root$file" ] && continue
        mkdir -p "$root$(dirname "$file")" && cp -L "$file" "$root$file" || cannot "cannot copy $file"
        for library in $(ldd "$file" 2> /dev/null | grep -o '/[^ ]*'); do
            [ -e "$root$library" ] || copy_in "$library"
        done
    done
}

make_root() {
    root=$dir/root
    rm -rf "$root" && mkdir -p "$root/usr/bin" "$root/usr/sbin" "$root/usr/lib64" "$root/modules" \
        "$root/proc" "$root/sys" "$root/dev" "$root/tmp" "$root/etc" "$root/guest" || cannot "cannot make $root"
    # Debian's merged /usr, so that every path a library is known by holds.
    for top in bin sbin lib64; do ln -s "usr/$top" "$root/$top"; done
    mkdir -p "$root/usr/lib" && ln -s usr/lib "$root/lib"
    for program in bash dash env cat cp dd head tail ls mkdir rm rmdir mv ln sync truncate id chmod \
        sleep stat wc sort uniq od cmp sed grep awk mount umount mountpoint losetup readlink \
        basename dirname seq tr cut date nm mkfs.vfat fsck.vfat mkfs.exfat fsck.exfat mkfs.ntfs ntfsfix \
        ntfsinfo; do
        path=$(command -v "$program") || cannot "$program is not installed"
        copy_in "$path"
        # Found on PATH in the guest whatever folder it lives in here.
        [ -e "$root/usr/bin/$program" ] || ln -s "$path" "$root/usr/bin/$program"
    done
    ln -sf dash "$root/usr/bin/sh"
    # This machine has no kmod; busybox loads a module as well.
    copy_in "$(command -v busybox)" && ln -s busybox "$root/usr/bin/insmod"
    # The suite runs tsleadin-check too, which the build puts beside the tool.
    copy_in "$suite" "$tool" "$(dirname "$tool")/tsleadin-check" "$faults"
    for script in filesystem.sh power_cut.sh rename_cut.sh image_case.sh; do
        cp "$source/tests/$script" "$root/guest/" || cannot "cannot copy $script"
    done
    modules="loop fat vfat exfat nls_cp437 nls_ascii nls_utf8"
    [ "$steps" != newest-ntfs ] || modules="loop ntfs"
    for module in $modules; do
        take_module "$module" || cannot "the kernel has no module $module"
    done
    no_ntfs3=""
    take_module ntfs3 || no_ntfs3="the guest's kernel ($(basename "$dir"/kernel/*.deb)) has no ntfs3 driver"
    printf '%s' "$no_ntfs3" > "$root/guest/no_ntfs3"
    printf 'root:x:0:0::/:/bin/sh\nnobody:x:65534:65534::/nonexistent:/bin/sh\n' > "$root/etc/passwd"
    printf 'root:x:0:\nnogroup:x:65534:\n' > "$root/etc/group"
    write_init
}

# The guest's first program: mounts what the system needs, loads the
# drivers, runs each step with its outcome framed on the console, and
# powers the guest off.
write_init() {
    cat > "$root/init" << INIT
#!/bin/bash
export PATH=/usr/sbin:/usr/bin LANG=C.UTF-8
mount -t proc proc /proc && mount -t sysfs sys /sys && mount -t devtmpfs dev /dev
mkdir -p /dev/pts && mount -t devpts devpts /dev/pts && mkdir -p /scratch && mount -t tmpfs -o size=3g scratch /scratch
for module in loop fat vfat exfat nls_cp437 nls_ascii nls_utf8 ntfs3 ntfs; do
    [ ! -e /modules/\$module.ko ] || insmod /modules/\$module.ko
done
# The firmware's last output may end with no line break.
echo
step() {
    name=\$1
    shift
    echo "=== begin \$name"
    "\$@" 2>&1
    echo "=== end \$name \$?"
}
# But for what software emulation makes slow and no filesystem changes:
# the sweep's rows on a route that only faults force here, eight runs at
# once over a thousand files, eight at once into one log, whose lines the
# kernel keeps whole on every filesystem, and a run under each limit of
# the address space from 256 KiB up, whose outcome the memory decides; all
# run on every filesystem of the host's.
most='-*LookThenRename:Orders/Concurrency.*:Outputs/OneLog.*:Memory.EveryAddressSpaceLimitEndsTheRunWithATrueReport'
# On ntfs3, whose syncs software emulation makes slower still, the cases
# whose outcome the filesystem decides: the rename and its routes, the
# syncs after it, names, links, refusals and sharing, runs cut short, and
# what a check leaves as it was.
ntfs3_cases='Rename.*:NewName/*:Faults/*:Names*:UnicodeName.*:Paths/*:Links*:Folders/*:AsRoot/ThroughAnotherUsersLink.*'\\
':Objects/*:SwappedAtTheOpen.*:Sharing.*:ByAnotherProgram/*:CutShort.*:Kills/*:Files/*:ReadOnly.*'\\
':Check.*:Kinds/Checks.*'
cut_step() {
    if [ \$2 = ntfs3 ] && [ -s /guest/no_ntfs3 ]; then echo "=== skip: \$(cat /guest/no_ntfs3)"; return 0; fi
    sh "/guest/\$1.sh" \$2 /scratch/\$1-\$2 "$tool" "$faults"
    status=\$?
    [ \$status -eq 77 ] && echo "=== skip: see above"
    [ \$status -eq 77 ] && return 0
    return \$status
}
suite() {
    kind=\$1
    sh /guest/filesystem.sh mount \$kind /scratch/\$kind > /dev/null || return 1
    if [ -e /scratch/\$kind/why ]; then echo "=== skip: \$(cat /scratch/\$kind/why)"; return 0; fi
    (cd /scratch && "$suite" --gtest_brief=1 --gtest_color=no --gtest_filter="\$2" \\
        --work-dir=/scratch/\$kind/mnt --rename-route=one-step)
    status=\$?
    sh /guest/filesystem.sh unmount \$kind /scratch/\$kind || status=1
    return \$status
}
INIT
    if [ "$steps" = all ]; then
        cat >> "$root/init" << INIT
replay() {
    cat "\$1"
    return "\$2"
}
ntfs3_suite() {
    if [ -s /guest/no_ntfs3 ]; then echo "=== skip: \$(cat /guest/no_ntfs3)"; return 0; fi
    suite ntfs3 "\$ntfs3_cases"
}
# The suites at once, on the guest's processors; their outcomes framed in
# turn.
suite vfat "\$most" > /scratch/suite.vfat 2>&1 &
vfat=\$!
suite kernel-exfat "\$most" > /scratch/suite.exfat 2>&1 &
exfat=\$!
ntfs3_suite > /scratch/suite.ntfs3 2>&1 &
ntfs3=\$!
wait \$vfat
step suite.vfat replay /scratch/suite.vfat \$?
wait \$exfat
step suite.exfat replay /scratch/suite.exfat \$?
wait \$ntfs3
step suite.ntfs3 replay /scratch/suite.ntfs3 \$?
step power_cut.vfat cut_step power_cut vfat
step power_cut.exfat cut_step power_cut exfat
step power_cut.ntfs3 cut_step power_cut ntfs3
# The two rename cuts at once, after the power cuts, whose control needs a
# kernel that writes nothing back before the copy: each syncs only its own
# filesystem, and dirties too little for the kernel to write back early.
step rename_cut.ntfs3 cut_step rename_cut ntfs3 > /scratch/rename_cut.ntfs3 2>&1 &
ntfs3_cut=\$!
step rename_cut.vfat cut_step rename_cut vfat
wait \$ntfs3_cut
cat /scratch/rename_cut.ntfs3
INIT
    elif [ "$steps" = newest-ntfs ]; then
        cat >> "$root/init" << INIT
step suite.ntfs suite kernel-ntfs 'Paths/*:Names*:UnicodeName.*'
step power_cut.ntfs cut_step power_cut ntfs
INIT
    else
        cat >> "$root/init" << INIT
step timeline.vfat sh /guest/power_cut.sh vfat /scratch/timeline "$tool" "$faults" timeline
step timeline.vfat-flush sh /guest/power_cut.sh vfat /scratch/timeline "$tool" "$faults" timeline flush
INIT
    fi
    cat >> "$root/init" << INIT
echo "=== guest done"
echo o > /proc/sysrq-trigger
sleep 60
INIT
    chmod +x "$root/init"
}

boot() {
    source=$3 suite=$4 tool=$5 faults=$6 steps=${7:-all}
    rm -f "$dir/why" "$dir/console"
    mkdir -p "$dir" || exit 1
    [ "$(uname -m)" = x86_64 ] || cannot "the guest is an x86_64 one, this machine is $(uname -m)"
    for need in qemu-system-x86_64 cpio busybox ldd mkfs.vfat fsck.vfat mkfs.exfat fsck.exfat mkfs.ntfs ntfsfix; do
        command -v "$need" > /dev/null 2>&1 || cannot "$need is not installed (scripts/setup test)"
    done
    fetch_kernel
    make_root
    kernel=$(find "$dir/kernel/root" \( -path '*/boot/vmlinuz-*' -o -path '*/modules/*/vmlinuz' \) | head -n 1)
    [ -n "$kernel" ] || cannot "the kernel package holds no vmlinuz"
    (cd "$root" && find . | cpio -o -H newc --quiet > "$dir/initramfs") || cannot "cpio failed"
    # TCG: nested virtualization, where there is any, hangs at boot here.
    # Each step ends on the console; a guest that hangs is ended by the
    # timeout, and the steps it did not reach fail.
    # Two processors for the suites at once: more gain nothing on a machine
    # of two cores that runs other tests beside the guest.
    # Software emulation has been seen to fault the kernel itself at boot
    # (an int3 oops) now and then: a guest that never began its first step
    # is booted once more.
    for attempt in 1 2; do
        timeout 2400 qemu-system-x86_64 -accel tcg -smp 2 -m 5G -nographic -no-reboot \
            -kernel "$kernel" -initrd "$dir/initramfs" \
            -append "console=ttyS0 panic=-1 quiet loglevel=3" \
            -serial "file:$dir/console" -monitor none -display none < /dev/null > "$dir/qemu.log" 2>&1
        status=$?
        grep -q '^=== begin' "$dir/console" 2> /dev/null && break
        echo "boot $attempt never began a step: $(grep -a -m 1 -o 'Oops.*\|Kernel panic.*' "$dir/console" | tr -d '\r')"
    done
    echo "qemu ended with $status; steps run: $(grep -c '^=== end' "$dir/console" 2> /dev/null)"
    rm -rf "$root" "$dir/initramfs"
}

result() {
    step=$3
    if [ -e "$dir/why" ]; then
        cat "$dir/why"
        exit 77
    fi
    [ -e "$dir/console" ] || { echo "no console: the guest was not booted"; exit 1; }
    section=$(tr -d '\r' < "$dir/console" | sed -n "/=== begin $step\$/,/^=== end $step /p")
    echo "$section"
    outcome=$(tr -d '\r' < "$dir/console" | sed -n "s/^=== end $step \([0-9]*\)\$/\1/p")
    [ -n "$outcome" ] || { echo "the guest never finished $step: see $dir/console"; exit 1; }
    [ "$outcome" -eq 0 ] || exit 1
    echo "$section" | grep -q '^=== skip' && exit 77
    exit 0
}

case $action in
    boot) boot "$@" ;;
    result) result "$@" ;;
    *) echo "usage: guest.sh boot DIR SOURCE SUITE TOOL FAULTS [timeline] | result DIR STEP" >&2; exit 2 ;;
esac
