#!/bin/sh
# A whole "--update download" (feed fetch and check, resumable download with its SHA-256, the content
# tree check of the package, the recovery copy, the Ready record) of one package served by nginx on
# 127.0.0.1, against the anchor `curl -s -o FILE URL`, `openssl dgst -sha256 FILE` and the Python
# content tree of bench/content, in the same run. Then "--update check" against a feed of 1,000 assets.
# Goals: download wall time at most 0.8 x the anchor's; peak resident memory at most 32 MiB, alike at
# 100 MB and 800 MB; check median under 30 ms.
#
# usage: bench/update/run.sh BUILD_DIR [SIZE_MB ...]   (default sizes: 100 800)
#   BUILD_DIR holds src/kelvane-updater and CMakeCache.txt (a build with the development key).
set -eu
build=$(cd "${1:?usage: run.sh BUILD_DIR [SIZE_MB ...]}" && pwd)
shift
[ $# -gt 0 ] || set -- 100 800
here=$(cd "$(dirname "$0")" && pwd)
updater="$build/src/kelvane-updater"
[ -x "$updater" ] || { echo "build the kelvane-updater target first" >&2; exit 2; }
seed=$(sed -n 's/^KELVANE_DEV_SEED_FILE:INTERNAL=//p' "$build/CMakeCache.txt")
[ -n "$seed" ] || { echo "this build embeds a deployer key; the benchmark signs with the development seed" >&2; exit 2; }
work=${KELVANE_BENCH_DIR:-/tmp/kelvane-bench-update}
runs=${KELVANE_BENCH_RUNS:-3}
data="$work/data"  # packages of our own: another benchmark may be rewriting its copies
mkdir -p "$work/www/updates" "$work/www/many" "$work/out" "$work/home" "$data"

# The bundle: a copy of the updater, a stand-in native installer, the installed manifest (0.9.0).
bundle="$work/Game.app"
mkdir -p "$bundle/Contents/MacOS" "$bundle/Contents/Resources"
cp "$updater" "$bundle/Contents/MacOS/kelvane-updater"
printf '#!/bin/sh\nexit 0\n' > "$bundle/Contents/MacOS/VuvavaVoz"
chmod +x "$bundle/Contents/MacOS/VuvavaVoz"
printf '<package><metadata><id>Bench</id><version>0.9.0</version></metadata></package>' \
  > "$bundle/Contents/Resources/tw.version"

. "$(dirname "$0")/../../scripts/local-nginx.sh"
start_local_nginx "$work/nginx" "$work/www" "sendfile on;"
trap stop_local_nginx EXIT
url="http://127.0.0.1:$nginx_port"

# Writes an unsigned feed to $1 listing the package $2 (version 1.0.0) and $3 further releases.
make_feed() {
  python3 - "$@" <<'PY'
import hashlib, json, os, subprocess, sys
out, package, extra = sys.argv[1], sys.argv[2], int(sys.argv[3])
here = os.environ["HERE"]
sha = hashlib.sha256()
with open(package, "rb") as f:
    for block in iter(lambda: f.read(1 << 20), b""):
        sha.update(block)
tree = subprocess.run(["python3", os.path.join(here, "../content/anchor_content_tree.py"), package],
                      check=True, capture_output=True, text=True).stdout.strip()
commit = "c" * 40
assets, commits, trees = [], {}, {}
def add(version, name, digest, size, tree_digest):
    assets.append({"PackageId": "Bench", "Version": version, "Type": "Full", "FileName": name,
                   "SHA256": digest, "Size": size})
    commits[version] = commit
    trees[name] = tree_digest
for i in range(extra):
    add(f"0.{i // 100}.{i % 100}", f"Bench-0.{i // 100}.{i % 100}-full.nupkg", "d" * 64, 1000 + i, "e" * 64)
add("1.0.0", "Bench-1.0.0-full.nupkg", sha.hexdigest(), os.path.getsize(package), tree)
feed = {"Assets": assets, "Protocol": 1, "Platform": "mac", "MinimumClientVersion": "0.1.0",
        "RequiredBackendCommit": commit, "SourceCommits": commits, "ContentTrees": trees}
with open(out, "w") as f:
    json.dump(feed, f)
PY
}
export HERE="$here"


measure() {
  /usr/bin/time -f "%e %M" -o "$work/out/time.txt" "$@" > "$work/out/stdout.txt"
  cat "$work/out/time.txt"
}

echo "processors: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for size in "$@"; do
  package="$data/bench-$size.nupkg"
  [ -f "$package" ] || python3 "$here/../content/make_package.py" "$package" "$size"
  cp "$package" "$work/www/updates/Bench-1.0.0-full.nupkg"
  make_feed "$work/out/feed.json" "$package" 0
  "$updater" sign-feed "$work/out/feed.json" "$seed" "$work/www/updates/releases.mac.signed.json" > /dev/null
  : > "$work/out/runs-$size.txt"
  i=0
  while [ "$i" -le "$runs" ]; do
    anchor=$(measure sh -c "curl -s -o '$work/out/anchor.bin' '$url/updates/Bench-1.0.0-full.nupkg' &&
      openssl dgst -sha256 '$work/out/anchor.bin' && python3 '$here/../content/anchor_content_tree.py' '$work/out/anchor.bin'")
    rm -rf "$work/cache"
    updater_run=$(measure env HOME="$work/home" KELVANE_UPDATE_CACHE="$work/cache" \
      KELVANE_UPDATE_SOURCE="$url/updates" "$bundle/Contents/MacOS/kelvane-updater" --update download)
    tail -n 1 "$work/out/stdout.txt" | grep -q '"state":"ready"' || { cat "$work/out/stdout.txt" >&2; exit 1; }
    [ "$i" -eq 0 ] || echo "$anchor $updater_run" >> "$work/out/runs-$size.txt"
    i=$((i + 1))
  done
  python3 - "$work/out/runs-$size.txt" "$size" <<'PY'
import statistics, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[1])]
anchor = statistics.median(r[0] for r in rows)
updater = statistics.median(r[2] for r in rows)
print(f"== {sys.argv[2]} MB package: download wall time (median of {len(rows)}): anchor {anchor:.2f} s, "
      f"updater {updater:.2f} s, ratio {updater / anchor:.3f} (goal <= 0.8); "
      f"updater peak RSS {max(r[3] for r in rows) / 1024:.1f} MiB (goal <= 32)")
PY
done

# "--update check" with 1,000 assets in the feed and no prepared package: it reports "available" (a
# prepared package would be checked against its content tree first, which costs what that check costs).
make_feed "$work/out/many.json" "$data/bench-$1.nupkg" 999
"$updater" sign-feed "$work/out/many.json" "$seed" "$work/www/many/releases.mac.signed.json" > /dev/null
rm -rf "$work/cache"
python3 - "$bundle/Contents/MacOS/kelvane-updater" "$work" "$url/many" <<'PY'
import os, statistics, subprocess, sys, time
exe, work, source = sys.argv[1:]
env = dict(os.environ, HOME=f"{work}/home", KELVANE_UPDATE_CACHE=f"{work}/cache", KELVANE_UPDATE_SOURCE=source)
# The anchor, alternating with ours: the curl command fetching the same feed, that is the start of a
# program that links libcurl and the request, with no checking at all.
times, fetches = [], []
for i in range(31):
    start = time.perf_counter()
    out = subprocess.run([exe, "--update", "check"], env=env, capture_output=True, text=True, check=True).stdout
    times.append(time.perf_counter() - start)
    start = time.perf_counter()
    subprocess.run(["curl", "-s", "-o", "/dev/null", f"{source}/releases.mac.signed.json"], check=True)
    fetches.append(time.perf_counter() - start)
assert '"event":"result"' in out, out
print(f"== check against 1,000 assets: median {statistics.median(times[1:]) * 1000:.1f} ms over 30 runs "
      f"(goal < 30 ms); anchor, curl fetching the same feed: {statistics.median(fetches[1:]) * 1000:.1f} ms; "
      f"result {out.strip()}")
PY
rm -f "$work/out/anchor.bin"
