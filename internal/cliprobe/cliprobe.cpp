/*
 * Fills one record per agent in two steps: a search for the program, then login checks tried in a
 * fixed order, where the first hit names the method. The home folder is resolved once and handed
 * to the three probes. They set only the texts; All afterwards derives both flags from whether the
 * path and the method are empty, so a record taken straight from a probe still has them false.
 * Both JSON functions build on the same object builder, so a single record and a list element look
 * alike.
 */
#include "cliprobe/cliprobe.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"

namespace velmar::cliprobe {
namespace {

// An empty $HOME counts as unset and falls through to the password entry. The final "" is a value
// callers must test, or they would build paths from the root, such as "/.codex".
std::string ProbeHome(const ProbeOptions& options) {
  if (!options.home.empty()) return options.home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

bool ProbeIsMacOS(const ProbeOptions& options) {
  // An explicit choice beats the build platform: with macos set to false, a Mac still gets the npm
  // commands.
  if (options.macos) return *options.macos;
#ifdef __APPLE__
  return true;
#else
  return false;
#endif
}

bool ProbeEnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Looks at metadata only, so a credentials file counts by its size, not its content. stat follows
// symbolic links, so a link to a filled file counts too.
bool FileExistsNonEmpty(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0;
}

std::string FindBinary(const std::string& name, const ProbeOptions& options) {
  if (auto found = base::LookPath(name); found.ok()) return *found;
  for (const std::string& dir : options.standard_paths) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    // Directories usually carry the execute bit as well, so they are ruled out separately.
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & S_IXUSR) != 0) return path;
  }
  return "";
}

bool KeychainHasClaude(const ProbeOptions& options) {
  base::ProcessOptions p;
  p.argv = {options.security_program, "find-generic-password", "-s", "Claude Code-credentials"};
  p.stdin_mode = base::StdioMode::kNull;
  // Only the exit code is used, hence the tiny output caps. A failed start, a nonzero exit or a
  // timeout all read as no entry, and ProbeClaude moves on to the files.
  auto ran = base::Run(base::Context(), p,
                       base::RunLimits{.timeout = std::chrono::seconds(10), .stdout_cap = 1, .stderr_cap = 1});
  return ran.ok() && ran->exit_code == 0 && !ran->timed_out;
}

bool GeminiSettingsSelectAuth(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return false;
  if (base::JsonTooDeep(*text)) return false;
  // With exceptions turned off, malformed text yields a discarded value instead of a throw.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  const nlohmann::json* node = &doc;
  // Descends one level per key, so {"security":{"auth":{"selectedType":"x"}}} ends at "x". The
  // pointer refers into doc, which must stay alive and unchanged during the walk.
  for (const char* key : {"security", "auth", "selectedType"}) {
    if (!node->is_object()) return false;
    auto it = node->find(key);
    if (it == node->end()) return false;
    node = &*it;
  }
  // The type test must come first, since get_ref throws when the value is not a string.
  return node->is_string() && !node->get_ref<const std::string&>().empty();
}

Status ProbeClaude(const ProbeOptions& options, const std::string& home) {
  Status s{.runner = "claude-code",
           .install_command = "npm install -g @anthropic-ai/claude-code",
           .login_command = "claude login"};
  s.binary_path = FindBinary("claude", options);
  if (KeychainHasClaude(options)) {
    s.auth_method = "keychain";
  } else if (!home.empty() && (FileExistsNonEmpty(home + "/.claude/.credentials.json") ||
                               FileExistsNonEmpty(home + "/.config/claude/credentials.json"))) {
    s.auth_method = "credentials.json";
  } else if (ProbeEnvSet("ANTHROPIC_API_KEY")) {
    s.auth_method = "env";
  }
  // A negative euid means the process's own; 0 gives the warning, 1000 does not. It is set whether
  // or not the program was found.
  if ((options.euid >= 0 ? options.euid : static_cast<int>(::geteuid())) == 0) s.warning = kClaudeRootWarning;
  return s;
}

Status ProbeCodex(const ProbeOptions& options, const std::string& home) {
  Status s{.runner = "codex-cli",
           .install_command = ProbeIsMacOS(options) ? "brew install codex" : "npm install -g @openai/codex",
           .login_command = "codex login"};
  s.binary_path = FindBinary("codex", options);
  // codex keeps its files in $CODEX_HOME when that is set.
  std::string codex_home = home.empty() ? "" : home + "/.codex";
  // Comes after the default so that it replaces it: the folder under home is then not checked, and
  // the file check works even when no home is known.
  if (const char* v = std::getenv("CODEX_HOME"); v != nullptr && *v != '\0') codex_home = v;
  if (!codex_home.empty() && FileExistsNonEmpty(codex_home + "/auth.json")) {
    s.auth_method = "auth.json";
  } else if (ProbeEnvSet("OPENAI_API_KEY")) {
    s.auth_method = "env";
  }
  return s;
}

Status ProbeGemini(const ProbeOptions& options, const std::string& home) {
  Status s{.runner = "gemini-cli",
           .install_command = ProbeIsMacOS(options) ? "brew install gemini-cli" : "npm install -g @google/gemini-cli",
           .login_command = "gemini"};
  s.binary_path = FindBinary("gemini", options);
  if (!home.empty() && GeminiSettingsSelectAuth(home + "/.gemini/settings.json")) {
    s.auth_method = "settings.json";
  } else if (ProbeEnvSet("GEMINI_API_KEY") || ProbeEnvSet("GOOGLE_GENAI_USE_VERTEXAI") ||
             ProbeEnvSet("GOOGLE_GENAI_USE_GCA")) {
    s.auth_method = "env";
  }
  return s;
}

// The ordered type keeps keys in the order they are assigned here, so moving a line changes the
// output.
nlohmann::ordered_json StatusObject(const Status& s) {
  nlohmann::ordered_json o;
  o["runner"] = s.runner;
  o["installed"] = s.installed;
  o["authenticated"] = s.authenticated;
  if (!s.binary_path.empty()) o["binary_path"] = s.binary_path;
  if (!s.auth_method.empty()) o["auth_method"] = s.auth_method;
  if (!s.install_command.empty()) o["install_command"] = s.install_command;
  if (!s.login_command.empty()) o["login_command"] = s.login_command;
  if (!s.warning.empty()) o["warning"] = s.warning;
  return o;
}

}  // namespace

std::vector<Status> All(const ProbeOptions& options) {
  const std::string home = ProbeHome(options);
  std::vector<Status> out = {ProbeClaude(options, home), ProbeCodex(options, home), ProbeGemini(options, home)};
  for (Status& s : out) {
    s.installed = !s.binary_path.empty();
    s.authenticated = !s.auth_method.empty();
  }
  return out;
}

std::string StatusJson(const Status& status) {
  // The replace handler turns invalid UTF-8, possible in a file path, into replacement characters
  // where the default would throw. An indent of -1 keeps the text on one line.
  return StatusObject(status).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string StatusListJson(const std::vector<Status>& statuses) {
  // Starts as an explicit array so that an empty list gives "[]"; a default value would give
  // "null".
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const Status& s : statuses) arr.push_back(StatusObject(s));
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmar::cliprobe
