#!/usr/bin/env bash
# Installs the Debian packages the bridge, its tests and benchmarks need.
# Does nothing when everything is already there; runs `apt-get update` once
# before installing, because a fresh machine may have empty package lists.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libboost-dev libssl-dev libcurl4-openssl-dev
  libpng-dev libjpeg62-turbo-dev libgif-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev rapidjson-dev nlohmann-json3-dev libtomlplusplus-dev
  zbar-tools qrencode
)
# The chat page's browser test: Debian's Chromium, a CJK font for its screenshot, and Node.js
# with npm for the test's driver (Node's own packages, when it came from elsewhere, are kept).
if [ "${BRIDGE_WITH_BROWSER:-1}" = 1 ]; then
  packages+=(chromium fonts-wqy-microhei)
  if ! command -v npm >/dev/null; then packages+=(nodejs npm); fi
fi
# The fuzz target needs clang's libFuzzer; the tests run it when clang is present.
# test.sh's sanitizer trees link with lld, much faster than the default linker, when it is there.
if [ "${BRIDGE_WITH_FUZZ:-1}" = 1 ]; then packages+=(clang-14 libclang-rt-14-dev lld); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q </dev/null
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
