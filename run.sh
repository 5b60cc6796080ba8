#!/usr/bin/env bash
# Installs what is missing, builds a release build in build/ and starts the bridge:
#   ./run.sh OPQ_PORT ONEBOT_WS_URL BOT_QQ [WEB_ADDRESS] [--sign-in-group=GROUP]
# or the playground: the simulated OPQ with its chat page, and the bridge against it:
#   ./run.sh --demo ONEBOT_WS_URL [--world FILE]
# BRIDGE_PREBUILT_DIR=DIR runs the programs already built in DIR (no install, no build).
set -euo pipefail
cd "$(dirname "$0")"

build=${BRIDGE_PREBUILT_DIR:-build}
targets=(opqbridge)
[ "${1:-}" = "--demo" ] && targets+=(opq-sim)
if [ -z "${BRIDGE_PREBUILT_DIR:-}" ]; then
  BRIDGE_WITH_FUZZ=0 BRIDGE_WITH_BROWSER=0 ./scripts/install_deps.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIDGE_TESTS=OFF -DBRIDGE_BENCH=OFF >/dev/null
  cmake --build build --target "${targets[@]}" -- -j"$(nproc)" >/dev/null
fi
[ "${1:-}" = "--demo" ] || exec "$build/src/opqbridge" "$@"

shift
if [ $# -ne 1 ] && [ $# -ne 3 ]; then
  echo "usage: ./run.sh --demo ONEBOT_WS_URL [--world FILE]" >&2
  exit 2
fi
onebot_url=$1
world=()
if [ $# -eq 3 ]; then
  [ "$2" = "--world" ] || { echo "usage: ./run.sh --demo ONEBOT_WS_URL [--world FILE]" >&2; exit 2; }
  world=(--world "$(realpath "$3")")
fi

# The bridge runs in a directory of its own, with a saved login for the simulated account, so
# the playground leaves nothing in the build's program directory.
demo=$build/demo
mkdir -p "$demo"
sim_log=$demo/opq-sim.log
# The log exists before the simulator starts: the loop below reads it at once, and under set -e
# a read of a file the background process has not opened yet would end the script.
: >"$sim_log"
# The simulator is told the application's address so that its page shows that side too.
"$build/src/sim/opq-sim" --port 0 --onebot-url "$onebot_url" "${world[@]}" >"$sim_log" 2>&1 &
sim_pid=$!
stop_sim() { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; }
trap stop_sim EXIT
trap 'exit 130' INT TERM

started=""
for _ in $(seq 100); do
  started=$(sed -n 's/^opq-sim: OPQ on port \([0-9]*\), bot QQ \([0-9]*\).*/\1 \2/p' "$sim_log")
  [ -n "$started" ] && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$started" ]; then
  echo "The simulator did not start:" >&2
  cat "$sim_log" >&2
  exit 1
fi
read -r port bot <<<"$started"

ln -f "$build/src/opqbridge" "$demo/opqbridge" 2>/dev/null || cp -f "$build/src/opqbridge" "$demo/opqbridge"
mkdir -p "$demo/UsersConf"
: >"$demo/UsersConf/$bot.conf"

echo "Chat page: http://127.0.0.1:$port/"
echo "Simulated QQ account $bot on OPQ port $port; the bridge connects to $onebot_url."
echo "Press Enter or Ctrl-C to stop both."
(cd "$demo" && ./opqbridge "$port" "$onebot_url" "$bot")
