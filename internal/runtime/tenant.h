// Where a runtime lives: its workspace and home folder, and the standard
// places derived from them. A plain value, copied freely; every operation is
// a pure function of its arguments and the process environment.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmar::runtime {

struct TenantContext {
  std::string id{};         // logical tenant label, set by the caller
  std::string workspace{};  // absolute folder
  std::string home_dir{};    // absolute folder

  // Joined and normalised paths.
  std::string SessionDir() const;         // <home>/.velmar/sessions
  std::string UserMemoryPath() const;     // <home>/.velmar/USER.md
  std::string ProjectMemoryPath() const;  // <workspace>/.velmar/MEMORY.md
  std::string HooksConfigPath() const;    // <workspace>/.velmar/hooks.json
  std::string MCPConfigPath() const;      // <home>/.velmar/mcp.json
};

// An empty workspace is the current folder and an empty home $HOME. The
// folders are kept as given or found (not normalised); ID stays empty.
base::Result<TenantContext> ResolveTenant(const std::string& workspace, const std::string& home);

// Joins the non-empty parts with "/" and normalises the result lexically
// (repeated separators, "." and ".." resolved); "" when all parts are empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);

}  // namespace velmar::runtime
