#!/usr/bin/env bash
# Checks that two builds extract code byte for byte alike: the extraction
# record, every cache entry, and everything `velmar-weftmap update` writes
# (graph.json, GRAPH_REPORT.md, graph.html and its cache), cold and then
# warm, on the code_extract_bench corpus and on a copy of this repository.
#
#   bash bench/code_extract_identical.sh <reference build> <candidate build> [work dir]
#
# A build is a release tree (or a folder of the same layout) holding
# bench/code_extract_bench and cmd/velmar-weftmap/velmar-weftmap; keep a copy
# of both from before a change as the reference. Exit 0 when all is alike.
set -euo pipefail

if [[ $# -lt 2 ]]; then
  echo "usage: $0 <reference build> <candidate build> [work dir]" >&2
  exit 2
fi
ref=$(cd "$1" && pwd)
new=$(cd "$2" && pwd)
work=${3:-$(mktemp -d "${TMPDIR:-/tmp}/code-extract-identical-XXXXXX")}
mkdir -p "$work"
work=$(cd "$work" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
for build in "$ref" "$new"; do
  for program in bench/code_extract_bench cmd/velmar-weftmap/velmar-weftmap; do
    [[ -x $build/$program ]] || { echo "missing $build/$program" >&2; exit 2; }
  done
done

# Both builds read the very same files at the very same paths: ids and cache
# keys are made from paths.
rm -rf "$work/corpus" "$work/repo"
mkdir -p "$work/corpus" "$work/repo"
"$new/bench/code_extract_bench" --write-corpus "$work/corpus"
git -C "$repo" archive HEAD | tar -x -C "$work/repo"

failed=0
same() {  # same <what> <reference path> <candidate path>
  if diff -r -q "$2" "$3" >/dev/null; then
    echo "  same: $1"
  else
    echo "  DIFFERENT: $1 ($2 vs $3)"
    failed=1
  fi
}

for corpus in corpus repo; do
  echo "$corpus: $(find "$work/$corpus" -type f | wc -l) files"
  for side in ref new; do
    build=$ref
    [[ $side == new ]] && build=$new
    out=$work/out-$side-$corpus
    rm -rf "$out" "$work/$corpus/weftmap-out"
    mkdir -p "$out"
    # Cold, then warm on the cache the cold run filled.
    "$build/bench/code_extract_bench" --dump "$work/$corpus" "$out/cache" >"$out/cold.json" 2>"$out/dump.log"
    "$build/bench/code_extract_bench" --dump "$work/$corpus" "$out/cache" >"$out/warm.json" 2>>"$out/dump.log"
    "$build/cmd/velmar-weftmap/velmar-weftmap" update "$work/$corpus" --out "$out/graph" --force >"$out/update.log" 2>&1
    mv "$work/$corpus/weftmap-out" "$out/update-cache"
    "$build/cmd/velmar-weftmap/velmar-weftmap" update "$work/$corpus" --out "$out/graph-warm" --force \
      >>"$out/update.log" 2>&1
    rm -rf "$work/$corpus/weftmap-out"
  done
  r=$work/out-ref-$corpus
  n=$work/out-new-$corpus
  same "extraction record, cold" "$r/cold.json" "$n/cold.json"
  same "extraction record, warm" "$r/warm.json" "$n/warm.json"
  same "extraction record, warm = cold" "$n/cold.json" "$n/warm.json"
  same "cache entries" "$r/cache" "$n/cache"
  same "update output, cold" "$r/graph" "$n/graph"
  same "update output, warm" "$r/graph-warm" "$n/graph-warm"
  same "update cache" "$r/update-cache" "$n/update-cache"
  echo "  $(grep -c '"id"' "$n/cold.json") nodes, $(find "$n/cache" -type f | wc -l) cache entries"
done
[[ $failed == 0 ]] && echo "identical" || echo "NOT identical (outputs kept in $work)"
exit $failed
