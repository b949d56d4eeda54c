#!/usr/bin/env bash
# run-tests.sh FOLDER[:REGEX]... [smoke:FOLDER] [web:FOLDER] [desktop:FOLDER]
#
# Runs every CTest test of the given build folders (in parallel, output of failures
# shown; with :REGEX only the tests whose names match) and prints one summary.
# smoke:FOLDER runs scripts/smoke.sh against that folder's velmar as one more test.
# web:FOLDER runs the web user interface's end-to-end journeys (web/e2e/run.sh)
# against that folder's velmar; web/dist must be built (scripts/web-build.sh).
# desktop:FOLDER runs the desktop shell's process tests (tests/desktop/process_test.py:
# an install tree of that folder's programs, under xvfb-run). Database tests need DATABASE_URL: run this inside
# scripts/with-postgres.sh (scripts/test.sh does); without it they fail, never skip.
# Exits non-zero when any test fails or a folder has no tests at all.
set -uo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 BUILD_FOLDER..." >&2
  exit 2
fi
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-$(nproc)}"

if [ -z "${DATABASE_URL:-}" ]; then
  echo "run-tests: DATABASE_URL is not set: the database tests will fail (use scripts/with-postgres.sh)" >&2
fi

# Sanitizer findings end the test with a report; leaks count as findings.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:check_initialization_order=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

LOG_DIR="$(mktemp -d "${TMPDIR:-/tmp}/velmar-tests.XXXXXX")"
trap 'rm -rf "$LOG_DIR"' EXIT

failed_any=0
all_passed=0
all_failed=0
summary=()
details=()
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

for arg in "$@"; do
  if [ "${arg#smoke:}" != "$arg" ]; then
    dir="${arg#smoke:}"
    name="smoke ($(basename "$dir"))"
    echo "=== $name"
    start=$SECONDS
    if bash "$REPO/scripts/smoke.sh" "$dir" 2>&1; then
      all_passed=$((all_passed + 1))
      summary+=("ok    $(printf '%-16s %4s passed  %4s failed  %4s skipped  (%ss)' "$name" 1 0 0 $((SECONDS - start)))")
    else
      failed_any=1
      all_failed=$((all_failed + 1))
      summary+=("FAIL  $(printf '%-16s %4s passed  %4s failed  %4s skipped  (%ss)' "$name" 0 1 0 $((SECONDS - start)))")
      details+=("  $name: scripts/smoke.sh $dir")
    fi
    continue
  fi
  if [ "${arg#web:}" != "$arg" ]; then
    dir="${arg#web:}"
    case "$dir" in /*) ;; *) dir="$REPO/$dir" ;; esac
    name="web e2e"
    echo "=== $name"
    start=$SECONDS
    log="$LOG_DIR/web-e2e.log"
    bash "$REPO/web/e2e/run.sh" "$dir/cmd/velmar/velmar" "$dir/cmd/velmar-weftmap/velmar-weftmap" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    counts="$(sed -n 's/^web e2e: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$log" | tail -n 1)"
    passed="${counts% *}"; failed="${counts#* }"
    skipped=0
    if [ "$status" = 77 ]; then passed=0; failed=0; skipped=1; status=0; fi
    if [ -z "$counts" ] && [ "$skipped" = 0 ]; then passed=0; failed="?"; fi
    [ "$status" != 0 ] && [ "$failed" = 0 ] && failed="?"
    all_passed=$((all_passed + passed))
    if [ "$failed" = "?" ]; then all_failed=$((all_failed + 1)); else all_failed=$((all_failed + failed)); fi
    line="$(printf '%-16s %4s passed  %4s failed  %4s skipped  (%ss)' "$name" "$passed" "$failed" "$skipped" $((SECONDS - start)))"
    if [ "$status" != 0 ]; then
      failed_any=1
      summary+=("FAIL  $line")
      details+=("$(grep '^FAIL ' "$log" | sed 's/^/  web e2e: /')")
    else
      summary+=("ok    $line")
    fi
    continue
  fi
  if [ "${arg#desktop:}" != "$arg" ]; then
    dir="${arg#desktop:}"
    name="desktop ($(basename "$dir"))"
    echo "=== $name"
    start=$SECONDS
    log="$LOG_DIR/desktop.log"
    # WebKit paints in software under Xvfb only without its compositing mode;
    # the screen is large enough for the main window.
    # GTK and WebKit leave allocations at exit that are not ours; the
    # desktop library's own code is leak-checked by its unit tests.
    ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" WEBKIT_DISABLE_COMPOSITING_MODE=1 xvfb-run -a -s "-screen 0 1920x1200x24" \
      python3 "$REPO/tests/desktop/process_test.py" "$dir" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    counts="$(sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$log" | tail -n 1)"
    passed="${counts% *}"
    failed="${counts#* }"
    if [ -z "$counts" ]; then passed=0; failed="?"; fi
    if [ "$status" != 0 ] && [ "$failed" = 0 ]; then failed="?"; fi
    all_passed=$((all_passed + passed))
    if [ "$failed" = "?" ]; then all_failed=$((all_failed + 1)); else all_failed=$((all_failed + failed)); fi
    line="$(printf '%-16s %4s passed  %4s failed  %4s skipped  (%ss)' "$name" "$passed" "$failed" 0 $((SECONDS - start)))"
    if [ "$status" != 0 ]; then
      failed_any=1
      summary+=("FAIL  $line")
      details+=("$(grep '^FAIL  ' "$log" | sed "s/^FAIL  /  $name: /")")
    else
      summary+=("ok    $line")
    fi
    continue
  fi
  # FOLDER or FOLDER:REGEX (only the tests whose names match).
  dir="${arg%%:*}"
  filter=()
  if [ "$arg" != "$dir" ]; then filter=(-R "${arg#*:}"); fi
  case "$dir" in /*) ;; *) dir="$REPO/$dir" ;; esac
  name="$(basename "$dir")"
  log="$LOG_DIR/$name.log"
  echo "=== tests of $name (ctest -j$JOBS)"
  start=$SECONDS
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --no-tests=error "${filter[@]}" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  took=$((SECONDS - start))

  total=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#' "$log")
  passed=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#.* Passed ' "$log")
  not_run=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#.*\*\*\*(Skipped|Not Run)' "$log")
  failed=$((total - passed - not_run))
  if [ "$status" != 0 ] && [ "$failed" = 0 ]; then failed="?"; fi
  all_passed=$((all_passed + passed))
  if [ "$failed" = "?" ]; then all_failed=$((all_failed + 1)); else all_failed=$((all_failed + failed)); fi
  line="$(printf '%-16s %4s passed  %4s failed  %4s skipped  (%ss)' "$name" "$passed" "$failed" "$not_run" "$took")"
  if [ "$status" != 0 ]; then
    failed_any=1
    summary+=("FAIL  $line")
    details+=("$(sed -n '/^The following tests FAILED:/,/^[^[:space:]]/p' "$log" | grep -E '^\s+[0-9]+ - ' | sed "s/^[[:space:]]*/  $name: /")")
  else
    summary+=("ok    $line")
  fi
  if [ "$not_run" != 0 ]; then
    details+=("$(grep -E '\*\*\*(Skipped|Not Run)' "$log" | sed -E -e 's/\*\*\*Not Run \((.*)\)/***\1/' -e "s/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*\*\*\*(.*[^ ]) +[0-9.]+ sec$/  $name: \1 NOT RUN (\2)/")")
  fi
done

echo
echo "================ test summary ================"
printf '%s\n' "${summary[@]}"
for d in "${details[@]}"; do
  [ -n "$d" ] && printf '%s\n' "$d"
done
if [ "$failed_any" != 0 ]; then
  echo "RESULT: FAILED"
fi
[ "$failed_any" = 0 ] && echo "RESULT: all tests passed"
totals="tests: $all_passed passed, $all_failed failed"
echo "$totals"
[ -n "${VELMAR_TOTALS_FILE:-}" ] && echo "$totals" >"$VELMAR_TOTALS_FILE"
exit "$failed_any"
