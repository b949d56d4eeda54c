// The shell's reading of the daemon's runtime files under
// <home>/.velmar/runtime: the state file daemon.json, the token file, the
// recovered marker, the log. The daemon owns daemon.json; the shell only
// reads and deletes it. Readers never block on a FIFO, never follow a link,
// refuse files of another user and bound what they read; an address that is
// not a numeric loopback address makes a record absent, so the token is only
// ever sent to this machine. Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmar::desktop {

std::string VelmarDir(const std::string& home);            // <home>/.velmar
std::string DaemonRuntimeDir(const std::string& home);     // <home>/.velmar/runtime
std::string DaemonStatePath(const std::string& home);      // .../daemon.json
std::string DaemonTokenPath(const std::string& home);      // .../daemon.token
std::string RecoveredMarkerPath(const std::string& home);  // .../daemon.recovered
std::string DaemonLogPath(const std::string& home);        // .../daemon.log
std::string InstanceLockPath(const std::string& home);     // <home>/.velmar/.app.lock

inline constexpr size_t kMaxStateFileBytes = 64 * 1024;
inline constexpr size_t kMaxTokenFileBytes = 4 * 1024;

// daemon.json as the shell reads it; all members required, others ignored.
struct DaemonState {
  uint32_t pid = 0;
  std::string addr;
  std::string version;
  std::string workspace;
  std::string auth_token_path;
};

// The body of GET /v1/daemon/status; all members required, others ignored.
struct DaemonStatus {
  uint32_t pid = 0;
  std::string addr;
  std::string version;
  std::string workspace;
  uint32_t active_runs = 0;
  uint32_t queued_turns = 0;
};

// Absent for text that is not valid UTF-8 JSON, not one object (trailing
// bytes other than white space), misses a member, has a member of the wrong
// type, a number outside 0..2^32-1, or an address that is not numeric
// loopback.
std::optional<DaemonState> ParseDaemonState(std::string_view text);
std::optional<DaemonStatus> ParseDaemonStatus(std::string_view text);

// daemon.json of the home folder: absent when missing, not a regular file
// of ours, over 64 KiB or not a valid record.
std::optional<DaemonState> ReadDaemonState(const std::string& home);

// The token named by the state, white space trimmed at both ends; empty
// without a state, when the path is not exactly <home>/.velmar/runtime/
// daemon.token, the file is not a regular file of ours without group or
// other bits, is over 4 KiB, or the token holds anything but visible ASCII
// (it goes into a header line).
std::string ReadLocalToken(const std::string& home, const std::optional<DaemonState>& state);

// Deletes daemon.json; failures are ignored.
void RemoveDaemonState(const std::string& home);
// Creates the runtime folder when missing and writes "1\n" to the marker;
// failures are ignored.
void WriteRecoveredMarker(const std::string& home);
// Creates <home>/.velmar/runtime (0700, as the daemon makes it) when missing;
// failures are ignored.
void EnsureRuntimeDir(const std::string& home);

}  // namespace velmar::desktop
