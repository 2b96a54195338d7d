"""Checks what a Windows program says of itself: its version resource
(names, and the version, which must be the project's) and its application
manifest (run as invoker, the supported Windows versions), and that its
link time is none or the commit's (stripping stamps it with
SOURCE_DATE_EPOCH). Usage: windows_resources.py PATH PROGRAM VERSION EPOCH,
PROGRAM the name it is released under, without .exe.
Needs Debian's python3-pefile."""
import sys

import pefile

RT_MANIFEST = 24


def problems(path, program, version, epoch):
    pe = pefile.PE(path)
    if pe.FILE_HEADER.TimeDateStamp not in (0, epoch):
        yield "a link time in the header: %d" % pe.FILE_HEADER.TimeDateStamp
    strings = {}
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    wanted = {
        "ProductName": "tsleadin",
        "InternalName": program,
        "OriginalFilename": program + ".exe",
        "FileVersion": version,
        "ProductVersion": version,
    }
    for key, value in wanted.items():
        if strings.get(key) != value:
            yield "version resource: %s is %r, not %r" % (key, strings.get(key), value)
    for key in ("FileDescription", "LegalCopyright"):
        if not strings.get(key):
            yield "version resource: no %s" % key
    fixed = getattr(pe, "VS_FIXEDFILEINFO", [None])[0]
    numbers = [int(n) for n in version.split(".")] + [0]
    if fixed is None or [fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
                         fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF] != numbers[:4]:
        yield "version resource: the file version numbers are not %s" % version
    manifest = b""
    resources = pe.DIRECTORY_ENTRY_RESOURCE.entries if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE") else []
    for kind in resources:
        if kind.id == RT_MANIFEST:
            data = kind.directory.entries[0].directory.entries[0].data.struct
            manifest = pe.get_data(data.OffsetToData, data.Size)
    if b'requestedExecutionLevel level="asInvoker"' not in manifest:
        yield "manifest: not run as invoker"
    if manifest.count(b"<supportedOS ") < 5:
        yield "manifest: the supported Windows versions are missing"


def main():
    path, program, version, epoch = sys.argv[1:5]
    found = list(problems(path, program, version, int(epoch)))
    for problem in found:
        print("%s: %s" % (path, problem), file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
