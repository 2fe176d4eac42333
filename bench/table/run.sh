#!/usr/bin/env bash
# The benchmark table: builds a Release configuration (build/release), makes its inputs, measures every
# figure against its anchor in the same run, and prints one table: figure, ours, anchor, ratio, goal.
#   bash bench/table/run.sh            (KELVANE_BENCH_SIZES="100 800" MB packages, KELVANE_BENCH_RUNS=5)
# Each command runs RUNS times, ours and the anchor alternating; the table shows medians of wall time and
# the largest peak resident memory. Inputs and scratch files live in a temporary folder that is removed
# at the end (KELVANE_BENCH_DIR keeps them between runs instead).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
sizes=${KELVANE_BENCH_SIZES:-"100 800"}
runs=${KELVANE_BENCH_RUNS:-5}
build=build/release

echo "== building the Release configuration in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_TESTS=OFF -DKELVANE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target kelvane-updater bench_file_digest bench_content_tree bench_download \
  >"$build/bench-build.log" 2>&1 || { tail -n 40 "$build/bench-build.log"; exit 1; }
updater=$root/$build/src/kelvane-updater
seed=$root/$build/generated/dev-signing-seed.bin

if [[ -n ${KELVANE_BENCH_DIR:-} ]]; then
  work=$KELVANE_BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/www/mac" "$work/out" "$work/nginx"
rows=$work/out/rows.txt
: >"$rows"

# nginx on 127.0.0.1 serving $work/www, stopped when the script ends.
. scripts/local-nginx.sh
start_local_nginx "$work/nginx" "$work/www" "sendfile on;"
trap 'stop_local_nginx; [[ -n ${KELVANE_BENCH_DIR:-} ]] || rm -rf "$work"' EXIT
url="http://127.0.0.1:$nginx_port"

# time_run LABEL COMMAND...: one line "LABEL WALL_SECONDS PEAK_KIB" per run into $work/out/times.txt;
# the command's output must be empty or equal $expect when set.
time_run() {
  local label=$1
  shift
  local got
  got=$(/usr/bin/time -f "%e %M" -o "$work/out/time.txt" "$@")
  if [[ -n ${expect:-} && $got != "$expect" ]]; then
    echo "$label: unexpected output: $got (expected $expect)" >&2
    exit 1
  fi
  echo "$label $(cat "$work/out/time.txt")" >>"$work/out/times.txt"
}

# row FIGURE OURS_LABEL ANCHOR_LABEL KIND GOAL: KIND "time" gives ratio ours/anchor, "speed" gives
# anchor/ours (how many times faster), "memory" reports the peak of OURS_LABEL against the goal.
row() {
  python3 - "$work/out/times.txt" "$@" >>"$rows" <<'PY'
import statistics, sys
times, figure, ours, anchor, kind, goal = sys.argv[1:7]
wall, peak = {}, {}
for line in open(times):
    label, seconds, kib = line.split()
    wall.setdefault(label, []).append(float(seconds))
    peak[label] = max(peak.get(label, 0), int(kib))
if kind == "memory":
    print(f"{figure}\t{peak[ours] / 1024:.1f} MiB\t-\t-\t{goal}")
    sys.exit()
o, a = statistics.median(wall[ours]), statistics.median(wall[anchor])
ratio = o / a if kind == "time" else a / o
print(f"{figure}\t{o:.3f} s\t{a:.3f} s\t{ratio:.2f}{'' if kind == 'time' else 'x'}\t{goal}")
PY
}

echo "== inputs: packages of ${sizes} MB"
for mb in $sizes; do
  package=$work/www/Bench-$mb.nupkg
  [[ -f $package ]] || python3 bench/content/make_package.py "$package" "$mb"
done

for mb in $sizes; do
  package=$work/www/Bench-$mb.nupkg
  size=$(stat -c %s "$package")
  sha=$(openssl dgst -sha256 -r "$package" | cut -d' ' -f1)
  tree=$(python3 bench/content/anchor_content_tree.py "$package")
  echo "== $mb MB package: $runs runs of each figure"
  : >"$work/out/times.txt"
  for _ in $(seq "$runs"); do
    expect=$sha time_run sha-ours "$build/bench/content/bench_file_digest" "$package" "$sha" updater
    expect="$sha *$package" time_run sha-anchor openssl dgst -sha256 -r "$package"
    expect=$tree time_run tree-anchor python3 bench/content/anchor_content_tree.py "$package"
    expect=$tree time_run tree-one "$build/bench/content/bench_content_tree" "$package" 1
    expect=$tree time_run tree-all "$build/bench/content/bench_content_tree" "$package" 0
    rm -f "$work/out/dl.partial" "$work/out/anchor.bin"
    expect="" time_run dl-ours "$build/bench/download/bench_download" "$url" "Bench-$mb.nupkg" "$size" "$sha" \
      "$work/out/dl.partial"
    expect="" time_run dl-anchor sh -c "curl -s -o '$work/out/anchor.bin' '$url/Bench-$mb.nupkg' && \
      openssl dgst -sha256 '$work/out/anchor.bin' >/dev/null"
    cmp -s "$work/out/dl.partial" "$package"
  done
  row "SHA-256 of the file, $mb MB" sha-ours sha-anchor time "<= 1.1"
  row "content verification, 1 thread, $mb MB" tree-one tree-anchor speed ">= 1.6x"
  row "content verification, all cores, $mb MB" tree-all tree-anchor speed ">= 3x"
  row "download from nginx, $mb MB" dl-ours dl-anchor time "<= 1.15"
  row "peak memory, download, $mb MB" dl-ours dl-ours memory "< 16 MiB, flat"
  row "peak memory, content verification (all cores), $mb MB" tree-all tree-all memory "< 32 MiB, flat"
done

# An installed game at 0.9.0 and a signed feed offering the smallest package as 1.0.0.
mb=${sizes%% *}
package=$work/www/Bench-$mb.nupkg
bundle=$work/Game.app/Contents
mkdir -p "$bundle/MacOS" "$bundle/Resources" "$work/home"
cp "$updater" "$bundle/MacOS/kelvane-updater"
printf '#!/bin/sh\nexit 0\n' >"$bundle/MacOS/VuvavaVoz"
chmod +x "$bundle/MacOS/VuvavaVoz"
echo '<package><metadata><id>Bench</id><version>0.9.0</version></metadata></package>' >"$bundle/Resources/tw.version"
commit=$(printf 'c%.0s' $(seq 40))
python3 - "$package" "$(python3 bench/content/anchor_content_tree.py "$package")" "$commit" >"$work/out/feed.json" <<'PY'
import hashlib, json, os, sys
path, tree, commit = sys.argv[1:4]
data = open(path, "rb").read()
name = os.path.basename(path)
print(json.dumps({"Assets": [{"PackageId": "Bench", "Version": "1.0.0", "Type": "Full", "FileName": name,
                              "SHA1": hashlib.sha1(data).hexdigest(), "SHA256": hashlib.sha256(data).hexdigest(),
                              "Size": len(data), "NotesMarkdown": ""}],
                  "Protocol": 1, "Platform": "mac", "MinimumClientVersion": "0.1.0",
                  "RequiredBackendCommit": commit, "SourceCommits": {"1.0.0": commit},
                  "ContentTrees": {name: tree}}))
PY
"$updater" sign-feed "$work/out/feed.json" "$seed" "$work/www/releases.mac.signed.json" >/dev/null
export HOME=$work/home KELVANE_UPDATE_SOURCE=$url KELVANE_UPDATE_CACHE=$work/cache
game_updater=$bundle/MacOS/kelvane-updater

echo "== update actions against the $mb MB package: $runs runs each"
: >"$work/out/times.txt"
for _ in $(seq "$runs"); do
  rm -rf "$work/cache"
  expect="" time_run download sh -c "'$game_updater' --update download | grep -q '\"state\":\"ready\"'"
  rm -f "$work/out/anchor.bin"
  expect="" time_run download-anchor sh -c "curl -s -o '$work/out/feed.bin' '$url/releases.mac.signed.json' && \
    curl -s -o '$work/out/anchor.bin' '$url/$(basename "$package")' && \
    openssl dgst -sha256 '$work/out/anchor.bin' >/dev/null && \
    python3 '$root/bench/content/anchor_content_tree.py' '$work/out/anchor.bin' >/dev/null"
done
# Short commands: medians of many runs timed in-process (finer than /usr/bin/time's 10 ms). The check
# runs with nothing prepared: with a prepared package it verifies that package's contents first.
rm -rf "$work/cache"
cp /bin/true "$bundle/MacOS/KelvanesGame"
python3 - "$game_updater" "$bundle/MacOS/KelvanesGame" "$url/releases.mac.signed.json" >>"$rows" <<'PY'
import statistics, subprocess, sys, time
updater, game, feed = sys.argv[1:4]

def median_ms(command, runs=31, check=None):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        times.append((time.perf_counter() - start) * 1000)
        if done.returncode != 0 or (check and check not in done.stdout):
            sys.exit(f"{command}: status {done.returncode}, output {done.stdout!r}")
    return statistics.median(times)

# The anchor is the curl command fetching the same feed: the start of a program that links libcurl, and
# the request, with no checking at all.
check = median_ms([updater, "--update", "check"], check=b'"state":"available"')
fetch = median_ms(["curl", "-s", "-o", "/dev/null", feed])
print(f"--update check (nothing prepared), median wall time\t{check:.1f} ms\t{fetch:.1f} ms\t{check / fetch:.2f}\t< 30 ms")
launched, direct = [], []
for _ in range(3):  # alternate, so load from elsewhere falls on both alike
    launched.append(median_ms([updater]))
    direct.append(median_ms([game]))
l, d = statistics.median(launched), statistics.median(direct)
print(f"launcher overhead, trivial game, median\t{l:.1f} ms\t{d:.1f} ms\t+{l - d:.1f} ms\t< 5 ms added")
PY
row "--update download, $mb MB" download download-anchor time "<= 0.8"

echo
echo "processors: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$rows" <<'PY'
import sys
rows = [("figure", "ours", "anchor", "ratio", "goal")] + [tuple(l.rstrip("\n").split("\t")) for l in open(sys.argv[1])]
widths = [max(len(r[i]) for r in rows) for i in range(5)]
for n, r in enumerate(rows):
    print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    if n == 0:
        print("  ".join("-" * w for w in widths))
PY
