#!/bin/sh
# Content tree digest of a package: the updater's code on one thread and on every core, against the
# anchor a release engineer would write (anchor_content_tree.py: Python's zipfile and hashlib, 64 KiB
# reads), all measured in the same run. Packages are made under /tmp/kelvane-bench when missing.
#
# usage: bench/content/run.sh BENCH_PROGRAM [SIZE_MB ...]     (default sizes: 100 800)
#   BENCH_PROGRAM is the built bench_content_tree (configure with -DKELVANE_BUILD_BENCH=ON).
# Each command runs ROUNDS times (default 3), interleaved; reported are the best wall time, the best
# processor time (user + system, which a busy shared machine distorts less) and the largest peak
# resident memory.
set -eu
program=$1
shift
[ $# -gt 0 ] || set -- 100 800
here=$(cd "$(dirname "$0")" && pwd)
data=/tmp/kelvane-bench
rounds=${ROUNDS:-3}
mkdir -p "$data"

# Appends "NAME wall-seconds peak-KiB cpu-seconds" for one command to $data/runs.txt, after checking
# its output against the expected digest.
measure() {
  name=$1 expected=$2
  shift 2
  got=$(/usr/bin/time -f '%e %M %U %S' -o "$data/time.txt" "$@")
  [ "$got" = "$expected" ] || { echo "digest mismatch: $* gave $got, expected $expected" >&2; exit 1; }
  awk -v name="$name" '{ print name, $1, $2, $3 + $4 }' "$data/time.txt" >> "$data/runs.txt"
}

echo "processors: $(nproc); $(python3 --version); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for size in "$@"; do
  package=$data/bench-$size.nupkg
  [ -f "$package" ] || python3 "$here/make_package.py" "$package" "$size"
  expected=$(python3 "$here/anchor_content_tree.py" "$package")
  : > "$data/runs.txt"
  i=0
  while [ $i -lt "$rounds" ]; do
    measure anchor "$expected" python3 "$here/anchor_content_tree.py" "$package"
    measure one "$expected" "$program" "$package" 1
    measure all "$expected" "$program" "$package" 0
    i=$((i + 1))
  done
  echo "package of ${size} MB content, $(($(stat -c %s "$package") / 1048576)) MiB on disk, digest $expected"
  awk '
    { if (!($1 in wall) || $2 < wall[$1]) wall[$1] = $2
      if (!($1 in cpu) || $4 < cpu[$1]) cpu[$1] = $4
      if ($3 > rss[$1]) rss[$1] = $3 }
    END {
      split("anchor one all", order, " ")
      for (k = 1; k <= 3; k++) {
        n = order[k]
        printf "  %-7s wall %7.2f s (%5.2fx)  cpu %7.2f s (%5.2fx)  peak RSS %6.1f MiB\n",
               n, wall[n], wall["anchor"] / wall[n], cpu[n], cpu["anchor"] / cpu[n], rss[n] / 1024
      }
    }' "$data/runs.txt"
done
