#!/usr/bin/env bash
# Installs the browser test's npm packages (tests/browser/package-lock.json) when they are
# missing or the lock file changed. No browser is downloaded: the test uses Debian's Chromium.
set -euo pipefail
cd "$(dirname "$0")/../tests/browser"
command -v npm >/dev/null || { echo "npm is missing: the browser test will be skipped"; exit 0; }
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi
