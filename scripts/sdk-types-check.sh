#!/usr/bin/env bash
# sdk-types-check.sh BUILD_DIR
#
# Holds the request bodies that the provider tests send against the official
# SDKs' request-parameter types (tests/sdk-types: @anthropic-ai/sdk and
# openai, pinned by its package-lock.json): runs BUILD_DIR's provider test
# binary with VELMAR_CAPTURE_REQUEST_BODIES set, then type-checks every
# distinct captured body with tsc --strict (tests/sdk-types/check.mjs), so a
# field or value the real service would refuse fails here. node_modules is
# installed with `npm ci --ignore-scripts` only when package-lock.json changed
# since the last install. The npm cache is $npm_config_cache when set (CI
# keeps it under the build folder), else npm's own.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:?usage: sdk-types-check.sh BUILD_DIR}"
case "$dir" in /*) ;; *) dir="$REPO/$dir" ;; esac
bin="$dir/internal/provider/velmar_provider_test"
[ -x "$bin" ] || { echo "sdk-types-check: $bin is not built" >&2; exit 1; }
command -v npm >/dev/null 2>&1 || { echo "sdk-types-check: npm is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }

cd "$REPO/tests/sdk-types"
marker="node_modules/.velmar-lock"
if ! cmp -s package-lock.json "$marker" 2>/dev/null; then
  npm ci --ignore-scripts --no-audit --no-fund --prefer-offline --loglevel=error
  cp package-lock.json "$marker"
fi

bodies="$(mktemp -d "${TMPDIR:-/tmp}/velmar-bodies.XXXXXX")"
trap 'rm -rf "$bodies"' EXIT
# The provider tests' own verdict belongs to the test tree's entry; here they
# only have to run through for their bodies to be complete.
if ! VELMAR_CAPTURE_REQUEST_BODIES="$bodies" "$bin" >"$bodies/tests.log" 2>&1; then
  tail -n 40 "$bodies/tests.log"
  echo "sdk-types-check: the provider tests failed (their output's end above)" >&2
  exit 1
fi
node check.mjs "$bodies"
