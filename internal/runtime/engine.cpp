#include "runtime/engine.h"

#include <chrono>

#include "base/format.h"
#include "base/utf8.h"

#include "runtime/compaction.h"
#include "runtime/message_trace.h"
#include "runtime/request_shaping.h"

namespace velmar::runtime {

using base::Error;
using base::Result;

namespace {

// Unicode white space, as the model may pad a reply with U+00A0 or U+3000.
std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

bool HasVisibleText(const std::vector<ContentBlock>& blocks) {
  for (const auto& b : blocks) {
    if (b.Type == kBlockText && !Trim(b.Text).empty()) return true;
  }
  return false;
}

// The request view of the turn engine: compaction settings below 1 take the
// engine's defaults, blocks are cut at 64000 characters and tool results of
// earlier turns excerpted above 8000.
RequestViewOptions EngineRequestViewOptions(CompactionConfig compaction) {
  if (compaction.PreserveRecent < 1) compaction.PreserveRecent = kTurnCompactionPreserveRecent;
  if (compaction.MaxEstimatedTokens < 1) compaction.MaxEstimatedTokens = kTurnCompactionMaxEstimatedTokens;
  return RequestViewOptions{compaction, DefaultRequestBlockCharLimit, DefaultToolResultSummaryCharThreshold};
}

}  // namespace

Runtime::Runtime(std::shared_ptr<Provider> provider, std::vector<std::shared_ptr<Tool>> tools,
                 std::shared_ptr<runtime::Session> session, EngineOptions options)
    : provider_(std::move(provider)), tools_(std::move(tools)), session_(std::move(session)),
      options_(std::move(options)), view_(EngineRequestViewOptions(options_.ContextCompaction)) {
  if (options_.MaxIterations == 0) options_.MaxIterations = 100;
  if (options_.MaxTokens == 0) options_.MaxTokens = 4096;
  for (const auto& t : tools_) {
    if (t) by_name_[t->Spec().Name] = t;  // a later tool of the same name wins
  }
}

std::shared_ptr<Runtime> New(std::shared_ptr<Provider> provider, std::vector<std::shared_ptr<Tool>> tools,
                             std::shared_ptr<runtime::Session> session, EngineOptions options) {
  return std::make_shared<Runtime>(std::move(provider), std::move(tools), std::move(session), std::move(options));
}

void Runtime::SyncHistory() {
  if (!session_) {
    history_.clear();  // without a session every turn starts afresh
    view_.Reset();
    return;
  }
  // The revision is read first: a change after it makes the next turn read again.
  const uint64_t revision = session_->Revision();
  if (history_loaded_ && revision == history_revision_) return;
  history_ = MessageList(session_->Messages());
  history_revision_ = revision;
  history_loaded_ = true;
  view_.Reset();
}

void Runtime::AbandonTurn(size_t turn_start) {
  history_.Truncate(turn_start);
  view_.Truncate(turn_start);
}

Error Runtime::commitTurn(const MessageList& pending, size_t turn_start, std::optional<size_t> nudge_at) {
  if (!session_) {
    AbandonTurn(turn_start);
    return Error();
  }
  // Stamped here with the one time the session would give them, so that the
  // history kept for the next turn is what the session holds.
  std::vector<Message> stamped = pending.ToVector();
  const int64_t now = base::NowUnixMillis();
  for (Message& m : stamped) {
    if (m.CreatedAt == 0) m.CreatedAt = now;
  }
  const uint64_t before = session_->Revision();
  Error err = session_->AppendTurn(stamped);
  history_.Truncate(turn_start);
  if (err) {
    view_.Truncate(turn_start);
    if (before != history_revision_) history_loaded_ = false;
    return Error::Wrap("runtime: append turn", err);
  }
  if (before != history_revision_ || session_->Revision() != before + 1) {
    history_loaded_ = false;  // someone else changed the session too: read it again
    view_.Truncate(turn_start);
    return Error();
  }
  // The same messages again, stamped; the corrective prompt is not among them.
  for (Message& m : stamped) history_.push_back(std::move(m));
  history_revision_ = before + 1;
  if (nudge_at) view_.Truncate(*nudge_at);
  return Error();
}

ContentBlock Runtime::RunTool(const base::Context& ctx, const ContentBlock& call, TurnSummary& summary) {
  ToolCallRecord record;
  record.ToolName = call.Name;
  record.Input = call.Input;
  auto finish = [&](std::string output, bool is_error) {
    record.Output = output;
    record.IsError = is_error;
    summary.ToolCalls.push_back(record);
    return ContentBlock::ToolResult(call.ID, std::move(output), is_error);
  };

  auto it = by_name_.find(call.Name);
  if (it == by_name_.end()) return finish("unknown tool: " + call.Name, true);
  Tool* tool = it->second.get();

  if (options_.Policy) {
    Decision auth = options_.Policy->Authorize(tool, call.Input);
    if (auth.denied) return finish(auth.reason, true);
  }

  std::string input = call.Input;
  std::string pre_warning;  // a failed pre hook lets the tool run, in plain sight
  if (options_.Hooks) {
    PreHookResult pre = options_.Hooks->RunPre(ctx, call.Name, input);
    std::string refusal;
    if (pre.error) {
      refusal = pre_warning = "[hook warning] " + pre.error.Message();
    } else {
      input = pre.input;
      refusal = pre.reason;
    }
    if (!pre.allowed) return finish(refusal, true);
  }

  Result<std::string> result = tool->Execute(ctx, input);
  std::string output = result.has_value() ? *result : std::string();
  Error err = result.error();
  if (err && options_.ToolRetryEnabled) {
    if (!ctx.WaitFor(std::chrono::milliseconds(100))) {
      Result<std::string> again = tool->Execute(ctx, input);
      output = again.has_value() ? *again : std::string();
      err = again.ok() ? Error() : Error::WithCause(again.error().Message() + " (retry 후도 동일)", again.error());
    }
  }
  bool is_error = false;
  if (err) {
    output = output.empty() ? err.Message() : output + "\n" + err.Message();
    is_error = true;
  }

  if (options_.Hooks) {
    PostHookResult post = options_.Hooks->RunPost(ctx, call.Name, input, output, is_error);
    if (post.error) {
      output += "\n[hook warning] " + post.error.Message();
    } else {
      output = post.output;
      is_error = post.is_error;
    }
  }
  if (!pre_warning.empty()) output = pre_warning + "\n" + output;

  if (Sink sink = SinkFromContext(ctx)) {
    StreamEvent ev;
    ev.Type = std::string(kStreamToolResult);
    ev.ID = call.ID;
    ev.Text = output;
    ev.IsError = is_error;
    (void)StreamSend(ctx, sink, std::move(ev));  // a reader that left must not end the turn here
  }
  return finish(std::move(output), is_error);
}

Result<TurnSummary> Runtime::RunTurn(const base::Context& ctx, const std::string& input) {
  if (!provider_) return Error::Of(kErrNoProvider);
  if (input.empty()) return Error::New("runtime: userInput is empty");

  TurnSummary summary;
  Message user = Message::UserText(input);
  user.Source = SourceFromContext(ctx);

  SyncHistory();
  const size_t turn_start = history_.size();
  history_.push_back(std::move(user));
  MessageList pending;
  pending.push_back(history_.SharedAt(turn_start));
  std::optional<size_t> nudge_at;

  std::string brain;
  if (options_.BrainContextFunc) {
    auto b = options_.BrainContextFunc(ctx, input);
    if (b.ok()) brain = Trim(*b);
  }

  std::vector<ToolSpec> specs;
  specs.reserve(tools_.size());
  for (const auto& t : tools_) specs.push_back(t->Spec());

  MessageTraceConfig trace_config = MessageTraceConfigFromContext(ctx);

  for (int64_t i = 0; i < options_.MaxIterations; ++i) {
    summary.Iterations++;
    if (ctx.Done()) {
      AbandonTurn(turn_start);
      return Result<TurnSummary>(std::move(summary), ctx.Err());
    }

    std::string base_prompt = options_.SystemPromptFunc ? options_.SystemPromptFunc() : options_.SystemPrompt;
    std::string system = brain.empty() ? base_prompt : Trim(base_prompt) + "\n\n" + brain;
    Sink sink = SinkFromContext(ctx);

    ChatRequest req;
    req.Messages = view_.Build(history_, static_cast<int64_t>(pending.size()));
    ContextBreakdown breakdown = buildNativeContextBreakdown(base_prompt, brain, req.Messages, input);

    req.Model = options_.Model;
    req.System = system;
    req.Tools = specs;
    req.MaxTokens = options_.MaxTokens;
    req.StreamSink = sink;
    // The trace records the request as it leaves: after the egress guard
    // masked it when there is one, else as built here.
    std::optional<MessageTraceSummary> trace;
    bool rewritten = false;
    if (trace_config.Enabled) {
      req.OnRewritten = [&](const ChatRequest& sent, const std::function<std::string(std::string_view)>& rewrite) {
        rewritten = true;
        trace = BuildNativeMessageTrace(trace_config, provider_->Name(), options_.Model, sent.System,
                                        brain.empty() ? brain : rewrite(brain), sent.Messages, sent.Tools,
                                        options_.MaxTokens);
      };
    }
    Result<ChatResponse> resp = provider_->Chat(ctx, req);
    if (!resp.ok()) {
      AbandonTurn(turn_start);
      return Result<TurnSummary>(
          std::move(summary),
          Error::Wrap("runtime: provider.Chat (iter " + std::to_string(i) + ")", resp.error()));
    }
    if (trace_config.Enabled && !rewritten) {
      trace = BuildNativeMessageTrace(trace_config, provider_->Name(), options_.Model, req.System, brain,
                                      req.Messages, req.Tools, options_.MaxTokens);
    }
    if (trace) breakdown.MessageTraces = {std::move(*trace)};

    summary.Usage.InputTokens += resp->Usage.InputTokens;
    summary.Usage.OutputTokens += resp->Usage.OutputTokens;
    breakdown.ProviderInputTokens = resp->Usage.InputTokens;
    breakdown.ProviderOutputTokens = resp->Usage.OutputTokens;
    summary.ContextBreakdown.Add(breakdown);
    summary.StopReason = resp->StopReason;

    Message assistant;
    assistant.Role = std::string(kRoleAssistant);
    assistant.Content = resp->Content;
    assistant.Reasoning = resp->Reasoning;
    summary.AssistantMessages.push_back(assistant);
    summary.AllMessages.push_back(assistant);
    history_.push_back(std::move(assistant));
    pending.push_back(history_.SharedAt(history_.size() - 1));

    Message results;
    results.Role = std::string(kRoleUser);
    for (const ContentBlock& b : resp->Content) {
      if (b.Type == kBlockToolUse) results.Content.push_back(RunTool(ctx, b, summary));
    }
    if (!results.Content.empty()) {
      summary.AllMessages.push_back(results);
      history_.push_back(std::move(results));
      pending.push_back(history_.SharedAt(history_.size() - 1));
      continue;
    }

    if (HasVisibleText(resp->Content) || nudge_at) {
      Error err = commitTurn(pending, turn_start, nudge_at);
      return Result<TurnSummary>(std::move(summary), err);
    }
    Message nudge = Message::UserText(std::string(kCorrectivePrompt));
    summary.AllMessages.push_back(nudge);
    nudge_at = history_.size();
    history_.push_back(std::move(nudge));
  }

  summary.StopReason = "max_iterations";
  Error err = commitTurn(pending, turn_start, nudge_at);
  return Result<TurnSummary>(std::move(summary), err);
}

namespace {

int64_t BlockTokens(const ContentBlock& b) {
  if (b.Type == kBlockText) return EstimateTokens(b.Text.size());
  if (b.Type == kBlockToolUse) return static_cast<int64_t>((b.Name.size() + b.Input.size()) / 4 + 1);
  if (b.Type == kBlockToolResult) return static_cast<int64_t>((b.ToolUseID.size() + b.Content.size()) / 4 + 1);
  return 0;
}

}  // namespace

std::map<std::string, int64_t> estimateBrainSectionTokens(const std::string& brain) {
  std::map<std::string, int64_t> out;
  if (brain.empty()) return out;
  static const char* kSections[] = {"working-state", "related",          "decisions",
                                    "in-progress",   "user-preferences", "open-questions"};
  for (const char* name : kSections) {
    std::string open = std::string("<") + name + ">";
    std::string close = std::string("</") + name + ">";
    size_t a = brain.find(open);
    size_t b = brain.find(close);
    if (a == std::string::npos || b == std::string::npos || b < a) continue;
    size_t span = b + close.size() - a;
    out[name] = static_cast<int64_t>(span / 4 + 1);
  }
  return out;
}

ContextBreakdown buildNativeContextBreakdown(const std::string& system_prompt, const std::string& brain,
                                             const MessageList& messages, const std::string& input) {
  ContextBreakdown c;
  c.Provider = "native";
  c.RequestCount = 1;
  c.SystemPromptTokens = EstimateTokens(system_prompt.size());
  c.BrainContextTokens = EstimateTokens(brain.size());
  c.CurrentInputTokens = EstimateTokens(input.size());
  c.BrainContextBytes = static_cast<int64_t>(brain.size());
  for (const Message& m : messages) {
    for (const ContentBlock& b : m.Content) {
      int64_t t = BlockTokens(b);
      c.HistoryTokens += t;
      if (b.Type == kBlockToolResult) c.ToolResultTokens += t;
    }
  }
  c.RequestTotalTokens = c.SystemPromptTokens + c.BrainContextTokens + c.HistoryTokens;
  c.BrainSectionTokens = estimateBrainSectionTokens(brain);
  return c;
}

}  // namespace velmar::runtime
