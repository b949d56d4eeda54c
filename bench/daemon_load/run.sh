#!/usr/bin/env bash
# bench/daemon_load/run.sh: the long load run (load.py: 50 agents, 20
# clients, 200 event streams, 5 minutes, then idle) on the release build,
# next to a throwaway PostgreSQL with fsync on. Arguments go to load.py.
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bash "$REPO/scripts/build.sh" --release --dir build velmar >/dev/null
PG_DURABLE=1 bash "$REPO/scripts/with-postgres.sh" python3 "$REPO/bench/daemon_load/load.py" \
  "$REPO/build/cmd/velmar/velmar" "$@"
