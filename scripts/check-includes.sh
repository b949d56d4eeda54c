#!/usr/bin/env bash
# check-includes.sh: the include rule of the daemon's server packages.
#
# internal/server/ holds the spine; each folder below it is one domain
# package. The spine and every other domain may include a domain's files only
# through the public headers the domain names in its CMakeLists.txt, on a
# line "# Public headers: a.h b.h". A domain's own files include each other
# freely. Prints every include that breaks the rule and exits 1 when any does.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SERVER="$REPO/internal/server"

declare -A public
missing=0
for dir in "$SERVER"/*/; do
  domain="$(basename "$dir")"
  line="$(grep -m1 '^# Public headers:' "$dir/CMakeLists.txt" 2>/dev/null || true)"
  public[$domain]=" ${line#\# Public headers:} "
  # A listed header that is not there is a stale line (it would let a
  # later file of that name through unchecked).
  for header in ${line#\# Public headers:}; do
    if [ ! -f "$dir/$header" ]; then
      echo "internal/server/$domain/CMakeLists.txt: public header $header does not exist" >&2
      missing=1
    fi
  done
done

status=0
while IFS= read -r -d '' file; do
  rel="${file#"$SERVER"/}"
  own=""
  case "$rel" in */*) own="${rel%%/*}" ;; esac
  while IFS=: read -r lineno target; do
    domain="${target%%/*}"
    header="${target#*/}"
    [ "$domain" = "$own" ] && continue
    case "${public[$domain]:-}" in *" $header "*) continue ;; esac
    echo "internal/server/$rel:$lineno: includes server/$target, not a public header of $domain" >&2
    status=1
  done < <(grep -no '^#include "server/[a-z0-9_]*/[^"]*"' "$file" | sed -E 's|^([0-9]+):#include "server/(.*)"$|\1:\2|')
done < <(find "$SERVER" \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
[ "$missing" = 0 ] || status=1
exit $status
