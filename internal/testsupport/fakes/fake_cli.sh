#!/usr/bin/env bash
# Stand-in for a coding CLI in tests (claude, codex and gemini call it with
# their own name first). It reads its standard input to the end, appends the
# run to $FAKE_LOG as NUL-terminated records (run, program=, arg= per
# argument, cwd=, env=NAME=VALUE for the variables below when set, stdin=),
# then plays the scenario $FAKE_SCENARIO (default "normal"):
#   <scenario>.stdout / .stderr / .exit in fixtures/<program>/ when present;
#   long_line         one output line of 9,000,000 bytes, then a minute of
#                     sleep, with SIGPIPE ignored (as node does), so a reader
#                     that stops must stop the child too;
#   sleep_grandchild  forks `sleep 30`, prints one line, then logs
#                     grandchild=<pid> (a test that acts once it sees the
#                     pid finds the line already written) and waits for it;
#   replay            prints the file $FAKE_OUTPUT, exit 0;
#   edit_commit       writes ${FAKE_EDIT_FILE:-docs/guide.md} in its working
#                     folder and commits it with git, then answers as normal;
#   edit_leave        writes that file and leaves the change uncommitted,
#                     then answers as normal;
#   detached_grandchild  starts `setsid sleep 40` in the background (out of
#                     the process group, holding stdout and stderr open),
#                     logs grandchild=<pid>, then answers as normal, exit 0;
#   edit_commit_detached  as edit_commit, but first starts `setsid sleep 40`
#                     in the background, holding stdout and stderr open, and
#                     logs grandchild=<pid>; then answers and exits 0;
#   stale_on_resume   a run that resumes a session (--resume, codex's
#                     resume) plays stale_resume, any other run normal;
#   run_files         logs file=NAME=CONTENT for each file of $TMPDIR (the
#                     run's folder), waits until the file $FAKE_RELEASE
#                     exists, then answers as normal.
set -u
prog="$1"
shift
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
input="$(cat; printf x)"
input="${input%x}"
log="${FAKE_LOG:-/dev/null}"
{
  printf 'run\0'
  printf 'program=%s\0' "$prog"
  for a in "$@"; do printf 'arg=%s\0' "$a"; done
  printf 'cwd=%s\0' "$(pwd -P)"
  for name in VELMAR_MCP_DEPTH GEMINI_CLI_TRUST_WORKSPACE TMPDIR VELMAR_AGENT_ID VELMAR_MCP_RUN_TOKEN_FILE DATABASE_URL FAKE_MARK; do
    if [ -n "${!name+x}" ]; then printf 'env=%s=%s\0' "$name" "${!name}"; fi
  done
  printf 'stdin=%s\0' "$input"
} >> "$log"

scenario="${FAKE_SCENARIO:-normal}"
if [ "$scenario" = stale_on_resume ]; then
  scenario=normal
  for a in "$@"; do
    case "$a" in --resume | resume) scenario=stale_resume ;; esac
  done
fi
case "$scenario" in
  long_line)
    trap '' PIPE
    head -c 9000000 /dev/zero | tr '\0' a
    printf '\n' 2>/dev/null
    sleep 60
    exit 0
    ;;
  sleep_grandchild)
    sleep 30 &
    printf '{"type":"system","subtype":"init"}\n'
    printf 'grandchild=%s\0' "$!" >> "$log"
    wait
    exit 0
    ;;
  detached_grandchild)
    setsid sleep 40 &
    printf 'grandchild=%s\0' "$!" >> "$log"
    scenario=normal
    ;;
  run_files)
    for f in "${TMPDIR:?run_files needs TMPDIR}"/*; do
      [ -f "$f" ] && printf 'file=%s=%s\0' "$(basename "$f")" "$(cat "$f")" >> "$log"
    done
    printf 'files_done\0' >> "$log"
    for _ in $(seq 1 600); do
      [ -e "${FAKE_RELEASE:?run_files needs FAKE_RELEASE}" ] && break
      sleep 0.05
    done
    scenario=normal
    ;;
  replay)
    cat "${FAKE_OUTPUT:?replay needs FAKE_OUTPUT}"
    exit 0
    ;;
  edit_commit | edit_leave | edit_commit_detached)
    if [ "$scenario" = edit_commit_detached ]; then
      setsid sleep 40 &
      printf 'grandchild=%s\0' "$!" >> "$log"
    fi
    file="${FAKE_EDIT_FILE:-docs/guide.md}"
    mkdir -p "$(dirname "$file")" && printf 'edited by %s\n' "$prog" > "$file" || exit 1
    if [ "$scenario" != edit_leave ]; then
      git add -A >/dev/null &&
        git -c user.name=Fake -c user.email=fake@example.com commit -q -m "Edit $file" >/dev/null || exit 1
    fi
    scenario=normal
    ;;
esac
dir="$here/fixtures/$prog"
[ -f "$dir/$scenario.stdout" ] && cat "$dir/$scenario.stdout"
[ -f "$dir/$scenario.stderr" ] && cat "$dir/$scenario.stderr" >&2
code=0
[ -f "$dir/$scenario.exit" ] && code="$(cat "$dir/$scenario.exit")"
exit "$code"
