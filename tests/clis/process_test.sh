#!/usr/bin/env bash
# process_test.sh [BUILD_FOLDER]
#
# The runner with the real coding CLIs (RealCLIProcess.* of the clirunner
# tests): installs the pinned CLIs (tests/clis/install.sh, cached), then runs
# the cases in a new network namespace with only loopback (nothing they send
# can leave the machine), as the user nobody (claude refuses to skip its
# permission prompts as root). A PostgreSQL cluster is started inside the
# namespace (scripts/with-postgres.sh) for the cases with a real velmar
# -serve (RealCLIDaemonProcess.*). Where no namespace can be made (not root, no
# unshare) the cases are skipped with the reason; exits 77 then.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(realpath "${1:-$repo/build-asan}")"
test_bin="$build/internal/clirunner/velmar_clirunner_test"
velmar="$build/cmd/velmar/velmar"
export VELMAR_CLIS_DIR="${VELMAR_CLIS_DIR:-/var/tmp/velmar-clis}"
for f in "$test_bin" "$velmar"; do
  [ -x "$f" ] || { echo "process_test: $f is not built"; exit 1; }
done
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null || ! command -v setpriv >/dev/null ||
  ! unshare -n true 2>/dev/null; then
  echo "process_test: no loopback-only network namespace here (needs root, unshare and setpriv); skipped"
  exit 77
fi
rc=0
bash "$repo/tests/clis/install.sh" "$VELMAR_CLIS_DIR" || rc=$?
[ "$rc" = 77 ] && exit 77
[ "$rc" = 0 ] || exit "$rc"
chmod -R a+rX "$VELMAR_CLIS_DIR"
work="$(mktemp -d /tmp/velmar-real-cli-XXXXXX)"
trap 'rm -rf "$work"' EXIT
chown nobody:nogroup "$work"
unshare -n bash -c '
  ip link set lo up
  exec bash "$5/scripts/with-postgres.sh" setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$1" TMPDIR="$1" \
    VELMAR_REAL_CLI_NETNS=loopback-only VELMAR_CLIS_DIR="$2" VELMAR_BINARY_PATH="$3" \
    "$4" --gtest_filter="RealCLIProcess.*:RealCLIDaemonProcess.*" --gtest_output="xml:$1/real_cli.xml"
' _ "$work" "$VELMAR_CLIS_DIR" "$velmar" "$test_bin" "$repo"
