#!/usr/bin/env bash
# desktop-bundle.sh BUILD_FOLDER OUT_FOLDER
#
# Lays out the desktop shell's install tree from a build folder:
#   OUT/velmar-desktop, OUT/velmar, OUT/velmar-weftmap  the programs, side by side
#   OUT/resources/_up_/dist/                           the web user interface the daemon serves
# The web files come from web/dist when it has been built, else one fixture page.
# OUT is replaced whole.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_FOLDER OUT_FOLDER" >&2
  exit 2
fi
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$1"
out="$2"
case "$build" in /*) ;; *) build="$REPO/$build" ;; esac

for program in velmar-desktop velmar velmar-weftmap; do
  [ -x "$build/cmd/$program/$program" ] || { echo "desktop-bundle: $build/cmd/$program/$program not built" >&2; exit 1; }
done

rm -rf "$out"
mkdir -p "$out/resources/_up_/dist"
for program in velmar-desktop velmar velmar-weftmap; do
  cp "$build/cmd/$program/$program" "$out/$program"
done
if [ -f "$REPO/web/dist/index.html" ]; then
  cp -R "$REPO/web/dist/." "$out/resources/_up_/dist/"
else
  cat >"$out/resources/_up_/dist/index.html" <<'HTML'
<!doctype html>
<html lang="ko">
<head><meta charset="utf-8"><title>web</title></head>
<body><p>벨마르</p></body>
</html>
HTML
fi
echo "desktop-bundle: $out"
