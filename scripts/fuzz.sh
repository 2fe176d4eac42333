#!/usr/bin/env bash
# Builds the libFuzzer harnesses (tests/fuzz) in build/fuzz with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each target in turn for SECONDS (default 60) on one core.
#   scripts/fuzz.sh [SECONDS] [TARGET...]      e.g. scripts/fuzz.sh 600 fuzz_feed
# Corpora grow in build/fuzz/corpus/<target> (seeded from tests/fuzz/make_seeds.py); a crashing input is
# kept in build/fuzz/artifacts/<target>/ and ends the script with status 1. One line per target reports
# the executions made.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
build=build/fuzz

bash scripts/install-deps.sh >/dev/null
if [[ ! -f $build/CMakeCache.txt ]]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_FUZZ=ON >/dev/null
fi
targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
mkdir -p "$build/logs"
if ! cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >"$build/logs/build.log" 2>&1; then
  tail -n 40 "$build/logs/build.log"
  exit 1
fi

python3 tests/fuzz/make_seeds.py "$build/seeds"
status=0
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  artifacts=$build/artifacts/$target
  log=$build/logs/$target.log
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  if "$build/tests/fuzz/$target" "$corpus" "$build/seeds/$target" -max_total_time="$seconds" -timeout=10 \
       -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1; then
    result=ok
  else
    result="FAILED (see $log and $artifacts)"
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "$target: ${runs:-?} executions in ${seconds} s, corpus $(ls "$corpus" | wc -l) inputs: $result"
done
exit "$status"
