// Write-scope rules of worker PR tasks: the paths a task declares it will
// write become canonical scopes with path lock keys, overlap is decided
// between scopes, the task's path and semantic locks are derived, globally
// denied paths are refused and required-check ids are checked against the
// registry.
//
// Pure functions over texts: no file system, no store, no clock. Any thread
// may call them. The names that depend on this repository's layout (the
// schema source, the web chat page, the dependency manifests, the desktop
// folder, the test and build check ids) are the rows of one table in
// write_scope.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmar::scheduler {

struct CanonicalScope {
  std::string raw{};       // the entry as given, untrimmed
  std::string path{};      // the canonical path
  std::string lock_key{};  // "path:<path>" or, for a folder, "path:<folder>/**"
  bool is_glob = false;
  bool is_dir_scope = false;
};

inline constexpr std::string_view kLockTypePath = "path";
inline constexpr std::string_view kLockTypeSemantic = "semantic";

struct DerivedLock {
  std::string lock_key{};
  std::string lock_type{};  // kLockTypePath or kLockTypeSemantic
};

// What a task declares about its work. Only write_scope and lock_keys are
// read here; the rest travels with it for the callers.
struct TaskContract {
  std::vector<std::string> write_scope{};
  std::vector<std::string> read_scope{};
  std::vector<std::string> lock_keys{};
  std::vector<std::string> forbidden_paths{};
  std::vector<std::string> required_checks{};
  std::string risk_level{};
};

// The write-scope key of a recursive pattern over the daemon's own sources:
// such a scope needs a person's approval before a worker may run.
inline constexpr std::string_view kApprovalScopeLockKey = "path:**/*.cpp";

// Lexical cleaning: "/" runs collapse, "." goes, ".." removes the element
// before it (kept at the start of a relative path, dropped after a leading
// "/"), no trailing "/", "" becomes ".". No file system; "~" not expanded.
std::string CleanScopePath(std::string_view path);

// Fails with "scheduler: empty write scope" for a blank entry.
base::Result<CanonicalScope> NormalizeWriteScope(std::string_view entry);
bool DetectPathOverlap(const CanonicalScope& a, const CanonicalScope& b);
// Hard deny first, then each write-scope entry's path and semantic locks,
// then the explicit keys as given; unique keys (the last type wins), sorted.
base::Result<std::vector<DerivedLock>> DeriveLockKeys(const TaskContract& contract);
base::Error ValidateGlobalHardDeny(const TaskContract& contract);
base::Error ValidateRequiredChecks(const std::vector<std::string>& ids);
// Trimmed, blanks dropped, "git diff --check" spelled as its id; never empty.
std::vector<std::string> NormalizePRTaskRequiredCheckIDs(const std::vector<std::string>& texts);

// The registered required-check ids, in registry order.
const std::vector<std::string_view>& RegisteredRequiredCheckIDs();

bool LikelyDirectoryScope(std::string_view path);
bool ScopeContains(std::string_view parent, std::string_view child);
std::vector<std::string> SemanticLocksForScope(const CanonicalScope& scope);
// Why the entry is globally denied; empty when it is allowed.
std::string HardDenyReason(std::string_view entry);

}  // namespace velmar::scheduler
