#!/usr/bin/env bash
# run.sh: installs the build packages, builds the release configuration (build/,
# or VELMAR_BUILD_DIR) and runs the main job. For now that is the program's
# usage: velmar -h.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$REPO"
RELEASE_DIR="${VELMAR_BUILD_DIR:-build}"

bash scripts/install-deps.sh
bash scripts/build.sh --release --dir "$RELEASE_DIR" velmar
case "$RELEASE_DIR" in /*) ;; *) RELEASE_DIR="$REPO/$RELEASE_DIR" ;; esac
exec "$RELEASE_DIR/cmd/velmar/velmar" -h
