// The system prompt an agent runs with: the composition of its instruction
// files when it has set them up and they hold text, else the prompt stored
// in its record. The daemon's runtime factory asks each time it builds an
// agent's runner. A pure function of the record and the files; any thread.
#pragma once

#include <string>
#include <string_view>

#include "agents/agent_store.h"

namespace velmar::agents {

// Never fails: an agent without an instructions mode, an empty workspace,
// an unknown mode, files that cannot be read or compose to nothing all give
// the stored system prompt.
std::string ResolveSystemPrompt(const Agent& agent, std::string_view workspace);

}  // namespace velmar::agents
