#!/usr/bin/env bash
# Installs Koishi with its OneBot adapter for the interop tests into DEST, as package.json and
# package-lock.json beside this script pin them (npm ci from the npm registry). Once: while the
# lock file and node are unchanged, a later run only checks the installation.
#
#   setup.sh DEST
#
# Exit 0: ready, DEST/READY names node. Exit 77 (CTest's "skipped"): not installed, the reason
# on standard output and in DEST.skipped, where the tests read it.
#
# The adapter's HTTP event route is broken as published; patch-http-route.js mends this
# installed copy, and DEST/HTTP_ROUTE_PATCHED (or DEST/HTTP_ROUTE_UNPATCHED, with the reason,
# which the HTTP case skips with) says how that went.
set -uo pipefail
dest=${1:?usage: setup.sh DEST}
here=$(cd "$(dirname "$0")" && pwd)

skip() {
  mkdir -p "$(dirname "$dest")"
  echo "SKIPPED: the Koishi interop tests do not run: $*" | tee "$dest.skipped"
  exit 77
}

# Idempotent: it knows a route it mended before.
patch_http_route() {
  rm -f "$dest/HTTP_ROUTE_PATCHED" "$dest/HTTP_ROUTE_UNPATCHED"
  local said
  if said=$("$node" "$here/patch-http-route.js" "$dest/node_modules/koishi-plugin-adapter-onebot" 2>&1); then
    echo "$said" | tee "$dest/HTTP_ROUTE_PATCHED"
  else
    echo "$said" | tee "$dest/HTTP_ROUTE_UNPATCHED"
  fi
}

rm -f "$dest.skipped"
node=$(command -v node) || skip "node is missing"
command -v npm >/dev/null || skip "npm is missing"
major=$("$node" -p 'process.versions.node.split(".")[0]' 2>/dev/null) || skip "node does not run"
[ "$major" -ge 18 ] 2>/dev/null || skip "node $("$node" --version) is older than Koishi's 18"

key=$({ "$node" --version; cat "$here/package.json" "$here/package-lock.json"; } | sha256sum |
  cut -d' ' -f1)
if [ -f "$dest/READY" ] && [ "$(cat "$dest/KEY" 2>/dev/null)" = "$key" ] &&
  [ -f "$dest/node_modules/koishi-plugin-adapter-onebot/package.json" ]; then
  echo "Koishi ready in $dest (installed before)"
  patch_http_route
  exit 0
fi

rm -rf "$dest"
mkdir -p "$dest"
cp "$here/package.json" "$here/package-lock.json" "$dest/"
log="$dest.log"
# No package here needs its install scripts; without them nothing runs but npm itself.
if ! (cd "$dest" && timeout 240 npm ci --ignore-scripts --no-audit --no-fund \
  --loglevel=error </dev/null) >"$log" 2>&1; then
  tail -n 20 "$log"
  rm -rf "$dest"
  skip "npm ci failed (the last lines of $log are above)"
fi
echo "$key" >"$dest/KEY"
echo "$node" >"$dest/READY"
echo "Koishi installed in $dest"
patch_http_route
