#!/bin/sh
# Checks every file of a release in the dist folder $1, of version $2, made
# by the build in $3 from the source tree $4: the checksums, that nothing is
# missing or left over, what each archive holds, that each program is of its
# stated architecture, linked and hardened as it should be, what each
# Windows program says of itself, each .deb's fields and lintian's verdict
# on it; installs the build machine's .deb into a scratch root, converts a
# sample file with it and renders its manual page with every warning on;
# what the source release holds, and that it packs again to the same bytes
# by another user than root and inside another git repository; that the
# builder's SOURCE_DATE_EPOCH stamps a release; and last, in the source release unpacked
# where there is no history, runs the README's build command, shows that a
# plain build gives the same program whatever time it is given, and builds
# dist again from it, to the same bytes, and the source release again beside
# that dist; and in a copy made by git archive,
# configures the test preset and runs the tool workflow.
set -eu
dist=$(cd "$1" && pwd)
version=$2
build=$(cd "$3" && pwd)
source=$(cd "$4" && pwd)
# The time every stamp in the release must carry, by the build's own rule.
epoch=$(sh "$source/cmake/source_date_epoch.sh" "$source")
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

expected="SHA256SUMS tsleadin-$version.tar.gz"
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
    [ "$entries" = "$stem/ $stem/LICENSE $stem/README.md $stem/tsleadin $stem/tsleadin-check $stem/tsleadin-check.1 $stem/tsleadin.1 " ] ||
        fail "$stem.tar.gz holds $entries"
    mkdir -p "$work/tar"
    tar xzf "$tarball" -C "$work/tar"
    # static-pie where the toolchain has it: see doc/DEVELOPING.md.
    case $arch in x86_64|aarch64) pie=pie ;; *) pie=no-pie ;; esac
    for program in tsleadin tsleadin-check; do
        expect_machine "$work/tar/$stem/$program" "$arch"
        expect_static "$work/tar/$stem/$program"
        expect_hardened "$work/tar/$stem/$program" $pie
    done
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
    for program in tsleadin tsleadin-check; do
        expect_machine "$root/usr/bin/$program" "$arch"
        if [ "$arch" = "$host_arch" ]; then
            file -b "$root/usr/bin/$program" | grep -q 'dynamically linked' || fail "$deb: $program not dynamically linked"
        else
            expect_static "$root/usr/bin/$program"
        fi
    done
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
for program in "$work/deb-$host_arch/usr/bin/tsleadin" "$work/deb-$host_arch/usr/bin/tsleadin-check"; do
    [ -x "$program" ] || continue
    hardening-check --nofortify --nocfprotection "$program" > "$work/hardening" 2>&1 ||
        { cat "$work/hardening" >&2; fail "hardening-check on $program"; }
    expect_compiled_with "$build" $(hardening_flags "$host_arch")
done

for arch in x86_64 i686; do
    zip=$dist/tsleadin-$version-windows-$arch.zip
    [ -f "$zip" ] || continue
    mkdir -p "$work/zip-$arch"
    (cd "$work/zip-$arch" && cmake -E tar xf "$zip")
    entries=$(ls "$work/zip-$arch" | sort | tr '\n' ' ')
    [ "$entries" = "LICENSE README.md tsleadin-check.exe tsleadin.exe " ] || fail "$zip holds $entries"
    for program in tsleadin tsleadin-check; do
        exe=$work/zip-$arch/$program.exe
        expect_machine "$exe" "windows-$arch"
        # Nothing but what every Windows has.
        dlls=$(objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort | tr '\n' ' ')
        [ "$dlls" = "KERNEL32.dll msvcrt.dll " ] || fail "$zip: $program needs $dlls"
        /usr/bin/python3 "$source/tests/windows_resources.py" "$exe" "$program" "$version" "$epoch" ||
            fail "$zip: what $program says of itself"
    done
done

# The build machine's own package, installed and used.
root=$work/deb-$host_arch
if [ -x "$root/usr/bin/tsleadin" ]; then
    # Two chunks of header, then five packets, each with a payload.
    { head -c 376 /dev/zero; for p in 1 2 3 4 5; do printf "G\\000\\000\\02$p"; head -c 184 /dev/zero; done; } > "$work/sample"
    (cd "$work" && "$root/usr/bin/tsleadin-check" sample > check)
    printf 'convert\tsample\tfirst TS-Packet found at 376: 2 chunks to mask, then renamed to "sample.ts"\r\n' > "$work/expected"
    cmp "$work/check" "$work/expected" || fail "the installed check's line"
    (cd "$work" && "$root/usr/bin/tsleadin" sample > report)
    printf 'Convert:\r\nconvert file:  sample\r\n  first TS-Packet found at 376\r\nfile converted to "sample.ts"\r\n' > "$work/expected"
    cmp "$work/report" "$work/expected" || fail "the installed program's report"
    [ "$(head -c 4 "$work/sample.ts" | od -An -tx1 | tr -d ' ')" = 471fff00 ] || fail "the installed program's bytes"
    for page in tsleadin tsleadin-check; do
        man --warnings -l "$root/usr/share/man/man1/$page.1.gz" > /dev/null 2> "$work/warnings"
        [ ! -s "$work/warnings" ] || { cat "$work/warnings" >&2; fail "$page: man page warnings"; }
    done
else
    fail "no .deb for $host_arch"
fi

# The source release: the commit's files and the time file, in name order,
# owned by root, stamped with the commit's time.
source_release=$dist/tsleadin-$version.tar.gz
listing=$(tar tvzf "$source_release")
echo "$listing" | awk '{print $2}' | grep -Evqx 'root/root|0/0' && fail "the source release holds entries not root's"
[ "$(tar tzf "$source_release")" = "$(tar tzf "$source_release" | LC_ALL=C sort)" ] ||
    fail "the source release's entries are not in name order"
if git -C "$source" rev-parse --show-toplevel > /dev/null 2>&1; then
    packed=$(tar tzf "$source_release" | grep -v '/$' | sed "s|^tsleadin-$version/||" | LC_ALL=C sort)
    committed=$( (git -C "$source" ls-files; echo SOURCE_DATE_EPOCH) | LC_ALL=C sort)
    [ "$packed" = "$committed" ] || fail "the source release does not hold exactly the commit's files"
fi
unpacked=$work/unpacked
mkdir "$unpacked"
tar -C "$unpacked" -xzf "$source_release"
released=$unpacked/tsleadin-$version
[ "$(cat "$released/SOURCE_DATE_EPOCH")" = "$epoch" ] || fail "the source release carries another time"

# Packed again by another user than root, from a copy of the release that
# user owns: the same bytes, owned by root all the same.
chmod 711 "$work"
mkdir "$work/other-user"
cp -R "$released" "$work/other-user/tree"
chown -R 65534:65534 "$work/other-user"
if setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$work/other-user" \
        sh "$released/cmake/source_release.sh" "$work/other-user/tree" "$version" "$epoch" \
        "$work/other-user/again.tar.gz" > "$work/other-user.log" 2>&1; then
    cmp -s "$source_release" "$work/other-user/again.tar.gz" ||
        fail "the source release packed by another user than root differs"
else
    cat "$work/other-user.log" >&2
    fail "the source release packed by another user than root"
fi
# packs_again TREE NAME WHERE: the source release packed again from the
# unpacked TREE gives the same bytes.
packs_again() {
    if env -u SOURCE_DATE_EPOCH sh "$1/cmake/source_release.sh" "$1" "$version" "$epoch" \
            "$work/$2.tar.gz" > "$work/$2.log" 2>&1; then
        cmp -s "$source_release" "$work/$2.tar.gz" ||
            fail "$3, the source release packs again to other bytes" \
                 "($(tar tzf "$work/$2.tar.gz" | grep -vc '/$') files of $(tar tzf "$source_release" | grep -vc '/$'))"
    else
        cat "$work/$2.log" >&2
        fail "the source release packed again $3"
    fi
}
# Unpacked inside another git repository, with a time of its own: the
# release's files are packed, all of them, and its own time kept.
outer=$work/outer
mkdir "$outer"
git -C "$outer" init -q
echo outer > "$outer/outer-file"
git -C "$outer" add outer-file
GIT_COMMITTER_DATE=@1000000000 git -C "$outer" -c user.name=outer -c user.email=outer@localhost \
    commit -q --date=@1000000000 -m outer
tar -C "$outer" -xzf "$source_release"
inner=$outer/tsleadin-$version
inner_time=$(env -u SOURCE_DATE_EPOCH sh "$inner/cmake/source_date_epoch.sh" "$inner")
[ "$inner_time" = "$epoch" ] ||
    fail "unpacked inside another git repository, the release takes the time $inner_time, not its own $epoch"
packs_again "$inner" inner "inside another git repository"
# The builder's SOURCE_DATE_EPOCH, where set, is the time of every stamp:
# taken before a checkout's history, and one release file set built from
# the source release with another time.
builder_time=1234567890
if git -C "$source" rev-parse --show-toplevel > /dev/null 2>&1; then
    checkout_time=$(SOURCE_DATE_EPOCH=$builder_time sh "$source/cmake/source_date_epoch.sh" "$source")
    [ "$checkout_time" = "$builder_time" ] ||
        fail "in a checkout, with SOURCE_DATE_EPOCH=$builder_time, the release takes the time $checkout_time"
fi
if SOURCE_DATE_EPOCH=$builder_time cmake -S "$released" -B "$released/build/builder-time" \
        --toolchain "$released/cmake/linux-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DTSLEADIN_RELEASE_NAME=linux-x86_64 > "$work/builder-time.log" 2>&1 &&
    cmake --build "$released/build/builder-time" -j "$(nproc)" >> "$work/builder-time.log" 2>&1; then
    stamped=$work/builder-time
    mkdir "$stamped"
    package=$released/build/builder-time/package
    tar tvzf "$package/tsleadin-$version-linux-x86_64.tar.gz" --full-time --utc > "$stamped/listing"
    dpkg-deb --fsys-tarfile "$package"/*.deb | tar tv --full-time --utc >> "$stamped/listing"
    dpkg-deb --ctrl-tarfile "$package"/*.deb | tar tv --full-time --utc >> "$stamped/listing"
    expected_stamp=$(date -u -d @"$builder_time" '+%Y-%m-%d %H:%M:%S')
    awk -v stamp="$expected_stamp" '$4 " " $5 != stamp' "$stamped/listing" > "$stamped/other"
    [ -s "$stamped/listing" ] && [ ! -s "$stamped/other" ] ||
        fail "with SOURCE_DATE_EPOCH=$builder_time, entries stamped otherwise: $(head -3 "$stamped/other")"
else
    tail -20 "$work/builder-time.log" >&2
    fail "a release file set built with SOURCE_DATE_EPOCH=$builder_time"
fi

# The README's build command, where there is no history and no time.
# The sample lies outside the tree, which is packed again below.
# A lead-in chunk, then five packets: "G", then digits, whose byte 3 (the
# packet's number) gives each a header a stream can hold, and moves.
printf '\110%.0s' $(seq 188) > "$work/readme-sample"
for c in 1 2 3 4 5; do printf 'G00%d%0184d' "$c" 0; done >> "$work/readme-sample"
if (cd "$released" && env -u SOURCE_DATE_EPOCH sh -c \
        "sh scripts/setup tool && cmake --workflow --preset tool && build/tool/tsleadin '$work/readme-sample'" \
        > "$work/readme.log" 2>&1); then
    grep -q "^file converted to \"$work/readme-sample.ts\"" "$work/readme.log" ||
        fail "the README's build command converted nothing"
else
    tail -20 "$work/readme.log" >&2
    fail "the README's build command, in the source release"
fi
# A plain build depends on no time: the same program with two times, and
# with none.
setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
for time in 1 2000000000; do
    if SOURCE_DATE_EPOCH=$time cmake -S "$released" -B "$released/build/at-$time" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
            -DBUILD_TESTING=OFF > "$work/at-$time.log" 2>&1 &&
        cmake --build "$released/build/at-$time" -j "$(nproc)" --target tsleadin tsleadin-check >> "$work/at-$time.log" 2>&1; then
        for program in tsleadin tsleadin-check; do
            cmp -s "$released/build/tool/$program" "$released/build/at-$time/$program" ||
                fail "a plain build with SOURCE_DATE_EPOCH=$time gives another $program than one with none"
        done
    else
        tail -20 "$work/at-$time.log" >&2
        fail "a plain build with SOURCE_DATE_EPOCH=$time"
    fi
done
# A copy without history, as code hosts offer for download (git archive):
# the test preset configures there, taking the commit's time from the
# file that git archive fills in, and the tool workflow builds the tool (the
# host suite is the checkout's, run by the presets). Where this tree is no checkout, the source release stands in.
if git -C "$source" rev-parse --show-toplevel > /dev/null 2>&1; then
    copy=$work/archive
    mkdir "$copy"
    git -C "$source" archive --format=tar HEAD | tar -C "$copy" -xf -
    committed_time=$(git -C "$source" log -1 --format=%ct)
else
    copy=$released
    committed_time=$epoch
fi
if (cd "$copy" && env -u SOURCE_DATE_EPOCH cmake --preset test) > "$work/copy-test.log" 2>&1; then
    configured_time=$(sed -n "s/^-- The release's time stamps: //p" "$work/copy-test.log")
    [ "$configured_time" = "$committed_time" ] ||
        fail "the test preset in a copy without history takes the time $configured_time, not the commit's $committed_time"
else
    tail -20 "$work/copy-test.log" >&2
    fail "the test preset does not configure in a copy without history"
fi
rm -rf "$copy/build/test"
if (cd "$copy" && env -u SOURCE_DATE_EPOCH cmake --workflow --preset tool) > "$work/copy-tool.log" 2>&1; then
    :
else
    tail -40 "$work/copy-tool.log" >&2
    fail "the tool workflow in a copy without history"
fi

# Anyone can rebuild the release bit for bit from its own source release:
# built again there, in another folder a while later with the same
# settings, it gives the same files, the source release among them.
sleep 1
if env -u SOURCE_DATE_EPOCH cmake -S "$released" -B "$released/build/dist" -DCMAKE_BUILD_TYPE="$(setting CMAKE_BUILD_TYPE)" \
        -DBUILD_TESTING=OFF -DTSLEADIN_RELEASE=ON -DTSLEADIN_MAINTAINER="$(setting TSLEADIN_MAINTAINER)" \
        -DTSLEADIN_DIST_DIR="$released/dist" > "$work/again.log" 2>&1 &&
    cmake --build "$released/build/dist" -j "$(nproc)" >> "$work/again.log" 2>&1; then
    if ! cmp -s "$dist/SHA256SUMS" "$released/dist/SHA256SUMS"; then
        differ=$(diff "$dist/SHA256SUMS" "$released/dist/SHA256SUMS" | sed -n 's/^< [0-9a-f]*  //p' | tr '\n' ' ')
        fail "a second build of dist, from the source release, differs in: $differ"
    fi
else
    tail -40 "$work/again.log" >&2
    fail "the second build of dist, from the source release"
fi

# The unpacked tree now holds a dist folder of its own, besides its build
# folders: packed again there, the source release is the same bytes still.
packs_again "$released" beside-dist "beside a dist folder"

[ "$failures" -eq 0 ] || exit 1
echo "release checked: $(echo $expected | wc -w) files, built twice to the same bytes, the second time from the source release"
