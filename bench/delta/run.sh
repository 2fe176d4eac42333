#!/bin/sh
# Delta packages: `kelvane-release delta` and `patch` against zstd's own patching, file by file
# (`zstd -3 --long=27 --patch-from=OLD NEW` for each changed file, `zstd -3 --long=27` for each added
# one, and the same for applying), all measured in the same run. `patch` runs once pinned to one core
# (its rebuilt output per second) and once on every core beside `cp` of the old package plus one content
# tree pass of the result.
#
# usage: bench/delta/run.sh BUILD_DIR [CASE ...]     (cases: asset many large huge; default: asset many large)
#   BUILD_DIR holds the built kelvane-release, bench_content_tree and bench_rebuild (the default preset
#   builds them).
# Data goes under /tmp/kelvane-bench/delta and is made once per case (see make_apps.py).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
data=/tmp/kelvane-bench/delta

# Runs a command; prints "wall-seconds cpu-seconds peak-MiB".
measure() {
  /usr/bin/time -f '%e %U %S %M' -o "$data/time.txt" "$@" > /dev/null
  awk '{ printf "%.2f %.2f %.1f\n", $1, $2 + $3, $4 / 1024 }' "$data/time.txt"
}

# The anchor, file by file: patch (or compress) every file of version 2 that version 1 lacks or has
# differently; applying rebuilds them. Prints the number of rebuilt bytes.
anchor_make() {
  dir=$1
  rm -rf "$dir/anchor" && mkdir -p "$dir/anchor"
  (cd "$dir/2" && find . -type f | sort) | while read -r f; do
    new=$dir/2/$f old=$dir/1/$f out=$dir/anchor/$(echo "${f#./}" | tr / _).zst
    if [ -f "$old" ]; then
      cmp -s "$old" "$new" && continue
      zstd -q -f -3 --long=27 --patch-from="$old" "$new" -o "$out"
    else
      zstd -q -f -3 --long=27 "$new" -o "$out"
    fi
  done
}
anchor_apply() {
  dir=$1
  (cd "$dir/2" && find . -type f | sort) | while read -r f; do
    old=$dir/1/$f patch=$dir/anchor/$(echo "${f#./}" | tr / _).zst
    [ -f "$patch" ] || continue
    if [ -f "$old" ]; then
      zstd -q -f -d --long=27 --patch-from="$old" "$patch" -o "$dir/anchor.out"
    else
      zstd -q -f -d --long=27 "$patch" -o "$dir/anchor.out"
    fi
  done
}
rebuilt_bytes() {
  dir=$1
  (cd "$dir/2" && find . -type f) | while read -r f; do
    if [ ! -f "$dir/1/$f" ] || ! cmp -s "$dir/1/$f" "$dir/2/$f"; then stat -c %s "$dir/2/$f"; fi
  done | awk '{ s += $1 } END { print s + 0 }'
}

# The rebuild alone, pinned to one core, for every file both versions have with different content
# (bench_rebuild: the patch made as `delta` makes it, then the best of three rebuilds as `patch` does
# them). Prints "BYTES SECONDS" summed over the files.
rebuild_rate() {
  dir=$1
  (cd "$dir/2" && find . -type f | sort) | while read -r f; do
    [ -f "$dir/1/$f" ] && ! cmp -s "$dir/1/$f" "$dir/2/$f" || continue
    taskset -c 0 "$rebuild" "$dir/1/$f" "$dir/2/$f" "$dir"
  done | sed -n 's/.*rebuilt \([0-9]*\) bytes in \([0-9.]*\) s.*/\1 \2/p' |
    awk '{ b += $1; t += $2 } END { printf "%d %.3f\n", b, t }'
}

# The anchor's two halves run as one command each, so that they are timed like ours.
case ${1:-} in
  --anchor-make) anchor_make "$2"; exit ;;
  --anchor-apply) anchor_apply "$2"; exit ;;
esac

build=$1
shift
[ $# -gt 0 ] || set -- asset many large
release=$build/tools/release/kelvane-release
tree=$build/bench/content/bench_content_tree
rebuild=$build/bench/delta/bench_rebuild
mkdir -p "$data"
echo "processors: $(nproc); $(zstd --version); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for case in "$@"; do
  dir=$data/$case
  [ -d "$dir/2" ] || python3 "$here/make_apps.py" "$case" "$dir"
  mkdir -p "$dir/out"
  for v in 1 2; do
    [ -f "$dir/out/Kelvanes-$v.0.0-full.nupkg" ] ||
      "$release" pack --app-dir "$dir/$v" --id Kelvanes --version "$v.0.0" --output-dir "$dir/out" > /dev/null
  done
  old=$dir/out/Kelvanes-1.0.0-full.nupkg
  new=$dir/out/Kelvanes-2.0.0-full.nupkg
  delta=$dir/out/Kelvanes-2.0.0-delta.nupkg
  rm -f "$delta" "$dir/patched.nupkg"
  sync

  ours_delta=$(measure "$release" delta --old "$old" --new "$new" --output-dir "$dir/out")
  anchor_delta=$(measure "$0" --anchor-make "$dir")
  anchor_size=$(cat "$dir"/anchor/*.zst | wc -c)
  rebuilt=$(rebuilt_bytes "$dir")
  one_core=$(measure taskset -c 0 "$release" patch --old "$old" --output "$dir/patched.nupkg" --delta "$delta")
  rm -f "$dir/patched.nupkg"
  all_cores=$(measure "$release" patch --old "$old" --output "$dir/patched.nupkg" --delta "$delta")
  anchor_patch=$(measure "$0" --anchor-apply "$dir")
  copy=$(measure cp "$old" "$dir/copy.nupkg")
  tree_pass=$(measure "$tree" "$dir/patched.nupkg" 0)
  rebuild_only=$(rebuild_rate "$dir")
  [ "$("$tree" "$dir/patched.nupkg")" = "$("$tree" "$new")" ] || { echo "patched package differs" >&2; exit 1; }
  rm -f "$dir/copy.nupkg" "$dir/anchor.out"

  full_size=$(stat -c %s "$new")
  delta_size=$(stat -c %s "$delta")
  echo "case $case: full package $full_size bytes, rebuilt content $rebuilt bytes"
  echo "$ours_delta $anchor_delta $one_core $all_cores $anchor_patch $copy $tree_pass $rebuild_only" | awk \
    -v full="$full_size" -v ds="$delta_size" -v as="$anchor_size" -v rebuilt="$rebuilt" '{
    printf "  delta size   ours %d  zstd file by file %d  (%.2fx of zstd, %.3f%% of the full package)\n", ds, as, ds / as, 100 * ds / full
    printf "  delta time   ours %.2f s (cpu %.2f s, peak %.1f MiB)  zstd %.2f s  (%.2fx of zstd)\n", $1, $2, $3, $4, $1 / $4
    printf "  patch, one core   %.2f s (cpu %.2f s, peak %.1f MiB): %.0f MB/s of rebuilt content\n", $7, $8, $9, rebuilt / $7 / 1e6
    if ($23 > 0) printf "  rebuild alone, one core   %.3f s for %d bytes of patched files: %.0f MB/s\n", $23, $22, $22 / $23 / 1e6
    printf "  patch, all cores  %.2f s (peak %.1f MiB)  zstd apply %.2f s\n", $10, $12, $13
    printf "  cp of the old package %.2f s + content tree pass %.2f s = %.2f s; patch is %.2fx of that\n", $16, $19, $16 + $19, $10 / ($16 + $19)
  }'
done
