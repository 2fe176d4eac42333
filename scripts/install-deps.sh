#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need, skipping those already present.
# Runs `apt-get update` at most once, and only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev libsodium-dev libssl-dev libzip-dev libexpat1-dev nlohmann-json3-dev libidn2-dev zlib1g-dev
  libzstd-dev libisal-dev zstd
  libgtest-dev libgmock-dev libcpp-httplib-dev ca-certificates
  nginx-light openssl zip python3
  clang-16 libclang-rt-16-dev
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
