/*
 * Turns the daemon's files on disk, and its status text, into records that are either complete or
 * absent. Text from disk passes one bounded reader, then a JSON parse, then a type test of the
 * needed members and a test of the address; the first failure ends the path. Reading the token
 * depends on a state record, whose path must match the one built from the home folder before the
 * file is opened. No data is kept between calls, so a reader looks at the disk afresh each time.
 */
#include "desktop/daemon_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/utf8.h"
#include "desktop/local_http.h"

namespace velmar::desktop {

namespace {

// Reads a small regular file of this user without following a link or
// blocking on a FIFO; nothing when it is anything else or over max bytes.
std::optional<std::string> ReadOwnSmallFile(const std::string& path, size_t max, bool private_only) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The tests run on the open descriptor, not on the path, so a rename between test and read
  // cannot swap in a different file.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
            (!private_only || (st.st_mode & 077) == 0) && static_cast<uint64_t>(st.st_size) <= max;
  std::string data;
  if (ok) {
    // One byte of room beyond the limit tells a full file from one that grew after fstat: with max
    // 4096 the buffer holds 4097, and got == 4097 means too long.
    data.resize(max + 1);
    size_t got = 0;
    while (got < data.size()) {
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got > max) ok = false;  // grew while we read
    data.resize(got);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return data;
}

bool ParseObject(std::string_view text, nlohmann::json* out) {
  if (!base::ValidUTF8(text)) return false;
  try {
    *out = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  // A bare array or number such as [1,2] is valid JSON and gets this far; callers must ignore *out
  // when the result is false.
  return out->is_object();
}

bool U32Member(const nlohmann::json& j, const char* name, uint32_t* out) {
  auto it = j.find(name);
  // The parser stores a whole number without a sign as unsigned, -1 as signed, and 1.5 or 1e3 as
  // floating point, so 1e3 is refused although its value is whole.
  if (it == j.end() || !it->is_number_unsigned()) return false;
  uint64_t v = it->get<uint64_t>();
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool TextMember(const nlohmann::json& j, const char* name, std::string* out) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool LoopbackAddress(const std::string& addr) {
  std::optional<SocketAddress> parsed = ParseSocketAddress(addr);
  return parsed && IsLoopback(*parsed);
}

}  // namespace

std::string VelmarDir(const std::string& home) { return home + "/.velmar"; }
std::string DaemonRuntimeDir(const std::string& home) { return home + "/.velmar/runtime"; }
std::string DaemonStatePath(const std::string& home) { return DaemonRuntimeDir(home) + "/daemon.json"; }
std::string DaemonTokenPath(const std::string& home) { return DaemonRuntimeDir(home) + "/daemon.token"; }
std::string RecoveredMarkerPath(const std::string& home) { return DaemonRuntimeDir(home) + "/daemon.recovered"; }
std::string DaemonLogPath(const std::string& home) { return DaemonRuntimeDir(home) + "/daemon.log"; }
std::string InstanceLockPath(const std::string& home) { return home + "/.velmar/.app.lock"; }

std::optional<DaemonState> ParseDaemonState(std::string_view text) {
  nlohmann::json j;
  if (!ParseObject(text, &j)) return std::nullopt;
  DaemonState s;
  if (!U32Member(j, "pid", &s.pid) || !TextMember(j, "addr", &s.addr) || !TextMember(j, "version", &s.version) ||
      !TextMember(j, "workspace", &s.workspace) || !TextMember(j, "auth_token_path", &s.auth_token_path)) {
    return std::nullopt;
  }
  if (!LoopbackAddress(s.addr)) return std::nullopt;
  return s;
}

std::optional<DaemonStatus> ParseDaemonStatus(std::string_view text) {
  nlohmann::json j;
  if (!ParseObject(text, &j)) return std::nullopt;
  DaemonStatus s;
  if (!U32Member(j, "pid", &s.pid) || !TextMember(j, "addr", &s.addr) || !TextMember(j, "version", &s.version) ||
      !TextMember(j, "workspace", &s.workspace) || !U32Member(j, "active_runs", &s.active_runs) ||
      !U32Member(j, "queued_turns", &s.queued_turns)) {
    return std::nullopt;
  }
  if (!LoopbackAddress(s.addr)) return std::nullopt;
  return s;
}

std::optional<DaemonState> ReadDaemonState(const std::string& home) {
  std::optional<std::string> text = ReadOwnSmallFile(DaemonStatePath(home), kMaxStateFileBytes, false);
  if (!text) return std::nullopt;
  return ParseDaemonState(*text);
}

std::string ReadLocalToken(const std::string& home, const std::optional<DaemonState>& state) {
  // The paths are compared as plain text, so another spelling of the same file, such as one with
  // "/./", yields no token.
  if (!state || state->auth_token_path != DaemonTokenPath(home)) return "";
  std::optional<std::string> text = ReadOwnSmallFile(state->auth_token_path, kMaxTokenFileBytes, true);
  if (!text) return "";
  std::string_view token = base::TrimSpace(*text);
  for (char c : token) {
    // Bytes from 0x80 up are refused whether char is signed or not: they are either negative, so
    // below 0x21, or above 0x7e.
    if (c < 0x21 || c > 0x7e) return "";
  }
  return std::string(token);
}

void RemoveDaemonState(const std::string& home) { ::unlink(DaemonStatePath(home).c_str()); }

void EnsureRuntimeDir(const std::string& home) { (void)base::MkdirAll(DaemonRuntimeDir(home), base::kPrivateDirMode); }

void WriteRecoveredMarker(const std::string& home) {
  // open creates the file but not its folders, so on a new home the folder has to come first.
  EnsureRuntimeDir(home);
  int fd = ::open(RecoveredMarkerPath(home).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)base::WriteAll(fd, RecoveredMarkerPath(home), "1\n");
  ::close(fd);
}

}  // namespace velmar::desktop
