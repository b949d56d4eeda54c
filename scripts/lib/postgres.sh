# lib/postgres.sh: the PostgreSQL pieces shared by with-postgres.sh (a
# throwaway cluster for tests) and run.sh (the daemon's private cluster).
# Source it; it defines functions and variables and runs nothing else.
#
#   pg_init_tools      PG_BIN with initdb, pg_ctl, pg_isready (exits when missing)
#   pg_init_user       PG_USER and as_pg: the server refuses root, so as root the
#                      cluster belongs to the system user velmar-pg (made once)
#   cd_pg DIR CMD...   CMD as PG_USER from inside DIR (the tools fail when the
#                      caller's folder is closed to their user)
#   pg_pid_running PID a live process (a zombie counts as gone)
#   pg_start DIR DATA LOG [OPTS]  starts on a free port of 127.0.0.1; sets PG_PORT
#   pg_wait_ready DIR  pg_isready on PG_PORT, up to 10 s
#   pg_stop DIR DATA MODE  stops and waits for the postmaster to exit

PG_BIN="${PG_BIN:-/usr/lib/postgresql/15/bin}"

pg_init_tools() {
  local tool
  for tool in initdb pg_ctl pg_isready psql; do
    if [ ! -x "$PG_BIN/$tool" ]; then
      echo "postgres: $PG_BIN/$tool not found (install postgresql-15: bash scripts/install-deps.sh)" >&2
      exit 1
    fi
  done
}

pg_init_user() {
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
}

cd_pg() {
  local dir="$1"
  shift
  (cd "$dir" && as_pg "$@")
}

pg_pid_running() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  [ "${stat%% *}" != Z ]
}

# A port is free when nothing answers on it; the server's own bind settles any
# race, so a failed start just moves on to another port.
pg_port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

pg_start() {
  local dir="$1" data="$2" log="$3" extra="${4:-}" _
  for _ in $(seq 1 20); do
    PG_PORT=$((20000 + RANDOM % 40000))
    pg_port_in_use "$PG_PORT" && continue
    if cd_pg "$dir" "$PG_BIN/pg_ctl" -D "$data" -l "$log" -w -t 60 \
        -o "-p $PG_PORT $extra" start >/dev/null 2>&1; then
      return 0
    fi
  done
  echo "postgres: the server did not start:" >&2
  tail -n 30 "$log" >&2 || true
  return 1
}

pg_wait_ready() {
  local dir="$1" _
  for _ in $(seq 1 100); do
    if (cd "$dir" && "$PG_BIN/pg_isready" -q -h 127.0.0.1 -p "$PG_PORT"); then
      return 0
    fi
    sleep 0.1
  done
  echo "postgres: the server on port $PG_PORT never became ready" >&2
  return 1
}

pg_stop() {
  local dir="$1" data="$2" mode="$3" pm_pid="" _
  [ -f "$data/postmaster.pid" ] || return 0
  pm_pid="$(head -n 1 "$data/postmaster.pid" 2>/dev/null || true)"
  cd_pg "$dir" "$PG_BIN/pg_ctl" -D "$data" -m "$mode" -w -t 30 stop >/dev/null 2>&1 || true
  # The server drops its pid file a moment before it exits: wait for the process
  # (a zombie counts as gone: its reaper may be slow inside containers).
  if [[ "$pm_pid" =~ ^[0-9]+$ ]]; then
    for _ in $(seq 1 100); do
      pg_pid_running "$pm_pid" || break
      sleep 0.05
    done
  fi
}
