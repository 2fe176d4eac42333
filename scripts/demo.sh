#!/usr/bin/env bash
# The demo: builds the updater and the release tool, packs a small game release, makes its feed, signs
# the feed with this build's development key, and shows the public key and the signed envelope, checked
# both by the updater and independently with OpenSSL.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >/dev/null

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target kelvane-updater kelvane-release >/dev/null

build=build/default
updater=$build/src/kelvane-updater
release=$build/tools/release/kelvane-release
seed=$build/generated/dev-signing-seed.bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

step() { printf '\n== %s\n' "$*"; }

step "The build's release public key (embedded in this updater)"
"$updater" public-key "$seed" | tee "$work/public-key.json"

step "Packing two releases of a small game"
mkdir -p "$work/app-1.0.0/Contents/MacOS" "$work/app-1.1.0/Contents/MacOS" "$work/packages"
printf '#!/bin/sh\necho "KelvanesGame 1.0.0"\n' > "$work/app-1.0.0/Contents/MacOS/KelvanesGame"
printf 'level data v1\n' > "$work/app-1.0.0/Contents/level.dat"
printf '#!/bin/sh\necho "KelvanesGame 1.1.0"\n' > "$work/app-1.1.0/Contents/MacOS/KelvanesGame"
printf 'level data v2\n' > "$work/app-1.1.0/Contents/level.dat"
chmod 755 "$work"/app-*/Contents/MacOS/KelvanesGame
"$release" pack --id KelvanesGame --version 1.0.0 --title "Kelvanes" --channel mac \
  --app-dir "$work/app-1.0.0" --output-dir "$work/packages"
"$release" pack --id KelvanesGame --version 1.1.0 --title "Kelvanes" --channel mac \
  --app-dir "$work/app-1.1.0" --output-dir "$work/packages"
"$release" delta --old "$work/packages/KelvanesGame-1.0.0-full.nupkg" \
  --new "$work/packages/KelvanesGame-1.1.0-full.nupkg" --output-dir "$work/packages"
ls -l "$work/packages"

step "The unsigned release feed"
commit_a=0123456789abcdef0123456789abcdef01234567
commit_b=89abcdef0123456789abcdef0123456789abcdef
"$release" feed --minimum-client-version 1.0.0 --required-backend-commit "$commit_a" \
  --source-commit "1.0.0=$commit_a" --source-commit "1.1.0=$commit_b" \
  --output "$work/releases.mac.json" "$work"/packages/*.nupkg
cat "$work/releases.mac.json"; echo

step "Signing it: sign-feed verifies the envelope with the updater's own gate before writing it"
"$updater" sign-feed "$work/releases.mac.json" "$seed" "$work/releases.mac.signed.json"
cat "$work/releases.mac.signed.json"; echo

step "Checking the envelope independently with OpenSSL"
python3 - "$work" <<'PY'
import base64, json, pathlib, sys
work = pathlib.Path(sys.argv[1])
envelope = json.loads((work / "releases.mac.signed.json").read_text())
key = base64.b64decode(json.loads((work / "public-key.json").read_text())["public_key"])
(work / "payload.bin").write_bytes(base64.b64decode(envelope["payload"], validate=True))
(work / "signature.bin").write_bytes(base64.b64decode(envelope["signature"], validate=True))
# An Ed25519 SubjectPublicKeyInfo is a fixed 12-byte DER prefix followed by the raw key.
der = bytes.fromhex("302a300506032b6570032100") + key
(work / "public-key.der").write_bytes(der)
assert (work / "payload.bin").read_bytes() == (work / "releases.mac.json").read_bytes()
print("payload decodes to the unsigned feed byte for byte")
PY
openssl pkeyutl -verify -pubin -keyform DER -inkey "$work/public-key.der" -rawin \
  -in "$work/payload.bin" -sigfile "$work/signature.bin"

step "sign-feed refuses a feed for another platform, and a seed that is not this build's key"
sed 's/"Platform": "mac"/"Platform": "win"/' "$work/releases.mac.json" > "$work/other-platform.json"
"$updater" sign-feed "$work/other-platform.json" "$seed" "$work/other.signed.json" || echo "(exit status $?)"
if [ -e "$work/other.signed.json" ]; then echo "unexpected: an envelope was written"; exit 1; fi
echo "nothing was written"
head -c 32 /dev/urandom > "$work/foreign-seed.bin"
"$updater" sign-feed "$work/releases.mac.json" "$work/foreign-seed.bin" "$work/foreign.signed.json" ||
  echo "(exit status $?)"
