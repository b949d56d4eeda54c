// PushTrigger: how a tool wakes another agent with a message, for example
// the assignee of a parent issue when its worker's issue is done. The daemon
// gives each pushing tool a trigger of its own, which may refuse (the target
// busy, a cooldown, a daily cap); the tool never learns whether the push was
// refused, so FireTurn has no result and returns at once.
//
// Thread safety: FireTurn may be called from several agents' turns at once.
#pragma once

#include <string>

#include "base/context.h"

namespace velmar::tools {

class PushTrigger {
 public:
  virtual ~PushTrigger() = default;
  // Starts (or declines to start) a turn of agent_id with message as its
  // input. The context's values (expected issue, source) go with the turn.
  virtual void FireTurn(const base::Context& ctx, const std::string& agent_id, const std::string& message) = 0;
};

}  // namespace velmar::tools
