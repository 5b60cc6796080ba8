#!/usr/bin/env bash
# Installs what is missing, builds a release build in build/ and starts the bridge:
#   ./run.sh OPQ_PORT ONEBOT_WS_URL BOT_QQ [WEB_ADDRESS] [--sign-in-group=GROUP]
set -euo pipefail
cd "$(dirname "$0")"
BRIDGE_WITH_FUZZ=0 ./scripts/install_deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIDGE_TESTS=OFF -DBRIDGE_BENCH=OFF >/dev/null
cmake --build build --target opqbridge -- -j"$(nproc)" >/dev/null
exec ./build/src/opqbridge "$@"
