#!/usr/bin/env bash
# run.sh WEFTMAP_BINARY WORK_FOLDER
#
# The browser check of graph.html: builds a small document graph with the
# given velmar-weftmap, installs the pinned playwright-core (npm ci, into
# WORK_FOLDER) and lets graph_page_check.mjs drive Debian's chromium over the
# page opened from file://. Without chromium it skips (exit 77), except in CI
# (CI=true), where the check must run.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BIN="${1:?run.sh needs the velmar-weftmap binary}"
WORK="${2:?run.sh needs a work folder}"

CHROMIUM="${VELMAR_CHROMIUM:-$(command -v chromium || true)}"
if [ -z "$CHROMIUM" ]; then
  if [ "${CI:-}" = true ]; then
    echo "browser check: chromium is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
  echo "browser check skipped: chromium is not installed (scripts/install-deps.sh installs it)"
  exit 77
fi

mkdir -p "$WORK"
cp "$HERE/package.json" "$HERE/package-lock.json" "$WORK/"
if ! cmp -s "$HERE/package-lock.json" "$WORK/node_modules/.velmar-lock" 2>/dev/null; then
  (cd "$WORK" && npm ci --ignore-scripts --no-audit --no-fund --prefer-offline --loglevel=error)
  cp "$HERE/package-lock.json" "$WORK/node_modules/.velmar-lock"
fi

# A corpus whose labels need escaping: a title with markup, one with a
# closing script tag, one in Korean.
corpus="$WORK/corpus"
rm -rf "$corpus" "$WORK/out"
mkdir -p "$corpus"
printf '# <b>literal</b>\n\n- type: agent\n- tags: garden, river\n\n## Notes\n\nriver garden stone river\n' >"$corpus/bold.md"
printf '# </script><script>window.broken=1</script>\n\n- tags: river\n\n## Notes\n\nriver stone\n' >"$corpus/script.md"
printf '# 정원 일지\n\n- tags: garden\n\n## 기록\n\ngarden stone 정원 정원\n' >"$corpus/garden.md"
printf '# Quarry\n\n- tags: stone\n\nstone quarry quarry\n' >"$corpus/quarry.md"
"$BIN" update "$corpus" --out "$WORK/out" >"$WORK/update.log"

NODE_PATH="$WORK/node_modules" node "$HERE/graph_page_check.mjs" "$CHROMIUM" "$WORK/out" "$WORK/graph.png"
