#!/usr/bin/env bash
# bench/http/agents.sh: GET /v1/agents of the real daemon (release build,
# a fresh workspace: the CEO and the master, about 50 KB of JSON) beside
# the 20-line Go net/http server serving the same list from memory (records
# as structs, encoded per request), both pinned to the same cores (taskset;
# wrk on cores of its own), wrk with keep-alive, rounds alternating which
# goes first; prints requests/s of each and the ratio per round, then min /
# median / max of the ratio (goal: ours / Go >= 1.0). Runs itself inside
# scripts/with-postgres.sh (the daemon needs its database). Environment as
# run.sh: SERVER_CPUS (the last two cores), CLIENT_CPUS (the two before),
# WRK_SECONDS (10), WRK_CONNECTIONS (64), WRK_THREADS (2), ROUNDS (3);
# VELMAR_BEFORE names another velmar binary (an earlier build) measured in
# the same rounds. Installs wrk and golang-go when missing.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
HERE="$REPO/bench/http"
if [ "${1:-}" != --inner ]; then
  missing=()
  command -v wrk >/dev/null 2>&1 || missing+=(wrk)
  command -v go >/dev/null 2>&1 || missing+=(golang-go)
  if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" != 0 ] && SUDO=sudo
    echo "bench: installing ${missing[*]}" >&2
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  bash "$REPO/scripts/build.sh" --release --dir build velmar >/dev/null
  exec bash "$REPO/scripts/with-postgres.sh" bash "$0" --inner
fi

WRK_SECONDS="${WRK_SECONDS:-10}"
WRK_CONNECTIONS="${WRK_CONNECTIONS:-64}"
WRK_THREADS="${WRK_THREADS:-2}"
ROUNDS="${ROUNDS:-3}"
cores="$(nproc --all)"
SERVER_CPUS="${SERVER_CPUS:-$((cores - 2)),$((cores - 1))}"
CLIENT_CPUS="${CLIENT_CPUS:-$((cores - 4)),$((cores - 3))}"
work="$(mktemp -d "${TMPDIR:-/tmp}/velmar-agents-bench.XXXXXX")"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export GOCACHE="$work/gocache" GOPATH="$work/gopath" GO111MODULE=off
go build -o "$work/go_server" "$HERE/go_server.go"
echo '{"responses":[{"kind":"text","text":"ok"}]}' >"$work/script.json"

# daemon NAME BINARY: starts a daemon over its own home, workspace and
# database; sets ADDR_<NAME> and TOKEN_<NAME>.
daemon() {
  local name="$1" bin="$2" dir="$work/$1"
  mkdir -p "$dir/home" "$dir/ws"
  psql "$DATABASE_URL" -XAtqc "CREATE DATABASE bench_$name" >/dev/null
  HOME="$dir/home" DATABASE_URL="${DATABASE_URL%/*}/bench_$name?sslmode=disable" taskset -c "$SERVER_CPUS" "$bin" -serve \
    -workspace "$dir/ws" -provider stub -endpoint "$work/script.json" -addr 127.0.0.1:0 >"$dir/daemon.log" 2>&1 </dev/null &
  pids+=($!)
  local state="$dir/home/.velmar/runtime/daemon.json" addr=""
  for _ in $(seq 1 2400); do
    [ -s "$state" ] && grep -q '"addr"' "$state" && break
    sleep 0.05
  done
  addr="$(sed -n 's/.*"addr": *"\([^"]*\)".*/\1/p' "$state" 2>/dev/null || true)"
  [ -n "$addr" ] || { echo "bench: the daemon $name did not start"; cat "$dir/daemon.log"; exit 1; }
  eval "ADDR_$name=$addr TOKEN_$name=$(head -c 64 "$dir/home/.velmar/runtime/daemon.token")"
}
daemon ours "$REPO/build/cmd/velmar/velmar"
[ -n "${VELMAR_BEFORE:-}" ] && daemon before "$VELMAR_BEFORE"
curl -fsS -H "Authorization: Bearer $TOKEN_ours" "http://$ADDR_ours/v1/agents" >"$work/agents.json"
count="$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$work/agents.json")"

mkfifo "$work/go.in"
taskset -c "$SERVER_CPUS" "$work/go_server" 127.0.0.1:0 "$work/agents.json" <"$work/go.in" >"$work/go.out" 2>&1 &
pids+=($!)
exec {hold}>"$work/go.in"
go_addr=""
for _ in $(seq 1 200); do
  go_addr="$(sed -n 's/^listening on //p' "$work/go.out")"
  [ -n "$go_addr" ] && break
  sleep 0.05
done
[ -n "$go_addr" ] || { echo "bench: the Go server did not start"; cat "$work/go.out"; exit 1; }
go_bytes="$(curl -fsS "http://$go_addr/v1/agents" | wc -c)"
echo "machine: $cores cores, load $(cut -d' ' -f1-3 /proc/loadavg); servers on cores $SERVER_CPUS, wrk on" \
  "$CLIENT_CPUS; list: $count agents, $(wc -c <"$work/agents.json") bytes (Go: $go_bytes)"

rps() {
  taskset -c "$CLIENT_CPUS" wrk -t"$WRK_THREADS" -c"$WRK_CONNECTIONS" -d"${WRK_SECONDS}s" "$@" |
    sed -n 's/^Requests\/sec:[[:space:]]*//p'
}
echo "== wrk -t$WRK_THREADS -c$WRK_CONNECTIONS -d${WRK_SECONDS}s GET /v1/agents (keep-alive)"
sum_ours=0
sum_go=0
sum_before=0
ratios=()
for round in $(seq 1 "$ROUNDS"); do
  if [ $((round % 2)) -eq 1 ]; then
    o="$(rps -H "Authorization: Bearer $TOKEN_ours" "http://$ADDR_ours/v1/agents")"
    g="$(rps "http://$go_addr/v1/agents")"
  else
    g="$(rps "http://$go_addr/v1/agents")"
    o="$(rps -H "Authorization: Bearer $TOKEN_ours" "http://$ADDR_ours/v1/agents")"
  fi
  ratios+=("$(echo "$o / $g" | bc -l)")
  printf 'round %d (load %s): ours %9.0f req/s   Go %9.0f req/s   ratio %.2f' "$round" \
    "$(cut -d' ' -f1 /proc/loadavg)" "$o" "$g" "$(echo "$o / $g" | bc -l)"
  if [ -n "${VELMAR_BEFORE:-}" ]; then
    b="$(rps -H "Authorization: Bearer $TOKEN_before" "http://$ADDR_before/v1/agents")"
    printf '   before %9.0f req/s   ratio %.2f' "$b" "$(echo "$b / $g" | bc -l)"
    sum_before="$(echo "$sum_before + $b" | bc -l)"
  fi
  printf '\n'
  sum_ours="$(echo "$sum_ours + $o" | bc -l)"
  sum_go="$(echo "$sum_go + $g" | bc -l)"
done
printf 'all rounds: ratio ours/Go %.2f; min / median / max %s (goal >= 1.00)' "$(echo "$sum_ours / $sum_go" | bc -l)" \
  "$(python3 -c 'import statistics, sys; v = [float(x) for x in sys.argv[1:]]; print(f"{min(v):.2f} / {statistics.median(v):.2f} / {max(v):.2f}")' "${ratios[@]}")"
if [ -n "${VELMAR_BEFORE:-}" ]; then printf ', before/Go %.2f' "$(echo "$sum_before / $sum_go" | bc -l)"; fi
printf '\n'
