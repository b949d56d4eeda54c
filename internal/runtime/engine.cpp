#include "runtime/engine.h"

#include <chrono>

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

}  // namespace

Runtime::Runtime(std::shared_ptr<Provider> provider, std::vector<std::shared_ptr<Tool>> tools,
                 std::shared_ptr<runtime::Session> session, EngineOptions options)
    : provider_(std::move(provider)), tools_(std::move(tools)), session_(std::move(session)),
      options_(std::move(options)) {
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

Error Runtime::commitTurn(const std::vector<Message>& messages) {
  if (!session_) return Error();
  return Error::Wrap("runtime: append turn", session_->AppendTurn(messages));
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

  std::vector<Message> history = session_ ? session_->Messages() : std::vector<Message>{};
  history.push_back(user);
  std::vector<Message> pending{user};
  bool nudged = false;

  std::string brain;
  if (options_.BrainContextFunc) {
    auto b = options_.BrainContextFunc(ctx, input);
    if (b.ok()) brain = Trim(*b);
  }

  std::vector<ToolSpec> specs;
  specs.reserve(tools_.size());
  for (const auto& t : tools_) specs.push_back(t->Spec());

  CompactionConfig compaction = options_.ContextCompaction;
  if (compaction.PreserveRecent < 1) compaction.PreserveRecent = 64;
  if (compaction.MaxEstimatedTokens < 1) compaction.MaxEstimatedTokens = 120000;
  MessageTraceConfig trace_config = MessageTraceConfigFromContext(ctx);
  // Within one turn the history only grows at its end, so the scan of the
  // compacted prefix is reused from one model call to the next.
  CompactionCache compaction_cache;

  for (int64_t i = 0; i < options_.MaxIterations; ++i) {
    summary.Iterations++;
    if (ctx.Done()) return Result<TurnSummary>(std::move(summary), ctx.Err());

    std::string base_prompt = options_.SystemPromptFunc ? options_.SystemPromptFunc() : options_.SystemPrompt;
    std::string system = brain.empty() ? base_prompt : Trim(base_prompt) + "\n\n" + brain;
    Sink sink = SinkFromContext(ctx);

    std::vector<Message> request_messages = SummarizeHistoricalToolResultsForRequest(
        CapMessageBlockText(Compact(history, compaction, &compaction_cache).Messages, DefaultRequestBlockCharLimit),
        static_cast<int64_t>(pending.size()), DefaultToolResultSummaryCharThreshold);

    ContextBreakdown breakdown = buildNativeContextBreakdown(base_prompt, brain, request_messages, input);
    if (auto trace = BuildNativeMessageTrace(trace_config, provider_->Name(), options_.Model, system, brain,
                                             request_messages, specs, options_.MaxTokens)) {
      breakdown.MessageTraces = {std::move(*trace)};
    }

    ChatRequest req;
    req.Model = options_.Model;
    req.System = system;
    req.Messages = std::move(request_messages);
    req.Tools = specs;
    req.MaxTokens = options_.MaxTokens;
    req.StreamSink = sink;
    Result<ChatResponse> resp = provider_->Chat(ctx, req);
    if (!resp.ok()) {
      return Result<TurnSummary>(
          std::move(summary),
          Error::Wrap("runtime: provider.Chat (iter " + std::to_string(i) + ")", resp.error()));
    }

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
    history.push_back(assistant);
    pending.push_back(assistant);
    summary.AssistantMessages.push_back(assistant);
    summary.AllMessages.push_back(assistant);

    Message results;
    results.Role = std::string(kRoleUser);
    for (const ContentBlock& b : resp->Content) {
      if (b.Type == kBlockToolUse) results.Content.push_back(RunTool(ctx, b, summary));
    }
    if (!results.Content.empty()) {
      history.push_back(results);
      pending.push_back(results);
      summary.AllMessages.push_back(std::move(results));
      continue;
    }

    if (HasVisibleText(resp->Content) || nudged) {
      Error err = commitTurn(pending);
      return Result<TurnSummary>(std::move(summary), err);
    }
    Message nudge = Message::UserText(std::string(kCorrectivePrompt));
    history.push_back(nudge);
    summary.AllMessages.push_back(std::move(nudge));
    nudged = true;
  }

  summary.StopReason = "max_iterations";
  Error err = commitTurn(pending);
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
                                             const std::vector<Message>& messages, const std::string& input) {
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
