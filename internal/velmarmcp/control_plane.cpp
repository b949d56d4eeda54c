/*
 * Carries out one tool call: CallTool decodes the parameters, checks the tool against the
 * permission mode, then either writes a workspace file itself or has a route handler build a
 * DaemonRequest that HttpResult sends. Secrets are read from their files for each request and not
 * kept. Errors come back as values at every step, and the first one ends the call. File writes
 * pass a textual path check and then a check of the real folders on disk before anything is
 * created.
 */
#include "velmarmcp/control_plane.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "runtime/policy.h"
#include "tools/control/control_tools.h"
#include "tools/files/file_access.h"
#include "tools/files/paths.h"
#include "tools/files/safety_guard.h"
#include "velmarmcp/control_arguments.h"

namespace velmar::velmarmcp {

namespace {

// A command-line agent waits for a dispatched turn to end; nothing is retried.
constexpr std::chrono::seconds kDaemonRequestTimeout{300};
// The token is 64 hexadecimal characters and a line feed; far more is not a token.
constexpr size_t kMaxTokenFileBytes = 4096;

// Tries the configured folder, then a non-empty HOME, then the user database. An empty answer
// leaves token_path_ empty, and requests then go out without an Authorization header.
std::string HomeFolder(const std::string& configured) {
  if (!configured.empty()) return configured;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr) {
    // pw_dir points into buf, so it has to be copied into the returned string before this function
    // ends.
    return found->pw_dir;
  }
  return "";
}

// Guards values that become HTTP headers, where a CR or LF would end the header line. The unsigned
// cast keeps UTF-8 bytes from 0x80 up from counting as control bytes.
bool HasControlByte(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The daemon token, read before each request so that a daemon restart (a new
// token) needs no new server. No file: no token. Its text never appears in
// an error.
// A one-line secret file (the daemon's token, the run's secret); "" when it
// does not exist.
base::Result<std::string> ReadSecretFile(const std::string& path, const std::string& what) {
  if (path.empty()) return std::string();
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file check
  // below then turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return base::Error::Wrap(what, base::ErrnoError("open", path, errno));
  }
  tools::detail::ScopedFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Error::Wrap(what, base::ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Error::New(what + ": " + path + " is not a regular file");
  std::string text = VELMAR_TRY_WRAP(tools::detail::ReadUpTo(fd, kMaxTokenFileBytes, path), what);
  // Trimming comes before the control-byte check, which would otherwise reject the line feed that
  // ends the file. A blank file yields "", the same as a missing one.
  std::string token(base::TrimSpace(text));
  if (HasControlByte(token)) return base::Error::New(what + ": " + path + " holds control characters");
  return token;
}

base::Result<std::string> ReadDaemonToken(const std::string& path) { return ReadSecretFile(path, "daemon token"); }

base::Error TypeMismatch(const char* field, const char* want, std::string_view raw) {
  // The first character is enough to tell JSON types apart; what matches no other case must be a
  // number.
  const char first = raw.empty() ? 'n' : raw.front();
  const char* got = first == '{'   ? "object"
                    : first == '[' ? "array"
                    : first == '"' ? "string"
                    : first == 't' || first == 'f' ? "bool"
                    : first == 'n' ? "null"
                                   : "number";
  return base::Error::New(fmt::format("json: cannot unmarshal {} into {} of type {}", got, field, want));
}

// arguments is only a view, so the text it points into has to outlive the handling of the call.
struct ToolCallParams {
  std::string name;
  std::string_view arguments;  // raw; empty when absent
};

// Absent or null fields stay empty and unknown members are ignored, so a missing name is left for
// the later steps to deal with.
base::Result<ToolCallParams> DecodeToolCallParams(std::string_view params) {
  if (base::TrimSpace(params).empty()) return base::Error::New("unexpected end of JSON input");
  ToolCallParams out;
  if (base::TrimSpace(params) == "null") return out;
  base::Result<std::vector<base::RawMember>> members = base::RawObjectMembers(params);
  if (!members.ok()) return TypeMismatch("tools/call params", "object", base::TrimSpace(params));
  for (const base::RawMember& m : *members) {
    if (m.key == "name") {
      if (m.value == "null") continue;
      if (m.value.front() != '"') return TypeMismatch("name", "string", m.value);
      const base::Json name = VELMAR_TRY(base::ParseJson(m.value));
      out.name = name.get<std::string>();
    } else if (m.key == "arguments") {
      out.arguments = m.value;
    }
  }
  return out;
}

// Compares text only, so both paths must already be in clean form. The slash test stops "/work"
// from claiming "/workshop"; "/" needs its own case because the character after it in "/a" is not
// a slash.
bool InsideFolder(std::string_view path, std::string_view folder) {
  if (folder == "/") return !path.empty() && path.front() == '/';
  return path == folder || (path.size() > folder.size() && path.substr(0, folder.size()) == folder &&
                            path[folder.size()] == '/');
}

// Yields "/" for "/a" and for "/" itself, so repeated calls always end at the root.
std::string ParentFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

base::Error WriteFileNoFollow(const std::string& target, std::string_view content) {
  // O_NOFOLLOW makes the open fail when the last element is a symbolic link; links in the folders
  // above are the caller's concern. O_NONBLOCK makes a FIFO without a reader fail instead of
  // hanging. O_TRUNC empties an existing file at once, so an error during the write leaves only
  // the part written so far.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return base::ErrnoError("open", target, errno);
  tools::detail::ScopedFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::ErrnoError("stat", target, errno);
  VELMAR_RETURN_IF_ERROR(tools::detail::RefuseSpecialFile(st.st_mode));
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write", target, errno);
    }
    // write may take fewer bytes than asked, so the loop goes on with the rest.
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// Only the clock is moved out of options in the initializer list, so options.home is still intact
// in the body.
ControlPlane::ControlPlane(Config config, ControlPlaneOptions options)
    : config_(std::move(config)), http_(kDaemonRequestTimeout), limiter_(std::move(options.clock)) {
  const std::string home = HomeFolder(options.home);
  if (!home.empty()) token_path_ = home + "/.velmar/runtime/daemon.token";
}

base::Error ControlPlane::AuthorizeTool(std::string_view name) const {
  // Parsed on each call because the configuration is not validated earlier; a mode that does not
  // parse refuses the tool, whichever it is.
  const runtime::PermissionMode mode = VELMAR_TRY(runtime::ParseMode(config_.permission_mode));
  // Built once, on the first call, from the declared tool list; later calls only read it.
  static const std::map<std::string, runtime::Capability, std::less<>> kClasses = [] {
    std::map<std::string, runtime::Capability, std::less<>> classes;
    for (const tools::MCPControlToolSpec& spec : tools::VelmarMCPControlTools()) {
      classes.emplace(spec.name, spec.capability);
    }
    return classes;
  }();
  auto it = kClasses.find(name);
  // A name missing from the table counts as exec, the strictest class, so only full access lets it
  // go on to the route lookup. Workspace-write admits everything but exec, and read-only admits
  // just reads.
  const runtime::Capability cap = it == kClasses.end() ? runtime::CapExec : it->second;
  const bool allowed = mode == runtime::ModeDangerFullAccess ||
                       (mode == runtime::ModeWorkspaceWrite && cap != runtime::CapExec) ||
                       (mode == runtime::ModeReadOnly && cap == runtime::CapRead);
  if (allowed) return {};
  return base::Error::New(fmt::format("permission_denied: mcp tool {} requires {} but mode is {}", base::Quote(name),
                                      runtime::String(cap), runtime::String(mode)));
}

base::Result<std::string> ControlPlane::CallTool(std::string_view params) {
  const ToolCallParams call = VELMAR_TRY(DecodeToolCallParams(params));
  // Comes before both branches, so a refused call neither writes a file nor reaches a route
  // handler, which is handed the limiter.
  VELMAR_RETURN_IF_ERROR(AuthorizeTool(call.name));
  if (call.name == "write_file") {
    // A missing path reads as "" and is refused by WriteWorkspaceFile, but missing content also
    // reads as "" and produces an empty file.
    TypedArguments args(call.arguments);
    return WriteWorkspaceFile(config_.workspace, args.String("path"), args.String("content"));
  }
  detail::RouteHandler route = detail::FindRoute(call.name);
  if (route == nullptr) return base::Error::New("unknown tool: " + call.name);
  const DaemonRequest request = VELMAR_TRY(route(detail::RouteCall{config_, limiter_, call.arguments}));
  return HttpResult(request);
}

base::Result<std::string> ControlPlane::HttpResult(const DaemonRequest& request) const {
  if (config_.api_url.empty()) return base::Error::New("VELMAR_API_URL missing");
  std::string_view base_url = config_.api_url;
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  provider::HttpRequest http;
  http.method = request.method;
  http.url = std::string(base_url) + request.path;
  if (const std::string query = EncodeQuery(request.query); !query.empty()) http.url += "?" + query;
  if (request.body) {
    http.body = *request.body;
    http.headers.emplace_back("Content-Type", "application/json");
  }
  const std::string token = VELMAR_TRY(ReadDaemonToken(token_path_));
  if (!token.empty()) http.headers.emplace_back("Authorization", "Bearer " + token);
  if (!config_.agent_id.empty()) {
    if (HasControlByte(config_.agent_id)) return base::Error::New("VELMAR_AGENT_ID holds control characters");
    http.headers.emplace_back("X-Velmar-MCP-Agent-ID", config_.agent_id);
    // The secret of the run this server was given to: the daemon checks that
    // it belongs to the agent claimed above.
    const std::string run_token = VELMAR_TRY(ReadSecretFile(config_.run_token_file, "run token"));
    if (!run_token.empty()) http.headers.emplace_back("X-Velmar-MCP-Run-Token", run_token);
  }
  // Posting a turn to an agent starts work one level deeper, so the daemon is told this process's
  // depth plus one: a configured 0 is sent as 1.
  if (request.method == "POST" && request.path.rfind("/v1/agents/", 0) == 0 && request.path.size() >= 5 &&
      request.path.compare(request.path.size() - 5, 5, "/turn") == 0) {
    http.headers.emplace_back("X-Velmar-MCP-Depth", std::to_string(config_.dispatch_depth + 1));
  }

  std::unique_ptr<provider::HttpStream> stream = VELMAR_TRY(http_.Open(base::Context::Background(), http));
  std::string body;
  // Bounds the memory one reply can take; the last piece is cut to fit and the remainder is not
  // read.
  while (body.size() < kMaxDaemonBodyBytes) {
    base::Result<std::string_view> piece = stream->Read();
    if (!piece.ok() || piece->empty()) break;  // a failed read keeps what came
    body.append(piece->substr(0, kMaxDaemonBodyBytes - body.size()));
  }
  const int status = stream->status();
  // A 2xx body is returned untouched. Any other status becomes an error with the trimmed body, and
  // the path shown there carries no query.
  if (status >= 200 && status <= 299) return body;
  return base::Error::New(
      fmt::format("{} {}: http {}: {}", request.method, request.path, status, base::TrimSpace(body)));
}

base::Result<std::string> WriteWorkspaceFile(std::string_view workspace, std::string_view path,
                                             std::string_view content) {
  // A relative workspace is taken from the working directory, and a relative path from the
  // workspace.
  if (workspace.empty()) return base::Error::New("VELMAR_WORKSPACE missing");
  if (path.empty()) return base::Error::New("write_file: path required");
  std::string root;
  if (workspace.front() == '/') {
    root = tools::detail::CleanPath(workspace);
  } else {
    root = tools::detail::JoinPath(VELMAR_TRY(tools::detail::WorkingDir()), workspace);
  }
  // Links are resolved: the workspace as it really is on disk is the limit.
  const std::string real_root = tools::detail::RealPathLoose(root);
  const std::string target =
      path.front() == '/' ? tools::detail::CleanPath(path) : tools::detail::JoinPath(root, path);
  // The system calls stop at a NUL byte, so with one inside, the path opened would differ from the
  // path checked.
  VELMAR_RETURN_IF_ERROR(tools::detail::RefuseNulByte("open", target));
  const base::Error escapes = base::Error::New("write_file: path escapes workspace");
  // Either spelling of the workspace is accepted: if /w links to /data/w, both /w/a and /data/w/a
  // pass. This looks at text alone; links below the workspace are dealt with further down.
  if (!InsideFolder(target, root) && !InsideFolder(target, real_root)) return escapes;
  if (base::Error unsafe = tools::ValidateToolPathSafety(tools::PathOperation::kWrite, target)) {
    return base::Error::Wrap("write_file", unsafe);
  }

  // Before any folder is made: the deepest folder that exists, with its
  // links resolved, must lie inside the workspace. (The workspace itself is
  // no file to write; the open says so.)
  if (target != root && target != real_root) {
    std::vector<std::string> missing;
    std::string existing = ParentFolder(target);
    struct stat st {};
    // Climbs until something exists, and lstat makes a dangling link count as existing. With only
    // /w present, /w/a/b/c.txt collects /w/a/b and /w/a. A missing workspace is not created: the
    // climb ends above it and the next check refuses.
    while (::lstat(existing.c_str(), &st) != 0) {
      if (errno != ENOENT) return base::ErrnoError("stat", existing, errno);
      missing.push_back(existing);
      existing = ParentFolder(existing);
    }
    if (!InsideFolder(tools::detail::RealPathLoose(existing), real_root)) return escapes;
    // Collected deepest first, so the reverse order makes each parent before its child. EEXIST is
    // accepted because the folder may have appeared since the lstat.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return base::ErrnoError("mkdir", *it, errno);
    }
  }
  VELMAR_RETURN_IF_ERROR(WriteFileNoFollow(target, content));
  // The count is in bytes, not characters: "한" alone reports 3. Doubled braces are how fmt writes
  // literal ones.
  return fmt::format("{{\"path\":{},\"bytes\":{}}}", base::Quote(target), content.size());
}

}  // namespace velmar::velmarmcp
