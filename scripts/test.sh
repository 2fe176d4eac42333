#!/usr/bin/env bash
# Builds everything and runs every test twice: in the normal build and under AddressSanitizer with
# UndefinedBehaviorSanitizer, warnings as errors in both. Then builds the programs once as a deployer
# would: a plain Release build with a configuration document of their own, which must stay buildable.
# Then runs each fuzz target for a few seconds. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
for preset in default asan; do
  echo "== ${preset}: configure and build"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  echo "== ${preset}: tests"
  ctest --preset "${preset}" -j "${jobs}" --timeout 300
done

echo "== fuzz smoke: every libFuzzer target for a few seconds (scripts/fuzz.sh runs them longer)"
bash scripts/fuzz.sh "${KELVANE_FUZZ_SMOKE_SECONDS:-5}"

echo "== deployer: plain Release build with a configuration document of its own"
deployer=build/deployer
mkdir -p "$deployer"
# A throwaway release key: only the public half goes into the document.
public_key=$(openssl genpkey -algorithm ed25519 | openssl pkey -pubout -outform DER | tail -c 32 | base64)
printf '{"base_url":"https://updates.example.com/updates","public_key":"%s","protocol":1}\n' "$public_key" \
  > "$deployer/updater-config.json"
cmake -S . -B "$deployer" -DCMAKE_BUILD_TYPE=Release -DKELVANE_CONFIG_FILE="$PWD/$deployer/updater-config.json" \
  -DKELVANE_BUILD_TESTS=OFF -DKELVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$deployer" -j "${jobs}"
