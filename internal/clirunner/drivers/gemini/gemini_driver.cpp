/*
 * Builds the command line and environment for one turn of the gemini CLI and reads its
 * line-by-line JSON output along two separate paths. StreamLine sends events for a line as it
 * arrives, while ParseStream walks the complete output and gathers session id, message and stop
 * reason. Both decode into the same struct and ask the same two predicates, so they agree on what
 * is text and what is a tool call. ParseStream keeps its state in locals and does not touch the
 * open-message flag that live streaming uses.
 */
#include "clirunner/drivers/gemini/gemini_driver.h"

#include "base/utf8.h"
#include "clirunner/json_line.h"
#include "runtime/stream.h"

namespace velmar::clirunner::gemini {

namespace {

struct GeminiStreamLine {
  std::string type, session_id, role, content;
  bool delta = false;
  std::string status;
  // tool_use lines
  std::string tool_name, tool_id;
  RawJson parameters;
};

bool DecodeGeminiStreamLine(std::string_view text, GeminiStreamLine* out) {
  return DecodeJsonLine(TrimCLILine(text), {{"type", &out->type},
                                            {"session_id", &out->session_id},
                                            {"role", &out->role},
                                            {"content", &out->content},
                                            {"delta", &out->delta},
                                            {"status", &out->status},
                                            {"tool_name", &out->tool_name},
                                            {"tool_id", &out->tool_id},
                                            {"parameters", &out->parameters}});
}

bool IsGeminiToolUse(const GeminiStreamLine& line) { return line.type == "tool_use" && !line.tool_name.empty(); }

// A tool call without parameters gets the empty object {} as its input, since empty text would not
// be valid JSON.
std::string GeminiToolInput(const GeminiStreamLine& line) {
  return line.parameters.text.empty() ? "{}" : CompactRawJson(line.parameters);
}

bool IsGeminiAssistantText(const GeminiStreamLine& line) {
  return line.type == "message" && line.role == runtime::kRoleAssistant && !line.content.empty();
}

}  // namespace

std::shared_ptr<Driver> Driver::New(ReadFileFunc read_file) {
  return std::shared_ptr<Driver>(new Driver(std::move(read_file)));
}

bool Driver::ValidateSessionID(std::string_view id) const {
  if (id.empty()) return false;
  if (id == "latest") return true;
  // An all-digit id is settled here and never reaches the UUID check: "7" passes, "0" does not.
  if (id.find_first_not_of("0123456789") == std::string_view::npos) return id != "0";
  return IsLowerHexUUID(id);
}

Command Driver::BuildCommand(const CommandOptions& opts) {
  Command cmd;
  cmd.argv = {"gemini", "--output-format", "stream-json", "--approval-mode", "yolo"};
  // A resumed turn gets no --prompt: a system prompt given along with a session id is not passed
  // on, and the instructions file is not read.
  if (!opts.session_id.empty()) {
    cmd.argv.insert(cmd.argv.end(), {"--resume", opts.session_id});
  } else {
    const std::string instructions = ComposeInstructions(opts.system_prompt, opts.instructions_file, read_file_);
    if (!instructions.empty()) cmd.argv.insert(cmd.argv.end(), {"--prompt", instructions});
  }
  if (!opts.skills_dir.empty()) cmd.argv.insert(cmd.argv.end(), {"--include-directories", opts.skills_dir});
  if (!opts.work_dir.empty() && opts.work_dir != opts.skills_dir) {
    cmd.argv.insert(cmd.argv.end(), {"--include-directories", opts.work_dir});
  }
  if (!opts.mcp_server_name.empty()) {
    cmd.argv.insert(cmd.argv.end(), {"--allowed-mcp-server-names", opts.mcp_server_name});
  }
  std::map<std::string, std::string> env = opts.env;
  env.emplace(std::string(kTrustWorkspaceVar), "true");  // an entry of opts.env wins
  // The values the workspace's entry refers to: this run's.
  if (!opts.mcp_server_name.empty()) {
    // Assignment overwrites, so this run's values beat entries of the same name in opts.env; the
    // two emplace calls below fill in a variable only if neither source has set it.
    for (const auto& [key, value] : opts.mcp_server_env) env[key] = value;
    env.emplace(std::string(kEntryDepthVar), "0");
    env.emplace(std::string(kEntryRunTokenFileVar), "");
  }
  cmd.dir = opts.work_dir;
  cmd.stdin_data = opts.stdin_data;
  cmd.env = MergeEnv(env);
  return cmd;
}

base::Result<StreamResult> Driver::ParseStream(std::string_view output) {
  StreamResult out;
  std::string stop_reason;
  std::string text;  // the text segment being collected
  runtime::Message message;
  message.role = std::string(runtime::kRoleAssistant);
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // Without a final newline the rest is the last line, and emptying output here is what ends the
    // loop.
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (TrimCLILine(line).empty()) continue;
    GeminiStreamLine parsed;
    if (!DecodeGeminiStreamLine(line, &parsed)) continue;
    if (parsed.type == "init" && !parsed.session_id.empty()) out.session_id = parsed.session_id;
    if (parsed.type == "error") stop_reason = "error";
    // A result without a status does not count as a failure. Once set, the error reason stays,
    // even if a success result follows.
    if (parsed.type == "result" && !parsed.status.empty() && parsed.status != "success") stop_reason = "error";
    if (IsGeminiAssistantText(parsed)) {
      // A whole message after earlier text begins on a new line, while deltas are glued on: deltas
      // "Hel" and "lo", then a whole "World", give "Hello\nWorld".
      if (!text.empty() && !parsed.delta) text += '\n';
      text += parsed.content;
    } else if (IsGeminiToolUse(parsed)) {
      // The text before a tool call is a segment of its own; what follows
      // the call starts a new one.
      if (!text.empty()) message.content.push_back(runtime::ContentBlock::TextBlock(std::exchange(text, "")));
      message.content.push_back(runtime::ContentBlock::ToolUse(parsed.tool_id, parsed.tool_name, GeminiToolInput(parsed)));
    }
  }
  if (!text.empty()) message.content.push_back(runtime::ContentBlock::TextBlock(std::move(text)));
  if (!message.content.empty()) out.assistant_messages.push_back(std::move(message));
  // A session id alone is enough to succeed with no messages. An error line with neither id nor
  // content around it fails here instead of returning a stop reason.
  if (out.session_id.empty() && out.assistant_messages.empty()) return base::Error::New("gemini returned no events");
  out.stop_reason = stop_reason.empty() ? "end_turn" : stop_reason;
  return out;
}

// Test and set happen under one lock, so of two concurrent callers just one sends the start event;
// with a message already open the call does nothing.
void Driver::StartStreamingMessage(const base::Context& ctx, const runtime::Sink& sink) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (streaming_active_) return;
    streaming_active_ = true;
  }
  (void)runtime::StreamSend(ctx, sink, runtime::StreamEvent{std::string(runtime::kStreamMessageStart)});
}

// Clears the flag before sending, so a repeated call sends no second end event and callers need
// not know whether a message is open.
void Driver::FinishStreamingMessage(const base::Context& ctx, const runtime::Sink& sink) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!std::exchange(streaming_active_, false)) return;
  }
  (void)runtime::StreamSend(ctx, sink, runtime::StreamEvent{std::string(runtime::kStreamMessageEnd)});
}

// Returns true if the line was assistant text or a tool call, whether or not the sends succeeded.
// A line that merely closes an open message returns false.
bool Driver::StreamLine(const base::Context& ctx, std::string_view line, const runtime::Sink& sink) {
  if (!sink) return false;
  GeminiStreamLine parsed;
  if (!DecodeGeminiStreamLine(line, &parsed)) return false;
  if (IsGeminiAssistantText(parsed)) {
    StartStreamingMessage(ctx, sink);
    runtime::StreamEvent delta{std::string(runtime::kStreamTextDelta)};
    delta.text = parsed.content;
    (void)runtime::StreamSend(ctx, sink, std::move(delta));
    if (!parsed.delta) FinishStreamingMessage(ctx, sink);
    return true;
  }
  if (IsGeminiToolUse(parsed)) {
    // A tool call closes the text before it and stands as a message of its own.
    FinishStreamingMessage(ctx, sink);
    runtime::StreamEvent start{std::string(runtime::kStreamToolUseStart)};
    start.id = parsed.tool_id;
    start.name = parsed.tool_name;
    runtime::StreamEvent end{std::string(runtime::kStreamToolUseEnd)};
    end.id = parsed.tool_id;
    end.name = parsed.tool_name;
    end.input = GeminiToolInput(parsed);
    // Sent directly, not through the start and finish helpers, so the open-message flag stays
    // false and the next text opens a message of its own.
    for (runtime::StreamEvent& e : std::vector<runtime::StreamEvent>{
             runtime::StreamEvent{std::string(runtime::kStreamMessageStart)}, std::move(start), std::move(end),
             runtime::StreamEvent{std::string(runtime::kStreamMessageEnd)}}) {
      if (runtime::StreamSend(ctx, sink, std::move(e))) break;  // the turn ended
    }
    return true;
  }
  if (parsed.type == "result" || parsed.type == "error") FinishStreamingMessage(ctx, sink);
  return false;
}

}  // namespace velmar::clirunner::gemini
