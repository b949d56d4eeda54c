#!/usr/bin/env bash
# check-includes.sh: the include rule of the daemon's server packages.
#
# internal/server/ holds the serve mode in three layers:
#   core/      velmar_server_core: the container, replies, route rows, policy
#              and shared services, below every domain;
#   <domain>/  one package per domain (admin, knowledge, org, ...), linking
#              the core and the domains it names;
#   *.h *.cpp  velmar_server, the top: Run, the route table's assembly, the
#              mux and the daemon's own routes, linking the core and every
#              domain.
# The rule:
#   - the core includes no domain and no file of the top;
#   - a domain's library files include no file of the top (its tests, files
#     named *_test*, may: its test binary links the top to run the daemon),
#     nor the container (core/server_deps.h): a domain takes the narrow
#     struct of the services it uses, which the top fills; no other core
#     header includes the container either, so none brings it in;
#   - a folder's files are reached from outside it only through the public
#     headers its CMakeLists.txt names on a line "# Public headers: a.h b.h";
#     a folder's own files include each other freely;
#   - a domain's library file that includes another folder's header has
#     that folder's library (velmar_server_<folder>) among the DEPS of its
#     CMakeLists.txt, so no link is missing behind another library's (its
#     tests' binary links the top, and so every domain).
# Prints every include that breaks the rule and exits 1 when any does.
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

# What each folder's library links: the names after DEPS in its
# velmar_package call, up to TEST_DEPS or the closing parenthesis (a test
# binary's link or a comment does not count).
declare -A links
for dir in "$SERVER"/*/; do
  links[$(basename "$dir")]="$(awk '/^velmar_package\(/ { on = 1 } on { print } on && /\)/ { exit }' "$dir/CMakeLists.txt" |
    tr -s ' \t\n' '\n' | awk '$0 == "DEPS" { d = 1; next } $0 == "TEST_DEPS" || /^[A-Z_]+$/ || /\)/ { d = 0 } d')"
done

status=0
while IFS= read -r -d '' file; do
  rel="${file#"$SERVER"/}"
  own=""
  case "$rel" in */*) own="${rel%%/*}" ;; esac
  name="$(basename "$rel")"
  is_test=0
  case "$name" in *_test*) is_test=1 ;; esac
  while IFS=: read -r lineno target; do
    case "$target" in
      */*) ;;
      *)
        # A file of the top.
        if [ "$own" = core ]; then
          echo "internal/server/$rel:$lineno: includes server/$target; the core includes nothing of the top" >&2
          status=1
        elif [ -n "$own" ] && [ "$is_test" = 0 ]; then
          echo "internal/server/$rel:$lineno: includes server/$target; a domain includes nothing of the top" >&2
          status=1
        fi
        continue
        ;;
    esac
    domain="${target%%/*}"
    header="${target#*/}"
    if [ "$target" = core/server_deps.h ] && [ "$is_test" = 0 ]; then
      if [ -n "$own" ] && [ "$own" != core ]; then
        echo "internal/server/$rel:$lineno: includes server/$target; a domain takes its narrow services, never the container" >&2
        status=1
        continue
      fi
      case "$rel" in
        core/*.h)
          echo "internal/server/$rel:$lineno: includes server/$target; a core header names the container by a declaration, so no domain gets it through the header" >&2
          status=1
          continue
          ;;
      esac
    fi
    [ "$domain" = "$own" ] && continue
    if [ "$own" = core ]; then
      echo "internal/server/$rel:$lineno: includes server/$target; the core includes no domain" >&2
      status=1
      continue
    fi
    case "${public[$domain]:-}" in
      *" $header "*) ;;
      *)
        echo "internal/server/$rel:$lineno: includes server/$target, not a public header of $domain" >&2
        status=1
        continue
        ;;
    esac
    # A test binary links the top, which links every domain.
    if [ -n "$own" ] && [ "$is_test" = 0 ] && ! printf ' %s ' ${links[$own]:-} | grep -q " velmar_server_$domain "; then
      echo "internal/server/$rel:$lineno: includes server/$target, but $own/CMakeLists.txt does not link velmar_server_$domain" >&2
      status=1
    fi
  done < <(grep -no '^#include "server/[^"]*"' "$file" | sed -E 's|^([0-9]+):#include "server/(.*)"$|\1:\2|')
done < <(find "$SERVER" \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)
[ "$missing" = 0 ] || status=1
exit $status
