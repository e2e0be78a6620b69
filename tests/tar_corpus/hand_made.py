#!/usr/bin/env python3
# hand_made.py -- writes the hand-made tar corpus: archives that real tools write or meet, each
# made to show one way of reading a tar archive that the launch must share with GNU tar.
# SPDX-License-Identifier: MIT
#
# Usage: hand_made.py OUT_DIR   (writes OUT_DIR/<name>.tar for every archive below)
#
# Python's tarfile writes each header as it is told (sizes on links, any type flag, any mode);
# what it cannot be told (no end blocks, a base-256 number, a size that lies) is put together
# here block by block. Every member has the same time, so that the archives are the same on
# every run.
import os
import sys
import tarfile

MTIME = 1700000000
BLOCK = 512


def header(name, kind=tarfile.REGTYPE, size=0, mode=0o644, link="", form=tarfile.USTAR_FORMAT,
           mtime=MTIME, pax=None):
    """The header blocks of one member (a pax header first when `pax` holds records)."""
    info = tarfile.TarInfo(name)
    info.type = kind
    info.size = size
    info.mode = mode
    info.linkname = link
    info.mtime = mtime
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    if pax:
        info.pax_headers = dict(pax)
        return info.tobuf(format=tarfile.PAX_FORMAT)
    return info.tobuf(format=form)


def padded(data):
    return data + b"\0" * (-len(data) % BLOCK)


def file(name, text, mode=0o644, **kw):
    data = text.encode()
    return header(name, size=len(data), mode=mode, **kw) + padded(data)


def folder(name, mode=0o755):
    return header(name, tarfile.DIRTYPE, mode=mode)


END = b"\0" * (2 * BLOCK)


def with_checksum(block):
    """`block` (512 bytes, checksum field anything) with its checksum written as tar writes it."""
    block = bytearray(block)
    block[148:156] = b" " * 8
    block[148:156] = b"%06o\0 " % sum(block)
    return bytes(block)


def with_field(block, offset, width, value):
    """`block` with the numeric field at `offset` set to `value` in GNU's base-256 form."""
    block = bytearray(block)
    raw = value.to_bytes(width, "big")
    block[offset:offset + width] = bytes([raw[0] | 0x80]) + raw[1:]
    return with_checksum(block)


ARCHIVES = {}


def archive(function):
    ARCHIVES[function.__name__.replace("_", "-")] = function
    return function


# --- archives that end without the end blocks: GNU tar, bsdtar and Go's reader end them cleanly
@archive
def end_after_file():
    return folder("a/") + file("a/one.txt", "one\n") + file("a/two.txt", "two\n")


@archive
def end_after_empty_file():
    return file("one.txt", "one\n") + file("empty.txt", "")


@archive
def end_after_folder():
    return file("one.txt", "one\n") + folder("last/")


@archive
def end_after_one_zero_block():
    return file("one.txt", "one\n") + b"\0" * BLOCK


@archive
def end_after_pax_header():
    # A pax header with no member after it: GNU tar unpacks what came before it; the archive is
    # cut short inside the member that the header begins.
    return file("one.txt", "one\n") + header("ignored", pax={"path": "never.txt"})[:2 * BLOCK]


# --- links store no data, whatever their size field says
@archive
def hard_link_with_size_at_end():
    # After libarchive's test_compat_tar_hardlink_1: a writer that put the file's size in the
    # header of its hard link, at the archive's very end, without end blocks.
    return (folder("xmcd/") + file("xmcd/READMf", "read me\n" * 40, mode=0o444) +
            header("xmcd/README", tarfile.LNKTYPE, size=321, mode=0o444, link="xmcd/READMf"))


@archive
def links_with_sizes():
    return (file("a.txt", "hello\n") +
            header("hard", tarfile.LNKTYPE, size=6, link="a.txt") +
            header("soft", tarfile.SYMTYPE, size=5, mode=0o777, link="a.txt") +
            header("pipe", tarfile.FIFOTYPE, size=7) +
            header("dir/", tarfile.DIRTYPE, size=9, mode=0o755) +
            file("after.txt", "after\n") + END)


# --- the last of consecutive pax headers applies, and names the member alone
@archive
def consecutive_pax_headers():
    first = header("x", pax={"path": "first-name.txt", "mtime": "1600000000"})[:2 * BLOCK]
    return first + file("header-name.txt", "data\n", pax={"path": "last-name.txt"}) + END


# --- links at the top of the destination, beside the files they name
@archive
def top_level_links():
    # (A link in a folder comes with the folder's other members: GNU tar gives a folder its time
    # once the members after it are outside it.)
    return (file("target.txt", "target\n") + folder("dir/") + file("dir/inner.txt", "inner\n") +
            header("dir/in.txt", tarfile.SYMTYPE, mode=0o777, link="inner.txt") +
            header("hard.txt", tarfile.LNKTYPE, link="target.txt") +
            header("soft.txt", tarfile.SYMTYPE, mode=0o777, link="target.txt") +
            header("soft-dir", tarfile.SYMTYPE, mode=0o777, link="dir") +
            header("out.txt", tarfile.SYMTYPE, mode=0o777, link="../outside.txt") +
            header("abs.txt", tarfile.SYMTYPE, mode=0o777, link="/etc/hostname") + END)


# --- folders whose own mode keeps their owner out, with files inside
@archive
def closed_folders():
    members = b""
    for mode in (0o000, 0o142, 0o555, 0o700):
        name = "mode-%04o" % mode
        members += folder(name + "/", mode) + folder(name + "/sub/", mode) + \
            file(name + "/sub/file.txt", name + "\n", mode=0o400)
    return members + END


# --- numbers that do not fit octal digits: GNU's base-256 form and pax records
@archive
def base256_numbers():
    # After libarchive's test_compat_gtar_2: a group id past the octal field, in base 256; and a
    # size and a time in base 256 as GNU tar writes them for large files and old times.
    gid = with_field(header("big-gid.txt", size=4, form=tarfile.GNU_FORMAT), 116, 8, 2097152)
    size = with_field(header("base256-size.txt", size=5, form=tarfile.GNU_FORMAT), 124, 12, 5)
    old = bytearray(header("old.txt", size=4, form=tarfile.GNU_FORMAT))
    old[136:148] = b"\xff" * 8 + (-86400).to_bytes(4, "big", signed=True)  # the day before 1970
    return (gid + padded(b"gid\n") + size + padded(b"five\n") + with_checksum(old) +
            padded(b"old\n") + END)


@archive
def pax_size_record():
    # The pax "size" record overrides the size field, which a writer may leave at zero.
    return header("sized.txt", size=0, pax={"size": "6"}) + padded(b"sized\n") + END


# --- type flags: GNU's dump folder, types that POSIX says to read as regular files, devices
@archive
def type_flags():
    dumpdir = header("dumped/", b"D", size=8, mode=0o755) + padded(b"Ydata\0\0\0")
    return (dumpdir + file("dumped/data", "data\n") +
            header("vendor-z", b"Z", size=7) + padded(b"vendor\n") +
            header("char-device", tarfile.CHRTYPE, size=3) +
            header("label", b"V", size=0) +
            file("after.txt", "after\n") + END)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: hand_made.py OUT_DIR")
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, make in ARCHIVES.items():
        with open(os.path.join(sys.argv[1], name + ".tar"), "wb") as out:
            out.write(make())


if __name__ == "__main__":
    main()
