#!/usr/bin/env bash
# smoke.sh BUILD_FOLDER
#
# One end-to-end run of the built velmar program, as a user starts it: the
# terminal loop on the stub provider with the bundled demo script, two turns
# with real tool calls, /exit, then the same session resumed. Runs in a
# throwaway home and working folder. Exits non-zero with the transcript on
# any difference.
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
