#!/bin/sh
# Makes the .deb of the build in $2 with the cpack in $1, unpacks it into a
# scratch root, runs the installed program on a sample file and renders its
# manual page with every warning on. Each further argument is a Windows
# build whose .zip must hold the program, and whose program must need no
# DLL but Windows' own.
set -eu
cpack=$1
build=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$cpack" --config "$build/CPackConfig.cmake" -B "$work/package" >/dev/null
dpkg-deb -x "$work"/package/tsleadin_*.deb "$work/root"

# Two chunks of header, then a packet.
{ head -c 376 /dev/zero; printf 'G'; head -c 187 /dev/zero; } > "$work/sample"
(cd "$work" && root/usr/bin/tsleadin sample > report)
printf 'Convert:\r\nconvert file:  sample\r\n  first TS-Packet found at 376\r\nfile converted to "sample.ts"\r\n' > "$work/expected"
cmp "$work/report" "$work/expected"
[ "$(head -c 4 "$work/sample.ts" | od -An -tx1 | tr -d ' ')" = 471fff00 ]
[ "$(wc -c < "$work/sample.ts")" -eq 564 ]

man --warnings -l "$work/root/usr/share/man/man1/tsleadin.1" > /dev/null 2> "$work/warnings"
if [ -s "$work/warnings" ]; then
    cat "$work/warnings" >&2
    exit 1
fi

for windows in "$@"; do
    cmake -E tar tf "$windows"/package/tsleadin-*.zip | grep -qx 'tsleadin\.exe'
    dlls=$(objdump -p "$windows/tsleadin.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort | tr '\n' ' ')
    [ "$dlls" = "KERNEL32.dll msvcrt.dll " ]
done
echo "package checked"
