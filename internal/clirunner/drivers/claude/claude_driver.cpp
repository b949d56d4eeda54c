#include "clirunner/drivers/claude/claude_driver.h"

#include <vector>

#include "base/json_text.h"
#include "base/utf8.h"
#include "clirunner/json_line.h"
#include "runtime/stream.h"

namespace velmar::clirunner::claude {

namespace {

using runtime::ContentBlock;
using runtime::StreamEvent;

struct ClaudeContentBlockField {
  std::string type, text, id, name;
  RawJson input;
};

struct ClaudeDeltaField {
  std::string type, text, thinking, partial_json;
};

// One output line with the keys the driver reads.
struct ClaudeStreamLine {
  std::string type, subtype, session_id;
  RawJson message, event;
  std::string result;
  bool is_error = false;
  int64_t index = 0;
  ClaudeContentBlockField content_block;
  ClaudeDeltaField delta;
};

// validated: text is a raw value of a line already checked.
bool DecodeClaudeStreamLine(std::string_view text, bool validated, ClaudeStreamLine* out) {
  RawJson content_block, delta;
  const std::initializer_list<JsonField> fields = {{"type", &out->type},
                                                   {"subtype", &out->subtype},
                                                   {"session_id", &out->session_id},
                                                   {"message", &out->message},
                                                   {"event", &out->event},
                                                   {"result", &out->result},
                                                   {"is_error", &out->is_error},
                                                   {"index", &out->index},
                                                   {"content_block", &content_block},
                                                   {"delta", &delta}};
  if (!(validated ? DecodeValidJsonObject(text, fields) : DecodeJsonLine(text, fields))) return false;
  ClaudeContentBlockField& cb = out->content_block;
  ClaudeDeltaField& d = out->delta;
  return DecodeRawJsonObject(
             content_block,
             {{"type", &cb.type}, {"text", &cb.text}, {"id", &cb.id}, {"name", &cb.name}, {"input", &cb.input}}) &&
         DecodeRawJsonObject(
             delta,
             {{"type", &d.type}, {"text", &d.text}, {"thinking", &d.thinking}, {"partial_json", &d.partial_json}});
}

// A line as the driver reads it: a "stream_event" line gives way to the raw
// event it wraps (which keeps the outer session id when it has none).
std::optional<ClaudeStreamLine> ParseClaudeLine(std::string_view line) {
  ClaudeStreamLine parsed;
  if (!DecodeClaudeStreamLine(TrimCLILine(line), false, &parsed)) return std::nullopt;
  if (parsed.type == "stream_event" && !parsed.event.text.empty()) {
    ClaudeStreamLine inner;
    if (DecodeClaudeStreamLine(parsed.event.text, true, &inner)) {
      if (inner.session_id.empty()) inner.session_id = parsed.session_id;
      return inner;
    }
  }
  return parsed;
}

bool IsClaudeRawEventType(std::string_view type) {
  return type == "message_start" || type == "message_stop" || type == "content_block_start" ||
         type == "content_block_delta" || type == "content_block_stop";
}

// The joined input pieces of a tool call as compact JSON; fallback when they
// do not form one JSON value.
std::string ClaudeJoinedToolInput(const std::string& joined, const std::string& fallback) {
  base::Result<std::string> compact = base::CompactJson(joined);
  return compact.ok() ? *compact : fallback;
}

StreamEvent ClaudeEvent(std::string_view type) { return StreamEvent{std::string(type)}; }

// Applies one raw event to state; the events to send go to events when
// given. Returns whether it sent something (or started the message).
bool ApplyClaudeRawLine(ClaudeLiveState& state, std::vector<StreamEvent>* events, const ClaudeStreamLine& line) {
  state.saw_raw_event = true;
  auto emit = [&](StreamEvent e) {
    if (events != nullptr) events->push_back(std::move(e));
  };
  auto start_message = [&] {
    if (state.message_started) return false;
    state.message_started = true;
    emit(ClaudeEvent(runtime::kStreamMessageStart));
    return true;
  };
  if (line.type == "message_start") return start_message();
  if (line.type == "content_block_start") {
    const bool started_now = start_message();
    const ClaudeContentBlockField& cb = line.content_block;
    if (cb.type == runtime::kBlockText) {
      state.blocks[line.index] = ContentBlock::TextBlock(cb.text);
    } else if (cb.type == runtime::kBlockToolUse) {
      state.blocks[line.index] = ContentBlock::ToolUse(cb.id, cb.name, CompactRawJson(cb.input));
      state.input_bufs[line.index].clear();
      StreamEvent e = ClaudeEvent(runtime::kStreamToolUseStart);
      e.id = cb.id;
      e.name = cb.name;
      emit(std::move(e));
      return true;
    } else {
      ContentBlock b;
      b.type = cb.type;
      state.blocks[line.index] = std::move(b);
    }
    return started_now;
  }
  if (line.type == "content_block_delta") {
    const bool started_now = start_message();
    const ClaudeDeltaField& d = line.delta;
    bool sent = false;
    if (d.type == "text_delta") {
      ContentBlock& b = state.blocks[line.index];
      b.type = std::string(runtime::kBlockText);
      b.text += d.text;
      if (!d.text.empty()) {
        StreamEvent e = ClaudeEvent(runtime::kStreamTextDelta);
        e.text = d.text;
        emit(std::move(e));
        sent = true;
      }
    } else if (d.type == "thinking_delta" && !d.thinking.empty()) {
      StreamEvent e = ClaudeEvent(runtime::kStreamThinkingDelta);
      e.text = d.thinking;
      emit(std::move(e));
      sent = true;
    } else if (d.type == "input_json_delta") {
      ContentBlock& b = state.blocks[line.index];
      b.type = std::string(runtime::kBlockToolUse);
      state.input_bufs[line.index] += d.partial_json;
      if (!d.partial_json.empty()) {
        StreamEvent e = ClaudeEvent(runtime::kStreamToolUseDelta);
        e.id = b.id;
        e.text = d.partial_json;
        emit(std::move(e));
        sent = true;
      }
    }
    return sent || started_now;
  }
  if (line.type == "content_block_stop") {
    auto it = state.blocks.find(line.index);
    if (it == state.blocks.end() || it->second.type != runtime::kBlockToolUse) return false;
    ContentBlock& b = it->second;
    auto buf = state.input_bufs.find(line.index);
    if (buf != state.input_bufs.end() && !buf->second.empty()) b.input = ClaudeJoinedToolInput(buf->second, b.input);
    StreamEvent e = ClaudeEvent(runtime::kStreamToolUseEnd);
    e.id = b.id;
    e.name = b.name;
    e.input = b.input;
    emit(std::move(e));
    return true;
  }
  if (line.type == "message_stop") {
    if (!state.message_started) return false;
    emit(ClaudeEvent(runtime::kStreamMessageEnd));
    return true;
  }
  return false;
}

struct ClaudeMessageBlock {
  std::string type, text, thinking, id, name;
  RawJson input;
};

// The content of an "assistant" line's message; false when it does not decode.
bool DecodeClaudeAssistantMessage(const RawJson& raw, std::vector<ClaudeMessageBlock>* blocks,
                                   std::string* message_id = nullptr) {
  std::string role, id;
  RawJson content;
  if (!DecodeRawJsonObject(raw, {{"role", &role}, {"content", &content}, {"id", &id}})) return false;
  if (message_id != nullptr) *message_id = std::move(id);
  std::vector<RawJson> items;
  if (!DecodeRawJsonArray(content, &items)) return false;
  for (const RawJson& item : items) {
    ClaudeMessageBlock b;
    if (!DecodeRawJsonObject(item, {{"type", &b.type},
                                    {"text", &b.text},
                                    {"thinking", &b.thinking},
                                    {"id", &b.id},
                                    {"name", &b.name},
                                    {"input", &b.input}})) {
      return false;
    }
    blocks->push_back(std::move(b));
  }
  return true;
}

}  // namespace

std::optional<runtime::Message> ClaudeLiveState::Message() const {
  runtime::Message m;
  m.role = std::string(runtime::kRoleAssistant);
  for (const auto& [index, block] : blocks) {
    if (block.type.empty()) continue;
    ContentBlock b = block;
    if (b.type == runtime::kBlockToolUse && b.input.empty()) {
      auto buf = input_bufs.find(index);
      if (buf != input_bufs.end()) b.input = ClaudeJoinedToolInput(buf->second, "");
    }
    m.content.push_back(std::move(b));
  }
  if (m.content.empty()) return std::nullopt;
  return m;
}

bool Driver::IsRetryNotice(std::string_view line) const {
  std::string type, subtype;
  return DecodeJsonLine(TrimCLILine(line), {{"type", &type}, {"subtype", &subtype}}) && type == "system" &&
         subtype == "api_retry";
}

std::shared_ptr<Driver> Driver::New() { return std::shared_ptr<Driver>(new Driver()); }

Command Driver::BuildCommand(const CommandOptions& opts) {
  Command cmd;
  // The turn text comes on standard input: claude reads it there when no
  // prompt argument is given (a "-" would be taken as the prompt's text).
  cmd.argv = {"claude",
              "--print",
              "--output-format",
              "stream-json",
              "--verbose",
              "--include-partial-messages",
              "--dangerously-skip-permissions"};
  if (!opts.session_id.empty()) {
    cmd.argv.insert(cmd.argv.end(), {"--resume", opts.session_id});
  } else {
    if (!opts.system_prompt.empty()) cmd.argv.insert(cmd.argv.end(), {"--system-prompt", opts.system_prompt});
    if (!opts.instructions_file.empty()) {
      cmd.argv.insert(cmd.argv.end(), {"--append-system-prompt-file", opts.instructions_file});
    }
  }
  if (!opts.skills_dir.empty()) cmd.argv.insert(cmd.argv.end(), {"--add-dir", opts.skills_dir});
  if (!opts.work_dir.empty() && opts.work_dir != opts.skills_dir) {
    cmd.argv.insert(cmd.argv.end(), {"--add-dir", opts.work_dir});
  }
  if (!opts.mcp_config_file.empty()) {
    cmd.argv.insert(cmd.argv.end(), {"--mcp-config", opts.mcp_config_file, "--strict-mcp-config"});
  }
  cmd.dir = opts.work_dir;
  cmd.stdin_data = opts.stdin_data;
  cmd.env = MergeEnv(opts.env);
  return cmd;
}

bool Driver::StreamLine(const base::Context& ctx, std::string_view line, const runtime::Sink& sink) {
  if (!sink) return false;
  std::optional<ClaudeStreamLine> parsed = ParseClaudeLine(line);
  if (!parsed) return false;
  std::vector<StreamEvent> events;
  bool result = false;
  if (parsed->type == "result") {
    std::lock_guard<std::mutex> l(mu_);
    state_.Reset();
    return false;
  }
  if (parsed->type == "assistant" && !parsed->message.text.empty()) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (state_.saw_raw_event) return false;  // streamed already, event by event
    }
    std::vector<ClaudeMessageBlock> blocks;
    if (!DecodeClaudeAssistantMessage(parsed->message, &blocks)) return false;
    for (const ClaudeMessageBlock& b : blocks) {
      if (b.type == runtime::kBlockText && !b.text.empty()) {
        StreamEvent e = ClaudeEvent(runtime::kStreamTextDelta);
        e.text = b.text;
        events.push_back(std::move(e));
      } else if (b.type == "thinking" && !b.thinking.empty()) {
        StreamEvent e = ClaudeEvent(runtime::kStreamThinkingDelta);
        e.text = b.thinking;
        events.push_back(std::move(e));
      } else if (b.type == runtime::kBlockToolUse) {
        StreamEvent start = ClaudeEvent(runtime::kStreamToolUseStart);
        start.id = b.id;
        start.name = b.name;
        events.push_back(std::move(start));
        StreamEvent end = ClaudeEvent(runtime::kStreamToolUseEnd);
        end.id = b.id;
        end.name = b.name;
        end.input = CompactRawJson(b.input);
        events.push_back(std::move(end));
      }
    }
    if (!events.empty()) {
      events.insert(events.begin(), ClaudeEvent(runtime::kStreamMessageStart));
      events.push_back(ClaudeEvent(runtime::kStreamMessageEnd));
      result = true;
    }
  } else if (IsClaudeRawEventType(parsed->type)) {
    std::lock_guard<std::mutex> l(mu_);
    if (parsed->type == "message_start") state_.Reset();
    result = ApplyClaudeRawLine(state_, &events, *parsed);
  }
  for (StreamEvent& e : events) {
    if (runtime::StreamSend(ctx, sink, std::move(e))) break;  // the turn ended
  }
  return result;
}

base::Result<StreamResult> Driver::ParseStream(std::string_view output) {
  ClaudeLiveState state;  // private: never reset between messages, no sink
  StreamResult out;
  std::string stop_reason;
  std::string last_message_id;  // of the last assistant message collected
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (TrimCLILine(line).empty()) continue;
    std::optional<ClaudeStreamLine> parsed = ParseClaudeLine(line);
    if (!parsed) continue;
    if (!parsed->session_id.empty()) out.session_id = parsed->session_id;
    if (parsed->type == "result") {
      if (parsed->is_error) stop_reason = "error";
      if (out.assistant_messages.empty() && !parsed->result.empty()) {
        runtime::Message m;
        m.role = std::string(runtime::kRoleAssistant);
        m.content.push_back(ContentBlock::TextBlock(parsed->result));
        out.assistant_messages.push_back(std::move(m));
      }
    } else if (parsed->type == "assistant" && !parsed->message.text.empty()) {
      std::vector<ClaudeMessageBlock> blocks;
      std::string message_id;
      if (!DecodeClaudeAssistantMessage(parsed->message, &blocks, &message_id)) continue;
      runtime::Message m;
      m.role = std::string(runtime::kRoleAssistant);
      for (const ClaudeMessageBlock& b : blocks) {
        if (b.type == runtime::kBlockText && !b.text.empty()) {
          m.content.push_back(ContentBlock::TextBlock(b.text));
        } else if (b.type == runtime::kBlockToolUse) {
          m.content.push_back(ContentBlock::ToolUse(b.id, b.name, CompactRawJson(b.input)));
        }
      }
      if (m.content.empty()) continue;
      // claude writes one line per content block of a message: the lines of
      // one message id are one message.
      if (!message_id.empty() && message_id == last_message_id && !out.assistant_messages.empty()) {
        std::vector<ContentBlock>& into = out.assistant_messages.back().content;
        into.insert(into.end(), std::make_move_iterator(m.content.begin()), std::make_move_iterator(m.content.end()));
      } else {
        out.assistant_messages.push_back(std::move(m));
      }
      last_message_id = message_id;
    } else if (IsClaudeRawEventType(parsed->type)) {
      ApplyClaudeRawLine(state, nullptr, *parsed);
    }
  }
  if (out.assistant_messages.empty()) {
    if (std::optional<runtime::Message> m = state.Message()) out.assistant_messages.push_back(std::move(*m));
  }
  if (out.session_id.empty() && out.assistant_messages.empty()) {
    return base::Error::New("claude returned no events");
  }
  out.stop_reason = stop_reason.empty() ? "end_turn" : stop_reason;
  return out;
}

}  // namespace velmar::clirunner::claude
