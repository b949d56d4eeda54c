// Detection of the three coding command-line agents (claude, codex, gemini):
// whether each program is installed and whether login evidence exists, with
// the commands that install it or log in. It reads files and environment
// variables and runs only the macOS `security` tool, never the agents.
// Never fails: a problem leaves a field false or empty. Any thread may call
// it (it reads the process environment).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmar::cliprobe {

struct Status {
  std::string runner{};  // "claude-code", "codex-cli", "gemini-cli"
  bool installed = false;
  bool authenticated = false;  // looked for whether or not installed
  std::string binary_path{};
  std::string auth_method{};
  std::string install_command{};
  std::string login_command{};
  // Why the program cannot run here as it is, and what to do; "" when
  // nothing is known against it (claude refuses to skip its permission
  // prompts when run as root).
  std::string warning{};
};

// What the probe looks at; the defaults are the real machine's.
struct ProbeOptions {
  // Searched after $PATH, in order.
  std::vector<std::string> standard_paths{"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"};
  // The user's home folder; empty: $HOME, else the password database. When
  // none is known the file checks are skipped.
  std::string home{};
  // The keychain tool, looked up in $PATH unless it holds a '/'.
  std::string security_program = "security";
  // The effective user the CLIs would run as; -1: this process's.
  int euid = -1;
  // Whether install commands are for macOS (Homebrew); none: this system's.
  std::optional<bool> macos{};
};

// What detection and the runner say of claude under root.
inline constexpr const char* kClaudeRootWarning =
    "claude refuses --dangerously-skip-permissions when run as root: run the daemon as a non-root user, "
    "or run coding agents in docker mode";

// The three records in the order claude, codex, gemini.
std::vector<Status> All(const ProbeOptions& options = {});

// One record as the API writes it: empty texts left out.
std::string StatusJson(const Status& status);
// The list as a JSON array.
std::string StatusListJson(const std::vector<Status>& statuses);

}  // namespace velmar::cliprobe
