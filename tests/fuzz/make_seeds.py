#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into OUT/<target>/: small valid inputs of each format and a
few near misses, so the fuzzer starts from the shapes the readers accept."""
import base64
import io
import json
import os
import sys
import zipfile

COMMIT = "a" * 40
SHA = "b" * 64


def feed(**changes):
    value = {
        "Assets": [{"PackageId": "Game", "Version": "1.2.0", "Type": "Full", "FileName": "Game-1.2.0-full.nupkg",
                    "SHA1": "x", "SHA256": SHA, "Size": 10, "NotesMarkdown": ""},
                   {"PackageId": "Game", "Version": "1.2.0", "Type": "Delta",
                    "FileName": "Game-1.2.0-delta.nupkg", "SHA1": "x", "SHA256": SHA, "Size": 4,
                    "NotesMarkdown": "n", "NotesHTML": "<p>n</p>"}],
        "Protocol": 1, "Platform": "mac", "MinimumClientVersion": "1.0.0", "RequiredBackendCommit": COMMIT,
        "SourceCommits": {"1.2.0": COMMIT},
        "ContentTrees": {"Game-1.2.0-full.nupkg": SHA, "Game-1.2.0-delta.nupkg": SHA}}
    value.update(changes)
    return json.dumps(value, separators=(",", ":")).encode()


def envelope(payload):
    return {"payload": base64.b64encode(payload).decode(), "signature": base64.b64encode(b"\x01" * 64).decode()}


def zip_bytes(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for name, content, method, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = method
            info.create_system = 3
            info.external_attr = mode << 16
            archive.writestr(info, content)
    return out.getvalue()


NUSPEC = (b'<?xml version="1.0"?><package><metadata><id>Game</id><version>1.2.0</version>'
          b'<title>Game</title><mainExe>Game</mainExe><channel>stable</channel></metadata></package>')
STORED, DEFLATED = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
ZIPS = {
    "package.zip": zip_bytes([("Game.nuspec", NUSPEC, DEFLATED, 0o100644),
                              ("lib/app/", b"", STORED, 0o40755),
                              ("lib/app/Game", b"#!/bin/sh\necho game\n" * 4, DEFLATED, 0o100755),
                              ("lib/app/data.txt", b"hello", STORED, 0o100644)]),
    "link.zip": zip_bytes([("lib/app/Versions/Current", b"A", STORED, 0o120777),
                           ("lib/app/Versions/A/x", b"x", STORED, 0o100644)]),
    "empty.zip": zip_bytes([]),
}

SEEDS = {
    "fuzz_feed": {
        "feed.json": feed(),
        "feed-array.json": json.dumps([[], 1, "mac", "1.0.0", COMMIT, {}, {}]).encode(),
        "feed-protocol2.json": feed(Protocol=2),
        "envelope.json": json.dumps(envelope(feed())).encode(),
        "envelope-array.json": json.dumps(list(envelope(b"{}").values())).encode(),
    },
    "fuzz_ready_record": {
        "ready.json": json.dumps({"envelope": envelope(feed()), "version": "1.2.0"},
                                 separators=(",", ":")).encode(),
        "ready-array.json": json.dumps([["cGF5bG9hZA==", "c2ln"], "1.2.0"]).encode(),
        "ready-extra.json": b'{"x":[1,{"y":null}],"version":"1.0.0","envelope":{"signature":"","payload":"","z":1}}',
    },
    "fuzz_manifest": {
        "nuspec.xml": NUSPEC,
        "namespaced.xml": (b'<p:package xmlns:p="urn:x"><p:metadata><p:id>G</p:id><p:version>1.0.0-rc.1+b</p:version>'
                           b'<releaseNotes><![CDATA[a]]>&amp;b</releaseNotes></p:metadata></p:package>'),
        "broken.xml": b"<package><id>G</id><version>1.0.0</versio>",
    },
    "fuzz_url": {
        "https.txt": b"https://updates.example.com/updates/mac",
        "loopback.txt": b"http://127.0.0.1:8080/a/../b?q=1#f",
        "ipv6.txt": b"https://[::ffff:1.2.3.4]:443/x",
        "idna.txt": "https://b\u00fccher.example/x".encode(),
        "userinfo.txt": b"https://u:p@updates.example\\@evil.example/updates",
        "opaque.txt": b"mailto:someone@example.com",
        "file.txt": b"file:///C:/x/../y",
    },
    "fuzz_semver": {
        "plain.txt": b"1.2.3",
        "pre.txt": b"1.0.0-alpha.1+build.5",
        "big.txt": b"18446744073709551615.0.0",
    },
    "fuzz_zip_reader": ZIPS,
    "fuzz_content": ZIPS,
}


def main():
    out = sys.argv[1]
    for target, seeds in SEEDS.items():
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
