#!/usr/bin/env bash
# smoke.sh BUILD_FOLDER
#
# One end-to-end run of the built velmar program, as a user starts it: the
# terminal loop on the stub provider with the bundled demo script, two turns
# with real tool calls, /exit, then the same session resumed; then the daemon
# (velmar -serve, on DATABASE_URL or without a database): /healthz, the token
# file, 401 without the token, a forced shutdown. Runs in a throwaway home and
# working folder. Exits non-zero with the transcript on any difference.
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_FOLDER" >&2
  exit 2
fi
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$1"
case "$dir" in /*) ;; *) dir="$REPO/$dir" ;; esac
VELMAR="$dir/cmd/velmar/velmar"
SCRIPT="$REPO/cmd/velmar/demo/stub_script.json"
[ -x "$VELMAR" ] || { echo "smoke: $VELMAR not built" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/velmar-smoke.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/project"
touch "$work/project/README.md"

fail() {
  echo "smoke: FAILED: $*" >&2
  echo "--- transcript" >&2
  cat "$work/out" >&2
  exit 1
}

run() {
  (cd "$work/project" && HOME="$work/home" timeout 60 "$VELMAR" -provider stub -endpoint "$SCRIPT" "$@") \
    >"$work/out" 2>&1
}

printf 'hello\n파일 목록\n/exit\n' | run
status=$?
[ "$status" = 0 ] || fail "exit status $status"
for want in "hello from $(uname -s)" "[tool] bash" "README.md" "bye."; do
  grep -qF -- "$want" "$work/out" || fail "no \"$want\" in the output"
done
session="$(sed -n 's/.*(session \([0-9a-f]\{16\}\), .*/\1/p' "$work/out" | head -n 1)"
[ -n "$session" ] || fail "no session id in the banner"
file="$(find "$work/home" -name "$session*" -type f | head -n 1)"
[ -n "$file" ] || fail "no session file for $session"

printf '지금 몇 시\n/exit\n' | run -session "$session"
status=$?
[ "$status" = 0 ] || fail "resumed run: exit status $status"
grep -qF "session $session" "$work/out" || fail "the resumed run did not open session $session"
grep -qF "[tool] bash {\"command\":\"date\"}" "$work/out" || fail "resumed run: no date tool call"
echo "smoke: velmar ran a conversation, stored it and resumed it"

# One HTTP/1.1 request over bash's /dev/tcp; prints the whole response.
http() {
  local addr="$1" method="$2" path="$3" header="${4:-}" body="${5:-}" host port
  host="${addr%:*}"
  port="${addr##*:}"
  exec 3<>"/dev/tcp/$host/$port" || return 1
  {
    printf '%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n' "$method" "$path"
    [ -n "$header" ] && printf '%s\r\n' "$header"
    printf 'Content-Length: %s\r\n\r\n%s' "${#body}" "$body"
  } >&3
  timeout 10 cat <&3
  exec 3<&-
}

mkdir -p "$work/serve-home" "$work/serve-ws"
(HOME="$work/serve-home" DATABASE_URL="${DATABASE_URL:-postgres://smoke@127.0.0.1:1/smoke}" \
  timeout 60 "$VELMAR" -serve -addr 127.0.0.1:0 -workspace "$work/serve-ws" -provider stub -endpoint "$SCRIPT") \
  >"$work/out" 2>&1 &
daemon=$!
state="$work/serve-home/.velmar/runtime/daemon.json"
token_file="$work/serve-home/.velmar/runtime/daemon.token"
for _ in $(seq 1 200); do [ -s "$state" ] && break; sleep 0.05; done
[ -s "$state" ] || fail "serve: no daemon.json"
addr="$(sed -n 's/.*"addr": "\([^"]*\)".*/\1/p' "$state")"
[ "$(stat -c %a "$token_file")" = 600 ] || fail "serve: token file mode $(stat -c %a "$token_file")"
[ "$(stat -c %s "$token_file")" = 65 ] || fail "serve: token file size $(stat -c %s "$token_file")"
token="$(head -c 64 "$token_file")"
# (Answers are read whole before they are matched: grep -q would cut the
# pipe under pipefail.)
reply="$(http "$addr" GET /healthz)"
grep -qx ok <<<"$reply" || fail "serve: /healthz did not answer ok"
reply="$(http "$addr" GET /v1/agents)"
grep -q "^HTTP/1.1 401" <<<"$reply" || fail "serve: /v1/agents without a token was not 401"
reply="$(http "$addr" GET /v1/daemon/status "Authorization: Bearer $token")"
grep -q '"mode":"attached"' <<<"$reply" || fail "serve: no status with the token"
reply="$(http "$addr" POST /v1/daemon/shutdown "Authorization: Bearer $token" '{"mode":"force"}')"
grep -q '"accepted":true' <<<"$reply" || fail "serve: shutdown not accepted"
wait "$daemon"
status=$?
[ "$status" = 0 ] || fail "serve: exit status $status"
[ -e "$state" ] && fail "serve: daemon.json left behind"
echo "smoke: velmar -serve answered, refused the tokenless request and shut down on request"
