#!/usr/bin/env python3
"""Application folders for the delta benchmark, as a game patch changes them.

usage: make_apps.py CASE OUT_DIR
  asset    OUT_DIR/1 and OUT_DIR/2: one 60 MB assets.pak (half random, half text-like bytes) plus a small
           executable; version 2 rewrites three 64 KiB regions of the asset.
  many     200 files of 64 KiB to 1 MiB; version 2 changes 20 of them in a few places, adds 2, removes 1.
  large    a 400 MB application of 40 files; version 2 changes one 1 MB text file.
  huge     one 1 GB asset; version 2 rewrites three 64 KiB regions.
Everything is made from fixed seeds, so the same case gives the same bytes.
"""
import os
import random
import sys

WORDS = ("the of and to in is was for on that with as by at from be this which or an are it not "
         "level texture model sound mesh shader light scene player enemy quest item map tile font "
         "0 1 2 3 4 5 6 7 8 9 10 100 255 1024 true false null { } [ ] ( ) = ; , .").split()


def random_bytes(rng, size):
    # randbytes takes at most 2**31 bits at a time.
    step = 16 << 20
    return b"".join(rng.randbytes(min(step, size - at)) for at in range(0, size, step))


def text_bytes(rng, size):
    # Text of a few MiB, then variations of it: compressible like game data, but not a plain repeat.
    base = " ".join(rng.choices(WORDS, k=700_000)).encode()[: 4 << 20]
    out = bytearray()
    while len(out) < size:
        cut = rng.randrange(len(base))
        out += base[cut:] + base[:cut]
    return bytes(out[:size])


def asset(rng, size):
    half = size // 2
    return random_bytes(rng, half) + text_bytes(rng, size - half)


def rewrite_regions(data, rng, count, length):
    data = bytearray(data)
    for k in range(count):
        at = (k + 1) * len(data) // (count + 1)
        data[at:at + length] = rng.randbytes(length)
    return bytes(data)


def write(root, name, data, mode=0o644):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def main():
    case, out = sys.argv[1], sys.argv[2]
    rng = random.Random(13)
    v1, v2 = os.path.join(out, "1"), os.path.join(out, "2")
    game = b"#!/bin/sh\nexit 0\n"
    for root in (v1, v2):
        write(root, "Contents/MacOS/KelvanesGame", game, 0o755)
    if case in ("asset", "huge"):
        size = 60_000_000 if case == "asset" else 1_000_000_000
        old = asset(rng, size)
        write(v1, "Contents/Resources/assets.pak", old)
        write(v2, "Contents/Resources/assets.pak", rewrite_regions(old, rng, 3, 64 << 10))
    elif case == "many":
        for i in range(200):
            size = rng.randrange(64 << 10, 1 << 20)
            data = asset(rng, size) if i % 2 else text_bytes(rng, size)
            name = f"Contents/Resources/data/file{i:03}.bin"
            write(v1, name, data)
            if i == 7:  # removed in version 2
                continue
            write(v2, name, rewrite_regions(data, rng, 3, 512) if i % 10 == 3 else data)
        for i in range(2):
            write(v2, f"Contents/Resources/data/new{i}.bin", asset(rng, 300_000))
    elif case == "large":
        for i in range(40):
            data = asset(rng, 10_000_000)
            write(v1, f"Contents/Resources/pack{i:02}.pak", data)
            write(v2, f"Contents/Resources/pack{i:02}.pak", data)
        notes = text_bytes(rng, 1_000_000)
        write(v1, "Contents/Resources/strings.txt", notes)
        write(v2, "Contents/Resources/strings.txt", rewrite_regions(notes, rng, 5, 200))
    else:
        sys.exit("unknown case " + case)


if __name__ == "__main__":
    main()
