#!/usr/bin/env bash
# ci-timing.sh [--cores N [--cpus LIST]] [--warm] [--keep]
#
# Measures what CI costs: runs scripts/test.sh in fresh build folders under a
# temp folder with the compiler cache disabled (a cold CI run), optionally on
# N cores only (taskset -c 0..N-1 or the given LIST, ninja -jN, ctest -jN),
# and prints the time of each phase. --warm keeps the compiler cache on;
# --keep leaves the build folders (their path is printed).
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cores=""
cpus=""
warm=0
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores="${2:?--cores needs a number}"; shift ;;
    --cpus) cpus="${2:?--cpus needs a list such as 6,7}"; shift ;;
    --warm) warm=1 ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "ci-timing.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

work="$(mktemp -d "${TMPDIR:-/tmp}/velmar-ci-timing.XXXXXX")"
[ "$keep" = 1 ] || trap 'rm -rf "$work"' EXIT
export VELMAR_BUILD_DIR="$work/build" VELMAR_ASAN_BUILD_DIR="$work/build-asan" VELMAR_TSAN_BUILD_DIR="$work/build-tsan"
export VELMAR_TIMING_FILE="$work/timings.txt"
[ "$warm" = 1 ] || export CCACHE_DISABLE=1
runner=()
if [ -n "$cores" ]; then
  export JOBS="$cores"
  runner=(taskset -c "${cpus:-0-$((cores - 1))}")
fi
echo "ci-timing: $( [ "$warm" = 1 ] && echo warm || echo cold ) run on ${cores:-$(nproc)} cores in $work" >&2
status=0
"${runner[@]}" bash "$REPO/scripts/test.sh" >"$work/test.log" 2>&1 || status=$?
echo "ci-timing: test.sh exited $status (log: $work/test.log$( [ "$keep" = 1 ] || echo ', removed' ))"
[ "$status" = 0 ] || tail -40 "$work/test.log"
cat "$VELMAR_TIMING_FILE" 2>/dev/null || true
exit "$status"
