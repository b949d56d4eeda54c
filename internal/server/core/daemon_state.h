// The daemon's runtime files in <home>/.velmar/runtime: the state file
// daemon.json (who and where the running daemon is), the token file
// daemon.token (the one secret of every protected route) and the marker
// daemon.recovered (left by the desktop shell after it cleared a stale state
// file), and the lifecycle events that announce them.
//
// The token file is created race-free: a fresh token goes to a private
// temporary file that is then linked into place, so of several creators
// (requests of this daemon, or two daemons) exactly one wins and the others
// read the winner's token. Symbolic links and special files are refused, the
// file is 0600 in a 0700 folder. Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "events/event_bus.h"

namespace velmar::server {

// <home>/.velmar/runtime; an empty home means the user's home folder.
std::string DaemonRuntimeDir(const std::string& home);
std::string DaemonStatePath(const std::string& home);
std::string DaemonTokenPath(const std::string& home);
std::string DaemonRecoveredMarkerPath(const std::string& home);

// The token of the file, made when the file is missing or blank. Errors
// begin "daemon token: ".
base::Result<std::string> EnsureDaemonToken(const std::string& path);

struct DaemonState {
  int64_t pid = 0;
  std::string addr;
  std::string workspace;
  std::string version;
  std::string binary;
  int64_t started_at_unix_nanos = 0;
  std::string auth_token_path;
};

// Indented by two spaces, no final newline (daemon.json).
std::string DaemonStateJson(const DaemonState& state, bool indent);

// Writes daemon.json (after making sure the token exists). Errors begin
// "daemon state: " or are the token's.
base::Result<DaemonState> WriteDaemonState(const std::string& home, const std::string& addr,
                                           const std::string& workspace, int64_t started_at_unix_nanos);
// Deletes daemon.json when it names this process; a daemon that stops late
// leaves the file of one started after it alone. Errors are ignored.
void RemoveDaemonState(const std::string& home);
// Whether the marker existed; it is deleted when it did.
bool ConsumeDaemonRecoveredMarker(const std::string& home);

// One lifecycle event: tenant id, actor "system", the state as payload.
void PublishDaemonEvent(events::EventBus* bus, const std::string& tenant_id, const std::string& type,
                        const DaemonState& state);

// The absolute path of the running program.
std::string ExecutablePath();

}  // namespace velmar::server
