#!/usr/bin/env bash
# test.sh: installs the build packages, builds the release and the sanitizer
# (ASan+UBSan) configurations, then runs every test of both against one private
# PostgreSQL cluster. Exits non-zero on any build or test failure.
#
# Build folders: build/ and build-asan/ (override with VELMAR_BUILD_DIR and
# VELMAR_ASAN_BUILD_DIR). With CI=true warnings are errors in the release build.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$REPO"
RELEASE_DIR="${VELMAR_BUILD_DIR:-build}"
ASAN_DIR="${VELMAR_ASAN_BUILD_DIR:-build-asan}"

phase() { echo; echo "=== $* ($(date +%H:%M:%S), ${SECONDS}s)"; }
trap 'status=$?; [ $status = 0 ] || echo "test.sh: FAILED during: $current (exit $status)" >&2' EXIT

current="installing packages"; phase "$current"
bash scripts/install-deps.sh
current="release build ($RELEASE_DIR)"; phase "$current"
bash scripts/build.sh --release --dir "$RELEASE_DIR"
current="sanitizer build ($ASAN_DIR)"; phase "$current"
bash scripts/build.sh --sanitize --dir "$ASAN_DIR"
TSAN_DIR="${VELMAR_TSAN_BUILD_DIR:-build-tsan}"
# The concurrency tests (queues, slots, contexts, bus, supervisor) again under ThreadSanitizer.
TSAN_TARGETS=(velmar_base_test velmar_events_test velmar_runtime_test)
TSAN_TESTS='Concurrency|BoundedQueue|FifoSlots|Context\.'
current="thread-sanitizer build ($TSAN_DIR)"; phase "$current"
bash scripts/build.sh --tsan --dir "$TSAN_DIR" "${TSAN_TARGETS[@]}"
current="tests"; phase "$current"
bash scripts/with-postgres.sh bash scripts/run-tests.sh "$RELEASE_DIR" "$ASAN_DIR" "$TSAN_DIR:$TSAN_TESTS" </dev/null
echo "test.sh: done in ${SECONDS}s"
