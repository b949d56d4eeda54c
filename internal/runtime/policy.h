// The permission policy: whether an agent's permission mode allows what a
// tool does (read, write or execute) before the tool runs.
//
// A Policy is not changed after construction and may be read by any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "runtime/tool.h"

namespace velmar::runtime {

// "read", "write", "exec"; any other value "unknown(<n>)".
std::string String(Capability c);
// "readonly", "workspace-write", "danger-full"; any other value "unknown(<n>)".
std::string String(PermissionMode m);

// Accepts the mode words users and agents type, in any case, with blanks
// around and "_" for "-". A failed parse gives ModeReadOnly with the error.
base::Result<PermissionMode> ParseMode(std::string_view text);

struct Decision {
  bool denied = false;
  std::string reason{};  // why, when denied
};

struct Policy {
  PermissionMode mode = ModeReadOnly;
  // Capabilities of tools that do not declare one, by tool name.
  std::optional<std::map<std::string, Capability>> fallback{};

  // What the tool does: its declared capability, else its fallback entry,
  // else exec (also for no tool).
  Capability CapabilityOf(const Tool* tool) const;
  // Never fails: a refusal is a result. The input is not consulted.
  Decision Authorize(const Tool* tool, std::string_view input) const;
};

// A missing policy allows everything.
Decision Authorize(const Policy* policy, const Tool* tool, std::string_view input);

}  // namespace velmar::runtime
