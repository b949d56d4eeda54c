#!/usr/bin/env bash
# capture.sh VELMAR_BINARY OUT_FOLDER
#
# Captures what the real coding CLIs (pinned in tests/clis/package-lock.json,
# installed by tests/clis/install.sh) print for the driver tests' replays.
# Each CLI runs once per scenario against tests/clis/fake_model_server.mjs in
# its own wire format, inside a network namespace with only loopback (so
# nothing leaves the machine), as the user nobody (claude refuses to skip its
# permission prompts as root), with telemetry and updates off. The MCP entry
# is the real `velmar -mcp-stdio` against tests/clis/fake_daemon.mjs.
# Writes OUT_FOLDER/<cli>-<scenario>.stdout, .stderr and .exit; run it again
# when a pinned version changes. Needs root (unshare -n, setpriv). ONLY="codex"
# captures one CLI; KEEP=1 keeps the run folders and writes what the CLI
# offered its model (.tools) and what reached the daemon (.daemon).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
velmar="$(realpath "$1")"
out="$(realpath -m "$2")"
mkdir -p "$out"
bin="${VELMAR_CLIS_DIR:-$HOME/.cache/velmar-clis}/node_modules/.bin"
[ -x "$bin/claude" ] || { echo "capture: run tests/clis/install.sh first" >&2; exit 2; }

work="$(mktemp -d /tmp/velmar-capture-XXXXXX)"
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

# One scenario of one CLI: capture_one CLI SCENARIO SCRIPT_JSON [--resume-stale]
capture_one() {
  local cli="$1" scenario="$2" script="$3" extra="${4:-}"
  local run="$work/$cli-$scenario"
  mkdir -p "$run/home" "$run/ws"
  printf '%s' "$script" > "$run/script.json"
  chown -R nobody:nogroup "$run"
  unshare -n bash -s "$cli" "$scenario" "$run" "$velmar" "$bin" "$here" "$extra" <<'INNER' || true
set -u
cli="$1"; scenario="$2"; run="$3"; velmar="$4"; bin="$5"; here="$6"; extra="$7"
ip link set lo up
cd "$run"
node "$here/fake_model_server.mjs" script.json model.port model.log & model=$!
node "$here/fake_daemon.mjs" daemon.port daemon.log & daemon=$!
for _ in $(seq 100); do [ -s model.port ] && [ -s daemon.port ] && break; sleep 0.05; done
mport="$(cat model.port)"; dport="$(cat daemon.port)"
mkdir -p home/.velmar/runtime && printf 'capturetoken\n' > home/.velmar/runtime/daemon.token
chown -R nobody:nogroup home
mcp_env="{\"VELMAR_API_URL\":\"http://127.0.0.1:$dport\",\"VELMAR_AGENT_ID\":\"agent-capture\",\"VELMAR_WORKSPACE\":\"$run/ws\",\"VELMAR_PERMISSION_MODE\":\"danger-full\"}"
printf '{"mcpServers":{"velmar":{"command":"%s","args":["-mcp-stdio"],"env":%s}}}\n' "$velmar" "$mcp_env" > mcp.json
# gemini: the workspace's entry names no agent; its values come from the
# environment of the run (as the daemon writes it).
mkdir -p ws/.gemini home/.gemini home/tmp
printf '{"mcpServers":{"velmar":{"command":"%s","args":["-mcp-stdio"],"env":{"VELMAR_API_URL":"$VELMAR_API_URL","VELMAR_AGENT_ID":"$VELMAR_AGENT_ID","VELMAR_WORKSPACE":"$VELMAR_WORKSPACE","VELMAR_PERMISSION_MODE":"$VELMAR_PERMISSION_MODE"},"trust":true}}}\n' "$velmar" > ws/.gemini/settings.json
printf '{"security":{"auth":{"selectedType":"gemini-api-key"}},"telemetry":{"enabled":false},"general":{"disableAutoUpdate":true,"disableUpdateNag":true},"privacy":{"usageStatisticsEnabled":false}}\n' > home/.gemini/settings.json
chown -R nobody:nogroup mcp.json ws home
common=(env -i PATH=/usr/bin:/bin HOME="$run/home" TMPDIR="$run/home/tmp" LANG=C.UTF-8
  DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1 DISABLE_ERROR_REPORTING=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
  ANTHROPIC_BASE_URL="http://127.0.0.1:$mport" ANTHROPIC_API_KEY=sk-ant-capture
  OPENAI_BASE_URL="http://127.0.0.1:$mport/v1" OPENAI_API_KEY=sk-capture CODEX_HOME="$run/home/.codex"
  GOOGLE_GEMINI_BASE_URL="http://127.0.0.1:$mport" GEMINI_API_KEY=capture GEMINI_CLI_TRUST_WORKSPACE=true
  VELMAR_API_URL="http://127.0.0.1:$dport" VELMAR_AGENT_ID=agent-capture VELMAR_WORKSPACE="$run/ws"
  VELMAR_PERMISSION_MODE=danger-full)
case "$cli" in
  claude)
    args=(--print --output-format stream-json --verbose --include-partial-messages --dangerously-skip-permissions
      --mcp-config "$run/mcp.json" --strict-mcp-config)
    [ "$extra" = --resume-stale ] && args+=(--resume 8c5d0f7e-2a1b-4c3d-9e8f-0a1b2c3d4e5f)
    ;;
  codex)
    mkdir -p home/.codex && chown nobody:nogroup home/.codex
    args=(exec --json --skip-git-repo-check --dangerously-bypass-approvals-and-sandbox
      -c "mcp_servers.velmar.command=\"$velmar\"" -c 'mcp_servers.velmar.args=["-mcp-stdio"]'
      -c "mcp_servers.velmar.env={ VELMAR_AGENT_ID = \"agent-capture\", VELMAR_API_URL = \"http://127.0.0.1:$dport\", VELMAR_PERMISSION_MODE = \"danger-full\", VELMAR_WORKSPACE = \"$run/ws\" }"
      -c 'model_provider="capture"' -c 'model_providers.capture.name="capture"'
      -c "model_providers.capture.base_url=\"http://127.0.0.1:$mport/v1\"" -c 'model_providers.capture.wire_api="responses"'
      -c 'model_providers.capture.env_key="OPENAI_API_KEY"' -c 'model_providers.capture.stream_max_retries=2'
      -c 'model_providers.capture.request_max_retries=1')
    if [ "$extra" = --resume-stale ]; then args+=(resume 5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b -); else args+=(-); fi
    ;;
  gemini)
    args=(--output-format stream-json --approval-mode yolo --allowed-mcp-server-names velmar -m gemini-2.5-flash)
    [ "$extra" = --resume-stale ] && args+=(--resume 9)
    ;;
esac
cd ws
printf 'Write a note, then list the goals.' | timeout 120 setpriv --reuid=nobody --regid=nogroup --clear-groups \
  "${common[@]}" "$bin/$cli" "${args[@]}" > "$run/stdout" 2> "$run/stderr"
echo $? > "$run/exit"
kill "$model" "$daemon" 2>/dev/null
wait 2>/dev/null
INNER
  # With KEEP set: the tools the CLI offered its model, and what reached the daemon.
  [ -n "${KEEP:-}" ] && python3 -c 'import json,sys; [print(json.dumps(json.loads(l).get("tools"))) for l in open(sys.argv[1])][:1]' "$run/model.log" > "$out/$cli-$scenario.tools" 2>/dev/null || true
  [ -n "${KEEP:-}" ] && cp "$run/daemon.log" "$out/$cli-$scenario.daemon" 2>/dev/null || true
  for f in stdout stderr exit; do
    # The run folder's random path is replaced, so replays do not depend on it.
    sed -e "s#$run#/run#g" "$run/$f" > "$out/$cli-$scenario.$f" 2>/dev/null || true
  done
  echo "captured $cli-$scenario (exit $(cat "$run/exit" 2>/dev/null || echo '?'))"
}

tool_turn='{"replies":[{"text":"I will write the note.","tool":"@shell","input":{"command":"echo hi > note.txt"}},{"text":"Now the goals.","tool":"@mcp:list_goals","input":{}},{"text":"Done: note.txt written, no goals."}]}'
for cli in ${ONLY:-claude codex gemini}; do
  capture_one "$cli" tools "$tool_turn"
  capture_one "$cli" unauthorized '{"replies":[{"status":401,"body":{"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"},"code":401,"message":"API key not valid. Please pass a valid API key.","status":"UNAUTHENTICATED"}}]}'
  capture_one "$cli" stale '{"replies":[{"text":"unused"}]}' --resume-stale
done

# claude as root with its permission prompts skipped: it refuses before any
# request.
if [[ " ${ONLY:-claude codex gemini} " == *" claude "* ]]; then
  mkdir -p "$work/claude-root/home"
  printf 'hi' | unshare -n env -i PATH=/usr/bin:/bin HOME="$work/claude-root/home" DISABLE_AUTOUPDATER=1 \
    DISABLE_TELEMETRY=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 ANTHROPIC_API_KEY=sk-ant-capture \
    "$bin/claude" --print --output-format stream-json --verbose --dangerously-skip-permissions \
    > "$out/claude-root.stdout" 2> "$out/claude-root.stderr" && echo 0 > "$out/claude-root.exit" || echo $? > "$out/claude-root.exit"
  echo "captured claude-root (exit $(cat "$out/claude-root.exit"))"
fi
