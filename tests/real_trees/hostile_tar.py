#!/usr/bin/env python3
# hostile_tar.py -- writes a tar archive for the launch tests: a bundle folder from the disk, then
# members that a line each of standard input describes, as a hostile archive would carry them.
# SPDX-License-Identifier: MIT
#
# Usage: hostile_tar.py FORMAT STAGE [open] >archive.tar
#   FORMAT  gnu (long names as GNU "L"/"K" members) or pax (as pax "path"/"linkpath" records)
#   STAGE   the folder that holds corvexiaclientsos, stored as ./corvexiaclientsos
#   open    the archive ends after its last member, without end blocks, so that members made by
#           hand can follow
# Input: one member a line, fields separated by tabs, written exactly as given (Python's tarfile
# writes what it is told: "..", absolute names and set-ID bits included):
#   file NAME MODE TEXT      a regular file; MODE in octal; "\n" in TEXT stands for a line end
#   dir NAME MODE            a folder
#   symlink NAME TARGET      a symbolic link
#   hardlink NAME TARGET     a hard link to the name TARGET
import io
import os
import sys
import tarfile

MTIME = 1700000000  # every member the same time, so that the archive is the same every run


def plain(info):
    """The bundle's members owned by root, with no user names, at MTIME."""
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    info.mtime = MTIME
    return info


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[1] not in ("gnu", "pax") or (
            len(sys.argv) == 4 and sys.argv[3] != "open"):
        sys.exit("usage: hostile_tar.py gnu|pax STAGE [open] <members >archive.tar")
    form = tarfile.GNU_FORMAT if sys.argv[1] == "gnu" else tarfile.PAX_FORMAT
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=form) as tar:
        tar.add(os.path.join(sys.argv[2], "corvexiaclientsos"), arcname="./corvexiaclientsos",
                filter=plain)
        for line in sys.stdin.read().splitlines():
            if not line:
                continue
            kind, name, *rest = line.split("\t")
            info = plain(tarfile.TarInfo(name))
            data = b""
            if kind == "file":
                info.mode = int(rest[0], 8)
                data = rest[1].replace("\\n", "\n").encode() if len(rest) > 1 else b""
                info.size = len(data)
            elif kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = int(rest[0], 8)
            elif kind in ("symlink", "hardlink"):
                info.type = tarfile.SYMTYPE if kind == "symlink" else tarfile.LNKTYPE
                info.mode = 0o777 if kind == "symlink" else 0o644
                info.linkname = rest[0]
            else:
                sys.exit("hostile_tar.py: unknown member kind " + kind)
            tar.addfile(info, io.BytesIO(data))
        members_end = tar.offset  # where close() writes the end blocks
    archive = out.getvalue()
    sys.stdout.buffer.write(archive[:members_end] if len(sys.argv) == 4 else archive)


if __name__ == "__main__":
    main()
