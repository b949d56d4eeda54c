// Tool hooks: external commands run before and after every tool call of the
// native turn engine, configured in <workspace>/.velmar/hooks.json.
//
// A Runner is built once per runtime from the loaded Config and is read-only
// afterwards, so any number of turns may use it at once. Each hook runs as its
// own child process (no shell), one JSON event on stdin, at most one JSON
// reply on stdout.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runtime/tool.h"
#include "runtime/turn.h"

namespace velmar::hooks {

inline constexpr std::chrono::milliseconds kDefaultHookTimeout{10000};

struct HookSpec {
  std::string matcher;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  int64_t timeout_ms = 0;
  std::string description;

  // An empty or "*" matcher (after trimming) matches every tool; otherwise the
  // lower-cased tool name must contain the lower-cased matcher.
  bool Matches(const std::string& tool_name) const;
};

struct Config {
  std::vector<HookSpec> pre_tool_use;
  std::vector<HookSpec> post_tool_use;
};

// The event sent to one hook.
struct Event {
  std::string event;  // "PreToolUse" or "PostToolUse"
  std::string tool_name;
  std::string input;  // raw JSON; left out when empty
  std::string output;  // left out when empty
  bool is_error = false;  // left out when false
};

struct Reply {
  std::string decision;
  std::string modified_input;  // compact JSON text; empty when absent
  std::string additional_context;
  std::string modified_output;
  bool flip_error = false;
};

// A missing file gives an empty config and no error.
base::Result<Config> LoadConfig(const std::string& path);
// Parses a hooks document (keys matched without regard to case).
base::Result<Config> ParseConfig(std::string_view text);

// "name=value" entries of a map.
std::vector<std::string> EnvSliceFromMap(const std::map<std::string, std::string>& env);

// Runs one hook process with its time limit.
base::Result<Reply> RunHook(const base::Context& ctx, const HookSpec& hook, const Event& event);

class Runner : public runtime::HookRunner {
 public:
  explicit Runner(std::optional<Config> config) : config_(std::move(config)) {}

  // True with at least one pre or post hook.
  bool Enabled() const;
  size_t PreCount() const { return config_ ? config_->pre_tool_use.size() : 0; }
  size_t PostCount() const { return config_ ? config_->post_tool_use.size() : 0; }

  runtime::PreHookResult RunPre(const base::Context& ctx, const std::string& tool_name,
                                const std::string& input) override;
  runtime::PostHookResult RunPost(const base::Context& ctx, const std::string& tool_name, const std::string& input,
                                  const std::string& output, bool is_error) override;

 private:
  std::optional<Config> config_;
};

std::shared_ptr<Runner> NewRunner(std::optional<Config> config);

}  // namespace velmar::hooks
