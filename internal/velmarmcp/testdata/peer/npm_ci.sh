#!/usr/bin/env bash
# npm_ci.sh SOURCE_FOLDER BUILD_FOLDER
#
# Installs the pinned MCP TypeScript SDK client (package-lock.json) and the
# peer check script into the build folder, for the peer check test. Exits 77
# (the test is skipped) when node 20 or npm is missing; npm failures fail.
set -euo pipefail
src="$1"
dest="$2"
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "peer check: node and npm are not installed (scripts/install-deps.sh adds them); skipped"
  exit 77
fi
major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "$major" -lt 20 ]; then
  echo "peer check: node $(node --version) is older than 20; skipped"
  exit 77
fi
mkdir -p "$dest"
cp "$src/package.json" "$src/package-lock.json" "$src/peer_check.mjs" "$dest/"
if [ -d "$dest/node_modules/@modelcontextprotocol/sdk" ] && cmp -s "$src/package-lock.json" "$dest/.installed-lock.json"; then
  echo "peer check: the pinned client is installed"
  exit 0
fi
cd "$dest"
rm -f .installed-lock.json
npm ci --no-audit --no-fund --fetch-timeout=60000 --fetch-retries=2
cp package-lock.json .installed-lock.json
