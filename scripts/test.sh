#!/usr/bin/env bash
# test.sh: installs the build packages, builds two trees and the web bundle,
# and runs every test against one private PostgreSQL cluster. Exits non-zero
# on any build or test failure.
#
#   build-asan/  ASan+UBSan, -Og (tests -O0): every library, program and test; all tests run
#                here, and so do the end-to-end runs of its programs: one run of velmar
#                (scripts/smoke.sh), the web journeys and the desktop process tests under
#                Xvfb (tests/desktop/process_test.py). Instrumented programs find more in
#                those runs than release ones, and a third tree of the same code would
#                cost a quarter of the run.
#   build-tsan/  ThreadSanitizer, -Og (tests -O0): only the test binaries whose concurrency
#                tests run here (cases matching the gtest filter VELMAR_TSAN_TESTS of CMakeLists.txt).
#   web/dist     the web user interface (scripts/web-build.sh: npm ci, type
#                check, bundle, unit tests; npm cache in build/npm-cache).
# The release tree (build/) is what scripts/run.sh and the benchmarks use
# (bash scripts/build.sh); CI does not build it.
#
# The ASan tree builds first; its tests then run while the web bundle and the
# TSan tree build beside them at the lowest priority.
#
# With CI=true warnings are errors in every tree. Folders can be moved with
# VELMAR_BUILD_DIR, VELMAR_ASAN_BUILD_DIR and VELMAR_TSAN_BUILD_DIR. The time of
# each phase is printed at the end (and written to VELMAR_TIMING_FILE when set;
# scripts/ci-timing.sh measures a cold run with it).
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$REPO"
RELEASE_DIR="${VELMAR_BUILD_DIR:-build}"
ASAN_DIR="${VELMAR_ASAN_BUILD_DIR:-build-asan}"
TSAN_DIR="${VELMAR_TSAN_BUILD_DIR:-build-tsan}"
# The concurrency tests (queues, slots, contexts, bus, supervisor, store races,
# MCP client, guarded provider, dispatch limiter, HTTP server) again under
# ThreadSanitizer, which cannot be combined with ASan: a gtest filter
# (run-tests.sh FOLDER:FILTER). The TSan tree builds the test binaries that
# hold such a case (its target velmar_tsan_tests, found from the test files'
# TEST lines by cmake/velmar.cmake), so a new package's are not left out. The
# serve mode's tests bring the whole velmar program into this tree (their
# process tests run it; here only their concurrency tests run). The filter is
# the default of VELMAR_TSAN_TESTS in CMakeLists.txt unless the environment sets it.
TSAN_TESTS="${VELMAR_TSAN_TESTS:-$(sed -n 's/^set(VELMAR_TSAN_TESTS "\([^"]*\)".*/\1/p' "$REPO/CMakeLists.txt")}"
[ -n "$TSAN_TESTS" ] || { echo "test.sh: no VELMAR_TSAN_TESTS default in CMakeLists.txt" >&2; exit 1; }

timings=()
phase_start=$SECONDS
current=""
phase() {
  if [ -n "$current" ]; then timings+=("$(printf '%-36s %5ss' "$current" $((SECONDS - phase_start)))"); fi
  current="$1"
  phase_start=$SECONDS
  [ -n "$current" ] && { echo; echo "=== $current ($(date +%H:%M:%S), ${SECONDS}s)"; }
  return 0
}
report_timings() {
  echo
  echo "================ phase times ================"
  printf '%s\n' "${timings[@]}"
  printf '%-36s %5ss\n' "total" "$SECONDS"
  if [ -n "${VELMAR_TIMING_FILE:-}" ]; then
    { printf '%s\n' "${timings[@]}"; printf '%-36s %5ss\n' "total" "$SECONDS"; } >"$VELMAR_TIMING_FILE"
  fi
}
trap 'status=$?; [ $status = 0 ] || echo "test.sh: FAILED during: $current (exit $status)" >&2' EXIT

phase "installing packages"
bash scripts/install-deps.sh
phase "sanitizer build ($ASAN_DIR)"
bash scripts/check-includes.sh
bash scripts/build.sh --sanitize --dir "$ASAN_DIR"
# The ASan tests mostly wait on child processes, sockets and the database,
# so the other trees and the web bundle build beside them at the lowest
# priority (nice 19: a test that wants a core gets it at once) instead of
# after them. Each test entry that needs one of them waits for it first
# (run-tests.sh wait:FILE); a failed build fails that entry, names itself
# and skips the entries after it.
phase "tests, the other builds beside them"
bg_dir="$(mktemp -d "${TMPDIR:-/tmp}/velmar-builds.XXXXXX")"
# The real coding CLIs (about 800 MB from the npm registry on a new machine)
# install beside the builds; their test entry waits for this install.
export VELMAR_CLIS_DIR="${VELMAR_CLIS_DIR:-/var/tmp/velmar-clis}"
nice -n 19 bash tests/clis/install.sh "$VELMAR_CLIS_DIR" >"$bg_dir/clis-install.log" 2>&1 &
background_builds() {
  local start=$SECONDS status=0 step
  # done_step NAME STATUS: the step's status file (read by run-tests.sh) and
  # its line of the phase table.
  done_step() {
    printf '  beside the tests: %-18s %5ss\n' "$1" $((SECONDS - start)) >>"$bg_dir/timings"
    printf '%s\n%s\n%s\n' "$2" "$1" "$bg_dir/$1.log" >"$bg_dir/$1.status.tmp"
    mv "$bg_dir/$1.status.tmp" "$bg_dir/$1.status"
    start=$SECONDS
  }
  # A step that never ran (an earlier one failed, or this shell is ending)
  # still gets a status, so no test entry waits for it in vain.
  trap 'for step in web-build tsan-build; do [ -f "$bg_dir/$step.status" ] || done_step "$step" 125; done' EXIT
  case "$RELEASE_DIR" in /*) npm_cache="$RELEASE_DIR/npm-cache" ;; *) npm_cache="$REPO/$RELEASE_DIR/npm-cache" ;; esac
  npm_config_cache="$npm_cache" bash scripts/web-build.sh --test >"$bg_dir/web-build.log" 2>&1 || status=$?
  done_step web-build "$status"
  # The TSan tree is built even when the web bundle failed: its tests do not need it.
  status=0
  VELMAR_TSAN_TESTS="$TSAN_TESTS" bash scripts/build.sh --tsan --dir "$TSAN_DIR" velmar_tsan_tests >"$bg_dir/tsan-build.log" 2>&1 || status=$?
  done_step tsan-build "$status"
}
setsid nice -n 19 bash -c "$(declare -f background_builds); $(declare -p TSAN_DIR TSAN_TESTS RELEASE_DIR REPO bg_dir); cd \"\$REPO\"; background_builds" &
bg_pid=$!
# The builds are a process group of their own (setsid), ended as a whole.
trap 'status=$?; kill -- -"$bg_pid" 2>/dev/null || true; rm -rf "$bg_dir"; [ $status = 0 ] || echo "test.sh: FAILED during: $current (exit $status)" >&2' EXIT
totals_file="$(mktemp)"
phases_file="$(mktemp)"
status=0
# One entry per test step, each a line of the summary and of the phase table.
test_entries=("$ASAN_DIR" "smoke:$ASAN_DIR" "sdk-types:$ASAN_DIR" "clis:$ASAN_DIR" "wait:$bg_dir/web-build.status" "web:$ASAN_DIR" "desktop:$ASAN_DIR"
  "wait:$bg_dir/tsan-build.status" "$TSAN_DIR:$TSAN_TESTS")
# The SDK type check's npm ci shares the web build's cache.
case "$RELEASE_DIR" in /*) sdk_npm_cache="$RELEASE_DIR/npm-cache" ;; *) sdk_npm_cache="$REPO/$RELEASE_DIR/npm-cache" ;; esac
npm_config_cache="${npm_config_cache:-$sdk_npm_cache}" \
  VELMAR_TOTALS_FILE="$totals_file" VELMAR_PHASES_FILE="$phases_file" bash scripts/with-postgres.sh \
  bash scripts/run-tests.sh "${test_entries[@]}" </dev/null || status=$?
wait "$bg_pid" 2>/dev/null || true
phase ""
# The test entries' own times, under the tests phase.
while IFS= read -r line; do timings+=("$line"); done < <(cat "$phases_file" "$bg_dir/timings" 2>/dev/null)
rm -f "$phases_file"
report_timings
[ "$status" = 0 ] && echo "test.sh: done in ${SECONDS}s"
# The failed cases and the totals again as the last lines, for whoever reads
# only the end.
cat "$totals_file"
rm -f "$totals_file"
if [ "$status" != 0 ]; then current="tests"; exit "$status"; fi
