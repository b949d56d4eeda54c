// The five instruction texts of an agent, in file order: AGENTS.md,
// WORKFLOW.md, SOUL.md, HEARTBEAT.md, TOOLS.md. Classes give their defaults
// (Registry::DefaultInstructions); the agent's instruction files hold its own.
#pragma once

#include <string>

namespace velmar::classes {

struct InstructionSet {
  std::string agents;
  std::string workflow;
  std::string soul;
  std::string heartbeat;
  std::string tools;

  bool operator==(const InstructionSet&) const = default;
};

}  // namespace velmar::classes
