#!/usr/bin/env bash
# build.sh [--release | --sanitize | --tsan] [--dir FOLDER] [TARGET...]
#
# Configures (when needed) and builds a build folder incrementally with Ninja and ccache.
#   --release   (default) RelWithDebInfo in build/.
#   --sanitize  ASan+UBSan in build-asan/ (-Og, line tables only), benchmarks off.
#   --tsan      ThreadSanitizer in build-tsan/ (-Og, line tables only), benchmarks off.
#   --dir       another build folder (relative to the repository or absolute).
# TARGETs are passed to ninja (default: everything). JOBS sets ninja's -j.
# Warnings are errors in every mode, as in CI (VELMAR_WERROR=OFF lifts that
# locally; CI=true always keeps it).
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
werror="${VELMAR_WERROR:-ON}"
[ "${CI:-}" = true ] && werror=ON
mode=release
dir=""
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --release) mode=release ;;
    --sanitize) mode=sanitize ;;
    --tsan) mode=tsan ;;
    --dir) dir="${2:?--dir needs a folder}"; shift ;;
    --dir=*) dir="${1#--dir=}" ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "build.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done

if [ "$mode" = tsan ]; then
  # ThreadSanitizer build of the concurrency tests only (see test.sh).
  # Line tables (-g1) are all a report's stack needs, at a fraction of the
  # compile and link time of full debug information. -Og as in the ASan tree.
  dir="${dir:-build-tsan}"
  options=(
    -DCMAKE_BUILD_TYPE=Debug
    "-DCMAKE_CXX_FLAGS_DEBUG=-Og -g1"
    "-DCMAKE_C_FLAGS_DEBUG=-Og -g1"
    -DVELMAR_TSAN=ON
    -DVELMAR_UNITY_BATCH=16
    # Test sources unoptimised: they compile far faster and run little code
    # of their own.
    -DVELMAR_TEST_COMPILE_OPTIONS=-O0
    -DVELMAR_SANITIZE=OFF
    "-DVELMAR_WERROR=$werror"
    -DVELMAR_BUILD_TESTS=ON
    -DVELMAR_BUILD_BENCH=OFF
  )
  # The cases run here (a gtest filter; scripts/test.sh sets it): the target
  # velmar_tsan_tests builds the test binaries holding them.
  [ -n "${VELMAR_TSAN_TESTS:-}" ] && options+=("-DVELMAR_TSAN_TESTS=$VELMAR_TSAN_TESTS")
elif [ "$mode" = sanitize ]; then
  dir="${dir:-build-asan}"
  options=(
    -DCMAKE_BUILD_TYPE=Debug
    # -Og: instrumented code compiles in half the time of -O1 (UBSan's checks
    # make -O1 costly) and the tests run about as fast. Line tables (-g1)
    # keep reports readable (file and line of every frame) without full
    # debug information.
    "-DCMAKE_CXX_FLAGS_DEBUG=-Og -g1"
    "-DCMAKE_C_FLAGS_DEBUG=-Og -g1"
    # Larger batches: each batch parses the heavy headers (gtest, JSON) once.
    -DVELMAR_UNITY_BATCH=16
    # Test sources at -O0 and without UBSan (the library code they call
    # keeps it; its checks make a test batch compile half again as long),
    # and test programs linked without PIE: a test process starts a third
    # faster without millions of load-time relocations, and every test is
    # its own process.
    "-DVELMAR_TEST_COMPILE_OPTIONS=-O0;-fno-sanitize=undefined"
    -DVELMAR_TEST_LINK_OPTIONS=-no-pie
    -DVELMAR_SANITIZE=ON
    "-DVELMAR_WERROR=$werror"
    -DVELMAR_BUILD_TESTS=ON
    -DVELMAR_BUILD_BENCH=OFF
  )
else
  dir="${dir:-build}"
  options=(
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    # Line tables are enough for backtraces and cost far less than -g.
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
    # Batches of 16 as in the sanitizer trees, which CI builds (it builds no
    # release tree): the same cut, so what compiles there compiles here.
    -DVELMAR_UNITY_BATCH=16
    -DVELMAR_SANITIZE=OFF
    "-DVELMAR_WERROR=$werror"
    -DVELMAR_BUILD_TESTS=ON
  )
fi
case "$dir" in
  /*) ;;
  *) dir="$REPO/$dir" ;;
esac

# One compiler cache per machine, outside the repository, shared by every clone:
# paths under the repository are hashed relative to it and the working folder is
# not hashed, so a fresh CI clone elsewhere still hits.
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}"
export CCACHE_BASEDIR="$REPO"
export CCACHE_NOHASHDIR=true
mkdir -p "$CCACHE_DIR"

# Configure when the folder is new or a wanted setting differs from its cache.
needs_configure() {
  local cache="$dir/CMakeCache.txt" opt key value
  [ -f "$dir/build.ninja" ] && [ -f "$cache" ] || return 0
  for opt in "${options[@]}"; do
    opt="${opt#-D}"
    key="${opt%%=*}"
    value="${opt#*=}"
    grep -qE -- "^$key:[A-Z]+=" "$cache" || return 0
    [ "$(grep -E -- "^$key:[A-Z]+=" "$cache" | head -n 1 | cut -d= -f2-)" = "$value" ] || return 0
  done
  return 1
}

if needs_configure; then
  cmake -S "$REPO" -B "$dir" -G Ninja "${options[@]}"
fi
jobs=()
[ -n "${JOBS:-}" ] && jobs=(-j "$JOBS")
ninja -C "$dir" "${jobs[@]}" "${targets[@]}"
