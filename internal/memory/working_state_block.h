// The working-state block: an agent's current status note (the working-state
// store's row for the workspace and agent) as tagged text, put first into
// the context of each of its turns, before the brain context. No state
// between calls; one store read per call; any thread.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velmar::store {
class WorkingStateStore;
}  // namespace velmar::store

namespace velmar::memory {

// Whole block, in characters; each field is cut to 700.
inline constexpr size_t kMaxWorkingStateChars = 3000;

// "<working-state>" ... "</working-state>", or "" when there is nothing to
// show: no store, no workspace or agent id, no stored row, or only blank
// fields. A store failure other than a missing row is returned unchanged.
base::Result<std::string> RenderWorkingStateForAgent(const base::Context& ctx, store::WorkingStateStore* states,
                                                     const std::string& workspace_id, const std::string& agent_id);

}  // namespace velmar::memory
