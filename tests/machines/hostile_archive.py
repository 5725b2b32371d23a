#!/usr/bin/env python3
"""Writes one hostile update archive for the machine generator.

    hostile_archive.py SHAPE VARIANT BUNDLE OUTSIDE OUTPUT [LISTING]

SHAPE names the fault the archive carries beside (or instead of) the bundle at BUNDLE, a
sealed, good application bundle whose directory name becomes the archive's top-level name;
VARIANT (a number) picks one form of it; OUTSIDE is a folder outside every place of the
machine that a member may try to reach; LISTING is a file of `tar -tv --quoting-style=c`
lines (the listing fuzz corpus), whose members the shape "listing" recreates. The archive is
gzip-compressed and reproducible (fixed times, owners and gzip header).
"""
import codecs
import gzip
import io
import os
import re
import sys
import tarfile

TIME = 1704067200


class Zeros(io.RawIOBase):
    """`size` zero bytes, read in chunks: a member that compresses to almost nothing."""

    def __init__(self, size):
        self.left = size

    def readinto(self, buffer):
        n = min(len(buffer), self.left)
        buffer[:n] = bytes(n)
        self.left -= n
        return n

    def readable(self):
        return True


def main():
    shape, variant, bundle, outside, output = sys.argv[1:6]
    listing = sys.argv[6] if len(sys.argv) > 6 else None
    variant = int(variant)
    top = os.path.basename(bundle.rstrip("/"))
    raw = open(output, "wb")
    gz = gzip.GzipFile(fileobj=raw, mode="wb", mtime=0, compresslevel=1)
    tar = tarfile.open(fileobj=gz, mode="w", format=tarfile.GNU_FORMAT)

    def info(name, kind=tarfile.REGTYPE, mode=0o644):
        member = tarfile.TarInfo(name)
        member.type, member.mode, member.mtime = kind, mode, TIME
        member.uid = member.gid = 0
        member.uname = member.gname = "root"
        return member

    def file(name, data=b"", mode=0o644):
        member = info(name, mode=mode)
        member.size = len(data)
        tar.addfile(member, io.BytesIO(data))

    def link(name, target, kind=tarfile.SYMTYPE):
        member = info(name, kind, 0o777 if kind == tarfile.SYMTYPE else 0o644)
        member.linkname = target
        tar.addfile(member)

    def bundle_tree():
        def fixed(member):
            member.mtime, member.uid, member.gid, member.uname, member.gname = TIME, 0, 0, "root", "root"
            return member
        tar.add(bundle, arcname=top, filter=fixed)

    resources = top + "/Contents/Resources"
    if shape == "beneath-link":
        target = [outside, "../../../../outside", "../MacOS"][variant % 3]
        bundle_tree()
        link(resources + "/escape", target)
        file(resources + "/escape/pwned.txt", b"written through a link\n")
    elif shape == "duplicate":
        bundle_tree()
        if variant % 3 == 0:
            file(top + "/Contents/Info.plist", b"<plist><dict></dict></plist>\n")
        elif variant % 3 == 1:
            file(resources + "/twice", b"first\n")
            file(resources + "/twice", b"second\n")
        else:
            file(top + "/Contents/MacOS", b"a file where a folder was\n")
    elif shape == "hard-link":
        bundle_tree()
        link(resources + "/hard", top + "/Contents/Info.plist", tarfile.LNKTYPE)
    elif shape == "hard-link-out":
        bundle_tree()
        link(resources + "/hard", [outside + "/secret.txt", "../outside/secret.txt"][variant % 2], tarfile.LNKTYPE)
    elif shape == "huge-member":
        bundle_tree()
        member = info(resources + "/huge.bin")
        member.size = (64 + 64 * (variant % 4)) << 20
        tar.addfile(member, io.BufferedReader(Zeros(member.size)))
    elif shape == "bomb":
        if variant % 3 == 0:
            bundle_tree()
            member = info(resources + "/bomb.bin")
            member.size = 1 << 30
            tar.addfile(member, io.BufferedReader(Zeros(member.size)))
        else:
            bundle_tree()
    elif shape == "two-bundles":
        bundle_tree()
        file("Other.app/Contents/Info.plist", b"<plist/>\n")
    elif shape == "odd-members":
        # Member names that a listing check and tar may read differently.
        bundle_tree()
        name = [resources + "/./dot.txt", top + "//Contents//Resources/double.txt", top + "\\Contents\\evil.txt",
                resources + "/line\nbreak.txt", resources + "/sub/"][variant % 5]
        file(name, b"odd\n")
    elif shape == "listing":
        for line in open(listing, "rb").read().decode("utf-8", "surrogateescape").splitlines():
            found = re.match(r'^(.)\S*\s+\S+\s+(\S+)\s+\S+ \S+ "((?:[^"\\]|\\.)*)"(?: (->|link to) "((?:[^"\\]|\\.)*)")?', line)
            if not found:
                continue
            kind, size, name, arrow, target = found.groups()
            name = codecs.escape_decode(name.encode("utf-8", "surrogateescape"))[0].decode("utf-8", "surrogateescape")
            if target is not None:
                target = codecs.escape_decode(target.encode("utf-8", "surrogateescape"))[0].decode("utf-8", "surrogateescape")
            if kind == "d":
                tar.addfile(info(name, tarfile.DIRTYPE, 0o755))
            elif kind == "l":
                link(name, target)
            elif kind == "h":
                link(name, target, tarfile.LNKTYPE)
            elif kind in "cb":
                member = info(name, tarfile.CHRTYPE if kind == "c" else tarfile.BLKTYPE, 0o666)
                major, _, minor = size.partition(",")
                member.devmajor, member.devminor = int(major or 0), int(minor or 0)
                tar.addfile(member)
            elif kind == "p":
                tar.addfile(info(name, tarfile.FIFOTYPE))
            else:
                file(name, b"x" * min(int(size) if size.isdigit() else 1, 4096), 0o4755 if "s" in line[:10] else 0o644)
    else:
        sys.exit("unknown shape " + shape)
    tar.close()
    gz.close()
    if shape == "bomb" and variant % 3 == 1:
        # Bytes after the compressed stream that are no gzip member.
        raw.write(b"\x00trailing bytes after the archive" * 1000)
    elif shape == "bomb" and variant % 3 == 2:
        # A second gzip member whose tar blocks add a member the first one's end hides.
        extra = io.BytesIO()
        second = tarfile.open(fileobj=extra, mode="w", format=tarfile.GNU_FORMAT)
        member = tarfile.TarInfo(top + "/Contents/Resources/second-member")
        member.size, member.mtime = 6, TIME
        second.addfile(member, io.BytesIO(b"hello\n"))
        second.close()
        raw.write(gzip.compress(extra.getvalue(), mtime=0))
    raw.close()


main()
