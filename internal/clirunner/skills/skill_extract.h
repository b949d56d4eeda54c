// The coding-agent skill that ships inside the daemon: one Markdown manual
// telling a coding agent how to manage the organisation through the daemon's
// HTTP API. Extract copies it into a fresh private temporary folder for one
// runner, laid out as <folder>/.claude/skills/velmar/SKILL.md.
// Any thread may call Extract; each call gets a folder of its own.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace velmar::clirunner::skills {

struct ExtractedSkills {
  std::string folder{};               // the temporary folder (holds .claude)
  std::function<void()> cleanup{};    // removes the whole folder; never empty
};

// On failure nothing is left behind and the clean-up does nothing.
base::Result<ExtractedSkills> Extract();

}  // namespace velmar::clirunner::skills
