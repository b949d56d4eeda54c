// The safety guard of the file and shell tools: credential files are never
// read or changed, and the daemon's own core files (among them its
// configuration: .velmar/settings.json, mcp.json and hooks.json in the home
// folder or any workspace) are never changed without the user, whatever the
// permission mode.
//
// Paths are compared lexically and, so that a symbolic link cannot smuggle
// a protected file in, once more with every link resolved. Command lines are
// compared as lower-cased text. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "tools/files/command_validation.h"

namespace velmar::tools {

enum class PathOperation { kRead, kWrite };

// No error, or the refusal ("protected path ..."); callers add their prefix.
base::Error ValidateToolPathSafety(PathOperation op, std::string_view path);

// Blocks lines that mention secret paths, or that mention core paths and
// write.
ValidationResult ValidateCommandSafety(std::string_view command);

// The lexical rules on one path (no links followed).
bool IsGuardedSecretPath(std::string_view path);
bool IsGuardedRuntimeWritePath(std::string_view path);
// IsGuardedSecretPath of the path or of the path with its links resolved.
bool IsSecretPathOrLinkTarget(std::string_view absolute_path);

// The secret test of a search that walks one tree: the links above the
// starting folder are resolved once, so only entries that are links
// themselves cost a resolution of their own. Not thread-safe; one per walk.
class SecretPathFilter {
 public:
  explicit SecretPathFilter(const std::string& absolute_start);
  // path is start joined with rel; is_link tells whether the entry itself is
  // a symbolic link.
  bool IsSecret(const std::string& path, std::string_view rel, bool is_link) const;

 private:
  std::string start_, real_start_, home_, real_home_;
};

bool CommandMentionsSecretPath(std::string_view command);
bool CommandMentionsGuardedRuntimeWrite(std::string_view command);
bool CommandHasWriteSignal(std::string_view command);

}  // namespace velmar::tools
