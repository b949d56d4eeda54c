#!/usr/bin/env bash
# bench/http/run.sh: the daemon's HTTP server against a small Go net/http
# server, in one run on this machine, both servers pinned to the same cores
# (taskset; the clients on cores of their own), rounds alternating which
# server goes first, each round with fresh server processes:
#   1. wrk, keep-alive, GET /healthz: requests/s of each and their ratio;
#   2. HELD (10,000) GET /v1/events streams opened 200 at a time (ours: the
#      daemon's own routes and bus, velmar_events_bench_server, with the
#      daemon's connection cap and streams' share): streams open, resident
#      memory per stream (goal <= 10 KB), then with every stream held
#      GET /healthz and GET /v1/agents on new connections (answered of
#      PROBES, median time), then PUBLISHES events one at a time: how many
#      rounds reached every stream (goal: all);
#   3. FANOUT (4,000) streams, PUBLISHES events one at a time: when the last
#      stream had the event (goal: ours / Go <= 1.0), the publishing POST's
#      reply and Publish itself;
#   4. wrk, keep-alive, GET /v1/agents of the same two-agent list (about
#      50 KB; Go's encoded per request from records in memory): the ratio.
# Prints each round, then min / median / max of the ratios over the rounds.
# Installs wrk and golang-go from Debian when missing (here only, never in
# scripts/install-deps.sh, which CI runs). Builds the release tree's bench
# servers. Environment: SERVER_CPUS (the last two cores), CLIENT_CPUS (the
# two before them), ROUNDS (3), WRK_SECONDS (10), WRK_CONNECTIONS (64),
# WRK_THREADS (2), HELD (10000), FANOUT (4000), PUBLISHES (9), PROBES (20),
# IO_THREADS (ours: the daemon's choice from the cores it may use).
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
HERE="$REPO/bench/http"
cores="$(nproc --all)"
SERVER_CPUS="${SERVER_CPUS:-$((cores - 2)),$((cores - 1))}"
CLIENT_CPUS="${CLIENT_CPUS:-$((cores - 4)),$((cores - 3))}"
ROUNDS="${ROUNDS:-3}"
WRK_SECONDS="${WRK_SECONDS:-10}"
WRK_CONNECTIONS="${WRK_CONNECTIONS:-64}"
WRK_THREADS="${WRK_THREADS:-2}"
HELD="${HELD:-10000}"
FANOUT="${FANOUT:-4000}"
PUBLISHES="${PUBLISHES:-9}"
PROBES="${PROBES:-20}"
IO_THREADS="${IO_THREADS:-}"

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
if [ "$(ulimit -n)" -lt $((HELD + 200)) ]; then
  echo "bench: open-file limit $(ulimit -n) is below $((HELD + 200))" >&2
  exit 1
fi
pin_client() { taskset -c "$CLIENT_CPUS" "$@"; }

# start NAME CMD... : starts a server that prints "listening on ADDR" and
# serves until its stdin closes; sets ADDR_<NAME>, PID_<NAME>, HOLD_<NAME>.
start() {
  local name="$1"
  shift
  rm -f "$work/$name.in"
  mkfifo "$work/$name.in"
  "$@" <"$work/$name.in" >"$work/$name.out" 2>&1 &
  local pid=$!
  pids+=("$pid")
  local fd
  exec {fd}>"$work/$name.in"
  local addr=""
  for _ in $(seq 1 400); do
    addr="$(sed -n 's/^listening on //p' "$work/$name.out")"
    [ -n "$addr" ] && break
    sleep 0.05
  done
  [ -n "$addr" ] || { echo "bench: $name did not start"; cat "$work/$name.out"; exit 1; }
  eval "ADDR_$name=$addr PID_$name=$pid HOLD_$name=$fd"
}
# stop NAME: ends the server (its stdin may be held by the others too).
stop() {
  local fd pid
  eval "fd=\$HOLD_$1 pid=\$PID_$1"
  exec {fd}>&-
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

rps() { pin_client wrk -t"$WRK_THREADS" -c"$WRK_CONNECTIONS" -d"${WRK_SECONDS}s" "$@" | sed -n 's/^Requests\/sec:[[:space:]]*//p'; }
# streams NAME N: the stream figures of server NAME with N streams.
streams() {
  local name="$1" n="$2" out="$work/client-$1-$2.out" addr pid token
  eval "addr=\$ADDR_$name pid=\$PID_$name"
  token="$(sed -n 's/^token //p' "$work/$name.out")"
  pin_client "$work/sse_client" "$addr" "$n" "$pid" "${token:--}" "$PUBLISHES" "$3" >"$out" 2>&1 || true
  grep -v '^round' "$out" | sed "s/^/   $name $n: /"
}
field() { sed -n "s/.*$2 \([0-9.]*\).*/\1/p" "$1" | head -1; }
ratio() { python3 -c 'import sys; a, b = float(sys.argv[1] or 0), float(sys.argv[2] or 0); print(f"{a / b:.2f}" if b else "nan")' "$1" "$2"; }

echo "machine: $cores cores, load $(cut -d' ' -f1-3 /proc/loadavg); servers on cores $SERVER_CPUS, clients on $CLIENT_CPUS"
results="$work/results"
: >"$results"
for round in $(seq 1 "$ROUNDS"); do
  order="ours go"
  [ $((round % 2)) -eq 0 ] && order="go ours"
  echo
  echo "== round $round (load $(cut -d' ' -f1-3 /proc/loadavg); first: ${order%% *})"

  start ours taskset -c "$SERVER_CPUS" "$OURS_BIN" 127.0.0.1:0 $IO_THREADS
  start go taskset -c "$SERVER_CPUS" "$work/go_server" 127.0.0.1:0
  for who in $order; do
    if [ "$who" = ours ]; then o="$(rps "http://$ADDR_ours/healthz")"; else g="$(rps "http://$ADDR_go/healthz")"; fi
  done
  stop ours
  stop go
  printf '   /healthz: ours %.0f req/s, Go %.0f req/s, ratio %s\n' "$o" "$g" "$(ratio "$o" "$g")"
  echo "healthz $(ratio "$o" "$g")" >>"$results"

  # The list Go serves is ours, as a client reads it.
  start events taskset -c "$SERVER_CPUS" "$EVENTS_BIN" 127.0.0.1:0 $IO_THREADS
  token="$(sed -n 's/^token //p' "$work/events.out")"
  curl -fsS -H "Authorization: Bearer $token" "http://$ADDR_events/v1/agents" >"$work/agents.json"
  start go taskset -c "$SERVER_CPUS" "$work/go_server" 127.0.0.1:0 "$work/agents.json"
  for who in $order; do
    if [ "$who" = ours ]; then streams events "$HELD" "$PROBES"; else streams go "$HELD" "$PROBES"; fi
  done
  stop events
  stop go
  for who in events go; do
    f="$work/client-$who-$HELD.out"
    echo "held_$who $(field "$f" open) per_kb_$who $(field "$f" per_stream_kb)" \
      "healthz_$who $(sed -n 's/.*healthz \([0-9]*\)\/.*/\1/p' "$f") agents_$who $(sed -n 's/.*agents \([0-9]*\)\/.*/\1/p' "$f")" \
      "complete_$who $(sed -n 's/.*complete \([0-9]*\)\/.*/\1/p' "$f")" >>"$results"
  done

  start events taskset -c "$SERVER_CPUS" "$EVENTS_BIN" 127.0.0.1:0 $IO_THREADS
  start go taskset -c "$SERVER_CPUS" "$work/go_server" 127.0.0.1:0 "$work/agents.json"
  for who in $order; do
    if [ "$who" = ours ]; then streams events "$FANOUT" 0; else streams go "$FANOUT" 0; fi
  done
  lo="$(field "$work/client-events-$FANOUT.out" last_ms)"
  lg="$(field "$work/client-go-$FANOUT.out" last_ms)"
  printf '   last of %d streams: ours %s ms, Go %s ms, ratio %s\n' "$FANOUT" "$lo" "$lg" "$(ratio "$lo" "$lg")"
  echo "fanout $(ratio "$lo" "$lg")" >>"$results"
  token="$(sed -n 's/^token //p' "$work/events.out")"
  for who in $order; do
    if [ "$who" = ours ]; then
      o="$(rps -H "Authorization: Bearer $token" "http://$ADDR_events/v1/agents")"
    else
      g="$(rps "http://$ADDR_go/v1/agents")"
    fi
  done
  stop events
  stop go
  printf '   /v1/agents (%s bytes): ours %.0f req/s, Go %.0f req/s, ratio %s\n' "$(wc -c <"$work/agents.json")" "$o" "$g" \
    "$(ratio "$o" "$g")"
  echo "agents $(ratio "$o" "$g")" >>"$results"
done

echo
echo "== over $ROUNDS rounds: min / median / max (load $(cut -d' ' -f1-3 /proc/loadavg))"
python3 - "$results" "$HELD" "$PUBLISHES" <<'EOF'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
held, publishes = int(sys.argv[2]), int(sys.argv[3])
def values(key):
    out = []
    for r in rows:
        for k, v in zip(r[0::2], r[1::2]):
            if k == key and v not in ("", "nan"):
                out.append(float(v))
    return out
def line(label, key, goal):
    v = values(key)
    if not v:
        print(f"{label}: no figure")
        return
    print(f"{label}: {min(v):.2f} / {statistics.median(v):.2f} / {max(v):.2f}  ({goal})")
line("/healthz ours/Go", "healthz", "held: >= 1.2")
line("/v1/agents ours/Go", "agents", "goal >= 1.0")
line(f"last stream of the fan-out ours/Go", "fanout", "goal <= 1.0")
for who, name in (("events", "ours"), ("go", "Go")):
    line(f"{name}: streams held of {held}", f"held_{who}", f"goal {held}")
    line(f"{name}: KB per stream", f"per_kb_{who}", "goal <= 10")
    line(f"{name}: /healthz answered while held", f"healthz_{who}", "of the probes")
    line(f"{name}: /v1/agents answered while held", f"agents_{who}", "of the probes")
    line(f"{name}: events that reached every stream", f"complete_{who}", f"of {publishes}")
EOF
