#!/usr/bin/env bash
# with-postgres.sh CMD [ARGS...]
#
# Runs CMD next to a throwaway PostgreSQL 15 cluster and removes the cluster
# afterwards, whatever happens to CMD. The cluster lives in a fresh temp folder,
# listens only on 127.0.0.1 on a free port (unix sockets stay inside the folder),
# trusts local connections and skips fsync: it is for tests, never for data.
#
# CMD sees DATABASE_URL=postgres://<user>@127.0.0.1:<port>/postgres?sslmode=disable
# and the script exits with CMD's status (128+N when stopped by signal N).
#
# The server refuses to run as root, so as root the cluster belongs to the system
# user velmar-pg (created on first use); otherwise it runs as the current user.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi

PG_BIN="${PG_BIN:-/usr/lib/postgresql/15/bin}"
for tool in initdb pg_ctl pg_isready; do
  if [ ! -x "$PG_BIN/$tool" ]; then
    echo "with-postgres: $PG_BIN/$tool not found (install postgresql-15: bash scripts/install-deps.sh)" >&2
    exit 1
  fi
done

PG_USER="$(id -un)"
as_pg() { "$@"; }
if [ "$(id -u)" = 0 ]; then
  PG_USER=velmar-pg
  if ! id -u "$PG_USER" >/dev/null 2>&1; then
    useradd --system --user-group --home-dir /nonexistent --no-create-home \
      --shell /usr/sbin/nologin "$PG_USER"
  fi
  as_pg() { runuser -u "$PG_USER" -- "$@"; }
fi

# The folder must be reachable by PG_USER even when the usual temp folder is not
# (a 0700 /tmp, a TMPDIR under /root): try the candidates and keep the first one
# the user can really write into.
make_cluster_dir() {
  local parent dir
  for parent in "${TMPDIR:-/tmp}" /tmp /var/tmp /dev/shm; do
    [ -d "$parent" ] || continue
    dir="$(mktemp -d "$parent/velmar-pg.XXXXXX" 2>/dev/null)" || continue
    chmod 0700 "$dir"
    if [ "$PG_USER" != "$(id -un)" ]; then
      chown "$PG_USER:" "$dir"
    fi
    if (cd / && as_pg test -w "$dir" -a -x "$dir") 2>/dev/null; then
      echo "$dir"
      return 0
    fi
    rm -rf "$dir"
  done
  return 1
}

if ! PG_DIR="$(make_cluster_dir)"; then
  echo "with-postgres: no temp folder usable by user $PG_USER" >&2
  exit 1
fi

pid_running() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  [ "${stat%% *}" != Z ]
}

cmd_pid=""
cleaning=0
cleanup() {
  [ "$cleaning" = 1 ] && return
  cleaning=1
  local pm_pid=""
  if [ -f "$PG_DIR/data/postmaster.pid" ]; then
    pm_pid="$(head -n 1 "$PG_DIR/data/postmaster.pid" 2>/dev/null || true)"
    (cd "$PG_DIR" && as_pg "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m immediate -w -t 30 stop) >/dev/null 2>&1 || true
  fi
  # The server drops its pid file a moment before it exits: wait for the process
  # (a zombie counts as gone: its reaper may be slow inside containers).
  if [[ "$pm_pid" =~ ^[0-9]+$ ]]; then
    for _ in $(seq 1 100); do
      pid_running "$pm_pid" || break
      sleep 0.05
    done
  fi
  rm -rf "$PG_DIR"
}
on_signal() {
  local sig="$1" num="$2"
  trap - "$sig"
  if [ -n "$cmd_pid" ]; then
    kill "-$sig" "$cmd_pid" 2>/dev/null || true
    wait "$cmd_pid" 2>/dev/null || true
  fi
  cleanup
  exit $((128 + num))
}
trap cleanup EXIT
trap 'on_signal INT 2' INT
trap 'on_signal TERM 15' TERM
trap 'on_signal HUP 1' HUP

# Every cluster tool runs from inside the folder: PostgreSQL's tools fail when the
# caller's working folder (say /root/clone) is closed to their user.
cd_pg() { (cd "$PG_DIR" && as_pg "$@"); }

if ! cd_pg "$PG_BIN/initdb" -D "$PG_DIR/data" --auth=trust --locale=C.UTF-8 --encoding=UTF8 \
    --no-instructions >"$PG_DIR/initdb.log" 2>&1; then
  echo "with-postgres: initdb failed:" >&2
  cat "$PG_DIR/initdb.log" >&2
  exit 1
fi

cat >>"$PG_DIR/data/postgresql.conf" <<EOF

# Throwaway test cluster: speed over durability.
listen_addresses = '127.0.0.1'
unix_socket_directories = '$PG_DIR'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 300
EOF

# A port is free when nothing answers on it; the server's own bind settles any race,
# so a failed start just moves on to another port.
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

started=0
for _ in $(seq 1 20); do
  PG_PORT=$((20000 + RANDOM % 40000))
  port_in_use "$PG_PORT" && continue
  if cd_pg "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w -t 60 \
      -o "-p $PG_PORT" start >/dev/null 2>&1; then
    started=1
    break
  fi
done
if [ "$started" != 1 ]; then
  echo "with-postgres: the server did not start:" >&2
  tail -n 30 "$PG_DIR/server.log" >&2 || true
  exit 1
fi

ready=0
for _ in $(seq 1 100); do
  if "$PG_BIN/pg_isready" -q -h 127.0.0.1 -p "$PG_PORT" -U "$PG_USER" -d postgres; then
    ready=1
    break
  fi
  sleep 0.1
done
if [ "$ready" != 1 ]; then
  echo "with-postgres: the server on port $PG_PORT never became ready:" >&2
  tail -n 30 "$PG_DIR/server.log" >&2 || true
  exit 1
fi

export DATABASE_URL="postgres://$PG_USER@127.0.0.1:$PG_PORT/postgres?sslmode=disable"
echo "with-postgres: PostgreSQL ready at $DATABASE_URL" >&2

# CMD runs in the background (stdin passed on explicitly, SIGINT/SIGQUIT back to
# their defaults, which bash drops for background jobs) so a signal reaches the
# traps at once instead of after CMD ends.
set +e
( trap - INT QUIT; exec "$@" ) <&0 &
cmd_pid=$!
wait "$cmd_pid"
status=$?
set -e
cmd_pid=""
exit "$status"
