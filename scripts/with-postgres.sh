#!/usr/bin/env bash
# with-postgres.sh CMD [ARGS...]
#
# Runs CMD next to a throwaway PostgreSQL 15 cluster and removes the cluster
# afterwards, whatever happens to CMD. The cluster lives in a fresh temp folder,
# listens only on 127.0.0.1 on a free port (unix sockets stay inside the folder),
# trusts local connections and skips fsync: it is for tests, never for data.
# PG_DURABLE=1 keeps fsync and synchronous commits on (as a real server runs),
# for the tests and load runs that must hold on such a server too.
# PG_CONF_EXTRA: more lines for postgresql.conf (a benchmark's extensions).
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

# shellcheck source=lib/postgres.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/postgres.sh"
pg_init_tools
pg_init_user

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

cmd_pid=""
cleaning=0
cleanup() {
  [ "$cleaning" = 1 ] && return
  cleaning=1
  pg_stop "$PG_DIR" "$PG_DIR/data" immediate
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

if ! cd_pg "$PG_DIR" "$PG_BIN/initdb" -D "$PG_DIR/data" --auth=trust --locale=C.UTF-8 --encoding=UTF8 \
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
if [ "${PG_DURABLE:-0}" = 1 ]; then
  cat >>"$PG_DIR/data/postgresql.conf" <<EOF
# PG_DURABLE=1: a server's defaults, every commit on disk.
fsync = on
synchronous_commit = on
full_page_writes = on
EOF
fi
if [ -n "${PG_CONF_EXTRA:-}" ]; then
  printf '%s\n' "$PG_CONF_EXTRA" >>"$PG_DIR/data/postgresql.conf"
fi

pg_start "$PG_DIR" "$PG_DIR/data" "$PG_DIR/server.log" || exit 1
if ! pg_wait_ready "$PG_DIR"; then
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
