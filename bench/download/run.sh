#!/bin/sh
# Package download benchmark: the updater's download (bench_download: resume file, 64 KiB chunks, flush
# to storage, SHA-256 check of the file, rename) against the anchor `curl -s -o FILE URL` followed by
# `openssl dgst -sha256 FILE`, both from one nginx on 127.0.0.1, in the same run.
# Goals: wall time at most 1.15 x the anchor's; peak resident memory at most 16 MiB and within 2 MiB
# between the 100 MB and the 800 MB package.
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

. "$(dirname "$0")/../local_nginx.sh"

# One run of a command: "WALL_SECONDS PEAK_RSS_KIB" from /usr/bin/time.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/out/time.txt" "$@" >/dev/null
  cat "$work/out/time.txt"
}

# The two commands alternate, so that load from elsewhere on the machine falls on both alike.
for mb in 100 800; do
  name="pkg-$mb.nupkg"
  size=$(stat -c %s "$work/www/$name")
  sha=$(openssl dgst -sha256 -r "$work/www/$name" | cut -d' ' -f1)
  echo "== $mb MB package ($size bytes), $runs alternating runs each (after one warm-up of each)"
  : > "$work/out/runs-$mb.txt"
  for i in $(seq 0 "$runs"); do
    anchor=$(measure sh -c "curl -s -o $work/out/anchor.bin $url/$name && openssl dgst -sha256 $work/out/anchor.bin")
    updater=$(measure "$bench" "$url" "$name" "$size" "$sha" "$work/out/updater.partial")
    cmp "$work/out/updater.partial" "$work/www/$name"
    [ "$i" -eq 0 ] || echo "$anchor $updater" >> "$work/out/runs-$mb.txt"
  done
  python3 - "$work/out/runs-$mb.txt" "$mb" <<'PY'
import statistics, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[1])]
anchor = statistics.median(r[0] for r in rows)
updater = statistics.median(r[2] for r in rows)
ratios = sorted(r[2] / r[0] for r in rows)
print(f"wall time (median): anchor {anchor:.2f} s, updater {updater:.2f} s, ratio {updater / anchor:.3f} "
      f"(per-run ratios {', '.join(f'{x:.2f}' for x in ratios)}; goal <= 1.15)")
print(f"peak resident memory: updater {max(r[3] for r in rows) / 1024:.1f} MiB max over runs (goal <= 16); "
      f"anchor's largest process {max(r[1] for r in rows) / 1024:.1f} MiB")
PY
done
rm -f "$work/out/anchor.bin" "$work/out/updater.partial" "$work/out/time.txt"
