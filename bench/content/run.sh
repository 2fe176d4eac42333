#!/bin/sh
# Content tree digest of a package: the updater's code on one thread and on every core, against the
# anchor a release engineer would write (anchor_content_tree.py: Python's zipfile and hashlib, 64 KiB
# reads), all measured in the same run. Then a package of many tiny entries, where `unzip -tq` (which
# checks every CRC-32 and hashes nothing) is the floor to compare with, and whole-file verification of
# the largest package against `openssl dgst -sha256`. Packages are made under $BENCH_DATA (default
# /tmp/kelvane-bench-content) when
# missing.
#
# usage: bench/content/run.sh BUILD_DIR [SIZE_MB ...]     (default sizes: 100 800)
#   BUILD_DIR holds bench/content/bench_content_tree and bench_file_digest (configure with
#   -DKELVANE_BUILD_BENCH=ON). SMALL_COUNT (default 100000) sets the tiny-entry package; 0 skips it.
# Each command runs ROUNDS times (default 3), interleaved; reported are the best wall time, the best
# processor time (user + system, which a busy shared machine distorts less) and the largest peak
# resident memory. Ratios are against the first command of each group.
set -eu
build=$1
shift
[ $# -gt 0 ] || set -- 100 800
program=$build/bench/content/bench_content_tree
file_digest=$build/bench/content/bench_file_digest
here=$(cd "$(dirname "$0")" && pwd)
data=${BENCH_DATA:-/tmp/kelvane-bench-content}
rounds=${ROUNDS:-3}
small=${SMALL_COUNT:-100000}
mkdir -p "$data"

# Appends "NAME wall-seconds peak-KiB cpu-seconds" for one command to $data/runs.txt, after checking
# its output against the expected text ("-" skips the check).
measure() {
  name=$1 expected=$2
  shift 2
  got=$(/usr/bin/time -f '%e %M %U %S' -o "$data/time.txt" "$@")
  [ "$expected" = - ] || [ "$got" = "$expected" ] ||
    { echo "wrong output: $* gave $got, expected $expected" >&2; exit 1; }
  awk -v name="$name" '{ print name, $1, $2, $3 + $4 }' "$data/time.txt" >> "$data/runs.txt"
}

# Prints the best figures of each named command, with ratios against the first one.
report() {
  awk -v names="$*" '
    { if (!($1 in wall) || $2 < wall[$1]) wall[$1] = $2
      if (!($1 in cpu) || $4 < cpu[$1]) cpu[$1] = $4
      if ($3 > rss[$1]) rss[$1] = $3 }
    END {
      n = split(names, order, " ")
      for (k = 1; k <= n; k++) {
        m = order[k]
        printf "  %-10s wall %7.3f s (%5.2fx)  cpu %7.3f s (%5.2fx)  peak RSS %6.1f MiB\n",
               m, wall[m], wall[order[1]] / wall[m], cpu[m], cpu[order[1]] / cpu[m], rss[m] / 1024
      }
    }' "$data/runs.txt"
}

echo "processors: $(nproc); $(python3 --version); sha_ni: $(grep -c -w sha_ni /proc/cpuinfo || true);" \
     "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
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
  report anchor one all
done

if [ "$small" -gt 0 ]; then
  package=$data/small-$small.nupkg
  [ -f "$package" ] || python3 "$here/make_small_package.py" "$package" "$small"
  expected=$(python3 "$here/anchor_content_tree.py" "$package")
  : > "$data/runs.txt"
  i=0
  while [ $i -lt "$rounds" ]; do
    measure unzip-t - unzip -tq "$package"
    measure anchor "$expected" python3 "$here/anchor_content_tree.py" "$package"
    measure one "$expected" "$program" "$package" 1
    measure all "$expected" "$program" "$package" 0
    i=$((i + 1))
  done
  echo "package of $small tiny deflated entries, $(($(stat -c %s "$package") / 1048576)) MiB on disk"
  report unzip-t anchor one all
fi

# Whole-file verification of the last package of the sizes given.
package=$data/bench-$(echo "$@" | awk '{ print $NF }').nupkg
sha=$(openssl dgst -sha256 -r "$package" | cut -d' ' -f1)
: > "$data/runs.txt"
i=0
while [ $i -lt "$rounds" ]; do
  measure openssl - openssl dgst -sha256 "$package"
  measure updater "$sha" "$file_digest" "$package" "$sha" updater
  measure framework "$sha" "$file_digest" "$package" "$sha" framework
  i=$((i + 1))
done
echo "whole-file verification of $(basename "$package") ($(($(stat -c %s "$package") / 1048576)) MiB)"
report openssl updater framework
