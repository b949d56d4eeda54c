#!/usr/bin/env bash
# fetch-npm.sh [--print-dir] [NAME...]
#
# Fetches the npm packages pinned in third_party/npm-packages.lock (all, or only
# the NAMEs given) from the npm registry into the cache folder, checks each
# tarball against its pinned sha512 integrity and unpacks it into
# <cache>/<name>@<version>/ (the tarball's "package/" folder). Already unpacked
# packages are not fetched again. --print-dir prints one unpacked folder per
# package, in the order asked. Cache folder: $VELMAR_NPM_CACHE, else
# $XDG_CACHE_HOME/velmar/npm, else ~/.cache/velmar/npm. Registry:
# $VELMAR_NPM_REGISTRY (default https://registry.npmjs.org).
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
LOCK="$REPO/third_party/npm-packages.lock"
CACHE="${VELMAR_NPM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velmar/npm}"
REGISTRY="${VELMAR_NPM_REGISTRY:-https://registry.npmjs.org}"
print_dir=0
wanted=()
for arg in "$@"; do
  case "$arg" in
    --print-dir) print_dir=1 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fetch-npm.sh: unknown option $arg" >&2; exit 2 ;;
    *) wanted+=("$arg") ;;
  esac
done

# name@version -> name (a scoped name keeps its leading "@").
lock_name() { local spec="$1"; echo "${spec%@*}"; }
lock_version() { local spec="$1"; echo "${spec##*@}"; }

declare -A integrity_of=()
declare -A spec_of=()
order=()
while read -r spec integrity rest; do
  case "$spec" in ''|'#'*) continue ;; esac
  if [ -z "${integrity:-}" ] || [ -n "${rest:-}" ] || [[ "$integrity" != sha512-* ]]; then
    echo "fetch-npm.sh: $LOCK: malformed line: $spec ${integrity:-} ${rest:-}" >&2
    exit 1
  fi
  name="$(lock_name "$spec")"
  spec_of[$name]="$spec"
  integrity_of[$name]="$integrity"
  order+=("$name")
done <"$LOCK"

[ ${#wanted[@]} -gt 0 ] || wanted=("${order[@]}")

fetch_one() {
  local name="$1" spec version integrity dest base url tmp want got
  spec="${spec_of[$name]:-}"
  if [ -z "$spec" ]; then
    echo "fetch-npm.sh: $name is not pinned in $LOCK" >&2
    return 1
  fi
  version="$(lock_version "$spec")"
  integrity="${integrity_of[$name]}"
  dest="$CACHE/$spec"
  if [ -f "$dest/.integrity" ] && [ "$(cat "$dest/.integrity")" = "$integrity" ]; then
    return 0
  fi
  base="${name##*/}"
  url="$REGISTRY/$name/-/$base-$version.tgz"
  mkdir -p "$CACHE"
  tmp="$(mktemp -d "$CACHE/.fetch.XXXXXX")"
  if ! curl -fsSL --retry 3 --connect-timeout 20 --max-time 600 -o "$tmp/package.tgz" "$url"; then
    rm -rf "$tmp"
    echo "fetch-npm.sh: cannot download $url" >&2
    return 1
  fi
  want="${integrity#sha512-}"
  got="$(openssl dgst -sha512 -binary "$tmp/package.tgz" | base64 -w0)"
  if [ "$got" != "$want" ]; then
    rm -rf "$tmp"
    echo "fetch-npm.sh: $spec: integrity mismatch (got sha512-$got)" >&2
    return 1
  fi
  mkdir "$tmp/unpacked"
  # --no-same-owner/permissions: the tarball's owners and modes are not ours to keep.
  tar -xzf "$tmp/package.tgz" -C "$tmp/unpacked" --no-same-owner --no-same-permissions
  # Most tarballs hold "package/", a few another single top folder.
  local top
  top="$(find "$tmp/unpacked" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
  if [ -z "$top" ]; then
    rm -rf "$tmp"
    echo "fetch-npm.sh: $spec: empty tarball" >&2
    return 1
  fi
  printf '%s\n' "$integrity" >"$top/.integrity"
  rm -rf "$dest"
  mkdir -p "$(dirname "$dest")"
  mv "$top" "$dest"
  rm -rf "$tmp"
}

for name in "${wanted[@]}"; do
  fetch_one "$name"
  [ "$print_dir" = 0 ] || echo "$CACHE/${spec_of[$name]}"
done
