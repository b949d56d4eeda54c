/*
 * Builds the codex command line for a turn and reads its JSON line output, either whole into one
 * message or line by line into live events. Both ways share the line decoder and the mapping from
 * items to tool calls, so an item gives the same call live and afterwards. Content comes from
 * "item.completed" lines alone; thread ids and errors affect only the parsed result. Reconnect
 * notices are told from real errors by one test, used for the stop reason and for IsRetryNotice.
 */
#include "clirunner/drivers/codex/codex_driver.h"

#include <optional>

#include "base/json_text.h"
#include "base/utf8.h"
#include "clirunner/json_line.h"
#include "runtime/stream.h"

namespace velmar::clirunner::codex {

namespace {

// Holds the fields of all item types together. A field that the item lacks stays empty, and the
// mapping to tool calls decides by that.
struct CodexItem {
  std::string id, call_id, type, text, name;
  // Kept raw because it comes either as a JSON object or as a string that holds JSON;
  // NormalizeCodexToolInput evens this out.
  RawJson arguments;
  // command_execution, file_change and mcp_tool_call items
  std::string command, server, tool;
  RawJson changes;
};

struct CodexStreamLine {
  std::string type, thread_id, message;
  CodexItem item;
};

// Decodes in two steps: the outer line with its item kept raw, then the item's own fields. A line
// without an item must still decode, or the thread id of "thread.started" would be lost.
bool DecodeCodexStreamLine(std::string_view text, CodexStreamLine* out) {
  RawJson item;
  RawJson message;
  if (!DecodeJsonLine(TrimCLILine(text),
                      {{"type", &out->type}, {"thread_id", &out->thread_id}, {"item", &item}, {"message", &message}})) {
    return false;
  }
  (void)DecodeJsonString(message.text, &out->message);  // a message that is not a text stays empty
  CodexItem& it = out->item;
  return DecodeRawJsonObject(item, {{"id", &it.id},
                                    {"call_id", &it.call_id},
                                    {"type", &it.type},
                                    {"text", &it.text},
                                    {"name", &it.name},
                                    {"arguments", &it.arguments},
                                    {"command", &it.command},
                                    {"server", &it.server},
                                    {"tool", &it.tool},
                                    {"changes", &it.changes}});
}

// Returns the text quoted and escaped, so a"1 becomes "a\"1". Serves both for JSON tool inputs and
// for TOML values on the command line.
std::string CodexJsonString(std::string_view s) {
  std::string out;
  base::AppendJsonString(out, s);
  return out;
}

struct CodexToolUse {
  std::string id, name, input;
};

// The tool call an item reports, if it is one: the older tool_call and
// function_call items by their name; codex's own command_execution and
// file_change items under their type with the command or the changes as
// input; an mcp_tool_call (server and tool, no name) as mcp__<server>__<tool>.
std::optional<CodexToolUse> CodexItemToolUse(const CodexItem& item) {
  // The call id wins over the item id: id "i2" with call_id "c2" gives "c2", while an item without
  // a call_id keeps its own id.
  CodexToolUse use{item.call_id.empty() ? item.id : item.call_id, "", ""};
  if (item.type == "tool_call" || item.type == "function_call") {
    if (item.name.empty()) return std::nullopt;
    use.name = item.name;
    use.input = NormalizeCodexToolInput(item.arguments.text);
  } else if (item.type == "mcp_tool_call") {
    if (!item.name.empty()) {
      use.name = item.name;
    } else if (!item.tool.empty()) {
      // Server "velmar" with tool "list_goals" gives mcp__velmar__list_goals; without a server the
      // bare tool name is used.
      use.name = item.server.empty() ? item.tool : "mcp__" + item.server + "__" + item.tool;
    } else {
      return std::nullopt;
    }
    use.input = NormalizeCodexToolInput(item.arguments.text);
  } else if (item.type == "command_execution") {
    if (item.command.empty()) return std::nullopt;
    use.name = item.type;
    use.input = "{\"command\":" + CodexJsonString(item.command) + "}";
  } else if (item.type == "file_change") {
    use.name = item.type;
    // A file change without changes is still reported, with an empty object, whereas a
    // command_execution without a command is dropped.
    use.input = item.changes.text.empty() ? "{}" : "{\"changes\":" + CompactRawJson(item.changes) + "}";
  } else {
    // Other items, such as reasoning or an agent_message with empty text, are no tool call and so
    // are skipped by both callers.
    return std::nullopt;
  }
  return use;
}

// codex says so while it retries a lost connection; the turn goes on.
bool IsCodexReconnectNotice(const CodexStreamLine& line) {
  // Matches the prefix only, since the rest varies, as in "Reconnecting... 2/5". The type check
  // keeps out an agent message that begins with the same word.
  return line.type == "error" && line.message.starts_with("Reconnecting");
}


}  // namespace

std::string TomlStringArray(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    base::AppendJsonString(out, values[i]);
  }
  return out + "]";
}

// Keys are written unquoted, so each must be a valid bare TOML key; only the values are escaped.
std::string TomlInlineStringMap(const std::map<std::string, std::string>& values) {
  std::string out = "{ ";
  bool first = true;
  for (const auto& [key, value] : values) {  // a std::map is sorted by key
    if (!first) out += ", ";
    first = false;
    out += key;
    out += " = ";
    base::AppendJsonString(out, value);
  }
  return out + " }";
}

std::string NormalizeCodexToolInput(std::string_view raw_arguments) {
  if (raw_arguments.empty()) return "";
  std::string value;
  // Not a JSON string, so the arguments are already a JSON value and only lose their spacing.
  if (!DecodeJsonString(raw_arguments, &value)) return CompactRawJson(RawJson{std::string(raw_arguments)});
  std::string_view trimmed = base::TrimSpace(value);
  if (trimmed.empty()) return "";
  // A string holding {"path": "a"} becomes the object {"path":"a"}; arrays and other JSON values
  // are taken over in the same way.
  if (base::Result<std::string> inner = base::CompactJson(trimmed); inner.ok()) return *inner;
  // Wraps the untrimmed value, so the spaces around a plain sentence are kept.
  return "{\"arguments\":" + CodexJsonString(value) + "}";
}

std::shared_ptr<Driver> Driver::New(ReadFileFunc read_file) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Driver>(new Driver(std::move(read_file)));
}

Command Driver::BuildCommand(const CommandOptions& opts) {
  Command cmd;
  cmd.argv = {"codex", "exec", "--json", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox"};
  // A resumed session gets no instructions, and the instructions file is not read for it either.
  if (opts.session_id.empty()) {
    const std::string instructions = ComposeInstructions(opts.system_prompt, opts.instructions_file, read_file_);
    if (!instructions.empty()) cmd.argv.insert(cmd.argv.end(), {"-c", "instructions=" + CodexJsonString(instructions)});
  }
  // Needs both the name, which forms the key, and the command; the server's arguments and
  // environment are dropped along with them.
  if (!opts.mcp_server_name.empty() && !opts.mcp_server_command.empty()) {
    const std::string prefix = "mcp_servers." + opts.mcp_server_name;
    cmd.argv.insert(cmd.argv.end(), {"-c", prefix + ".command=" + CodexJsonString(opts.mcp_server_command)});
    if (!opts.mcp_server_args.empty()) {
      cmd.argv.insert(cmd.argv.end(), {"-c", prefix + ".args=" + TomlStringArray(opts.mcp_server_args)});
    }
    if (!opts.mcp_server_env.empty()) {
      cmd.argv.insert(cmd.argv.end(), {"-c", prefix + ".env=" + TomlInlineStringMap(opts.mcp_server_env)});
    }
  }
  if (!opts.skills_dir.empty()) cmd.argv.insert(cmd.argv.end(), {"--add-dir", opts.skills_dir});
  if (!opts.work_dir.empty() && opts.work_dir != opts.skills_dir) {
    cmd.argv.insert(cmd.argv.end(), {"--add-dir", opts.work_dir});
  }
  // Stays behind the options above, so that they belong to exec and the subcommand with its
  // session id comes last. The dash makes codex read the turn's text from standard input.
  if (!opts.session_id.empty()) {
    cmd.argv.insert(cmd.argv.end(), {"resume", opts.session_id, "-"});
  } else {
    cmd.argv.push_back("-");
  }
  cmd.dir = opts.work_dir;
  cmd.stdin_data = opts.stdin_data;
  cmd.env = MergeEnv(opts.env);
  return cmd;
}

base::Result<StreamResult> Driver::ParseStream(std::string_view output) {
  StreamResult out;
  std::string stop_reason;
  runtime::Message message;
  message.role = std::string(runtime::kRoleAssistant);
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // Without a newline the rest is the last line, and the empty view ends the loop, so output cut
    // off before its final newline is still read.
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (TrimCLILine(line).empty()) continue;
    CodexStreamLine parsed;
    if (!DecodeCodexStreamLine(line, &parsed)) continue;
    if (!parsed.thread_id.empty()) out.session_id = parsed.thread_id;
    // Once set, the error stays, but later items are still collected: an error line followed by a
    // message gives that message with "error".
    if ((parsed.type == "error" && !IsCodexReconnectNotice(parsed)) || parsed.type == "turn.failed") {
      stop_reason = "error";
    }
    if (parsed.type != "item.completed") continue;
    const CodexItem& item = parsed.item;
    if (item.type == "agent_message" && !item.text.empty()) {
      // Texts in a row join into one block, "one" and "two" becoming "one\ntwo". A tool call in
      // between starts a new block, which keeps the order of text and calls.
      if (!message.content.empty() && message.content.back().type == runtime::kBlockText) {
        message.content.back().text += "\n" + item.text;
      } else {
        message.content.push_back(runtime::ContentBlock::TextBlock(item.text));
      }
    } else if (std::optional<CodexToolUse> use = CodexItemToolUse(item)) {
      message.content.push_back(runtime::ContentBlock::ToolUse(use->id, use->name, use->input));
    }
  }
  if (!message.content.empty()) out.assistant_messages.push_back(std::move(message));
  // A thread id alone is enough to succeed, with an empty message list.
  if (out.session_id.empty() && out.assistant_messages.empty()) return base::Error::New("codex returned no events");
  out.stop_reason = stop_reason.empty() ? "end_turn" : stop_reason;
  return out;
}

bool Driver::IsRetryNotice(std::string_view line) const {
  CodexStreamLine parsed;
  return DecodeCodexStreamLine(line, &parsed) && IsCodexReconnectNotice(parsed);
}

bool Driver::StreamLine(const base::Context& ctx, std::string_view line, const runtime::Sink& sink) {
  if (!sink) return false;
  CodexStreamLine parsed;
  if (!DecodeCodexStreamLine(line, &parsed) || parsed.type != "item.completed") return false;
  const CodexItem& item = parsed.item;
  std::vector<runtime::StreamEvent> events;
  if (item.type == "agent_message" && !item.text.empty()) {
    runtime::StreamEvent delta{std::string(runtime::kStreamTextDelta)};
    delta.text = item.text;
    events.push_back(std::move(delta));
  } else if (std::optional<CodexToolUse> use = CodexItemToolUse(item)) {
    runtime::StreamEvent start{std::string(runtime::kStreamToolUseStart)};
    start.id = use->id;
    start.name = use->name;
    events.push_back(std::move(start));
    // Follows the start directly, without deltas, because the finished item already holds the
    // whole input.
    runtime::StreamEvent end{std::string(runtime::kStreamToolUseEnd)};
    end.id = use->id;
    end.name = use->name;
    end.input = use->input;
    events.push_back(std::move(end));
  } else {
    return false;
  }
  // Added only after the item has proved to hold something, so a skipped item opens no empty
  // message.
  events.insert(events.begin(), runtime::StreamEvent{std::string(runtime::kStreamMessageStart)});
  events.push_back(runtime::StreamEvent{std::string(runtime::kStreamMessageEnd)});
  for (runtime::StreamEvent& e : events) {
    if (runtime::StreamSend(ctx, sink, std::move(e))) break;  // the turn ended
  }
  // True means the line held an item to send, even if sending stopped early.
  return true;
}

}  // namespace velmar::clirunner::codex
