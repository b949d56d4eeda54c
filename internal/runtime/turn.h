// What a turn leaves behind (tool calls, message traces, the context
// breakdown, the summary) and the runner interface that runs turns.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runtime/conversation.h"

namespace velmar::runtime {

struct ToolCallRecord {
  std::string tool_name{};
  std::string input{};   // the call's JSON input as text
  std::string output{};
  bool is_error = false;  // always written
};

struct MessageTraceConfig {
  bool enabled = false;
  bool store_raw = false;
  int64_t preview_chars = 0;
};

struct MessageTraceSegment {
  std::string layer{};
  std::string role{};
  std::string type{};
  int64_t tokens = 0;
  int64_t bytes = 0;
  std::string preview{};
  std::string raw{};
};

struct MessageTraceSummary {
  std::string kind{};
  std::string provider{};
  std::string model{};
  int64_t preview_chars = 0;
  bool raw_stored = false;
  std::string raw{};
  std::vector<MessageTraceSegment> segments{};
};

struct ContextBreakdown {
  std::string provider{};
  int64_t request_count = 0;
  int64_t system_prompt_tokens = 0;
  int64_t brain_context_tokens = 0;
  int64_t history_tokens = 0;
  int64_t tool_result_tokens = 0;
  int64_t current_input_tokens = 0;
  int64_t request_total_tokens = 0;
  int64_t provider_input_tokens = 0;
  int64_t provider_output_tokens = 0;
  int64_t stdin_bytes = 0;
  int64_t handoff_bytes = 0;
  int64_t brain_context_bytes = 0;
  std::map<std::string, int64_t> brain_section_tokens{};
  std::string rotation_reason{};
  std::map<std::string, std::string> extra{};
  std::vector<MessageTraceSummary> message_traces{};

  // Folds another breakdown into this one.
  void Add(const ContextBreakdown& other);
};

struct TurnSummary {
  std::vector<Message> assistant_messages{};
  std::vector<Message> all_messages{};
  std::vector<ToolCallRecord> tool_calls{};
  int64_t iterations = 0;
  std::string stop_reason{};
  runtime::Usage usage{};
  runtime::ContextBreakdown context_breakdown{};
};

class Session;  // session files (session.h)

class Runner {
 public:
  virtual ~Runner() = default;
  // A summary may come back together with an error.
  virtual base::Result<TurnSummary> RunTurn(const base::Context& ctx, const std::string& input) = 0;
  // The runner's session file, or none.
  virtual std::shared_ptr<runtime::Session> Session() { return nullptr; }
  // The conversation the runner holds in memory, if it keeps one.
  virtual std::vector<Message> Messages() { return {}; }
  // The id of the runner's session, or "" without one.
  virtual std::string SessionID() { return ""; }
  // Lets go of what the runner keeps between turns and can rebuild (the
  // history, which its session file holds, and caches), for an agent that has
  // been idle a while. Called between turns only, on the turns' thread; the
  // next turn behaves as if nothing had been let go.
  virtual void ReleaseMemory() {}
};

}  // namespace velmar::runtime
