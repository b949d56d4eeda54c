#!/usr/bin/env bash
# ci-timing.sh [--cores N [--cpus LIST]] [--warm [--ccache-dir DIR] [--work WORK]] [--keep]
#
# Measures what CI costs: runs scripts/test.sh in fresh build folders under a
# temp folder, optionally on N cores only (taskset -c 0..N-1 or the given
# LIST, ninja -jN, ctest -jN), and prints the time of each phase and the load
# average seen meanwhile. Cold (the default): the compiler cache is an empty
# folder of the run's own (DIR with --ccache-dir, else a temp folder), never
# the user's. --warm: the compiler cache is DIR, or WORK/ccache, or the
# user's own. A cache hits only for the same source and build paths, so a
# warm run after a cold one names the cold run's kept folder as --work (its
# build folders are made afresh there) from the same checkout. --keep leaves
# the build folders (their path is printed).
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cores=""
cpus=""
warm=0
keep=0
cache_dir=""
reuse=""
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores="${2:?--cores needs a number}"; shift ;;
    --cpus) cpus="${2:?--cpus needs a list such as 6,7}"; shift ;;
    --warm) warm=1 ;;
    --ccache-dir) cache_dir="${2:?--ccache-dir needs a folder}"; shift ;;
    --work) reuse="${2:?--work needs the folder of a kept run}"; shift ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "ci-timing.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

if [ -n "$reuse" ]; then
  [ "$warm" = 1 ] && [ -d "$reuse" ] || { echo "ci-timing.sh: --work needs --warm and an existing folder" >&2; exit 2; }
  work="$(cd "$reuse" && pwd)"
  # The npm cache (in the release folder) stays, as a compiler cache does.
  [ ! -d "$work/build/npm-cache" ] || mv "$work/build/npm-cache" "$work/npm-cache.kept"
  rm -rf "$work/build" "$work/build-asan" "$work/build-tsan" "$work/load.txt" "$work/timings.txt"
  if [ -d "$work/npm-cache.kept" ]; then mkdir -p "$work/build" && mv "$work/npm-cache.kept" "$work/build/npm-cache"; fi
  if [ -z "$cache_dir" ] && [ -d "$work/ccache" ]; then cache_dir="$work/ccache"; fi
else
  work="$(mktemp -d "${TMPDIR:-/tmp}/velmar-ci-timing.XXXXXX")"
fi
sampler=""
cleanup() {
  [ -z "$sampler" ] || kill "$sampler" 2>/dev/null || true
  [ "$keep" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT
export VELMAR_BUILD_DIR="$work/build" VELMAR_ASAN_BUILD_DIR="$work/build-asan" VELMAR_TSAN_BUILD_DIR="$work/build-tsan"
export VELMAR_TIMING_FILE="$work/timings.txt"
if [ "$warm" = 0 ]; then
  if [ -z "$cache_dir" ]; then cache_dir="$work/ccache"; fi
  if [ -e "$cache_dir" ] && [ -n "$(ls -A "$cache_dir" 2>/dev/null)" ]; then
    echo "ci-timing.sh: a cold run needs an empty --ccache-dir; $cache_dir is not empty" >&2
    exit 2
  fi
  mkdir -p "$cache_dir"
fi
if [ -n "$cache_dir" ]; then
  export CCACHE_DIR="$cache_dir"
  unset CCACHE_DISABLE
fi
runner=()
if [ -n "$cores" ]; then
  export JOBS="$cores"
  runner=(taskset -c "${cpus:-0-$((cores - 1))}")
fi
# The machine's load beside the figures: one-minute averages, every 30 s.
( while :; do cut -d' ' -f1 /proc/loadavg >>"$work/load.txt"; sleep 30; done ) &
sampler=$!
echo "ci-timing: $( [ "$warm" = 1 ] && echo warm || echo cold ) run on ${cores:-$(nproc)} cores in $work (compiler cache ${CCACHE_DIR:-default})" >&2
status=0
"${runner[@]}" bash "$REPO/scripts/test.sh" >"$work/test.log" 2>&1 || status=$?
echo "ci-timing: test.sh exited $status (log: $work/test.log$( [ "$keep" = 1 ] || echo ', removed' ))"
[ "$status" = 0 ] || tail -40 "$work/test.log"
cat "$VELMAR_TIMING_FILE" 2>/dev/null || true
sort -n "$work/load.txt" | awk '{v[NR]=$1; s+=$1} END {if (NR) printf "load average (1 min, %d samples of %d cores): mean %.1f, min %.1f, max %.1f\n", NR, '"$(nproc)"', s/NR, v[1], v[NR]}'
exit "$status"
