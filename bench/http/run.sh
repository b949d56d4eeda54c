#!/usr/bin/env bash
# bench/http/run.sh: the daemon's HTTP server against a small Go net/http
# server, in one run on this machine:
#   1. wrk, keep-alive, GET /healthz: requests/s of each and their ratio
#      (goal: ours / Go >= 1.2);
#   2. 5,000 GET /v1/events streams opened 200 at a time (ours: the daemon's
#      own route and bus, velmar_events_bench_server): resident memory per
#      stream and threads, ours beside Go's (goal <= 10 KB, threads bounded
#      by the I/O threads); then one event at a time to all of them: the
#      publishing POST's reply, Publish itself, and the last stream to have
#      it (goals: publish < 5 ms, last stream <= 1.0x Go).
# Installs wrk and golang-go from Debian when missing (here only, never in
# scripts/install-deps.sh, which CI runs). Builds the release tree's
# bench servers. Environment: WRK_SECONDS (10), WRK_CONNECTIONS (64),
# WRK_THREADS (2), STREAMS (5000), ROUNDS (2), PUBLISHES (9), IO_THREADS;
# VELMAR_EVENTS_BEFORE names another velmar_events_bench_server (an earlier
# build) measured in the same run.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
HERE="$REPO/bench/http"
WRK_SECONDS="${WRK_SECONDS:-10}"
WRK_CONNECTIONS="${WRK_CONNECTIONS:-64}"
WRK_THREADS="${WRK_THREADS:-2}"
STREAMS="${STREAMS:-5000}"
ROUNDS="${ROUNDS:-2}"
PUBLISHES="${PUBLISHES:-9}"

missing=()
command -v wrk >/dev/null 2>&1 || missing+=(wrk)
command -v go >/dev/null 2>&1 || missing+=(golang-go)
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" != 0 ] && SUDO=sudo
  echo "bench: installing ${missing[*]}" >&2
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

bash "$REPO/scripts/build.sh" --release --dir build velmar_http_bench_server velmar_events_bench_server >/dev/null
OURS_BIN="$REPO/build/bench/velmar_http_bench_server"
EVENTS_BIN="$REPO/build/bench/velmar_events_bench_server"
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

cores="$(nproc)"
# As the daemon chooses (httpserver::DefaultIoThreads): one per core, 2 to 8.
io_threads=$cores
[ "$io_threads" -lt 2 ] && io_threads=2
[ "$io_threads" -gt 8 ] && io_threads=8
# IO_THREADS tries another count in both of our servers.
io_threads="${IO_THREADS:-$io_threads}"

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
printf 'all rounds: ratio ours/Go %.2f (goal >= 1.20)\n' "$(echo "$sum_ours / $sum_go" | bc -l)"

# streams NAME ADDR PID TOKEN: the stream figures of one server.
streams() {
  local name="$1" out="$work/client-$1.out"
  "$work/sse_client" "$2" "$STREAMS" "$3" "$4" "$PUBLISHES" >"$out" 2>&1 || true
  sed "s/^/$name: /" "$out"
  eval "PER_$name=$(sed -n 's/.*per_stream_kb \([0-9.]*\).*/\1/p' "$out")"
  eval "LAST_$name=$(sed -n 's/^median .*last_ms \([0-9.]*\).*/\1/p' "$out")"
  eval "PUB_$name=$(sed -n 's/^median .*publish_ms \([0-9.]*\).*/\1/p' "$out")"
}
start events "$EVENTS_BIN" 127.0.0.1:0 "$io_threads"
TOKEN_events="$(sed -n 's/^token //p' "$work/events.out")"
[ -n "${VELMAR_EVENTS_BEFORE:-}" ] && start before "$VELMAR_EVENTS_BEFORE" 127.0.0.1:0 &&
  TOKEN_before="$(sed -n 's/^token //p' "$work/before.out")"
echo
echo "== $STREAMS GET /v1/events streams opened 200 at a time, then $PUBLISHES events one at a time"
echo "   (load $(cut -d' ' -f1-3 /proc/loadavg))"
streams ours "$ADDR_events" "$PID_events" "$TOKEN_events"
streams go "$ADDR_go" "$PID_go" "-"
[ -n "${VELMAR_EVENTS_BEFORE:-}" ] && streams before "$ADDR_before" "$PID_before" "$TOKEN_before"
printf 'per stream: ours %.2f kB, Go %.2f kB (goal <= 10 kB)\n' "${PER_ours:-0}" "${PER_go:-0}"
printf 'publish: ours %.3f ms (goal < 5 ms); last stream: ours %.2f ms, Go %.2f ms, ratio %.2f (goal <= 1.0)\n' \
  "${PUB_ours:-0}" "${LAST_ours:-0}" "${LAST_go:-0}" "$(echo "${LAST_ours:-0} / ${LAST_go:-1}" | bc -l)"
if [ -n "${VELMAR_EVENTS_BEFORE:-}" ]; then
  printf 'before: per stream %.2f kB, publish %.3f ms, last stream %.2f ms, ratio %.2f\n' "${PER_before:-0}" \
    "${PUB_before:-0}" "${LAST_before:-0}" "$(echo "${LAST_before:-0} / ${LAST_go:-1}" | bc -l)"
fi
