#!/usr/bin/env python3
"""Writes a benchmark package of about SIZE_MB megabytes: half incompressible data stored, half
compressible text deflated, in files of 1 to 24 MiB under lib/app/, plus a manifest entry.

usage: make_package.py OUTPUT SIZE_MB
"""
import os
import random
import sys
import zipfile

MIB = 1 << 20


def text_block(rng, size):
    words = [b"kelvane", b"texture", b"shader", b"level", b"sound", b"mesh", b"update", b"player", b"0.75",
             b"{", b"}", b"=", b"\n", b"config", b"value", b"true", b"false", b"1024", b"name"]
    out = bytearray()
    while len(out) < size:
        out += b" ".join(rng.choice(words) for _ in range(64)) + b"\n"
    return bytes(out[:size])


def main(output, size_mb):
    rng = random.Random(20261216)
    half = size_mb * MIB // 2
    with zipfile.ZipFile(output, "w", allowZip64=True) as archive:
        info = zipfile.ZipInfo("Bench.nuspec", (2000, 1, 1, 0, 0, 0))
        info.external_attr = 0o100644 << 16
        archive.writestr(info, b"<package><metadata><id>Bench</id><version>1.0.0</version></metadata></package>")
        for kind, compress in (("data", zipfile.ZIP_STORED), ("text", zipfile.ZIP_DEFLATED)):
            written = 0
            number = 0
            while written < half:
                size = min(half - written, rng.randint(1, 24) * MIB)
                info = zipfile.ZipInfo(f"lib/app/{kind}/{number:04d}.bin", (2000, 1, 1, 0, 0, 0))
                info.external_attr = 0o100644 << 16
                info.compress_type = compress
                with archive.open(info, "w", force_zip64=True) as entry:
                    left = size
                    while left > 0:
                        block = min(left, 4 * MIB)
                        entry.write(os.urandom(block) if kind == "data" else text_block(rng, block))
                        left -= block
                written += size
                number += 1


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
