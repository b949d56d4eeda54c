#!/usr/bin/env bash
# bench/http/run.sh: the daemon's HTTP server against a 20-line Go net/http
# server, in one run on this machine:
#   1. wrk, keep-alive, GET /healthz: requests/s of each and their ratio
#      (goal: ours / Go >= 1.0);
#   2. 5,000 open event streams (GET /sse, one frame each, then held): the
#      server's resident memory per stream, ours beside Go's (goal <= 10 KB).
# Installs wrk and golang-go from Debian when missing (here only, never in
# scripts/install-deps.sh, which CI runs). Builds the release tree's
# velmar_http_bench_server. Environment: WRK_SECONDS (10), WRK_CONNECTIONS
# (64), WRK_THREADS (2), STREAMS (5000), ROUNDS (2).
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
HERE="$REPO/bench/http"
WRK_SECONDS="${WRK_SECONDS:-10}"
WRK_CONNECTIONS="${WRK_CONNECTIONS:-64}"
WRK_THREADS="${WRK_THREADS:-2}"
STREAMS="${STREAMS:-5000}"
ROUNDS="${ROUNDS:-2}"

missing=()
command -v wrk >/dev/null 2>&1 || missing+=(wrk)
command -v go >/dev/null 2>&1 || missing+=(golang-go)
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" != 0 ] && SUDO=sudo
  echo "bench: installing ${missing[*]}" >&2
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

bash "$REPO/scripts/build.sh" --release --dir build velmar_http_bench_server >/dev/null
OURS_BIN="$REPO/build/bench/velmar_http_bench_server"
work="$(mktemp -d "${TMPDIR:-/tmp}/velmar-http-bench.XXXXXX")"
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
go build -o "$work/sse_client" "$HERE/sse_client.go"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" -lt $((STREAMS + 100)) ]; then
  echo "bench: open-file limit $(ulimit -n) is below $((STREAMS + 100))" >&2
  exit 1
fi

# The I/O threads the daemon itself uses: half the cores, 1 to 4.
cores="$(nproc)"
io_threads=$((cores / 2))
[ "$io_threads" -lt 1 ] && io_threads=1
[ "$io_threads" -gt 4 ] && io_threads=4

# start NAME CMD... : starts a server that prints "listening on ADDR" and
# serves until its stdin closes; sets ADDR_<NAME>, PID_<NAME>.
start() {
  local name="$1"
  shift
  mkfifo "$work/$name.in"
  "$@" <"$work/$name.in" >"$work/$name.out" 2>&1 &
  local pid=$!
  pids+=("$pid")
  exec {fd}>"$work/$name.in"
  eval "HOLD_$name=$fd"
  local addr=""
  for _ in $(seq 1 200); do
    addr="$(sed -n 's/^listening on //p' "$work/$name.out")"
    [ -n "$addr" ] && break
    sleep 0.05
  done
  [ -n "$addr" ] || { echo "bench: $name did not start"; cat "$work/$name.out"; exit 1; }
  eval "ADDR_$name=$addr PID_$name=$pid"
}
start ours "$OURS_BIN" 127.0.0.1:0 "$io_threads"
start go "$work/go_server" 127.0.0.1:0
echo "machine: $cores cores, load $(cut -d' ' -f1-3 /proc/loadavg); ours: $io_threads I/O threads; Go: GOMAXPROCS $cores"

rps() {
  wrk -t"$WRK_THREADS" -c"$WRK_CONNECTIONS" -d"${WRK_SECONDS}s" "http://$1/healthz" |
    sed -n 's/^Requests\/sec:[[:space:]]*//p'
}
echo
echo "== wrk -t$WRK_THREADS -c$WRK_CONNECTIONS -d${WRK_SECONDS}s GET /healthz (keep-alive)"
sum_ours=0
sum_go=0
for round in $(seq 1 "$ROUNDS"); do
  o="$(rps "$ADDR_ours")"
  g="$(rps "$ADDR_go")"
  printf 'round %d: ours %10.0f req/s   Go %10.0f req/s   ratio %.2f\n' "$round" "$o" "$g" \
    "$(echo "$o / $g" | bc -l)"
  sum_ours="$(echo "$sum_ours + $o" | bc -l)"
  sum_go="$(echo "$sum_go + $g" | bc -l)"
done
printf 'all rounds: ratio ours/Go %.2f (goal >= 1.00)\n' "$(echo "$sum_ours / $sum_go" | bc -l)"

rss_kb() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }
streams() {
  local name="$1" pid addr before after
  eval "pid=\$PID_$name addr=\$ADDR_$name"
  before="$(rss_kb "$pid")"
  mkfifo "$work/client-$name.in"
  "$work/sse_client" "$addr" "$STREAMS" <"$work/client-$name.in" >"$work/client-$name.out" 2>&1 &
  local client=$!
  exec {hold}>"$work/client-$name.in"
  for _ in $(seq 1 1200); do
    grep -q '^open' "$work/client-$name.out" && break
    sleep 0.05
  done
  sleep 1
  after="$(rss_kb "$pid")"
  local opened
  opened="$(sed -n 's/^open \([0-9]*\).*/\1/p' "$work/client-$name.out")"
  exec {hold}>&-
  wait "$client" 2>/dev/null || true
  [ -n "$opened" ] && [ "$opened" -gt 0 ] || { echo "bench: no streams opened to $name"; cat "$work/client-$name.out"; return; }
  printf '%-5s %5d streams open: RSS %7d kB -> %7d kB, %6.2f kB per stream\n' "$name" "$opened" "$before" \
    "$after" "$(echo "($after - $before) / $opened" | bc -l)"
  eval "PER_$name=$(echo "($after - $before) / $opened" | bc -l)"
}
echo
echo "== $STREAMS open event streams (GET /sse, one frame each, held)"
streams ours
streams go
printf 'per stream: ours %.2f kB, Go %.2f kB (goal <= 10 kB)\n' "${PER_ours:-0}" "${PER_go:-0}"
