#include "scheduler/write_scope.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/format.h"
#include "base/utf8.h"

namespace velmar::scheduler {

namespace {

// How a semantic-lock row matches a canonical path.
enum class ScopeMatch {
  kInside,  // the folder itself or anything below it
  kExact,   // exactly this file
};

struct SemanticLockRow {
  ScopeMatch match;
  std::string_view path;
  std::string_view lock;
};

// The layout-bound names of this repository, in the order their locks are
// added. A new guarded area or manifest is one more row.
constexpr std::array<SemanticLockRow, 12> kSemanticLockRows = {{
    {ScopeMatch::kInside, "internal/server", "area:server"},
    {ScopeMatch::kInside, "internal/store", "area:store"},
    {ScopeMatch::kExact, "internal/store/schema.cpp", "db-schema"},
    {ScopeMatch::kInside, "internal/clirunner", "area:cli-runner"},
    {ScopeMatch::kExact, "web/src/pages/ChatPage.tsx", "area:web-chat"},
    {ScopeMatch::kExact, "CMakeLists.txt", "dependency:cpp"},
    {ScopeMatch::kExact, "scripts/install-deps.sh", "dependency:cpp"},
    {ScopeMatch::kExact, "package.json", "dependency:web"},
    {ScopeMatch::kExact, "package-lock.json", "dependency:web"},
    {ScopeMatch::kExact, "web/package.json", "dependency:web"},
    {ScopeMatch::kExact, "web/package-lock.json", "dependency:web"},
    {ScopeMatch::kInside, "desktop", "release:macos-app"},
}};

// git_diff_check and forbidden_path_scan are the server's own checks; the
// rest are this repository's web and C++ test and build targets.
const std::vector<std::string_view> kRequiredCheckIDs = {
    "git_diff_check", "forbidden_path_scan", "web_build", "web_typecheck",
    "unit_internal",  "unit_server",         "unit_all",  "daemon_build",
};

constexpr std::string_view kScopePathPrefix = "path:";

bool ScopeStartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool ScopeEndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string_view StripScopePrefix(std::string_view s, std::string_view prefix) {
  return ScopeStartsWith(s, prefix) ? s.substr(prefix.size()) : s;
}

bool ScopeHasGlobMeta(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

std::string_view LastScopeElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The path itself or anything below it.
bool ScopeAtOrBelow(std::string_view path, std::string_view folder) {
  return path == folder || (ScopeStartsWith(path, folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

bool ScopeMatchesEverything(std::string_view path) { return path == "." || path == "**" || path == "**/*"; }

std::string LowerAsciiScope(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string CleanScopePath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  if (out.empty()) return ".";
  return out;
}

bool LikelyDirectoryScope(std::string_view path) {
  if (ScopeMatchesEverything(path)) return false;
  std::string_view last = LastScopeElement(path);
  return !ScopeHasGlobMeta(last) && last.find('.') == std::string_view::npos;
}

base::Result<CanonicalScope> NormalizeWriteScope(std::string_view entry) {
  std::string_view rest = base::TrimSpace(entry);
  if (rest.empty()) return base::Error::New("scheduler: empty write scope");
  rest = StripScopePrefix(rest, kScopePathPrefix);
  rest = StripScopePrefix(rest, "./");
  const bool trailing_slash = ScopeEndsWith(rest, "/");

  std::string path(rest);
  if (path != "~" && !ScopeStartsWith(path, "~/")) {
    path = CleanScopePath(path);
    if (path == "/") path = ".";
  }
  if (ScopeStartsWith(path, "./")) path.erase(0, 2);

  CanonicalScope scope;
  scope.raw = std::string(entry);
  if (ScopeEndsWith(path, "/**")) {
    path.resize(path.size() - 3);
    scope.is_dir_scope = true;
    scope.is_glob = true;
  } else {
    scope.is_glob = ScopeHasGlobMeta(path);
    scope.is_dir_scope = trailing_slash;
    if (!scope.is_glob && !scope.is_dir_scope) scope.is_dir_scope = LikelyDirectoryScope(path);
  }
  scope.path = path;
  if (scope.is_dir_scope) {
    std::string folder = path;
    if (ScopeEndsWith(folder, "/")) folder.pop_back();
    scope.lock_key = std::string(kScopePathPrefix) + folder + "/**";
  } else {
    scope.lock_key = std::string(kScopePathPrefix) + path;
  }
  return scope;
}

bool ScopeContains(std::string_view parent, std::string_view child) {
  auto strip = [](std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  return ScopeAtOrBelow(strip(child), strip(parent));
}

bool DetectPathOverlap(const CanonicalScope& a, const CanonicalScope& b) {
  if (a.lock_key == b.lock_key) return true;
  if (ScopeMatchesEverything(a.path) || ScopeMatchesEverything(b.path)) return true;
  if (a.is_dir_scope && ScopeContains(a.path, b.path)) return true;
  if (b.is_dir_scope && ScopeContains(b.path, a.path)) return true;
  return false;
}

std::vector<std::string> SemanticLocksForScope(const CanonicalScope& scope) {
  std::vector<std::string> locks;
  for (const SemanticLockRow& row : kSemanticLockRows) {
    bool hit = row.match == ScopeMatch::kInside ? ScopeAtOrBelow(scope.path, row.path) : scope.path == row.path;
    if (hit && std::find(locks.begin(), locks.end(), row.lock) == locks.end()) locks.emplace_back(row.lock);
  }
  return locks;
}

std::string HardDenyReason(std::string_view entry) {
  std::string_view rest = base::TrimSpace(entry);
  rest = StripScopePrefix(rest, kScopePathPrefix);
  rest = StripScopePrefix(rest, "./");
  if (ScopeEndsWith(rest, "/**")) rest.remove_suffix(3);
  // Compared without case: on a case-insensitive file system ".ENV" and
  // "Internal/Runtime" are the same files.
  const std::string p = LowerAsciiScope(CleanScopePath(rest));
  const std::string_view b = LastScopeElement(p);

  // A scope outside the repository could let a worker write anywhere the
  // daemon can; "/" alone names the repository root, as it does above.
  if ((p.front() == '/' && p != "/") || p == ".." || ScopeStartsWith(p, "../")) {
    return "path escapes the repository";
  }
  for (size_t start = 0; start <= p.size();) {
    size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    if (std::string_view(p).substr(start, slash - start) == ".git") return ".git is repository metadata";
    start = slash + 1;
  }
  if (ScopeAtOrBelow(p, ".velmar")) return ".velmar is always control-plane private";
  if (ScopeStartsWith(b, ".env")) return "environment files are secret-bearing";
  for (std::string_view ext : {".token", ".key", ".pem", ".p12", ".mobileprovision"}) {
    if (ScopeEndsWith(b, ext)) return "secret-bearing file extension";
  }
  for (std::string_view home : {"~/.ssh", "~/.claude", "~/.codex", "~/.gemini"}) {
    if (ScopeAtOrBelow(p, home)) return "home credential directory";
  }
  if (ScopeStartsWith(p, "~/.config/") && b.find("token") != std::string_view::npos) {
    return "home config token";
  }
  if (ScopeAtOrBelow(p, "internal/clirunner")) return "CLI runner self-modification is globally denied in V1";
  if (ScopeAtOrBelow(p, "internal/runtime")) return "runtime self-modification is globally denied in V1";
  return "";
}

base::Error ValidateGlobalHardDeny(const TaskContract& contract) {
  for (const std::string& entry : contract.write_scope) {
    std::string reason = HardDenyReason(entry);
    if (!reason.empty()) {
      return base::Error::New("scheduler: write scope " + base::Quote(entry) + " violates global hard deny: " + reason);
    }
  }
  return base::Error();
}

base::Result<std::vector<DerivedLock>> DeriveLockKeys(const TaskContract& contract) {
  if (base::Error err = ValidateGlobalHardDeny(contract)) return err;
  std::map<std::string, std::string> types;  // ordered by key bytes
  for (const std::string& entry : contract.write_scope) {
    CanonicalScope scope = VELMAR_TRY(NormalizeWriteScope(entry));
    types[scope.lock_key] = std::string(kLockTypePath);
    for (std::string& lock : SemanticLocksForScope(scope)) types[std::move(lock)] = std::string(kLockTypeSemantic);
  }
  for (const std::string& raw_key : contract.lock_keys) {
    std::string_view key = base::TrimSpace(raw_key);
    if (key.empty()) continue;
    types[std::string(key)] = std::string(ScopeStartsWith(key, kScopePathPrefix) ? kLockTypePath : kLockTypeSemantic);
  }
  std::vector<DerivedLock> locks;
  locks.reserve(types.size());
  for (auto& [key, type] : types) locks.push_back(DerivedLock{key, type});
  return locks;
}

const std::vector<std::string_view>& RegisteredRequiredCheckIDs() { return kRequiredCheckIDs; }

base::Error ValidateRequiredChecks(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (std::find(kRequiredCheckIDs.begin(), kRequiredCheckIDs.end(), id) == kRequiredCheckIDs.end()) {
      return base::Error::New("scheduler: unknown required check " + base::Quote(id));
    }
  }
  return base::Error();
}

std::vector<std::string> NormalizePRTaskRequiredCheckIDs(const std::vector<std::string>& texts) {
  std::vector<std::string> ids;
  for (const std::string& text : texts) {
    std::string_view id = base::TrimSpace(text);
    if (id.empty()) continue;
    ids.emplace_back(id == "git diff --check" ? "git_diff_check" : id);
  }
  if (ids.empty()) ids.emplace_back("git_diff_check");
  return ids;
}

}  // namespace velmar::scheduler
