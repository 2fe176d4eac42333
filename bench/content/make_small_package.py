#!/usr/bin/env python3
"""Writes a benchmark package of COUNT tiny deflated entries (a few hundred bytes of text each, in
folders of 1000 under lib/app/), plus a manifest entry: the many-small-files shape of a game.

usage: make_small_package.py OUTPUT COUNT
"""
import random
import sys
import zipfile


def main(output, count):
    rng = random.Random(20261216)
    words = ["kelvane", "texture", "shader", "level", "sound", "mesh", "update", "player", "0.75", "{", "}", "=",
             "config", "value", "true", "false", "1024", "name"]
    with zipfile.ZipFile(output, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        info = zipfile.ZipInfo("Bench.nuspec", (2000, 1, 1, 0, 0, 0))
        info.external_attr = 0o100644 << 16
        archive.writestr(info, b"<package><metadata><id>Bench</id><version>1.0.0</version></metadata></package>")
        for number in range(count):
            info = zipfile.ZipInfo(f"lib/app/{number // 1000:03d}/{number:06d}.txt", (2000, 1, 1, 0, 0, 0))
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            text = " ".join(rng.choice(words) for _ in range(rng.randint(10, 60))) + "\n"
            archive.writestr(info, text.encode())


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
