/*
 * Turns permission modes and capabilities into words and decides whether a mode lets a tool run. A
 * decision first settles the tool's capability and then compares it with the mode. Whatever is
 * undeclared counts as exec, the capability that only full access allows.
 */
#include "runtime/policy.h"

#include <string>

#include "base/utf8.h"
#include "base/format.h"

namespace velmar::runtime {

namespace {

using base::TrimSpace;

std::string Unknown(int v) { return "unknown(" + std::to_string(v) + ")"; }


}  // namespace

std::string String(Capability c) {
  switch (c) {
    case CapRead: return "read";
    case CapWrite: return "write";
    case CapExec: return "exec";
  }
  return Unknown(static_cast<int>(c));
}

std::string String(PermissionMode m) {
  switch (m) {
    case ModeReadOnly: return "readonly";
    case ModeWorkspaceWrite: return "workspace-write";
    case ModeDangerFullAccess: return "danger-full";
  }
  return Unknown(static_cast<int>(m));
}

// Trimming, lower-casing and turning "_" into "-" come before the comparison, so " Read_Only"
// matches "read-only". Blanks inside the word are kept, so "read only" fails. The error quotes the
// text as it was given.
base::Result<PermissionMode> ParseMode(std::string_view text) {
  std::string word(TrimSpace(text));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  if (word.empty()) return {ModeReadOnly, base::Error::New("permission mode is empty")};
  if (word == "read" || word == "readonly" || word == "read-only") return ModeReadOnly;
  if (word == "write" || word == "workspace" || word == "workspace-write") return ModeWorkspaceWrite;
  if (word == "full" || word == "danger" || word == "dangerous" || word == "danger-full" ||
      word == "danger-full-access") {
    return ModeDangerFullAccess;
  }
  return {ModeReadOnly, base::Error::New("unknown permission mode " + base::Quote(text) +
                                         " (expected readonly | workspace-write | danger-full)")};
}

Capability Policy::CapabilityOf(const Tool* tool) const {
  if (tool == nullptr) return CapExec;
  // Tests whether a capability was declared, not its value; a declared one wins over the fallback
  // table.
  if (std::optional<Capability> declared = tool->Capability()) return *declared;
  if (fallback) {
    auto it = fallback->find(tool->Spec().name);
    if (it != fallback->end()) return it->second;
  }
  return CapExec;
}

Decision Policy::Authorize(const Tool* tool, std::string_view /*input*/) const {
  Capability cap = CapabilityOf(tool);
  std::string name = tool ? tool->Spec().name : std::string();
  bool allowed = false;
  switch (mode) {
    case ModeReadOnly: allowed = cap == CapRead; break;
    case ModeWorkspaceWrite: allowed = cap == CapRead || cap == CapWrite; break;
    // Full access ignores the capability, so even an unknown one passes.
    case ModeDangerFullAccess: return {};
    // A mode outside the enum refuses every tool, including readers.
    default: return {true, "permission_denied: unknown mode " + String(mode)};
  }
  if (allowed) return {};
  return {true, "permission_denied: tool " + base::Quote(name) + " requires " + String(cap) + " but mode is " +
                    String(mode)};
}

Decision Authorize(const Policy* policy, const Tool* tool, std::string_view input) {
  if (policy == nullptr) return {};
  return policy->Authorize(tool, input);
}

}  // namespace velmar::runtime
