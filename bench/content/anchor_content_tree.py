#!/usr/bin/env python3
"""Content tree digest of a package, written the way a release engineer would: zipfile + hashlib,
64 KiB reads. The benchmark's anchor, and an independent second implementation of the digest.

usage: anchor_content_tree.py PACKAGE    prints the digest as lower-case hexadecimal
"""
import hashlib
import struct
import sys
import zipfile

BLOCK = 65536


def unsafe(name):
    if "\\" in name or "\0" in name or name.startswith("/"):
        return True
    return any(segment in (".", "..") for segment in name.split("/"))


def mode_of(info):
    attributes, host = info.external_attr, info.create_system
    if attributes == 0:
        return 0
    if attributes > 0xFFFF:
        return attributes >> 16
    if host == 0:
        read_only = attributes & 0x01
        if attributes & 0x10:
            return 0o40555 if read_only else 0o40775
        return 0o100444 if read_only else 0o100664
    return 0


def content_tree(path):
    with zipfile.ZipFile(path) as archive:
        by_name = {}
        for info in archive.infolist():
            if unsafe(info.filename):
                raise ValueError("Unsafe package entry")
            if info.filename in by_name:
                raise ValueError("Duplicate package entry")
            by_name[info.filename] = info
        tree = hashlib.sha256()
        for name in sorted(by_name, key=lambda n: n.encode("utf-8")):
            info = by_name[name]
            if name.endswith("/"):
                continue
            content = hashlib.sha256()
            count = 0
            with archive.open(info) as entry:
                while True:
                    block = entry.read(BLOCK)
                    if not block:
                        break
                    content.update(block)
                    count += len(block)
            if count != info.file_size:
                raise ValueError("Package entry size mismatch")
            encoded = name.encode("utf-8")
            tree.update(struct.pack(">I", len(encoded)) + encoded)
            tree.update(struct.pack(">QI", count, mode_of(info)) + content.digest())
        return tree.hexdigest()


if __name__ == "__main__":
    print(content_tree(sys.argv[1]))
