// The backups of agents' instruction files: one file per backup in
// <workspace>/.velmar/agents/<id>/.history, named <FILE>-<yyyymmdd-hhmmss>.md
// (the file's name without ".md", the UTC time of the backup). Written by
// the instruction tools and by the daemon's instruction routes, so both see
// one history.
//
// Ids and names come from models and HTTP clients: an agent id or a backup
// name that is not a plain file name (empty, ".", "..", holding "/", "\" or
// NUL) is refused before any path is made, and no link is followed on the
// way to a backup (folder 0700, files 0600). Plain functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/classes/registry.h"
#include "base/error.h"

namespace velmar::agents {
struct Agent;
}  // namespace velmar::agents

namespace velmar::tools {

// The largest backup read back: no instruction file comes near it.
inline constexpr size_t kInstructionBackupMaxBytes = 10 * 1024 * 1024;

// Whether text can be joined into a path as one plain file name.
bool IsPlainInstructionName(std::string_view text);

std::string InstructionHistoryDir(std::string_view workspace, std::string_view agent_id);
// The UTC time of a backup's name: yyyymmdd-hhmmss.
std::string InstructionBackupVersion(int64_t unix_seconds);

// Writes (or replaces) the backup called name, creating the folders.
base::Error WriteInstructionBackup(const std::string& workspace, const std::string& agent_id,
                                   const std::string& name, std::string_view text);

struct InstructionHistoryFile {
  std::string name;
  int64_t size = 0;
};

// The regular files of the agent's history folder (links and folders left
// out, so are files whose size cannot be read), in no particular order. A
// missing folder fails with kind kErrNotExist.
base::Result<std::vector<InstructionHistoryFile>> ListInstructionHistory(const std::string& workspace,
                                                                         const std::string& agent_id);

// The text of the backup called name (at most kInstructionBackupMaxBytes).
base::Result<std::string> ReadInstructionBackup(const std::string& workspace, const std::string& agent_id,
                                                const std::string& name);

// The backup name of instruction file index (kInstructionFiles order) at
// version: "<FILE>-<version>.md".
std::string InstructionBackupName(size_t index, std::string_view version);

// What a record without an instructions mode reads as: its class's default
// texts (none without a filled class registry), with its stored system
// prompt, when not blank, as the AGENTS text.
classes::InstructionSet LegacyInstructionSet(const agents::Agent& agent);

// A record without an instructions mode (the CEO and master every workspace
// gets, agents of older workspaces) runs with its stored prompt and has no
// files until its first edit. Called before that edit writes: creates each
// missing file of its managed folder from LegacyInstructionSet, so the files
// hold what the editor showed, and keeps the stored prompt as the AGENTS
// file's first backup (at unix_seconds), so a revert brings it back. Existing
// files are kept; a record that has a mode is left alone. The caller stores
// the mode after its edit.
base::Error AdoptLegacyInstructions(const std::string& workspace, const agents::Agent& agent, int64_t unix_seconds);

}  // namespace velmar::tools
