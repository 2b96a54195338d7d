#!/bin/sh
# Checks every file of a release in the dist folder $1, of version $2, made
# by the build in $3 from the source tree $4: the checksums, that nothing is
# missing or left over, what each archive holds, that each program is of its
# stated architecture, linked and hardened as it should be, what each
# Windows program says of itself, each .deb's fields and lintian's verdict
# on it; installs the build machine's .deb into a scratch root, converts a
# sample file with it and renders its manual page with every warning on;
# and last builds dist again, in another folder, and compares the two.
set -eu
dist=$(cd "$1" && pwd)
version=$2
build=$(cd "$3" && pwd)
source=$(cd "$4" && pwd)
# The time every stamp in the release must carry.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$source" log -1 --format=%ct)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# What `file` and `readelf -A` must say of each program. An armhf program
# needs ARMv7 and passes floating point in VFP registers; an armel one needs
# no more than ARMv5TE and passes none, so it runs on an ARMv6 too.
expect_machine() {  # program arch
    description=$(file -b "$1")
    case $2 in
        x86_64|amd64) pattern='ELF 64-bit LSB .*x86-64' ;;
        aarch64|arm64) pattern='ELF 64-bit LSB .*ARM aarch64' ;;
        armhf|armel) pattern='ELF 32-bit LSB .*ARM, EABI5' ;;
        mipsel) pattern='ELF 32-bit LSB .*MIPS' ;;
        windows-x86_64) pattern='PE32\+ executable \(console\) x86-64' ;;
        windows-i686) pattern='PE32 executable \(console\) Intel 80386' ;;
    esac
    echo "$description" | grep -Eq "$pattern" || fail "$1 is not $2: $description"
    attributes=$(readelf -A "$1" 2>/dev/null || true)
    case $2 in
        armhf)
            echo "$attributes" | grep -q 'Tag_CPU_arch: v7' &&
                echo "$attributes" | grep -q 'Tag_ABI_VFP_args: VFP registers' ||
                fail "$1 is not for ARMv7 with VFP" ;;
        armel)
            echo "$attributes" | grep -q 'Tag_CPU_arch: v5TE' &&
                ! echo "$attributes" | grep -q 'Tag_ABI_VFP_args' ||
                fail "$1 is not for ARMv5TE with soft floating point" ;;
    esac
}

expect_static() {  # program
    file -b "$1" | grep -Eq 'static(ally|-pie) linked' || fail "$1 is not statically linked: $(file -b "$1")"
}

# Every compile of the tool's own sources in the build $1 had each of the
# flags that follow.
expect_compiled_with() {  # build flag...
    compiled=$1
    shift
    commands=$(grep '"command"' "$compiled/compile_commands.json" | grep -E '/(app|leadin|platform)/')
    [ -n "$commands" ] || fail "$compiled: no compile commands of the tool"
    for flag in "$@"; do
        lacking=$(echo "$commands" | grep -vc -- " $flag " || true)
        [ "$lacking" -eq 0 ] || fail "$compiled: $lacking of the tool's compiles lack $flag"
    done
}

# What the program itself shows of its hardening, read with readelf:
# relocations made read-only, and for a position-independent one (pie) its
# type and immediate binding.
expect_hardened() {  # program pie|no-pie
    readelf -lW "$1" | grep -q GNU_RELRO || fail "$1: no read-only relocations (RELRO)"
    [ "$2" = pie ] || return 0
    readelf -hW "$1" | grep -Eq 'Type: +DYN' || fail "$1 is not position independent"
    readelf -dW "$1" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' || fail "$1: no immediate binding"
}

# What Debian's build flags give, as far as each processor has them.
hardening_flags() {  # arch
    flags="-fstack-protector-strong -fstack-clash-protection -D_FORTIFY_SOURCE=2"
    case $1 in x86_64|amd64) flags="$flags -fcf-protection" ;; esac
    echo "$flags"
}

(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"

expected="SHA256SUMS"
for arch in x86_64 aarch64 armhf armel mipsel; do
    expected="$expected tsleadin-$version-linux-$arch.tar.gz"
done
for arch in amd64 arm64 armhf armel mipsel; do
    expected="$expected tsleadin_${version}_$arch.deb"
done
for arch in x86_64 i686; do
    expected="$expected tsleadin-$version-windows-$arch.zip"
done
present=$(ls "$dist" | sort | tr '\n' ' ')
wanted=$(echo $expected | tr ' ' '\n' | sort | tr '\n' ' ')
[ "$present" = "$wanted" ] || fail "dist holds [$present], not [$wanted]"
summed=$(echo $expected | tr ' ' '\n' | grep -vx SHA256SUMS | sort | tr '\n' ' ')
listed=$(sed 's/^[0-9a-f]*  //' "$dist/SHA256SUMS" | sort | tr '\n' ' ')
[ "$listed" = "$summed" ] || fail "SHA256SUMS lists [$listed], not [$summed]"

for arch in x86_64 aarch64 armhf armel mipsel; do
    stem=tsleadin-$version-linux-$arch
    tarball=$dist/$stem.tar.gz
    [ -f "$tarball" ] || continue
    entries=$(tar tzf "$tarball" | sort | tr '\n' ' ')
    [ "$entries" = "$stem/ $stem/LICENSE $stem/README.md $stem/tsleadin $stem/tsleadin.1 " ] ||
        fail "$stem.tar.gz holds $entries"
    mkdir -p "$work/tar"
    tar xzf "$tarball" -C "$work/tar"
    expect_machine "$work/tar/$stem/tsleadin" "$arch"
    expect_static "$work/tar/$stem/tsleadin"
    # static-pie where the toolchain has it: see the README.
    case $arch in x86_64|aarch64) pie=pie ;; *) pie=no-pie ;; esac
    expect_hardened "$work/tar/$stem/tsleadin" $pie
    expect_compiled_with "$build/linux-$arch" $(hardening_flags "$arch")
done

host_arch=$(dpkg --print-architecture)
for arch in amd64 arm64 armhf armel mipsel; do
    deb=$dist/tsleadin_${version}_$arch.deb
    [ -f "$deb" ] || continue
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb says Architecture $(dpkg-deb -f "$deb" Architecture)"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb says Version $(dpkg-deb -f "$deb" Version)"
    root=$work/deb-$arch
    dpkg-deb -x "$deb" "$root"
    expect_machine "$root/usr/bin/tsleadin" "$arch"
    if [ "$arch" = "$host_arch" ]; then
        file -b "$root/usr/bin/tsleadin" | grep -q 'dynamically linked' || fail "$deb: not dynamically linked"
    else
        expect_static "$root/usr/bin/tsleadin"
    fi
    # The maintainer address is the packager's to give (TSLEADIN_MAINTAINER).
    lintian --fail-on error,warning --display-info --suppress-tags bogus-mail-host,bogus-mail-host-in-debian-changelog \
        "$deb" > "$work/lintian" 2>&1 || { cat "$work/lintian" >&2; fail "lintian on $deb"; }
    ! grep -q ' hardening-' "$work/lintian" || { cat "$work/lintian" >&2; fail "lintian finds $deb not hardened"; }
done

# The build machine's program, dynamically linked, is one that
# hardening-check can read whole. It cannot see two things there: no call
# is left for fortifying to check (each copy has a size the compiler proves
# to fit, or goes into a buffer whose size is not known where the call is
# made), and Debian 12's C start-up files carry no control-flow marking, so
# no program linked with them can. The compile commands show both flags.
program=$work/deb-$host_arch/usr/bin/tsleadin
if [ -x "$program" ]; then
    hardening-check --nofortify --nocfprotection "$program" > "$work/hardening" 2>&1 ||
        { cat "$work/hardening" >&2; fail "hardening-check on $program"; }
    expect_compiled_with "$build" $(hardening_flags "$host_arch")
fi

for arch in x86_64 i686; do
    zip=$dist/tsleadin-$version-windows-$arch.zip
    [ -f "$zip" ] || continue
    mkdir -p "$work/zip-$arch"
    (cd "$work/zip-$arch" && cmake -E tar xf "$zip")
    entries=$(ls "$work/zip-$arch" | sort | tr '\n' ' ')
    [ "$entries" = "LICENSE README.md tsleadin.exe " ] || fail "$zip holds $entries"
    exe=$work/zip-$arch/tsleadin.exe
    expect_machine "$exe" "windows-$arch"
    # Nothing but what every Windows has.
    dlls=$(objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort | tr '\n' ' ')
    [ "$dlls" = "KERNEL32.dll msvcrt.dll " ] || fail "$zip: the program needs $dlls"
    /usr/bin/python3 "$source/tests/windows_resources.py" "$exe" "$version" "$epoch" || fail "$zip: what the program says of itself"
done

# The build machine's own package, installed and used.
root=$work/deb-$host_arch
if [ -x "$root/usr/bin/tsleadin" ]; then
    # Two chunks of header, then a packet.
    { head -c 376 /dev/zero; printf 'G'; head -c 187 /dev/zero; } > "$work/sample"
    (cd "$work" && "$root/usr/bin/tsleadin" sample > report)
    printf 'Convert:\r\nconvert file:  sample\r\n  first TS-Packet found at 376\r\nfile converted to "sample.ts"\r\n' > "$work/expected"
    cmp "$work/report" "$work/expected" || fail "the installed program's report"
    [ "$(head -c 4 "$work/sample.ts" | od -An -tx1 | tr -d ' ')" = 471fff00 ] || fail "the installed program's bytes"
    man --warnings -l "$root/usr/share/man/man1/tsleadin.1.gz" > /dev/null 2> "$work/warnings"
    [ ! -s "$work/warnings" ] || { cat "$work/warnings" >&2; fail "man page warnings"; }
else
    fail "no .deb for $host_arch"
fi

# Anyone can rebuild the release bit for bit: the same commit, built again
# in another folder a while later with the same settings, gives the same
# files. The working tree is taken as it is, changes not yet committed
# included, beside the same history.
again=$work/again
git clone --quiet --no-checkout "$source" "$again"
git -C "$source" ls-files -z --cached --others --exclude-standard |
    tar -C "$source" --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$again" -xf -
sleep 1
setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
if cmake -S "$again" -B "$again/build" -DCMAKE_BUILD_TYPE="$(setting CMAKE_BUILD_TYPE)" \
        -DBUILD_TESTING=OFF -DTSLEADIN_RELEASE=ON -DTSLEADIN_MAINTAINER="$(setting TSLEADIN_MAINTAINER)" \
        -DTSLEADIN_DIST_DIR="$again/dist" > "$work/again.log" 2>&1 &&
    cmake --build "$again/build" -j "$(nproc)" >> "$work/again.log" 2>&1; then
    if ! cmp -s "$dist/SHA256SUMS" "$again/dist/SHA256SUMS"; then
        differ=$(diff "$dist/SHA256SUMS" "$again/dist/SHA256SUMS" | sed -n 's/^< [0-9a-f]*  //p' | tr '\n' ' ')
        fail "a second build of dist, in $again, differs in: $differ"
    fi
else
    tail -40 "$work/again.log" >&2
    fail "the second build of dist"
fi

[ "$failures" -eq 0 ] || exit 1
echo "release checked: $(echo $expected | wc -w) files, built twice to the same bytes"
