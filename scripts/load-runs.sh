#!/usr/bin/env bash
# load-runs.sh RUNS [--load-cpus LIST] ENTRY...
#
# Runs the test entries of scripts/run-tests.sh (a build folder, FOLDER:FILTER,
# smoke:/web:/desktop:FOLDER) RUNS times in a row inside one private
# PostgreSQL, while busy loops keep the cores of LIST (default: every core but
# the first two; "none" when other work loads the machine already) fully
# loaded, as another build would. The tests themselves
# run on two cores (taskset; TEST_CPUS, default 0,1), JOBS=2 (JOBS overrides). Prints one line per run with
# its result and time, the failed cases of every run, and the load average
# seen; exits 1 when any run failed. Test outcomes must not depend on load.
#
#   bash scripts/load-runs.sh 20 build-asan build-tsan:'*Concurren*' desktop:build-asan
set -uo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${1:?usage: load-runs.sh RUNS [--load-cpus LIST] ENTRY...}"
shift
load_cpus="2-$(($(nproc) - 1))"
if [ "${1:-}" = --load-cpus ]; then
  load_cpus="${2:?--load-cpus needs a list}"
  shift 2
fi
[ $# -gt 0 ] || { echo "load-runs.sh: no test entries" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/velmar-load-runs.XXXXXX")"
loaders=()
cleanup() {
  for pid in "${loaders[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# One busy loop per loaded core.
ranges=()
[ "$load_cpus" = none ] || IFS=, read -ra ranges <<<"$load_cpus"
for range in "${ranges[@]}"; do
  first="${range%-*}"
  last="${range#*-}"
  for cpu in $(seq "$first" "$last"); do
    taskset -c "$cpu" bash -c 'while :; do :; done' &
    loaders+=($!)
  done
done

cat >"$work/loop.sh" <<'EOF'
set -uo pipefail
runs="$1"; repo="$2"; work="$3"; shift 3
failed_runs=0
for i in $(seq 1 "$runs"); do
  start=$SECONDS
  totals="$work/totals-$i.txt"
  VELMAR_TOTALS_FILE="$totals" JOBS="${JOBS:-2}" taskset -c "${TEST_CPUS:-0,1}" bash "$repo/scripts/run-tests.sh" "$@" \
    >"$work/run-$i.log" 2>&1 </dev/null
  status=$?
  load="$(cut -d' ' -f1 /proc/loadavg)"
  # The cluster keeps every test database until it stops (about 5 GB a run):
  # between runs no test holds one.
  psql "$DATABASE_URL" -Atc "SELECT datname FROM pg_database WHERE datname LIKE 'velmar\_test\_%'" 2>/dev/null |
    while read -r db; do psql "$DATABASE_URL" -qc "DROP DATABASE IF EXISTS \"$db\" WITH (FORCE)" >/dev/null 2>&1; done
  if [ "$status" = 0 ]; then
    printf 'run %2d: passed  (%ss, load %s)\n' "$i" $((SECONDS - start)) "$load"
  else
    failed_runs=$((failed_runs + 1))
    printf 'run %2d: FAILED  (%ss, load %s)\n' "$i" $((SECONDS - start)) "$load"
    sed 's/^/        /' "$totals" 2>/dev/null
    # The run's last lines: a crashed test program names no case itself.
    echo "        --- last lines of run $i:"
    tail -n 15 "$work/run-$i.log" | sed 's/^/        /'
  fi
done
echo "load-runs: $((runs - failed_runs)) of $runs runs passed"
[ "$failed_runs" = 0 ]
EOF
bash "$REPO/scripts/with-postgres.sh" bash "$work/loop.sh" "$runs" "$REPO" "$work" "$@"
