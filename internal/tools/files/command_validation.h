// Textual validation and classification of shell command lines.
//
// A command line is never parsed as a full shell grammar: decisions rest on
// the first command word (after leading VAR=value assignments), a few flags,
// plain substrings and fixed command tables. The tables are constants, so
// every function here may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "runtime/tool.h"

namespace velmar::tools {

enum class CommandIntent {
  kUnknown = 0,
  kReadOnly = 1,
  kWrite = 2,
  kDestructive = 3,
  kNetwork = 4,
  kProcessManagement = 5,
  kPackageManagement = 6,
  kSystemAdmin = 7,
};

enum class ValidationKind {
  kAllow = 0,
  kBlock = 1,
  kWarn = 2,
};

struct ValidationResult {
  ValidationKind kind = ValidationKind::kAllow;
  std::string reason;   // set for a block
  std::string message;  // set for a warning

  static ValidationResult Allow() { return {}; }
  static ValidationResult Block(std::string reason) { return {ValidationKind::kBlock, std::move(reason), {}}; }
  static ValidationResult Warn(std::string message) { return {ValidationKind::kWarn, {}, std::move(message)}; }
};

// Safety guard, then the permission mode, sed, destructive and path checks;
// the first result that is not an allow wins. `workspace` may be empty.
ValidationResult ValidateCommand(std::string_view command, runtime::PermissionMode mode,
                                 std::string_view workspace);

// The intent of the line's first command word.
CommandIntent ClassifyCommand(std::string_view command);

namespace detail {

// The first command word after leading environment assignments, or "".
std::string ExtractFirstCommand(std::string_view command);
// Index just past a value and the blanks after it, or -1 at the end.
long FindEndOfValue(std::string_view text);
// The command line after `sudo` and its options, or "".
std::string ExtractSudoInner(std::string_view command);
// The git subcommand word, or "".
std::string GitSubcommand(std::string_view command);
bool RmHasRecursiveForce(std::string_view command);

}  // namespace detail

}  // namespace velmar::tools
