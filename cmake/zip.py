"""Writes a .zip that the same files and time always make to the same bytes:
the members in the order given, each stamped with the time given (seconds
since 1970, UTC), owned by no one (no owner fields), with the mode of a
program or of a plain file. CMake's own archives before 4.3 carry the
builder's user and group. Usage: zip.py ARCHIVE EPOCH FOLDER NAME..."""
import os
import sys
import time
import zipfile


def main():
    archive, epoch, folder, names = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
    stamp = time.gmtime(max(epoch, 315532800))[:6]  # a zip's times start in 1980
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as out:
        for name in names:
            path = os.path.join(folder, name)
            member = zipfile.ZipInfo(name, stamp)
            member.create_system = 3  # Unix, so that the mode below counts
            mode = 0o755 if os.access(path, os.X_OK) else 0o644
            member.external_attr = (0o100000 | mode) << 16
            member.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as data:
                out.writestr(member, data.read(), compresslevel=9)
    return 0


if __name__ == "__main__":
    sys.exit(main())
