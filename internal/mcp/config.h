// mcp.json: which external MCP servers the daemon starts, the environment a
// server is started with, and the built-in presets a server entry can be
// made from. Nothing here caches the file; every caller loads it afresh.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"

namespace velmar::mcp {

struct ServerConfig {
  std::string command;                      // looked up in $PATH when it has no slash
  std::vector<std::string> args;            // "args", left out when empty
  std::map<std::string, std::string> env;   // "env", left out when empty; added to ours
};

struct Config {
  // Server name -> entry; the name is the server's name everywhere else.
  std::map<std::string, ServerConfig> servers;
};

// One built-in server template for the web user interface.
struct Preset {
  std::string id;
  std::string label;
  std::string description;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // every needed variable, empty
  std::vector<std::string> needs_env;
  std::string homepage;
};

// <home>/.velmar/mcp.json of the default tenant; "mcp.json" when no home
// folder can be found.
std::string DefaultConfigPath();

// A missing file is an empty configuration (the file is not created).
base::Result<Config> LoadConfig(const std::string& path);

// Replaces the file whole (indented JSON, private modes). A missing config
// counts as an empty one.
base::Error SaveConfig(const std::string& path, const Config* config);
inline base::Error SaveConfig(const std::string& path, const Config& config) { return SaveConfig(path, &config); }

// The indented JSON text SaveConfig writes.
std::string EncodeConfig(const Config& config);

// The complete environment of a server's child: ours with the configured
// variables appended (replacing ours of the same name), names in byte order.
// nullopt when nothing is configured: the child inherits ours unchanged.
std::optional<std::vector<std::string>> EnvSliceFromMap(const std::map<std::string, std::string>& env);

// A fresh list on every call, so callers may change what they get.
std::vector<Preset> Presets();
// The preset whose id equals id exactly (case-sensitive).
std::optional<Preset> PresetByID(const std::string& id);

base::OrderedJson PresetToJson(const Preset& preset);
// The presets as the JSON array the MCP screen reads.
std::string PresetsJson();

}  // namespace velmar::mcp
