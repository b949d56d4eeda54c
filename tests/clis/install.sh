#!/usr/bin/env bash
# install.sh [DEST]
#
# Installs the real coding CLIs pinned by tests/clis/package-lock.json into
# DEST (default: $VELMAR_CLIS_DIR, else ~/.cache/velmar-clis), once per lock:
# an install whose lock matches is kept, as scripts/web-build.sh keeps its
# npm install. The CLIs' own update checks and telemetry are off wherever the
# tests run them, and they run only in a loopback-only network namespace. Exits 77 (skipped) without node 20 and npm.
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
dest="${1:-${VELMAR_CLIS_DIR:-$HOME/.cache/velmar-clis}}"
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "coding CLIs: node and npm are not installed; skipped"
  exit 77
fi
if [ "$(node -p 'process.versions.node.split(".")[0]')" -lt 20 ]; then
  echo "coding CLIs: node $(node --version) is older than 20; skipped"
  exit 77
fi
mkdir -p "$dest"
# One install at a time (scripts/test.sh starts one early, beside the builds;
# the test's own call then waits for it and finds it done).
exec 9>"$dest/.install.lock"
flock 9
if [ -x "$dest/node_modules/.bin/claude" ] && cmp -s "$src/package-lock.json" "$dest/.installed-lock.json"; then
  echo "coding CLIs: the pinned versions are installed in $dest"
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dest/"
cd "$dest"
rm -f .installed-lock.json
DISABLE_AUTOUPDATER=1 npm ci --no-audit --no-fund --fetch-timeout=60000 --fetch-retries=2
cp package-lock.json .installed-lock.json
echo "coding CLIs: installed in $dest"
