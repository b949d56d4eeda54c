#!/usr/bin/env bash
# bench/daemon_turn/run.sh: the daemon turn beside the terminal turn and the
# database statements per turn (turn.py), on the release build, next to a
# throwaway PostgreSQL with pg_stat_statements. Arguments go to turn.py.
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bash "$REPO/scripts/build.sh" --release --dir build velmar >/dev/null
PG_CONF_EXTRA="shared_preload_libraries = 'pg_stat_statements'
pg_stat_statements.track_utility = on" \
  bash "$REPO/scripts/with-postgres.sh" python3 "$REPO/bench/daemon_turn/turn.py" "$REPO/build/cmd/velmar/velmar" "$@"
