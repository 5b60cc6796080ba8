#!/usr/bin/env bash
# Installs NoneBot2 2.5.0 with nonebot-adapter-onebot 2.4.6 for the interop tests into the venv
# DEST, offline, with the install.sh of the client folder CLIENT (its wheels beside it). Once:
# while python3, pydantic and the client folder are unchanged, a later run only checks the venv.
#
#   setup.sh DEST CLIENT
#
# Exit 0: ready, DEST/READY names the venv's python. Exit 77 (CTest's "skipped"): not installed,
# the reason on standard output and in DEST.skipped, where the tests read it.
set -uo pipefail
dest=${1:?usage: setup.sh DEST CLIENT}
client=${2:-}

skip() {
  mkdir -p "$(dirname "$dest")"
  echo "SKIPPED: the NoneBot2 interop tests do not run: $*" | tee "$dest.skipped"
  exit 77
}

rm -f "$dest.skipped"
if [ -z "$client" ] || [ ! -f "$client/install.sh" ]; then
  skip "no NoneBot2 client folder (shared/clients/nonebot2 beside the repository, or" \
    "-DBRIDGE_NONEBOT_CLIENT_DIR=...)"
fi
command -v python3 >/dev/null || skip "python3 is missing"
pydantic=$(python3 -c 'import pydantic; print(pydantic.VERSION)' 2>/dev/null) ||
  skip "python3 ($(python3 --version 2>&1)) has no pydantic (NoneBot2 needs pydantic 2)"
[ "${pydantic%%.*}" = 2 ] || skip "python3 has pydantic $pydantic; NoneBot2 needs pydantic 2"

key=$({ python3 --version; echo "$pydantic"; cat "$client/install.sh"; ls -l "$client/wheels"; } 2>&1 |
  sha256sum | cut -d' ' -f1)
if [ -f "$dest/READY" ] && [ "$(cat "$dest/KEY" 2>/dev/null)" = "$key" ] &&
  "$dest/bin/python" -c 'import nonebot.adapters.onebot.v11' 2>/dev/null; then
  echo "NoneBot2 ready in $dest (installed before)"
  exit 0
fi

rm -rf "$dest"
mkdir -p "$(dirname "$dest")"
log="$dest.log"
if ! bash "$client/install.sh" "$dest" >"$log" 2>&1; then
  tail -n 20 "$log"
  rm -rf "$dest"
  skip "its offline install failed (the last lines of $log are above)"
fi
echo "$key" >"$dest/KEY"
echo "$dest/bin/python" >"$dest/READY"
echo "NoneBot2 installed in $dest"
