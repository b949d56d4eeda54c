#!/usr/bin/env bash
# run-tests.sh ENTRY...
#
# Runs test entries one after another and prints one summary, a line per entry.
# An entry is
#   FOLDER          every CTest test of a build folder, in parallel (ctest -jTEST_JOBS):
#                   each GoogleTest binary as its CTest shards (cmake/velmar.cmake),
#                   plus the folder's other tests;
#   FOLDER:FILTER   only the GoogleTest cases matching FILTER (gtest's filter:
#                   'Suite.*:*Concurrency*', '-' before exclusions) in the test
#                   binaries built in FOLDER;
#   smoke:FOLDER    scripts/smoke.sh against that folder's velmar, as one test;
#   web:FOLDER      the web user interface's end-to-end journeys (web/e2e/run.sh)
#                   against that folder's velmar; web/dist must be built
#                   (scripts/web-build.sh);
#   desktop:FOLDER  the desktop shell's process tests (tests/desktop/process_test.py:
#                   an install tree of that folder's programs, under xvfb-run).
#   sdk-types:FOLDER  the request bodies of that folder's provider tests held
#                   against the official SDKs' request types, as one test
#                   (scripts/sdk-types-check.sh).
#   clis:FOLDER     the runner with the real coding CLIs (tests/clis/process_test.sh:
#                   the pinned CLIs in a loopback-only network namespace), with
#                   that folder's clirunner tests and velmar.
#   wait:FILE       waits for a build running beside the tests (scripts/test.sh):
#                   FILE appears when it ends, with its exit status, its name and
#                   its log on three lines. A failed build is a failed entry
#                   (its log's end printed), and every entry after it fails
#                   as not run.
# A new kind of entry is one more case in the loop at the end and a function
# beside run_smoke (run_command runs any command as one test).
#
# Failed cases are named in the summary (a case that crashed or hung by the
# last case its shard started). Database tests need DATABASE_URL: run this
# inside scripts/with-postgres.sh (scripts/test.sh does); without it they fail,
# never skip. Exits non-zero when any test fails or a folder has no tests.
# VELMAR_TOTALS_FILE receives the totals line and the failed cases;
# VELMAR_PHASES_FILE a line per entry with its time (scripts/test.sh prints
# them in its phase table).
set -uo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 ENTRY..." >&2
  exit 2
fi
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Test processes at once: twice the cores (JOBS, else nproc) unless TEST_JOBS
# says otherwise. Most tests wait on child processes, sockets and the
# database: on two cores, four at once took a fifth less time than two for
# the ASan tests and a third less for the TSan tests (docs/architecture.md).
JOBS="${JOBS:-$(nproc)}"
TEST_JOBS="${TEST_JOBS:-$((2 * JOBS))}"

if [ -z "${DATABASE_URL:-}" ]; then
  echo "run-tests: DATABASE_URL is not set: the database tests will fail (use scripts/with-postgres.sh)" >&2
fi

# Sanitizer findings end the test with a report; leaks count as findings.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:check_initialization_order=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

LOG_DIR="$(mktemp -d "${TMPDIR:-/tmp}/velmar-tests.XXXXXX")"
trap 'rm -rf "$LOG_DIR"' EXIT

failed_any=0
all_passed=0
all_failed=0
summary=()
failures=()
phases=()

# record NAME PASSED FAILED SKIPPED SECONDS: one summary line and one phase line.
record() {
  local name="$1" passed="$2" failed="$3" skipped="$4" took="$5" line
  line="$(printf '%-16s %4s passed  %4s failed  %4s skipped  (%ss)' "$name" "$passed" "$failed" "$skipped" "$took")"
  all_passed=$((all_passed + passed))
  all_failed=$((all_failed + failed))
  if [ "$failed" != 0 ]; then
    failed_any=1
    summary+=("FAIL  $line")
  else
    summary+=("ok    $line")
  fi
  phases+=("$(printf '  tests: %-27s %5ss' "$name" "$took")")
}

# run_command NAME CMD...: CMD as one test, passed when it exits 0.
run_command() {
  local name="$1" start=$SECONDS
  shift
  echo "=== $name"
  if "$@" 2>&1; then
    record "$name" 1 0 0 $((SECONDS - start))
  else
    failures+=("  $name: $*")
    record "$name" 0 1 0 $((SECONDS - start))
  fi
}

blocked=""
# run_wait FILE: see wait: above.
run_wait() {
  local file="$1" start=$SECONDS status name log
  echo "=== waiting for the build beside the tests ($(basename "$file" .status))"
  while [ ! -f "$file" ]; do sleep 1; done
  { read -r status; read -r name; read -r log; } <"$file"
  if [ "$status" = 0 ]; then
    tail -n 5 "$log" 2>/dev/null
    phases+=("$(printf '  tests: %-27s %5ss' "waiting for $name" $((SECONDS - start)))")
    return
  fi
  tail -n 80 "$log" 2>/dev/null
  blocked="$name"
  failures+=("  $name: failed with exit $status (the end of its log above)")
  record "$name" 0 1 0 $((SECONDS - start))
}

run_smoke() {
  run_command "smoke ($(basename "$1"))" bash "$REPO/scripts/smoke.sh" "$1"
}

run_sdk_types() {
  run_command "sdk types ($(basename "$1"))" bash "$REPO/scripts/sdk-types-check.sh" "$1"
}

run_web() {
  local dir="$1" name="web e2e" start=$SECONDS log="$LOG_DIR/web-e2e.log" status counts passed failed
  case "$dir" in /*) ;; *) dir="$REPO/$dir" ;; esac
  echo "=== $name"
  bash "$REPO/web/e2e/run.sh" "$dir/cmd/velmar/velmar" "$dir/cmd/velmar-weftmap/velmar-weftmap" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  if [ "$status" = 77 ]; then
    record "$name" 0 0 1 $((SECONDS - start))
    return
  fi
  counts="$(sed -n 's/^web e2e: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$log" | tail -n 1)"
  read -r passed failed <<<"$counts"
  passed="${passed:-0}" failed="${failed:-0}"
  while IFS= read -r line; do failures+=("  $name: ${line#FAIL }"); done < <(grep '^FAIL ' "$log")
  if [ "$status" != 0 ] && [ "$failed" = 0 ]; then
    failed=1
    failures+=("  $name: web/e2e/run.sh exited $status (see its output above)")
  fi
  record "$name" "$passed" "$failed" 0 $((SECONDS - start))
}

run_desktop() {
  local dir="$1" name="desktop ($(basename "$1"))" start=$SECONDS log="$LOG_DIR/desktop.log" status counts passed failed
  echo "=== $name"
  # WebKit paints in software under Xvfb only without its compositing mode;
  # the screen is large enough for the main window. GTK and WebKit leave
  # allocations at exit that are not ours; the desktop library's own code is
  # leak-checked by its unit tests. The shell under test takes the host's ports
  # 8080-8099 as a user's does, so two runs on one host take turns here.
  ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" WEBKIT_DISABLE_COMPOSITING_MODE=1 flock /tmp/velmar-desktop-ports.lock xvfb-run -a -s "-screen 0 1920x1200x24" \
    python3 "$REPO/tests/desktop/process_test.py" "$dir" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  counts="$(sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$log" | tail -n 1)"
  read -r passed failed <<<"$counts"
  passed="${passed:-0}" failed="${failed:-0}"
  while IFS= read -r line; do failures+=("  $name: ${line#FAIL  }"); done < <(grep '^FAIL  ' "$log")
  if [ "$status" != 0 ] && [ "$failed" = 0 ]; then
    failed=1
    failures+=("  $name: tests/desktop/process_test.py exited $status (see its output above)")
  fi
  record "$name" "$passed" "$failed" 0 $((SECONDS - start))
}

run_clis() {
  local dir="$1" name="real coding CLIs" start=$SECONDS log="$LOG_DIR/clis.log" status passed failed
  case "$dir" in /*) ;; *) dir="$REPO/$dir" ;; esac
  echo "=== $name"
  bash "$REPO/tests/clis/process_test.sh" "$dir" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  if [ "$status" = 77 ]; then
    record "$name" 0 0 1 $((SECONDS - start))
    return
  fi
  passed="$(grep -cE '^\[       OK \] RealCLI(Daemon)?Process\.' "$log")"
  failed="$(grep -cE '^\[  FAILED  \] RealCLI(Daemon)?Process\.[A-Za-z]* \(' "$log")"
  while IFS= read -r line; do failures+=("  $name: $line"); done < <(sed -nE 's/^\[  FAILED  \] (RealCLI(Daemon)?Process\.[A-Za-z]*) \(.*/\1/p' "$log")
  if [ "$status" != 0 ] && [ "$failed" = 0 ]; then
    failed=1
    failures+=("  $name: tests/clis/process_test.sh exited $status (see its output above)")
  fi
  record "$name" "$passed" "$failed" 0 $((SECONDS - start))
}

# The cases of one ctest log and its folder's GoogleTest results: counts as
# "passed failed skipped" on the first line, then one line per failed case.
# A shard that ended without its results (crash, sanitizer report, timeout)
# names the case it had started last, or says that it failed after its cases.
count_cases() {
  local log="$1" results="$2"
  awk '
    function attr(line, key,   m) {
      if (match(line, key "=\"[^\"]*\"")) return substr(line, RSTART + length(key) + 2, RLENGTH - length(key) - 3)
      return ""
    }
    # gtest XML results, one file per shard.
    FILENAME != logfile && /<testcase / {
      cur = attr($0, "classname") "." attr($0, "name")
      if ($0 ~ /status="notrun"/ || $0 ~ /result="(skipped|suppressed)"/) skipped++
      else ran[cur] = 1
      if ($0 ~ /\/>[[:space:]]*$/) cur = ""
      next
    }
    FILENAME != logfile && /<failure/ && cur != "" { failed[cur] = 1; next }
    FILENAME != logfile && /<\/testcase>/ { cur = ""; next }
    FILENAME != logfile { next }
    # The ctest log: a status line per test, the output of a failed one after it.
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
      flush()
      entry = $0; sub(/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /, "", entry); sub(/ .*/, "", entry)
      bad = $0 !~ / Passed +[0-9.]+ sec/ && $0 !~ /\*\*\*(Skipped|Not Run \(Disabled\))/
      if ($0 ~ /\*\*\*Skipped/) other_skipped++
      else if ($0 ~ / Passed +[0-9.]+ sec/ && entry !~ /^velmar_[a-z0-9_]+_test(\/|$)/) other_passed[entry] = 1
      running = ""; named = 0; next
    }
    /^The following tests FAILED:/ { flush(); entry = ""; next }
    entry != "" && bad {
      if ($0 ~ /^\[ RUN      \] /) { running = substr($0, 14); sub(/[[:space:]]+$/, "", running) }
      else if ($0 ~ /^\[  FAILED  \] [^ ]+ \(/) { c = substr($0, 14); sub(/ .*/, "", c); failed[c] = 1; running = ""; named = 1 }
      else if ($0 ~ /^\[       OK \] / || $0 ~ /^\[  SKIPPED \] /) running = ""
      else if ($0 ~ /^\[==========\] Running /) gtest = 1
    }
    function flush() {
      if (entry == "" || !bad) return
      if (running != "") { failed[running " (crashed, hung or stopped while running; see its output)"] = 1 }
      else if (!named && gtest) { failed[entry " (failed after its cases; see its output)"] = 1 }
      else if (!gtest) { failed[entry] = 1 }
      running = ""; gtest = 0
    }
    END {
      flush()
      nf = 0; for (c in failed) nf++
      np = 0; for (c in ran) if (!(c in failed)) np++
      for (e in other_passed) np++
      printf "%d %d %d\n", np, nf, skipped + other_skipped
      for (c in failed) print c
    }
  ' logfile="$log" "$log" $(find "$results" -name '*.xml' 2>/dev/null | sort)
}

# run_folder FOLDER [FILTER]
run_folder() {
  local dir="$1" filter="${2:-}" name log results start status took counts
  case "$dir" in /*) ;; *) dir="$REPO/$dir" ;; esac
  name="$(basename "$dir")"
  log="$LOG_DIR/$name.log"
  results="$dir/test-results"
  rm -rf "$results"
  local select=()
  if [ -n "$filter" ]; then
    # Only the binaries this folder has built (a partial tree has the others
    # registered too), and only their GoogleTest shards.
    local built
    built="$(find "$dir" -type f -name 'velmar_*_test' -perm -u+x -printf '%f\n' | sort -u | paste -sd'|')"
    if [ -z "$built" ]; then
      echo "run-tests: no test binaries built in $dir" >&2
      failures+=("  $name: no test binaries built")
      record "$name" 0 1 0 0
      return
    fi
    select=(-R "^($built)(/|\$)")
  fi
  echo "=== tests of $name (ctest -j$TEST_JOBS${filter:+, cases $filter})"
  start=$SECONDS
  GTEST_FILTER="${filter:-*}" ctest --test-dir "$dir" -j "$TEST_JOBS" --output-on-failure --no-tests=error \
    "${select[@]}" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  took=$((SECONDS - start))
  counts="$(count_cases "$log" "$results")"
  local passed failed skipped
  read -r passed failed skipped <<<"$(head -n 1 <<<"$counts")"
  passed="${passed:-0}" failed="${failed:-0}" skipped="${skipped:-0}"
  # ctest failed without a failed case we could name (no tests, a crash of ctest).
  if [ "$status" != 0 ] && [ "$failed" = 0 ]; then
    failed=1
    failures+=("  $name: ctest exited $status (see its output above)")
  fi
  while IFS= read -r c; do
    [ -n "$c" ] && failures+=("  $name: $c")
  done < <(tail -n +2 <<<"$counts" | sort)
  record "$name" "$passed" "$failed" "$skipped" "$took"
}

for arg in "$@"; do
  if [ -n "$blocked" ]; then
    failures+=("  $arg: not run ($blocked failed)")
    record "${arg%%:*}" 0 1 0 0
    continue
  fi
  case "$arg" in
    wait:*) run_wait "${arg#wait:}" ;;
    smoke:*) run_smoke "${arg#smoke:}" ;;
    sdk-types:*) run_sdk_types "${arg#sdk-types:}" ;;
    web:*) run_web "${arg#web:}" ;;
    desktop:*) run_desktop "${arg#desktop:}" ;;
    clis:*) run_clis "${arg#clis:}" ;;
    *:*) run_folder "${arg%%:*}" "${arg#*:}" ;;
    *) run_folder "$arg" ;;
  esac
done

echo
echo "================ test summary ================"
printf '%s\n' "${summary[@]}"
[ "${#failures[@]}" = 0 ] || { echo "failed:"; printf '%s\n' "${failures[@]}"; }
if [ "$failed_any" != 0 ]; then
  echo "RESULT: FAILED"
else
  echo "RESULT: all tests passed"
fi
totals="tests: $all_passed passed, $all_failed failed"
echo "$totals"
if [ -n "${VELMAR_TOTALS_FILE:-}" ]; then
  { [ "${#failures[@]}" = 0 ] || { echo "failed:"; printf '%s\n' "${failures[@]}"; }; echo "$totals"; } >"$VELMAR_TOTALS_FILE"
fi
[ -n "${VELMAR_PHASES_FILE:-}" ] && printf '%s\n' "${phases[@]}" >"$VELMAR_PHASES_FILE"
exit "$failed_any"
