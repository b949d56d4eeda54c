#!/usr/bin/env bash
# run.sh [--terminal] [VELMAR ARGS...]
#
# Installs the build packages, builds the release configuration (build/, or
# VELMAR_BUILD_DIR) and the web user interface (web/dist, scripts/web-build.sh)
# and starts the velmar daemon (velmar -serve, with the knowledge-graph builder
# velmar-weftmap as its -weftmap-bin and web/dist as its -static-dir) on
# 127.0.0.1:8080 (VELMAR_ADDR) with the home folder as its workspace, until
# Ctrl-C. Once the daemon answers it prints the link that opens the web user
# interface ("run.sh: open http://.../#velmar-login=<code>"): the link holds a
# single-use login code (gone after its first use, after 10 minutes unused or
# when the daemon restarts), never the token; `velmar -login-link` prints a
# fresh one for the running daemon. When a daemon already serves this home
# (its ~/.velmar/runtime/daemon.json names a live process that answers
# /healthz), run.sh prints a fresh link to it and exits instead of starting
# another. With ANTHROPIC_API_KEY (or OPENAI_API_KEY) set it talks to that
# provider; without a key it uses the stub provider and the bundled demo
# script, so turns (tool calls included) run without any model service.
#
# The daemon needs PostgreSQL. With DATABASE_URL, or database_url in
# ~/.velmar/settings.json, it uses that; otherwise this script runs a private
# server in ~/.velmar/postgres: made once (initdb, fsync on, a generated
# password in a 0600 file), owned by an unprivileged user when run as root,
# listening on 127.0.0.1 on a free port, stopped with the daemon. A server
# left running by a killed run is reused.
#
# --terminal starts the terminal loop instead (no daemon, no database).
# Other arguments are passed on to velmar.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$REPO"
RELEASE_DIR="${VELMAR_BUILD_DIR:-build}"

terminal=0
args=()
for a in "$@"; do
  if [ "$a" = --terminal ]; then terminal=1; else args+=("$a"); fi
done

bash scripts/install-deps.sh
# Warnings do not stop a user's build: CI checks the code with warnings as
# errors in its sanitizer trees, and only the optimiser's own warnings could
# come up here first.
VELMAR_WERROR="${VELMAR_WERROR:-OFF}" bash scripts/build.sh --release --dir "$RELEASE_DIR" velmar velmar-weftmap
case "$RELEASE_DIR" in /*) ;; *) RELEASE_DIR="$REPO/$RELEASE_DIR" ;; esac
VELMAR="$RELEASE_DIR/cmd/velmar/velmar"
WEFTMAP="$RELEASE_DIR/cmd/velmar-weftmap/velmar-weftmap"

provider=()
if [ -n "${ANTHROPIC_API_KEY:-}" ]; then
  provider=(-provider anthropic)
elif [ -n "${OPENAI_API_KEY:-}" ]; then
  provider=(-provider openai)
else
  echo "run.sh: no ANTHROPIC_API_KEY or OPENAI_API_KEY set; using the demo (stub provider, scripted replies)" >&2
  provider=(-provider stub -endpoint "$REPO/cmd/velmar/demo/stub_script.json")
fi

if [ "$terminal" = 1 ]; then
  exec "$VELMAR" "${provider[@]}" ${args[@]+"${args[@]}"}
fi

HOME_DIR="${HOME:?run.sh needs HOME}"
# A daemon that already serves this home gets a fresh link, not a rival.
STATE_FILE="$HOME_DIR/.velmar/runtime/daemon.json"
if [ -f "$STATE_FILE" ]; then
  running_pid="$(sed -n 's/^[[:space:]]*"pid"[[:space:]]*:[[:space:]]*\([0-9][0-9]*\).*/\1/p' "$STATE_FILE" | head -n 1)"
  running_addr="$(sed -n 's/^[[:space:]]*"addr"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p' "$STATE_FILE" | head -n 1)"
  if [ -n "$running_pid" ] && [ -n "$running_addr" ] && kill -0 "$running_pid" 2>/dev/null &&
      curl -fsS --max-time 5 "http://$running_addr/healthz" >/dev/null 2>&1; then
    echo "run.sh: a daemon already serves $HOME_DIR (pid $running_pid, $running_addr)" >&2
    link="$("$VELMAR" -login-link)" || exit 1
    echo "run.sh: open $link" >&2
    exit 0
  fi
fi

bash scripts/web-build.sh
settings_database_url() {
  local f="$HOME_DIR/.velmar/settings.json"
  [ -f "$f" ] || return 0
  sed -n 's/.*"database_url"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p' "$f" | head -n 1
}

PG_ROOT="$HOME_DIR/.velmar/postgres"
pg_started=0
if [ -z "${DATABASE_URL:-}" ] && [ -z "$(settings_database_url)" ]; then
  # shellcheck source=lib/postgres.sh
  . "$REPO/scripts/lib/postgres.sh"
  pg_init_tools
  pg_init_user
  PG_DATA="$PG_ROOT/data"
  PG_PASSWORD_FILE="$PG_ROOT/password"
  mkdir -p "$PG_ROOT/run"
  chmod 0700 "$HOME_DIR/.velmar" "$PG_ROOT"
  if [ "$PG_USER" != "$(id -un)" ]; then
    # The server's user may pass through the folders above its own, and no
    # more: traverse (x) only, never read or write.
    dir="$PG_ROOT"
    while dir="$(dirname "$dir")"; [ "$dir" != / ]; do
      if ! (cd / && as_pg test -x "$dir") 2>/dev/null; then
        if command -v setfacl >/dev/null 2>&1; then
          setfacl -m "u:$PG_USER:x" "$dir"
        else
          chmod o+x "$dir"
        fi
      fi
    done
    chown "$PG_USER:" "$PG_ROOT" "$PG_ROOT/run"
  fi
  if [ ! -s "$PG_PASSWORD_FILE" ]; then
    (umask 077 && head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$PG_PASSWORD_FILE")
  fi
  chmod 0600 "$PG_PASSWORD_FILE"
  PG_PASSWORD="$(cat "$PG_PASSWORD_FILE")"

  if [ ! -f "$PG_DATA/PG_VERSION" ]; then
    echo "run.sh: creating the daemon's PostgreSQL cluster in $PG_DATA" >&2
    rm -rf "$PG_DATA"
    pwfile="$(mktemp "$PG_ROOT/run/pw.XXXXXX")"
    printf '%s\n' "$PG_PASSWORD" >"$pwfile"
    [ "$PG_USER" != "$(id -un)" ] && chown "$PG_USER:" "$pwfile"
    if ! cd_pg "$PG_ROOT" "$PG_BIN/initdb" -D "$PG_DATA" -U velmar --pwfile="$pwfile" --auth=scram-sha-256 \
        --locale=C.UTF-8 --encoding=UTF8 --no-instructions >"$PG_ROOT/initdb.log" 2>&1; then
      rm -f "$pwfile"
      echo "run.sh: initdb failed:" >&2
      cat "$PG_ROOT/initdb.log" >&2
      exit 1
    fi
    rm -f "$pwfile"
    cat >>"$PG_DATA/postgresql.conf" <<EOF

# The daemon's private cluster: loopback only, its sockets beside it.
listen_addresses = '127.0.0.1'
unix_socket_directories = '$PG_ROOT/run'
max_connections = 100
EOF
  fi

  # A server left by a killed run is reused.
  PG_PORT=""
  if [ -f "$PG_DATA/postmaster.pid" ]; then
    old_pid="$(head -n 1 "$PG_DATA/postmaster.pid" 2>/dev/null || true)"
    if [[ "$old_pid" =~ ^[0-9]+$ ]] && pg_pid_running "$old_pid"; then
      PG_PORT="$(sed -n 4p "$PG_DATA/postmaster.pid")"
      echo "run.sh: reusing the PostgreSQL server left running on port $PG_PORT" >&2
    fi
  fi
  if [ -z "$PG_PORT" ]; then
    pg_start "$PG_ROOT" "$PG_DATA" "$PG_ROOT/server.log" || exit 1
  fi
  pg_started=1
  pg_wait_ready "$PG_ROOT" || exit 1
  if ! PGPASSWORD="$PG_PASSWORD" "$PG_BIN/psql" -h 127.0.0.1 -p "$PG_PORT" -U velmar -d postgres -tAc \
      "SELECT 1 FROM pg_database WHERE datname = 'velmar'" | grep -q 1; then
    PGPASSWORD="$PG_PASSWORD" "$PG_BIN/psql" -q -h 127.0.0.1 -p "$PG_PORT" -U velmar -d postgres \
      -c "CREATE DATABASE velmar" >/dev/null
  fi
  export DATABASE_URL="postgres://velmar:$PG_PASSWORD@127.0.0.1:$PG_PORT/velmar?sslmode=disable"
  echo "run.sh: PostgreSQL ready on 127.0.0.1:$PG_PORT (data in $PG_DATA)" >&2
fi

daemon_pid=""
finish() {
  if [ -n "$daemon_pid" ]; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
    daemon_pid=""
  fi
  if [ "$pg_started" = 1 ]; then
    pg_stop "$PG_ROOT" "$PG_DATA" fast
    pg_started=0
  fi
}
trap finish EXIT
trap 'finish; exit 130' INT
trap 'finish; exit 143' TERM

# The daemon runs in the background (SIGINT back to its default, which bash
# drops for background jobs), so Ctrl-C reaches both it and the trap at once.
set +e
ADDR="${VELMAR_ADDR:-127.0.0.1:8080}"
( trap - INT QUIT; exec "$VELMAR" -serve -addr "$ADDR" -workspace "$HOME_DIR" -static-dir "$REPO/web/dist" \
    -weftmap-bin "$WEFTMAP" "${provider[@]}" ${args[@]+"${args[@]}"} ) <&0 &
daemon_pid=$!
# The link carries a single-use code in its fragment, never the token: the
# browser keeps the links it opened, the page trades the code once for the
# token and drops it from the address.
(
  for _ in $(seq 1 600); do
    kill -0 "$daemon_pid" 2>/dev/null || exit 0
    if curl -fsS --max-time 2 "http://$ADDR/healthz" >/dev/null 2>&1 && [ -f "$STATE_FILE" ]; then
      if link="$("$VELMAR" -login-link)"; then echo "run.sh: open $link" >&2; fi
      exit 0
    fi
    sleep 0.2
  done
) &
wait "$daemon_pid"
status=$?
daemon_pid=""
set -e
exit "$status"
