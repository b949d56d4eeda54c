#include "tools/files/safety_guard.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fmt/format.h>

#include "base/format.h"
#include "tools/files/paths.h"
#include "tools/text_fields.h"

namespace velmar::tools {

namespace {

constexpr std::array<std::string_view, 2> kSecretNames = {".env", "daemon.token"};
constexpr std::array<std::string_view, 5> kSecretSuffixes = {".pem", ".key", ".token", ".p12", ".pfx"};
constexpr std::array<std::string_view, 4> kSecretDirs = {".ssh", ".claude", ".codex", ".gemini"};

// The core files of a checkout this daemon runs in: the store's schema
// source, and the settings and MCP files of a working folder.
constexpr std::array<std::string_view, 3> kGuardedWriteExact = {
    "internal/store/schema.cpp", ".velmar/settings.json", ".mcp.json"};
constexpr std::array<std::string_view, 4> kGuardedWritePrefixes = {
    "internal/clirunner/", "internal/runtime/", "internal/server/", "desktop/"};

// The program's own configuration, wherever the folder holding it lies (the
// home folder, any workspace): what these files name is run at the next start.
constexpr std::array<std::string_view, 3> kGuardedConfigNames = {"settings.json", "mcp.json", "hooks.json"};
constexpr std::string_view kConfigDirName = ".velmar";

constexpr std::array<std::string_view, 25> kSecretMentions = {
    " .env", "/.env", "~/.env", "$home/.env", ".ssh/", "~/.ssh", "$home/.ssh",
    ".claude/", "~/.claude", "$home/.claude", ".codex/", "~/.codex", "$home/.codex",
    ".gemini/", "~/.gemini", "$home/.gemini", ".config/", "~/.config", "$home/.config",
    "daemon.token", ".pem", ".key", ".token", ".p12", ".pfx",
};
constexpr std::array<std::string_view, 9> kGuardedRuntimeMentions = {
    "internal/clirunner/", "internal/runtime/", "internal/server/", "internal/store/schema.cpp",
    "desktop/", ".velmar/settings.json", ".mcp.json", ".velmar/mcp.json", ".velmar/hooks.json",
};

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string();
}

bool IsUnderConfig(std::string_view path, std::string_view home) {
  if (home.empty()) return false;
  base::Result<std::string> rel = detail::RelPath(detail::CleanPath(home), path);
  if (!rel.ok()) return false;
  return *rel == ".config" || rel->starts_with(".config/");
}

// Lexical secret rules, with the home folder given.
bool SecretPath(std::string_view path, std::string_view home) {
  std::string name = detail::BaseName(path);
  for (std::string_view secret : kSecretNames) {
    if (name == secret || (name.size() > secret.size() && name.starts_with(secret) && name[secret.size()] == '.')) {
      return true;
    }
  }
  for (std::string_view suffix : kSecretSuffixes) {
    if (name.ends_with(suffix)) return true;
  }
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  size_t i = 0;
  while (i <= trimmed.size()) {
    size_t j = trimmed.find('/', i);
    if (j == std::string_view::npos) j = trimmed.size();
    std::string_view elem = trimmed.substr(i, j - i);
    for (std::string_view dir : kSecretDirs) {
      if (elem == dir) return true;
    }
    i = j + 1;
  }
  return IsUnderConfig(path, home);
}

// <any folder>/.velmar/<config file> (path cleaned).
bool ProgramConfigPath(std::string_view path) {
  std::string name = detail::BaseName(path);
  if (std::find(kGuardedConfigNames.begin(), kGuardedConfigNames.end(), name) == kGuardedConfigNames.end()) {
    return false;
  }
  std::string_view parent = path.substr(0, path.size() - name.size());
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  return parent == kConfigDirName || parent.ends_with("/" + std::string(kConfigDirName));
}

bool RuntimeWritePath(std::string_view path, std::string_view cwd) {
  base::Result<std::string> rel = detail::RelPath(detail::CleanPath(cwd), path);
  if (!rel.ok() || *rel == "." || detail::EscapesBase(*rel)) return false;
  for (std::string_view exact : kGuardedWriteExact) {
    if (*rel == exact) return true;
  }
  for (std::string_view prefix : kGuardedWritePrefixes) {
    if (rel->starts_with(prefix)) return true;
  }
  return false;
}

bool IsAbsolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// The path and, when it is absolute, the same path with its links resolved.
bool RealPathDiffers(std::string_view path, std::string* real) {
  if (!IsAbsolute(path)) return false;
  *real = detail::RealPathLoose(path);
  return *real != path;
}

}  // namespace

bool IsGuardedSecretPath(std::string_view path) { return SecretPath(path, HomeDir()); }

bool IsGuardedRuntimeWritePath(std::string_view path) {
  if (ProgramConfigPath(detail::CleanPath(path))) return true;
  base::Result<std::string> cwd = detail::WorkingDir();
  if (!cwd.ok()) return false;
  return RuntimeWritePath(path, *cwd);
}

bool IsSecretPathOrLinkTarget(std::string_view absolute_path) {
  std::string home = HomeDir();
  if (SecretPath(absolute_path, home)) return true;
  std::string real;
  if (!RealPathDiffers(absolute_path, &real)) return false;
  // The home folder itself may be reached through a link.
  return SecretPath(real, home) || (IsAbsolute(home) && IsUnderConfig(real, detail::RealPathLoose(home)));
}

SecretPathFilter::SecretPathFilter(const std::string& absolute_start)
    : start_(absolute_start), real_start_(detail::RealPathLoose(absolute_start)), home_(HomeDir()) {
  if (IsAbsolute(home_)) real_home_ = detail::RealPathLoose(home_);
}

bool SecretPathFilter::IsSecret(const std::string& path, std::string_view rel, bool is_link) const {
  if (SecretPath(path, home_)) return true;
  std::string real;
  if (is_link) {
    real = detail::RealPathLoose(path);
  } else if (real_start_ != start_) {
    real = detail::JoinPath(real_start_, rel);
  } else {
    real = path;
  }
  if (real != path && SecretPath(real, home_)) return true;
  return !real_home_.empty() && real_home_ != home_ && IsUnderConfig(real, real_home_);
}

base::Error ValidateToolPathSafety(PathOperation op, std::string_view path) {
  std::string cleaned = detail::CleanPath(path);
  if (IsSecretPathOrLinkTarget(cleaned)) {
    return base::Error::New(fmt::format(
        "protected path {} is a secret/auth file and cannot be accessed by this tool", base::Quote(cleaned)));
  }
  if (op == PathOperation::kWrite) {
    bool guarded = IsGuardedRuntimeWritePath(cleaned);
    std::string real;
    if (!guarded && RealPathDiffers(cleaned, &real)) {
      base::Result<std::string> cwd = detail::WorkingDir();
      guarded = ProgramConfigPath(real) || (cwd.ok() && (RuntimeWritePath(real, *cwd) ||
                                                         RuntimeWritePath(real, detail::RealPathLoose(*cwd))));
    }
    if (guarded) {
      return base::Error::New(fmt::format(
          "protected path {} modifies Velmar runtime/core files and requires explicit user/Codex approval",
          base::Quote(cleaned)));
    }
  }
  return base::Error();
}

bool CommandMentionsSecretPath(std::string_view command) {
  std::string lower = detail::ToLower(command);
  for (std::string_view mention : kSecretMentions) {
    if (lower.find(mention) != std::string::npos) return true;
  }
  return false;
}

bool CommandMentionsGuardedRuntimeWrite(std::string_view command) {
  std::string lower = detail::ToLower(command);
  for (std::string_view mention : kGuardedRuntimeMentions) {
    if (lower.find(mention) != std::string::npos) return true;
  }
  return false;
}

bool CommandHasWriteSignal(std::string_view command) {
  switch (ClassifyCommand(command)) {
    case CommandIntent::kWrite:
    case CommandIntent::kDestructive:
    case CommandIntent::kPackageManagement:
    case CommandIntent::kSystemAdmin:
      return true;
    default:
      break;
  }
  std::string word = detail::ExtractFirstCommand(command);
  if (word == "tee" || (word == "sed" && command.find(" -i") != std::string_view::npos)) return true;
  for (std::string_view redirection : {">", ">>", ">&"}) {
    if (command.find(redirection) != std::string_view::npos) return true;
  }
  return false;
}

ValidationResult ValidateCommandSafety(std::string_view command) {
  if (CommandMentionsSecretPath(command)) {
    return ValidationResult::Block(
        "Command references a secret/auth path (.env, provider config, token, key, or SSH credential)");
  }
  if (CommandMentionsGuardedRuntimeWrite(command) && CommandHasWriteSignal(command)) {
    return ValidationResult::Block(
        "Command attempts to modify Velmar runtime/core paths that require explicit user/Codex approval");
  }
  return ValidationResult::Allow();
}

}  // namespace velmar::tools
