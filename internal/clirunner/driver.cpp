/*
 * Supplies what the CLI drivers share when they build a command: the child's environment, the
 * instruction text, the MCP settings document and the session id check. The functions are
 * independent of each other and keep no state; only the environment merge reads process-wide data.
 */
#include "clirunner/driver.h"

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"

// Declared at global scope on purpose: inside the namespace it would name a different variable
// from the C library's.
extern char** environ;

namespace velmar::clirunner {

std::vector<std::string> MergeEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    // Skipping inherited names that extra also holds keeps each of them from appearing twice once
    // extra is appended.
    if (key == kDroppedChildEnvVar || extra.contains(std::string(key))) continue;
    env.emplace_back(kv);
  }
  for (const auto& [key, value] : extra) env.push_back(key + "=" + value);
  return env;
}

ReadFileFunc DefaultReadFile() {
  return [](const std::string& path) { return base::ReadFile(path); };
}

std::string ComposeInstructions(const std::string& system_prompt, const std::string& instructions_file,
                                const ReadFileFunc& read_file) {
  std::string out(base::TrimSpace(system_prompt));
  if (instructions_file.empty() || !read_file) return out;
  base::Result<std::string> body = read_file(instructions_file);
  // A failed read is not reported; the turn goes on with the system prompt alone.
  if (!body.ok()) return out;
  std::string_view trimmed = base::TrimSpace(*body);
  if (trimmed.empty()) return out;
  if (!out.empty()) out += "\n\n";
  out += trimmed;
  return out;
}

std::string MCPServersConfigText(const std::string& name, const std::string& command,
                                 const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                                 bool trust) {
  base::Json entry = base::Json::object();
  entry["command"] = command;
  entry["args"] = args;
  base::Json env_object = base::Json::object();
  for (const auto& [k, v] : env) env_object[k] = v;
  entry["env"] = std::move(env_object);
  if (trust) entry["trust"] = true;
  base::Json servers = base::Json::object();
  servers[name] = std::move(entry);
  base::Json doc = base::Json::object();
  doc["mcpServers"] = std::move(servers);
  // Escaping works on the finished text, because the dump would escape the backslashes again if
  // the values were escaped first.
  return base::EscapeHTMLInJSON(base::DumpIndent(doc, 2)) + "\n";
}

bool IsLowerHexUUID(std::string_view id) {
  // 32 digits and 4 dashes.
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace velmar::clirunner
