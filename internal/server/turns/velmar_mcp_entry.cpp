/*
 * Merges one MCP server entry into a JSON settings file that other programs also write.
 * VelmarMCPServerSpec builds the entry around VelmarExecutablePath, EnvReferenceEntry can swap its
 * values for references, and EnsureGeminiVelmarMCP prepares the folder before handing over to
 * WriteMCPServerConfig. That function checks the file before reading it, parses it or backs it up,
 * sets one member and writes the whole document back. No state is kept between calls.
 */
#include "server/turns/velmar_mcp_entry.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"

namespace velmar::server::turns {
namespace {

// The user's settings files are small; anything larger is refused rather
// than read into memory.
constexpr size_t kMaxMCPSettingsBytes = size_t{8} << 20;
// Deeper documents are treated as unreadable (they would only recurse).
constexpr int kMaxMCPSettingsDepth = 256;

// The result replaces a server's whole member, so with trust false an older "trust" in the file
// disappears too. An entry without variables still gets an "env" object.
base::Json MCPEntryObject(const VelmarMCPEntry& entry, bool trust) {
  base::Json o = base::Json::object();
  o["command"] = entry.command;
  o["args"] = entry.args;
  base::Json env = base::Json::object();
  for (const auto& [k, v] : entry.env) env[k] = v;
  o["env"] = std::move(env);
  if (trust) o["trust"] = true;
  return o;
}

// Sorted keys (the map type), two-space indent, HTML characters escaped.
std::string MCPSettingsText(const base::Json& doc) { return base::EscapeHTMLInJSON(base::DumpIndent(doc, 2)) + "\n"; }

// The nesting depth of JSON text, counting brackets outside strings.
int MCPJsonDepth(std::string_view text) {
  // The text {"a":"[["} has depth 1, as brackets in strings do not count; [[1],{"b":[2]}] has
  // depth 3.
  int depth = 0, max_depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so \" does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      max_depth = std::max(max_depth, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return max_depth;
}

// UTC time with nanoseconds, so that two backups within one second get different names:
// 1'500'000'000 ns gives "19700101T000001.500000000Z".
std::string MCPBackupStamp() {
  const int64_t now = base::NowUnixNanos();
  time_t secs = static_cast<time_t>(now / 1'000'000'000);
  struct tm utc {};
  gmtime_r(&secs, &utc);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &utc);
  return fmt::format("{}.{:09d}Z", std::string_view(buf, n), now % 1'000'000'000);
}

}  // namespace

std::string VelmarExecutablePath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "velmar";
  // A relative link is joined to the working directory: "./bin/velmar" in /srv becomes
  // "/srv/bin/velmar".
  if (exe.is_relative()) {
    std::string rel = exe.string();
    if (rel.rfind("./", 0) == 0) rel.erase(0, 2);
    exe = std::filesystem::current_path(ec) / rel;
    if (ec) return "velmar";
  }
  return exe.string();
}

VelmarMCPEntry VelmarMCPServerSpec(const std::string& api_url, const std::string& agent_id,
                                   const std::string& workspace, const std::string& permission_mode) {
  VelmarMCPEntry e;
  e.command = VelmarExecutablePath();
  e.args = {"-mcp-stdio"};
  // Environment values are text, hence the quoted numbers. An empty permission mode becomes
  // "danger-full", so a caller wanting another mode must name it.
  e.env = {
      {"VELMAR_API_URL", api_url},
      {"VELMAR_AGENT_ID", agent_id},
      {"VELMAR_WORKSPACE", workspace},
      {"VELMAR_PERMISSION_MODE", permission_mode.empty() ? "danger-full" : permission_mode},
      {"VELMAR_MCP_MAX_DISPATCH_DEPTH", "1"},
      {"VELMAR_MCP_DISPATCH_COOLDOWN_MS", "2000"},
      {"VELMAR_MCP_DISPATCH_DAILY_CAP", "20"},
  };
  return e;
}

// Command and arguments stay as they are. A variable in both env and extra_vars gets the same
// reference twice, which changes nothing.
VelmarMCPEntry EnvReferenceEntry(const VelmarMCPEntry& entry, const std::vector<std::string>& extra_vars) {
  VelmarMCPEntry out = entry;
  for (auto& [key, value] : out.env) value = "$" + key;
  for (const std::string& key : extra_vars) out.env[key] = "$" + key;
  return out;
}

base::Error WriteMCPServerConfig(const std::string& path_in, const std::string& server_name,
                                 const VelmarMCPEntry& entry, bool trust) {
  // An empty path or name is a successful no-op, not an error.
  if (path_in.empty() || server_name.empty()) return {};
  // A link (a dotfiles checkout) keeps pointing at the file it names.
  std::string path = path_in;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
    if (!ec) path = target.string();
  }
  mode_t mode = 0644;
  base::Json doc = base::Json::object();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // Checked before the read, since opening a FIFO could block until a writer appears.
    if (!S_ISREG(st.st_mode)) return base::Error::New("mcp config " + base::Quote(path) + ": not a regular file");
    if (static_cast<size_t>(st.st_size) > kMaxMCPSettingsBytes) {
      return base::Error::New("mcp config " + base::Quote(path) + ": file too large");
    }
    mode = st.st_mode & 07777;
    base::Result<std::string> text = base::ReadFile(path);
    if (!text.ok()) return text.error();
    if (!text->empty()) {
      bool usable = false;
      // Depth is measured on the raw text so that the parser never sees a document nested 257
      // levels or more; 256 still passes.
      if (MCPJsonDepth(*text) <= kMaxMCPSettingsDepth) {
        base::Result<base::Json> parsed = base::ParseJson(*text);
        if (parsed.ok() && parsed->is_object()) {
          doc = std::move(*parsed);
          usable = true;
        }
      }
      if (!usable) {
        // Keep what the user had before it is replaced by a fresh object.
        const std::string backup = path + ".bak-" + MCPBackupStamp();
        // A failed backup returns here, before the user's file is touched.
        VELMAR_RETURN_IF_ERROR_WRAP(base::WriteFileAtomic(backup, *text, mode),
                                    "mcp config backup");
      }
    }
  } else if (errno != ENOENT) {
    // Only a missing file means a fresh start. After any other stat failure the file may exist, so
    // it is not overwritten.
    return base::ErrnoError("stat", path, errno);
  }
  auto servers = doc.find("mcpServers");
  if (servers == doc.end() || !servers->is_object()) {
    // An array such as [1,2] gives way to an empty object. The second find is needed because the
    // first iterator may be end().
    doc["mcpServers"] = base::Json::object();
    servers = doc.find("mcpServers");
  }
  (*servers)[server_name] = MCPEntryObject(entry, trust);
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty()) VELMAR_RETURN_IF_ERROR(base::MkdirAll(parent, 0755));
  return base::WriteFileAtomic(path, MCPSettingsText(doc), mode);
}

base::Error EnsureGeminiVelmarMCP(const std::string& workspace, const VelmarMCPEntry& entry) {
  if (workspace.empty()) return {};
  const std::string dir = workspace + "/.gemini";
  // Makes one level only, so a missing workspace is an error here instead of being created by
  // MkdirAll later.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::ErrnoError("mkdir", dir, errno);
  return WriteMCPServerConfig(dir + "/settings.json", "velmar", entry, true);
}

}  // namespace velmar::server::turns
