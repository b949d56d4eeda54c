// Agent instruction files: five Markdown files that steer an agent -
// AGENTS.md, WORKFLOW.md, SOUL.md, HEARTBEAT.md and TOOLS.md, always in that
// order - read and edited by the user and by other agents' tools. When they
// hold text, their composition replaces the agent's stored system prompt.
//
// Where the files live is the agent's mode:
//   managed   <workspace>/.velmar/agents/<agent id>/, the folder beside the
//             agent's record. Ids typed by a model reach this code, so an id
//             must be a plain file name, and a symbolic link in place of the
//             agent folder or of a file is refused, never followed: nothing
//             is read or written outside that folder.
//   external  a folder of the user's (absolute), used as given, links
//             included; the five files lie in it directly.
// Files are written in place (no temporary sibling) with mode 0600, folders
// made with 0700; a file that is not a regular file (a pipe, a device) is
// refused rather than read or written, so no call can block on one.
//
// Thread safety: a Manager holds only the workspace folder and no lock; any
// thread may call it. Concurrent writers of one file race at the file level
// (the last write wins).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "agents/classes/instruction_set.h"
#include "base/error.h"

namespace velmar::instructions {

using classes::InstructionSet;

// Where an agent's files live: "managed" or "external"; any other text
// (the empty one included) names no mode.
struct Mode {
  std::string text;

  bool IsValid() const;
  bool operator==(const Mode&) const = default;
};

inline const Mode kModeManaged{"managed"};
inline const Mode kModeExternal{"external"};

// One of the five files: its name, the InstructionSet field it holds and the
// tag Compose wraps it in.
struct InstructionFile {
  std::string_view name;
  std::string_view tag;
  std::string InstructionSet::*field;
};

inline constexpr std::array<InstructionFile, 5> kInstructionFiles = {{
    {"AGENTS.md", "agents", &InstructionSet::agents},
    {"WORKFLOW.md", "workflow", &InstructionSet::workflow},
    {"SOUL.md", "soul", &InstructionSet::soul},
    {"HEARTBEAT.md", "heartbeat", &InstructionSet::heartbeat},
    {"TOOLS.md", "tools", &InstructionSet::tools},
}};

class Manager {
 public:
  explicit Manager(std::string workspace) : workspace_(std::move(workspace)) {}

  const std::string& workspace() const { return workspace_; }

  // The folder of the agent's files. The id must be a plain file name
  // ("instructions: agentID is required", "instructions: invalid agentID
  // %q"); managed needs a workspace ("instructions: workspace is empty"),
  // external an absolute root ("instructions: externalRoot must be
  // absolute, got %q"); any other mode: "instructions: invalid mode %q".
  base::Result<std::string> Path(std::string_view agent_id, const Mode& mode, std::string_view external_root) const;

  // Creates the folder and every missing file from defaults (an empty
  // default gives an empty file); an existing file is never overwritten.
  base::Error Init(std::string_view agent_id, const Mode& mode, std::string_view external_root,
                   const InstructionSet& defaults) const;

  // The five texts; a missing file (or folder) reads as "". Any other
  // failure returns no texts: "instructions: read %q: %w" with the file name.
  base::Result<InstructionSet> Read(std::string_view agent_id, const Mode& mode, std::string_view external_root) const;

  // Writes each text that is not blank, as given, over its file; blank texts
  // leave their files alone. Stops at the first failure; files written
  // before it stay written.
  base::Error Write(std::string_view agent_id, const Mode& mode, std::string_view external_root,
                    const InstructionSet& set) const;

  // "<tag>\n<trimmed text>\n</tag>\n\n" for each non-blank text in file
  // order, without the trailing newlines; "" for an all-blank set.
  static std::string Compose(const InstructionSet& set);

 private:
  std::string workspace_;
};

inline Manager NewManager(std::string workspace) { return Manager(std::move(workspace)); }

}  // namespace velmar::instructions
