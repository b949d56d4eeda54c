#!/usr/bin/env bash
# run.sh [VELMAR_BINARY [WEFTMAP_BINARY]]
#
# The end-to-end journeys of the web user interface: one real daemon (stub
# provider with e2e/stub_script.json, web/dist as its static folder, a
# throwaway home, a database of its own in the PostgreSQL of DATABASE_URL) and
# Debian's chromium driven by the pinned playwright-core, and a smoke journey
# in Debian's firefox-esr driven by the pinned puppeteer-core. Run it inside
# scripts/with-postgres.sh after scripts/web-build.sh and the release build
# (binaries default to build/, or VELMAR_BUILD_DIR). Screenshots go to
# build/web-e2e/ (VELMAR_WEB_E2E_OUT). Without chromium it skips (exit 77),
# except in CI (CI=true).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
REPO="$(cd "$HERE/../.." && pwd)"
BUILD="${VELMAR_BUILD_DIR:-$REPO/build}"
case "$BUILD" in /*) ;; *) BUILD="$REPO/$BUILD" ;; esac
VELMAR="${1:-$BUILD/cmd/velmar/velmar}"
WEFTMAP="${2:-$BUILD/cmd/velmar-weftmap/velmar-weftmap}"
OUT="${VELMAR_WEB_E2E_OUT:-$REPO/build/web-e2e}"

CHROMIUM="${VELMAR_CHROMIUM:-$(command -v chromium || true)}"
if [ -z "$CHROMIUM" ]; then
  if [ "${CI:-}" = true ]; then
    echo "web e2e: chromium is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
  echo "web e2e skipped: chromium is not installed (scripts/install-deps.sh installs it)"
  exit 77
fi
# Firefox ESR for the smoke journey beside the chromium ones; required in CI.
FIREFOX="${VELMAR_FIREFOX:-$(command -v firefox-esr || true)}"
if [ -z "$FIREFOX" ]; then
  if [ "${CI:-}" = true ]; then
    echo "web e2e: firefox-esr is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
  echo "web e2e: firefox-esr is not installed; the Firefox smoke journey is left out"
fi
[ -z "$FIREFOX" ] || [ -d "$REPO/web/node_modules/puppeteer-core" ] || { echo "web e2e: web/node_modules is not installed (scripts/web-build.sh)" >&2; exit 1; }
for f in "$VELMAR" "$WEFTMAP"; do
  [ -x "$f" ] || { echo "web e2e: $f is not built" >&2; exit 1; }
done
[ -f "$REPO/web/dist/index.html" ] || { echo "web e2e: web/dist is not built (scripts/web-build.sh)" >&2; exit 1; }
[ -d "$REPO/web/node_modules/playwright-core" ] || { echo "web e2e: web/node_modules is not installed (scripts/web-build.sh)" >&2; exit 1; }
[ -n "${DATABASE_URL:-}" ] || { echo "web e2e: DATABASE_URL is not set (run inside scripts/with-postgres.sh)" >&2; exit 1; }

# A database of its own beside the other tests' ones.
db="velmar_web_e2e_$$"
base="${DATABASE_URL%%\?*}"
query=""
[ "$base" != "$DATABASE_URL" ] && query="?${DATABASE_URL#*\?}"
admin_url="$DATABASE_URL"
e2e_url="${base%/*}/$db$query"
psql -q -v ON_ERROR_STOP=1 "$admin_url" -c "CREATE DATABASE \"$db\"" >/dev/null
cleanup() { psql -q "$admin_url" -c "DROP DATABASE IF EXISTS \"$db\" WITH (FORCE)" >/dev/null 2>&1 || true; }
trap cleanup EXIT

mkdir -p "$OUT"
status=0
E2E_DATABASE_URL="$e2e_url" E2E_VELMAR="$VELMAR" E2E_WEFTMAP="$WEFTMAP" E2E_CHROMIUM="$CHROMIUM" E2E_FIREFOX="$FIREFOX" E2E_OUT="$OUT" \
  node "$HERE/run.mjs" || status=$?
exit "$status"
