// The face of a coding CLI (claude, codex, gemini) to the runner: how one
// turn's command line is built, how the program's JSON-line output is read
// live and parsed at the end, and which session ids it accepts.
//
// A driver serves one runner across all its turns. BuildCommand, Name,
// ParseStream and ValidateSessionID keep no state; StreamLine may keep live
// state (claude, gemini), which the driver guards itself. The runner calls
// StreamLine from its reading loop only, one line at a time.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runtime/conversation.h"
#include "runtime/stream.h"

namespace velmar::clirunner {

// What RunTurn hands to BuildCommand for one turn.
struct CommandOptions {
  std::string stdin_data{};  // the whole turn text
  std::string session_id{};  // "" on turns without a session
  std::string system_prompt{};
  std::string instructions_file{};
  std::string skills_dir{};
  std::string work_dir{};
  std::map<std::string, std::string> env{};  // extra environment of the child
  std::string mcp_server_name{};
  std::string mcp_server_command{};
  std::vector<std::string> mcp_server_args{};
  std::map<std::string, std::string> mcp_server_env{};
  std::string mcp_config_file{};
};

// One child to run: the runner starts it as the leader of its own process
// group and kills the group when the turn's context ends.
struct Command {
  std::vector<std::string> argv{};  // argv[0] is looked up in $PATH
  std::string dir{};                // "" = the daemon's own folder
  std::string stdin_data{};
  // The child's whole environment ("KEY=VALUE"); nullopt: the daemon's.
  std::optional<std::vector<std::string>> env{};
};

// What a driver's parser makes of the whole output of a turn.
struct StreamResult {
  std::string session_id{};
  std::vector<runtime::Message> assistant_messages{};
  std::string stop_reason{};
};

struct DriverCapabilities {
  std::string streaming_mode{};
  std::string session_mode{};
  std::string usage_visibility{};
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual Command BuildCommand(const CommandOptions& opts) = 0;
  virtual std::string Name() const = 0;
  virtual base::Result<StreamResult> ParseStream(std::string_view output) = 0;
  virtual bool ValidateSessionID(std::string_view id) const = 0;
  // What the driver reports of itself; none by default.
  virtual std::optional<DriverCapabilities> Capabilities() const { return std::nullopt; }
  // Live streaming of one output line (without its "\n") into sink; true when
  // at least one event was sent. Sends wait for room or for ctx's end. A
  // driver that cannot stream keeps the default, and the runner replays the
  // finished messages instead.
  virtual bool StreamLine(const base::Context& ctx, std::string_view line, const runtime::Sink& sink) {
    (void)ctx;
    (void)line;
    (void)sink;
    return false;
  }
  // Whether an output line only says the CLI is retrying (it does not count
  // as progress for the silence limit); false by default.
  virtual bool IsRetryNotice(std::string_view line) const {
    (void)line;
    return false;
  }
};

// {"mcpServers": {<name>: {"args", "command", "env"[, "trust": true]}}} with
// sorted keys, two-space indentation and a final newline: the MCP settings
// form claude's --mcp-config and gemini's settings files read.
std::string MCPServersConfigText(const std::string& name, const std::string& command,
                                 const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                                 bool trust);

// The environment of a child: the daemon's own without DATABASE_URL (the
// daemon's database credentials are no business of a coding agent), then one
// "KEY=VALUE" per entry of extra, an entry replacing an inherited variable of
// the same name. Always a whole list, so nothing is inherited unfiltered.
std::vector<std::string> MergeEnv(const std::map<std::string, std::string>& extra);
// The daemon's variable that MergeEnv leaves out.
inline constexpr std::string_view kDroppedChildEnvVar = "DATABASE_URL";

// Reads a whole file; tests substitute it.
using ReadFileFunc = std::function<base::Result<std::string>(const std::string& path)>;
ReadFileFunc DefaultReadFile();

// The instruction text handed to codex and gemini in arguments: the system
// prompt trimmed, then the instructions file's content trimmed (when set,
// readable and not blank), joined by "\n\n". An unreadable file is left out.
std::string ComposeInstructions(const std::string& system_prompt, const std::string& instructions_file,
                                const ReadFileFunc& read_file);

// Session ids of claude and codex (and one form of gemini's): 36 characters,
// "-" at 8, 13, 18 and 23, lower-case hexadecimal digits elsewhere.
bool IsLowerHexUUID(std::string_view id);

}  // namespace velmar::clirunner
