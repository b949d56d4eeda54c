/*
 * Works out which workspace and home folder a runtime uses, and derives its standard file
 * locations from them. ResolveTenant fills the two folders, falling back to the process's current
 * folder and $HOME, and reports a failure as an error Result. The path methods then run JoinPath
 * over the stored folders at each call, so they follow later changes to those fields.
 */
#include "runtime/tenant.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "base/files.h"
#include "base/format.h"

namespace velmar::runtime {

namespace {

// Lexical normalisation of a slash-separated path; "." for an empty one.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The bound is inclusive, so a path ending in a slash gives one last empty part, which is
  // skipped. The disk is not consulted, so symbolic links are not followed.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." cannot be cancelled by the next one: "../.." stays as it is, while "a/../b"
      // becomes "b". Nothing lies above the root, so "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    // Skipping matters most for the first part: an empty home_dir would otherwise turn ".velmar"
    // into "/.velmar", at the root.
    if (p.empty()) continue;
    if (any) joined += '/';
    joined += p;
    any = true;
  }
  return any ? CleanPath(joined) : std::string();
}

std::string TenantContext::SessionDir() const { return JoinPath({home_dir, ".velmar", "sessions"}); }
std::string TenantContext::UserMemoryPath() const { return JoinPath({home_dir, ".velmar", "USER.md"}); }
std::string TenantContext::ProjectMemoryPath() const { return JoinPath({workspace, ".velmar", "MEMORY.md"}); }
std::string TenantContext::HooksConfigPath() const { return JoinPath({workspace, ".velmar", "hooks.json"}); }
std::string TenantContext::MCPConfigPath() const { return JoinPath({home_dir, ".velmar", "mcp.json"}); }

base::Result<TenantContext> ResolveTenant(const std::string& workspace, const std::string& home) {
  TenantContext t;
  t.workspace = workspace;
  if (t.workspace.empty()) {
    std::vector<char> buf(4096);
    // getcwd reports ERANGE when the buffer is too small, so the size doubles (4096, 8192, ...)
    // until the path fits; another error ends the call.
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) {
        return base::Error::Wrap("runtime: resolve tenant workspace", base::ErrnoError("getwd", ".", errno));
      }
      buf.resize(buf.size() * 2);
    }
    t.workspace = buf.data();
  } else if (t.workspace.front() != '/') {
    return base::Error::New("runtime: tenant workspace must be absolute: " + base::Quote(t.workspace));
  }
  t.home_dir = home;
  if (t.home_dir.empty()) {
    const char* env = std::getenv("HOME");
    if (env == nullptr || *env == '\0') {
      return base::Error::Wrap("runtime: resolve tenant home", base::Error::New("$HOME is not defined"));
    }
    t.home_dir = env;
  } else if (t.home_dir.front() != '/') {
    return base::Error::New("runtime: tenant home must be absolute: " + base::Quote(t.home_dir));
  }
  return t;
}

}  // namespace velmar::runtime
