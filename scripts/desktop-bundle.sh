#!/usr/bin/env bash
# desktop-bundle.sh BUILD_FOLDER OUT_FOLDER [--sign SECRET_KEY]
#
# Lays out the desktop shell's install tree from a build folder:
#   OUT/velmar-desktop, OUT/velmar, OUT/velmar-weftmap  the programs, side by side
#   OUT/resources/_up_/dist/                           the web user interface the daemon serves
# The web files come from web/dist when it has been built, else one fixture page.
# OUT is replaced whole; an OUT that is or holds the build folder or the
# repository is refused.
#
# --sign SECRET_KEY also makes the release of that tree beside OUT: the archive
# velmar-desktop-<version>-linux-x86_64.tar.gz (the version is the build's
# VELMAR_PRODUCT_VERSION) and its minisign signature (.minisig), whose trusted
# comment binds it to that version and file name ("version:<v> file:<name>"); the
# updater refuses an archive whose signed version is not the feed's. Prints the
# archive's path and the signature text for the feed's `signature` field; the
# feed's `url` must end in the archive's file name.
set -euo pipefail

usage() {
  echo "usage: $0 BUILD_FOLDER OUT_FOLDER [--sign SECRET_KEY]" >&2
  exit 2
}
[ $# -eq 2 ] || [ $# -eq 4 ] || usage
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"
build="$1"
out="$2"
secret_key=""
if [ $# -eq 4 ]; then
  [ "$3" = "--sign" ] || usage
  secret_key="$4"
  [ -f "$secret_key" ] || { echo "desktop-bundle: no secret key file $secret_key" >&2; exit 1; }
fi
case "$build" in /*) ;; *) build="$REPO/$build" ;; esac
[ -n "$out" ] || usage

for program in velmar-desktop velmar velmar-weftmap; do
  [ -x "$build/cmd/$program/$program" ] || { echo "desktop-bundle: $build/cmd/$program/$program not built" >&2; exit 1; }
done

# OUT is removed whole: never the build folder, the repository or a folder
# holding either. Compared as resolved paths, so "..", "." and links name
# what they reach.
out_real="$(realpath -m -- "$out")"
out_prefix="${out_real%/}/"
for kept in "$(realpath -- "$build")" "$REPO"; do
  case "$kept/" in
    "$out_prefix"*)
      echo "desktop-bundle: refusing OUT_FOLDER $out: it is or holds $kept" >&2
      exit 1
      ;;
  esac
done

rm -rf -- "$out"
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

[ -n "$secret_key" ] || exit 0
version="$(sed -n 's/^VELMAR_PRODUCT_VERSION:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null)"
[ -n "$version" ] || { echo "desktop-bundle: no VELMAR_PRODUCT_VERSION in $build/CMakeCache.txt" >&2; exit 1; }
name="velmar-desktop-$version-linux-x86_64.tar.gz"
archive="$(dirname -- "$out_real")/$name"
tar -czf "$archive" -C "$out" .
minisign -S -s "$secret_key" -m "$archive" -x "$archive.minisig" \
  -t "timestamp:$(date +%s) version:$version file:$name"
echo "desktop-bundle: $archive"
echo "desktop-bundle: signature $(base64 -w0 "$archive.minisig")"
