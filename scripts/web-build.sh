#!/usr/bin/env bash
# web-build.sh [--test]
#
# Builds the web user interface into web/dist: installs web/node_modules with
# `npm ci --ignore-scripts` only when package-lock.json changed since the last
# install, then lints (ESLint with the React hooks rules and the layer, query-key,
# text and file-name rules of web/eslint.config.js; Prettier) while it
# type-checks and bundles (npm run lint beside npm run build). --test runs the
# unit tests (vitest, a worker per core) after the build. Fails first when web/src uses
# dangerouslySetInnerHTML. The npm cache is $npm_config_cache when set
# (CI keeps it under the build folder), else npm's own.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WEB="$REPO/web"
run_tests=0
for arg in "$@"; do
  case "$arg" in
    --test) run_tests=1 ;;
    *) echo "web-build.sh: unknown argument $arg" >&2; exit 2 ;;
  esac
done

# Markup from the daemon or a model is always shown as text: no raw HTML
# injection anywhere in the page's sources.
if grep -rn "dangerouslySetInnerHTML" "$WEB/src"; then
  echo "web-build.sh: dangerouslySetInnerHTML in web/src (render text, or Markdown through react-markdown)" >&2
  exit 1
fi

command -v npm >/dev/null 2>&1 || { echo "web-build.sh: npm is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }
# The bundler needs Node.js 20.19 or newer (Debian 12's own package is 18).
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
  echo "web-build.sh: Node.js $(node --version) is too old: the web build needs 20.19 or newer" >&2
  exit 1
fi
cd "$WEB"
marker="node_modules/.velmar-lock"
if ! cmp -s package-lock.json "$marker" 2>/dev/null; then
  npm ci --ignore-scripts --no-audit --no-fund --prefer-offline --loglevel=error
  cp package-lock.json "$marker"
fi
# The linters (single-threaded, a third of this script's CPU time) run beside
# the type check and bundle, and the unit tests after the bundle: on two
# cores the three overlap instead of taking turns. Neither reads what the
# other writes (dist/ is ignored by both linters).
lint_log="$(mktemp)"
trap 'rm -f "$lint_log"' EXIT
npm run --silent lint >"$lint_log" 2>&1 &
lint_pid=$!
status=0
npm run --silent build || status=$?
if [ "$status" = 0 ] && [ "$run_tests" = 1 ]; then
  # One worker per core (vitest's default leaves one core idle: a single
  # worker on two cores).
  npx --no-install vitest run --reporter=dot --maxWorkers="$(nproc)" || status=$?
fi
lint_status=0
wait "$lint_pid" || lint_status=$?
cat "$lint_log"
if [ "$lint_status" != 0 ]; then
  echo "web-build.sh: npm run lint failed (exit $lint_status; its output above)" >&2
  exit "$lint_status"
fi
exit "$status"
