/*
 * Tries the instruction files first and falls back to the stored prompt at each step that yields
 * nothing usable.
 */
#include "agents/system_prompt.h"

#include "agents/instructions/instructions.h"

namespace velmar::agents {

std::string ResolveSystemPrompt(const Agent& agent, std::string_view workspace) {
  if (agent.instructions_mode.empty() || workspace.empty()) return agent.system_prompt;
  const instructions::Mode mode{agent.instructions_mode};
  if (mode != instructions::kModeManaged && mode != instructions::kModeExternal) return agent.system_prompt;
  const instructions::Manager manager{std::string(workspace)};
  // Only external mode passes the record's root; in managed mode a leftover instructions_root has
  // no effect.
  const std::string_view root = mode == instructions::kModeExternal ? std::string_view(agent.instructions_root) : "";
  base::Result<instructions::InstructionSet> set = manager.Read(agent.id, mode, root);
  if (!set.ok()) return agent.system_prompt;
  std::string composed = instructions::Manager::Compose(*set);
  return composed.empty() ? agent.system_prompt : composed;
}

}  // namespace velmar::agents
