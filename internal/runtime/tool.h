// The tool interface as the turn engine sees it: what the model is told of
// a tool, what the tool does for the permission policy, and the tool hooks.
// Implementations say in their own headers which methods may be called from
// several threads.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velmar::runtime {

struct ToolSpec {
  std::string name{};
  std::string description{};
  std::string input_schema{};  // raw JSON schema object, kept byte for byte
};

// What a tool does, for the permission policy.
enum Capability : int { CapRead = 0, CapWrite = 1, CapExec = 2 };
// What an agent may do.
enum PermissionMode : int { ModeReadOnly = 0, ModeWorkspaceWrite = 1, ModeDangerFullAccess = 2 };

class Tool {
 public:
  virtual ~Tool() = default;
  // input is the call's raw JSON. A failing tool may return a partial text
  // together with its error.
  virtual base::Result<std::string> Execute(const base::Context& ctx, const std::string& input) = 0;
  // The name in the returned ToolSpec is the tool's identity and never changes.
  virtual ToolSpec Spec() const = 0;
  // What the tool does, for the permission policy. Every tool answers (MCP
  // tools: exec); nothing leaves it to the policy's table by name.
  virtual std::optional<runtime::Capability> Capability() const = 0;
};

struct PreHookResult {
  std::string input{};  // the input to use
  bool allowed = true;
  std::string reason{};  // why not, when refused
  base::Error error{};
};
struct PostHookResult {
  std::string output{};
  bool is_error = false;
  base::Error error{};
};

// The tool hooks as the turn engine sees them.
class HookRunner {
 public:
  virtual ~HookRunner() = default;
  virtual PostHookResult RunPost(const base::Context& ctx, const std::string& tool_name, const std::string& input,
                                 const std::string& output, bool is_error) = 0;
  virtual PreHookResult RunPre(const base::Context& ctx, const std::string& tool_name, const std::string& input) = 0;
};

}  // namespace velmar::runtime
