/*
 * Resolves the daemon's runtime paths and creates, reads and removes the files behind them.
 * WriteDaemonState makes the folder, has EnsureDaemonToken settle the token and only then writes
 * the state file, which names the token's path and not the token. RemoveDaemonState deletes that
 * file as long as it still carries this process's pid. For the token, ReadTokenFile classifies
 * what is on disk and WriteTokenCandidate prepares a sibling file that EnsureDaemonToken puts in
 * place.
 */
#include "server/core/daemon_state.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/product_version.h"

namespace velmar::server {

namespace {

constexpr size_t kTokenReadLimit = 4096;
constexpr int kTokenAttempts = 5;

// Serialises creation inside this process; link() settles it between
// processes.
std::mutex& TokenCreationMutex() {
  static std::mutex mu;
  return mu;
}

// HOME wins when it is set and not empty, then the password database; with neither the result is
// empty.
std::string UserHomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string_view TrimTokenSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Blank is kept apart from missing because EnsureDaemonToken links a new file into a free name but
// has to rename over an existing blank one.
enum class TokenRead { kFound, kMissing, kBlank };

// Reads the token file without following a link or blocking on a FIFO.
base::Result<TokenRead> ReadTokenFile(const std::string& path, std::string* token) {
  // With O_NOFOLLOW a link as the last path component fails with ELOOP, which gets its own message
  // below. O_NONBLOCK lets a FIFO open at once, so that the S_ISREG check can refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Copied at once, since building the messages below may change errno.
    int err = errno;
    if (err == ENOENT) return TokenRead::kMissing;
    if (err == ELOOP) return base::Error::New("daemon token: " + path + " is a symbolic link");
    return base::Error::Wrap("daemon token: read", base::ErrnoError("open", path, err));
  }
  struct stat st {};
  // Checks the open descriptor and not the path, so the file that was checked is the one that is
  // read, even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Error::New("daemon token: " + path + " is not a regular file");
  }
  char data[kTokenReadLimit];
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until end of file or a full
  // buffer.
  while (got < sizeof data) {
    ssize_t n = ::read(fd, data + got, sizeof data - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  std::string_view trimmed = TrimTokenSpace(std::string_view(data, got));
  if (trimmed.empty()) {
    ::close(fd);
    return TokenRead::kBlank;
  }
  ::fchmod(fd, base::kPrivateFileMode);  // enforced at every read
  ::close(fd);
  *token = std::string(trimmed);
  return TokenRead::kFound;
}

// A new token in a private temporary sibling, fsynced; returns its path.
base::Result<std::string> WriteTokenCandidate(const std::string& dir, const std::string& token) {
  // The candidate sits in the token's own folder because link and rename work only within one file
  // system. mkstemp fills in the X characters in place, so tmpl then holds the real name.
  std::string tmpl = dir + "/.daemon.token.XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::Error::Wrap("daemon token: write", base::ErrnoError("create", dir, errno));
  ::fchmod(fd, base::kPrivateFileMode);
  const std::string text = token + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, as close and unlink may overwrite errno before the message is made.
      int err = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return base::Error::Wrap("daemon token: write", base::ErrnoError("write", tmpl, err));
    }
    done += static_cast<size_t>(n);
  }
  // Synced before the caller publishes the name, so a crash should not leave the token's name on a
  // file whose text never reached the disk.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return base::Error::Wrap("daemon token: write", base::ErrnoError("sync", tmpl, err));
  }
  ::close(fd);
  return tmpl;
}

// "/a/b" gives "/a", "/b" gives "/" and "b" gives ".".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string DaemonRuntimeDir(const std::string& home) {
  return (home.empty() ? UserHomeDir() : home) + "/.velmar/runtime";
}
std::string DaemonStatePath(const std::string& home) { return DaemonRuntimeDir(home) + "/daemon.json"; }
std::string DaemonTokenPath(const std::string& home) { return DaemonRuntimeDir(home) + "/daemon.token"; }
std::string DaemonRecoveredMarkerPath(const std::string& home) { return DaemonRuntimeDir(home) + "/daemon.recovered"; }

// Reads first without the mutex, then retries under it: read again, write a candidate, try to
// publish it. The candidate's own name is removed after each try, whether it won or lost; after a
// link the token's name still holds the file.
base::Result<std::string> EnsureDaemonToken(const std::string& path) {
  std::string token;
  // The common case: the file is there.
  if (VELMAR_TRY(ReadTokenFile(path, &token)) == TokenRead::kFound) return token;

  std::lock_guard<std::mutex> lock(TokenCreationMutex());
  const std::string dir = DirOf(path);
  for (int attempt = 0; attempt < kTokenAttempts; ++attempt) {
    // Read again under the mutex, as another thread may have made the token while this one waited.
    TokenRead state = VELMAR_TRY(ReadTokenFile(path, &token));
    if (state == TokenRead::kFound) return token;  // someone else won
    VELMAR_RETURN_IF_ERROR_WRAP(base::MkdirAll(dir, base::kPrivateDirMode), "daemon token: mkdir");
    ::chmod(dir.c_str(), base::kPrivateDirMode);
    const std::string fresh = base::RandomHex(32);
    const std::string candidate = VELMAR_TRY(WriteTokenCandidate(dir, fresh));
    int rc = 0;
    int err = 0;
    if (state == TokenRead::kMissing) {
      // link() fails when the name exists: exactly one creator wins.
      rc = ::link(candidate.c_str(), path.c_str());
      err = errno;
    } else {
      // A link would fail with EEXIST here, since the blank file already holds the name.
      rc = ::rename(candidate.c_str(), path.c_str());  // a blank file is replaced
      err = errno;
    }
    ::unlink(candidate.c_str());
    if (rc == 0) {
      ::chmod(path.c_str(), base::kPrivateFileMode);
      return fresh;
    }
    // EEXIST means another creator published first, so the next round reads its token; other
    // errors will not pass by retrying and end the call.
    if (err != EEXIST) return base::Error::Wrap("daemon token: write", base::ErrnoError("link", path, err));
  }
  return base::Error::New("daemon token: " + path + " keeps changing");
}

// OrderedJson keeps the keys in the order they are set here. The state file uses the indented
// form, PublishDaemonEvent the compact one.
std::string DaemonStateJson(const DaemonState& state, bool indent) {
  base::OrderedJson j;
  j["pid"] = state.pid;
  j["addr"] = state.addr;
  j["workspace"] = state.workspace;
  j["version"] = state.version;
  j["binary"] = state.binary;
  j["started_at"] = base::FormatRFC3339Nano(state.started_at_unix_nanos, base::Zone::kUTC);
  j["auth_token_path"] = state.auth_token_path;
  return base::EscapeHTMLInJSON(indent ? base::DumpIndent(j, 2) : base::Dump(j));
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminating NUL, so the string is built from the returned length.
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  return "";
}

base::Result<DaemonState> WriteDaemonState(const std::string& home, const std::string& addr,
                                           const std::string& workspace, int64_t started_at_unix_nanos) {
  const std::string dir = DaemonRuntimeDir(home);
  VELMAR_RETURN_IF_ERROR_WRAP(base::MkdirAll(dir, base::kPrivateDirMode), "daemon state: mkdir");
  ::chmod(dir.c_str(), base::kPrivateDirMode);
  // Comes before the state is written, so a reader who finds the state file can already open the
  // token path it names.
  VELMAR_TRY(EnsureDaemonToken(DaemonTokenPath(home)));
  DaemonState state;
  state.pid = static_cast<int64_t>(::getpid());
  state.addr = addr;
  state.workspace = workspace;
  state.version = std::string(base::ProductVersion());
  state.binary = ExecutablePath();
  state.started_at_unix_nanos = started_at_unix_nanos;
  state.auth_token_path = DaemonTokenPath(home);
  const std::string path = DaemonStatePath(home);
  VELMAR_RETURN_IF_ERROR_WRAP(base::WriteFileAtomic(path, DaemonStateJson(state, true), base::kPrivateFileMode),
                              "daemon state: write");
  ::chmod(path.c_str(), base::kPrivateFileMode);
  return state;
}

void RemoveDaemonState(const std::string& home) {
  const std::string path = DaemonStatePath(home);
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return;
  base::Result<base::Json> j = base::ParseJson(*text);
  if (!j.ok() || !j->is_object()) return;
  auto pid = j->find("pid");
  // A pid that is absent or not an integer counts as foreign too, so a file that cannot be
  // attributed stays. The type is tested before get reads the value.
  if (pid == j->end() || !pid->is_number_integer() || pid->get<int64_t>() != static_cast<int64_t>(::getpid())) {
    return;  // another daemon's file
  }
  ::unlink(path.c_str());
}

bool ConsumeDaemonRecoveredMarker(const std::string& home) {
  const std::string path = DaemonRecoveredMarkerPath(home);
  struct stat st {};
  // lstat looks at the name itself, so even a dangling link counts as a marker, and unlink then
  // removes the link and not its target.
  if (::lstat(path.c_str(), &st) != 0) return false;
  ::unlink(path.c_str());
  return true;
}

void PublishDaemonEvent(events::EventBus* bus, const std::string& tenant_id, const std::string& type,
                        const DaemonState& state) {
  if (bus == nullptr) return;
  bus->Publish(events::NewEvent(tenant_id, "system", type, events::Payload(DaemonStateJson(state, false))));
}

}  // namespace velmar::server
