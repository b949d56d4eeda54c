#!/usr/bin/env bash
# run.sh: installs the build packages, builds the release configuration (build/,
# or VELMAR_BUILD_DIR) and runs the main job: the velmar terminal loop. With
# ANTHROPIC_API_KEY (or OPENAI_API_KEY) set it talks to that provider; without
# a key it uses the stub provider and the bundled demo script, so the
# conversation (tool calls included) runs without any model service. Extra
# arguments are passed on to velmar.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$REPO"
RELEASE_DIR="${VELMAR_BUILD_DIR:-build}"

bash scripts/install-deps.sh
bash scripts/build.sh --release --dir "$RELEASE_DIR" velmar
case "$RELEASE_DIR" in /*) ;; *) RELEASE_DIR="$REPO/$RELEASE_DIR" ;; esac
VELMAR="$RELEASE_DIR/cmd/velmar/velmar"
if [ -n "${ANTHROPIC_API_KEY:-}" ]; then
  exec "$VELMAR" -provider anthropic "$@"
elif [ -n "${OPENAI_API_KEY:-}" ]; then
  exec "$VELMAR" -provider openai "$@"
fi
echo "run.sh: no ANTHROPIC_API_KEY or OPENAI_API_KEY set; starting the demo (stub provider, scripted replies)" >&2
exec "$VELMAR" -provider stub -endpoint "$REPO/cmd/velmar/demo/stub_script.json" "$@"
