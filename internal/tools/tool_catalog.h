// The tool catalogue's companion for the hiring tools: turning a role, a
// class and the hirer's extra prompt into a new agent's system prompt.
#pragma once

#include <string>
#include <string_view>

#include "agents/classes/registry.h"
#include "base/error.h"

namespace velmar::tools {

struct ClassPrompt {
  std::string role{};
  std::string system_prompt{};
};

// With no class id, a role that names a class is taken as the class; still
// no class: role and prompt come back unchanged. A known class renders its
// prompt with system_prompt as the extra text (the role defaults to the
// class id); an unknown one fails with
// "unknown class \"<id>\" (available: [a b c])".
base::Result<ClassPrompt> ComposeClassPrompt(const classes::Registry& registry, std::string_view role,
                                             std::string_view class_id, std::string_view system_prompt);

}  // namespace velmar::tools
