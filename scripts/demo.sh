#!/usr/bin/env bash
# The demo: the whole system end to end on this machine.
#   1. builds the updater, the release tool, the reference installer VuvavaVoz and the demo game;
#   2. packs releases 1.0.0, 1.1.0 (with a delta from 1.0.0 that carries a binary patch of the large asset
#      each release changes in one place) and a broken 1.2.0 whose game crashes before acknowledging its
#      start; makes the feed and signs it with the build's development seed;
#   3. serves them with nginx on 127.0.0.1 (a free port, a generated configuration, stopped at the end);
#   4. installs 1.0.0 into a demo bundle with the reference installer;
#   5. starts the launcher: the game checks, downloads and applies 1.1.0, the installer swaps the bundle,
#      and the game comes back on 1.1.0;
#   6. publishes 1.2.0: it installs, crashes without acknowledging, and the launcher recovers to 1.1.0;
#   7. prints what happened with the JSON event lines of each step, and exits 0 only when every step did
#      what it should.
#
#   bash scripts/demo.sh               installs missing Debian packages, builds, runs
#   bash scripts/demo.sh --built DIR   runs with the programs of the build tree DIR (the test suite does)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--built" ]; then
  build=$2
else
  bash scripts/install-deps.sh >/dev/null
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$(nproc)" --target kelvane-updater kelvane-release VuvavaVoz KelvanesGame \
    >/dev/null
  build=build/default
fi
build=$(cd "$build" && pwd)
updater=$build/src/kelvane-updater
release=$build/tools/release/kelvane-release
installer=$build/tools/installer/VuvavaVoz
game=$build/tools/game/KelvanesGame
seed=$build/generated/dev-signing-seed.bin

# shellcheck source=scripts/local-nginx.sh
. scripts/local-nginx.sh
work=$(mktemp -d)
cleanup() {
  stop_local_nginx
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
step() { printf '\n== %s\n' "$*"; }
show() { sed 's/^/   | /' "$@"; }
check() {  # check DESCRIPTION COMMAND...: runs the command quietly and reports
  local what=$1; shift
  if "$@" >/dev/null 2>&1; then echo "   ok: $what"; else echo "   FAILED: $what"; failures=$((failures + 1)); fi
}
# Waits until FILE holds at least COUNT lines containing TEXT (up to a minute).
wait_for_lines() {
  local file=$1 text=$2 count=$3
  for _ in $(seq 600); do
    if [ "$(grep -cF -- "$text" "$file" 2>/dev/null || true)" -ge "$count" ]; then return 0; fi
    sleep 0.1
  done
  return 1
}
installed_version() { sed -n 's:.*<version>\(.*\)</version>.*:\1:p' "$bundle/Contents/Resources/tw.version"; }

# Everything the demo makes lives in one temporary folder: the player's home, the update cache, the
# bundle, the release engineer's packages and the web server's files.
export HOME=$work/home
export KELVANE_UPDATE_CACHE=$work/cache
cache=$KELVANE_UPDATE_CACHE
bundle=$work/Applications/Kelvanes.app
published=$work/www/updates/mac
native_log=$cache/kelvane-native.log
mkdir -p "$HOME" "$cache" "$published" "$work/packages"

step "2. Packing releases 1.0.0, 1.1.0 and a broken 1.2.0, with deltas"
# Each release is a whole bundle: the game, the updater and the native installer. Debug information is
# left out to keep the packages small.
make_app() {  # make_app VERSION LEVEL_TEXT [broken]
  local app=$work/app-$1
  mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources"
  for program in "$updater" "$installer" "$game"; do
    strip --strip-debug -o "$app/Contents/MacOS/$(basename "$program")" "$program" 2>/dev/null ||
      cp "$program" "$app/Contents/MacOS/"
  done
  printf '%s\n' "$2" > "$app/Contents/Resources/level.dat"
  # A large asset that each release changes in one small place, as game patches do: the deltas carry a
  # binary patch of it instead of the whole file.
  python3 - "$app/Contents/Resources/world.pak" "$1" <<'PY'
import random, sys
world = bytearray(random.Random(7).randbytes(4 << 20))
stamp = f"world of release {sys.argv[2]} ".encode() * 200
world[1 << 20:(1 << 20) + len(stamp)] = stamp
open(sys.argv[1], "wb").write(world)
PY
  if [ "${3:-}" = broken ]; then printf 'this build crashes at start\n' > "$app/Contents/Resources/crash-on-start"; fi
  "$release" pack --id KelvanesGame --version "$1" --title "Kelvane's Game" --channel mac \
    --main-exe KelvanesGame --app-dir "$app" --output-dir "$work/packages" >/dev/null
}
make_app 1.0.0 "level one"
make_app 1.1.0 "level one, level two"
make_app 1.2.0 "level one, level two, level three" broken
pkg=$work/packages/KelvanesGame
"$release" delta --old "$pkg-1.0.0-full.nupkg" --new "$pkg-1.1.0-full.nupkg" --output-dir "$work/packages" >/dev/null
ls -l "$work/packages" | sed 1d | awk '{print "   " $5 "\t" $9}'
delta_format() {  # delta_format DELTA: the "Format" its kelvane-delta.json declares
  python3 -c 'import json, sys, zipfile; print(json.loads(zipfile.ZipFile(sys.argv[1]).read("kelvane-delta.json"))["Format"])' "$1"
}
check "the 1.1.0 delta carries a binary patch of world.pak (format 2)" test "$(delta_format "$pkg-1.1.0-delta.nupkg")" = 2

commit=0123456789abcdef0123456789abcdef01234567
publish() {  # publish PACKAGE...: the feed of these packages, signed, and the packages beside it
  "$release" feed --minimum-client-version 1.0.0 --required-backend-commit "$commit" --source-commit "$commit" \
    --output "$work/releases.mac.json" "$@"
  "$updater" sign-feed "$work/releases.mac.json" "$seed" "$published/releases.mac.signed.json"
  cp "$@" "$published/"
}
publish "$pkg-1.0.0-full.nupkg" "$pkg-1.1.0-full.nupkg" "$pkg-1.1.0-delta.nupkg"
echo "   signed feed: $(python3 -c 'import json,sys; print(", ".join(a["FileName"] for a in json.load(open(sys.argv[1]))["Assets"]))' "$work/releases.mac.json")"

step "3. Serving the update source with nginx on 127.0.0.1"
start_local_nginx "$work/nginx" "$work/www" "types { application/json json; application/octet-stream nupkg; }"
# The base URL is http://127.0.0.1:PORT/updates; the updater fetches <base URL>/mac/releases.mac.signed.json.
export KELVANE_UPDATE_SOURCE=http://127.0.0.1:$nginx_port/updates/mac
echo "   $KELVANE_UPDATE_SOURCE/releases.mac.signed.json"
check "the signed feed is served" python3 -c 'import urllib.request,sys; urllib.request.urlopen(sys.argv[1]).read()' \
  "$KELVANE_UPDATE_SOURCE/releases.mac.signed.json"

step "4. Installing 1.0.0 into $bundle with the reference installer"
check "the installer installed 1.0.0" "$installer" apply --package "$pkg-1.0.0-full.nupkg" --waitPid 0 --silent \
  --root "$bundle" --packageDir "$cache" --log "$native_log"
# The installer starts the game for its first run; its lines go to the installer's log.
wait_for_lines "$native_log" "KelvanesGame 1.0.0" 1 || true
flock -w 60 "$cache/kelvane-play.lock" true
show "$native_log"
check "the bundle holds 1.0.0" test "$(installed_version)" = 1.0.0
check "the first run started 1.0.0" grep -qF "KelvanesGame 1.0.0" "$native_log"

step "5. The player starts the launcher; the game updates itself to 1.1.0"
: > "$native_log"
echo "   \$ Kelvanes.app/Contents/MacOS/kelvane-updater --update-now"
"$bundle/Contents/MacOS/kelvane-updater" --update-now > "$work/step5.out"
show "$work/step5.out"
check "check found 1.1.0" grep -qF '"state":"available","version":"1.1.0"' "$work/step5.out"
check "the download reported progress" grep -qF '"event":"progress"' "$work/step5.out"
check "the download prepared 1.1.0" grep -qF '"state":"ready","version":"1.1.0"' "$work/step5.out"
check "apply handed over to the installer" grep -qF '{"event":"result","state":"restarting"}' "$work/step5.out"
echo "   the installer's log once the game is back:"
wait_for_lines "$native_log" "KelvanesGame 1.1.0" 1 || true
flock -w 60 "$cache/kelvane-play.lock" true
show "$native_log"
check "the installer swapped the bundle to 1.1.0" grep -qF "installed 1.1.0" "$native_log"
check "the game came back on 1.1.0" grep -qF "KelvanesGame 1.1.0" "$native_log"
check "the bundle holds 1.1.0" test "$(installed_version)" = 1.1.0
check "world.pak was rebuilt from its patch byte for byte" \
  cmp "$bundle/Contents/Resources/world.pak" "$work/app-1.1.0/Contents/Resources/world.pak"

step "6. Publishing 1.2.0, which crashes before acknowledging its start"
"$release" delta --old "$pkg-1.1.0-full.nupkg" --new "$pkg-1.2.0-full.nupkg" --output-dir "$work/packages" >/dev/null
publish "$pkg-1.0.0-full.nupkg" "$pkg-1.1.0-full.nupkg" "$pkg-1.1.0-delta.nupkg" "$pkg-1.2.0-full.nupkg" \
  "$pkg-1.2.0-delta.nupkg"
: > "$native_log"
echo "   \$ Kelvanes.app/Contents/MacOS/kelvane-updater --update-now"
"$bundle/Contents/MacOS/kelvane-updater" --update-now > "$work/step6.out"
show "$work/step6.out"
check "the download prepared 1.2.0" grep -qF '"state":"ready","version":"1.2.0"' "$work/step6.out"
check "apply handed over to the installer" grep -qF '{"event":"result","state":"restarting"}' "$work/step6.out"
echo "   the installer's log: 1.2.0 installed, crashed, recovered:"
wait_for_lines "$native_log" "KelvanesGame 1.1.0" 1 || true
flock -w 60 "$cache/kelvane-play.lock" true
show "$native_log"
check "the installer installed 1.2.0" grep -qF "installed 1.2.0" "$native_log"
check "1.2.0 crashed before acknowledging" grep -qF "KelvanesGame: crashing before acknowledging" "$native_log"
check "the launcher started the recovery" grep -qF '{"event":"result","state":"restarting"}' "$native_log"
check "the recovery installed 1.1.0 again" grep -qF "installed 1.1.0" "$native_log"
check "the game came back on 1.1.0" grep -qF "KelvanesGame 1.1.0" "$native_log"
check "the bundle holds 1.1.0" test "$(installed_version)" = 1.1.0

step "7. Summary"
if [ "$failures" -ne 0 ]; then
  echo "   $failures check(s) failed"
  exit 1
fi
echo "   every step did what it should: installed 1.0.0, updated to 1.1.0 through a delta, published a broken"
echo "   1.2.0 that crashed at start, and the launcher brought 1.1.0 back"
