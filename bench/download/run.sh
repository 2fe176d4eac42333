#!/bin/sh
# Package download benchmark: the updater's download (bench_download: resume file, 64 KiB chunks hashed
# as they are written, flush to storage, rename) against the anchor `curl -s -o FILE URL` followed by
# `openssl dgst -sha256 FILE`, both from one nginx on 127.0.0.1, in the same run. Then the framework's
# whole-file check of a downloaded package (bench_download verify) against `openssl dgst -sha256` on the
# same cached file, also alternating.
# Goals: wall time at most 1.15 x the anchor's; peak resident memory at most 16 MiB and within 2 MiB
# between the 100 MB and the 800 MB package; the whole-file check about the cost of openssl's.
# Usage: bench/download/run.sh BUILD_DIR   (BUILD_DIR holds bench/download/bench_download)
set -eu
build=${1:?usage: run.sh BUILD_DIR}
bench="$build/bench/download/bench_download"
[ -x "$bench" ] || { echo "build the bench_download target first" >&2; exit 2; }
work=${KELVANE_BENCH_DIR:-/tmp/kelvane-bench-download}
runs=${KELVANE_BENCH_RUNS:-5}
mkdir -p "$work/www" "$work/out" "$work/nginx"

for mb in 100 800; do
  [ -f "$work/www/pkg-$mb.nupkg" ] || head -c $((mb * 1000 * 1000)) /dev/urandom > "$work/www/pkg-$mb.nupkg"
done

. "$(dirname "$0")/../../scripts/local-nginx.sh"
start_local_nginx "$work/nginx" "$work/www" "sendfile on;"
trap stop_local_nginx EXIT
url="http://127.0.0.1:$nginx_port"

# One run of a command: "WALL_SECONDS PEAK_RSS_KIB" from /usr/bin/time.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/out/time.txt" "$@" >/dev/null
  cat "$work/out/time.txt"
}

# Runs two shell commands alternately, one warm-up of each and then $runs measured pairs, with `check`
# after each pair, and prints the medians. Alternating makes load from elsewhere on the machine fall on
# both alike. Usage: compare TITLE ANCHOR_NAME ANCHOR_COMMAND UPDATER_NAME UPDATER_COMMAND [CHECK]
compare() {
  echo "== $1, $runs alternating runs each (after one warm-up of each)"
  : > "$work/out/runs.txt"
  for i in $(seq 0 "$runs"); do
    anchor=$(measure sh -c "$3")
    updater=$(measure sh -c "$5")
    sh -c "${6:-true}"
    [ "$i" -eq 0 ] || echo "$anchor $updater" >> "$work/out/runs.txt"
  done
  python3 - "$work/out/runs.txt" "$2" "$4" <<'PY'
import statistics, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[1])]
anchor_name, updater_name = sys.argv[2], sys.argv[3]
anchor = statistics.median(r[0] for r in rows)
updater = statistics.median(r[2] for r in rows)
ratios = sorted(r[2] / r[0] for r in rows)
print(f"wall time (median): {anchor_name} {anchor:.2f} s, {updater_name} {updater:.2f} s, "
      f"ratio {updater / anchor:.3f} (per-run ratios {', '.join(f'{x:.2f}' for x in ratios)})")
print(f"peak resident memory: {updater_name} {max(r[3] for r in rows) / 1024:.1f} MiB max over runs; "
      f"{anchor_name} {max(r[1] for r in rows) / 1024:.1f} MiB")
PY
}

for mb in 100 800; do
  name="pkg-$mb.nupkg"
  file="$work/www/$name"
  size=$(stat -c %s "$file")
  sha=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
  compare "download of the $mb MB package ($size bytes); goals: ratio <= 1.15, memory <= 16 MiB" \
    "curl+openssl" "curl -s -o $work/out/anchor.bin $url/$name && openssl dgst -sha256 $work/out/anchor.bin" \
    "updater" "$bench $url $name $size $sha $work/out/updater.partial" \
    "cmp $work/out/updater.partial $file"
  compare "whole-file check of the $mb MB package; goal: about the anchor's cost" \
    "openssl-dgst-sha256" "openssl dgst -sha256 $file" \
    "verify_downloaded_file" "$bench verify $file $size $sha"
done
rm -f "$work/out/anchor.bin" "$work/out/updater.partial" "$work/out/time.txt" "$work/out/runs.txt"
