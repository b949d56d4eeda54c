/*
 * Runs a user turn against a language model: sends the history, executes the tool calls in the
 * reply, feeds the results back and repeats until a reply ends the turn or the iteration limit is
 * reached. history_ holds the session's messages plus the running turn at its end; view_ builds
 * requests from it and is cut or dropped when history_ is cut back or reloaded. A turn starts by
 * syncing with the session's revision and is written to the session in one piece at its end. These
 * methods take no lock, so calls on one Runtime must not overlap.
 */
#include "runtime/engine.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/utf8.h"

#include "runtime/compaction.h"
#include "runtime/message_trace.h"
#include "runtime/request_shaping.h"
#include "runtime/turn_context.h"

namespace velmar::runtime {

using base::Error;
using base::Result;

namespace {

// Unicode white space, as the model may pad a reply with U+00A0 or U+3000.
std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Tool calls, reasoning and text of only white space do not count, so a reply made of these alone
// cannot end a turn at the first try.
bool HasVisibleText(const std::vector<ContentBlock>& blocks) {
  for (const auto& b : blocks) {
    if (b.type == kBlockText && !Trim(b.text).empty()) return true;
  }
  return false;
}

// The request view of the turn engine: compaction settings below 1 take the
// engine's defaults, blocks are cut at 64000 characters and tool results of
// earlier turns excerpted above 8000.
RequestViewOptions EngineRequestViewOptions(CompactionConfig compaction) {
  if (compaction.preserve_recent < 1) compaction.preserve_recent = kTurnCompactionPreserveRecent;
  if (compaction.max_estimated_tokens < 1) compaction.max_estimated_tokens = kTurnCompactionMaxEstimatedTokens;
  // A request must fit the model's window however large the tool results of
  // the running turn are: its kept tail stays below the threshold too.
  if (compaction.max_kept_tokens < 1) compaction.max_kept_tokens = compaction.max_estimated_tokens;
  return RequestViewOptions{compaction, DefaultRequestBlockCharLimit, DefaultToolResultSummaryCharThreshold};
}

}  // namespace

// Zero limits take the defaults of 100 iterations and 4096 tokens. by_name_ becomes a sorted name
// index for the binary search in RunTool; its raw pointers stay valid because tools_ shares
// ownership of the tools.
Runtime::Runtime(std::shared_ptr<Provider> provider, std::vector<std::shared_ptr<Tool>> tools,
                 std::shared_ptr<runtime::Session> session, EngineOptions options)
    : provider_(std::move(provider)), tools_(std::move(tools)), session_(std::move(session)),
      options_(std::move(options)) {
  if (options_.max_iterations == 0) options_.max_iterations = 100;
  if (options_.max_tokens == 0) options_.max_tokens = 4096;
  for (const auto& t : tools_) {
    if (t) by_name_.emplace_back(t->Spec().name, t.get());
  }
  // A later tool of the same name wins: the stable sort keeps their order,
  // and the last of each run of one name is kept.
  std::stable_sort(by_name_.begin(), by_name_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t kept = 0;
  for (size_t i = 0; i < by_name_.size(); ++i) {
    // An entry followed by one of the same name is dropped. For example a, b(1), b(2) keeps a and
    // b(2), with kept ending at 2.
    if (i + 1 < by_name_.size() && by_name_[i + 1].first == by_name_[i].first) continue;
    if (kept != i) by_name_[kept] = std::move(by_name_[i]);
    ++kept;
  }
  by_name_.resize(kept);
  by_name_.shrink_to_fit();
}

// Built on first use after each reset. The view is tied to positions in history_, so whoever
// removes or replaces messages there must truncate or reset the view as well.
RequestView& Runtime::View() {
  if (!view_) view_ = std::make_unique<RequestView>(EngineRequestViewOptions(options_.context_compaction));
  return *view_;
}

std::shared_ptr<Runtime> New(std::shared_ptr<Provider> provider, std::vector<std::shared_ptr<Tool>> tools,
                             std::shared_ptr<runtime::Session> session, EngineOptions options) {
  return std::make_shared<Runtime>(std::move(provider), std::move(tools), std::move(session), std::move(options));
}

// Brings history_ up to date before a turn. An unchanged revision keeps both the list and the view
// built over it; otherwise both are replaced, since the old view's positions may no longer match
// the messages.
void Runtime::SyncHistory() {
  if (!session_) {
    history_.clear();  // without a session every turn starts afresh
    view_.reset();
    return;
  }
  // The revision is read first: a change after it makes the next turn read again.
  const uint64_t revision = session_->Revision();
  if (history_loaded_ && revision == history_revision_) return;
  history_ = session_->SharedMessages();
  history_revision_ = revision;
  history_loaded_ = true;
  view_.reset();
}

// Assigns a new list because clear() would keep the vector's capacity. Clearing history_loaded_
// makes the next SyncHistory read the session again even if its revision has not moved.
void Runtime::ReleaseMemory() {
  history_ = MessageList();
  history_loaded_ = false;
  view_.reset();
  if (session_) session_->Unload();
  if (provider_) provider_->ReleaseMemory();
}

// Rolls back to the state before the turn. Nothing has to be undone in the session, as RunTurn
// writes to it only through CommitTurn.
void Runtime::AbandonTurn(size_t turn_start) {
  history_.Truncate(turn_start);
  if (view_) view_->Truncate(turn_start);
}

// Saves the turn, then swaps its unstamped messages in history_ for the session's stamped ones.
// The swap holds only if this append is the sole change since history_ was read; in the other
// cases history_loaded_ is cleared and the next turn reloads. On a failed append the turn is
// dropped from history_ and the error returned.
Error Runtime::CommitTurn(const MessageList& pending, size_t turn_start, std::optional<size_t> nudge_at) {
  if (!session_) {
    AbandonTurn(turn_start);
    return Error();
  }
  // Stamped here with the one time the session would give them, so that the
  // history kept for the next turn is what the session holds.
  std::vector<Message> stamped = pending.ToVector();
  const int64_t now = base::NowUnixMillis();
  for (Message& m : stamped) {
    if (m.created_at == 0) m.created_at = now;
  }
  const uint64_t before = session_->Revision();
  Error err = session_->AppendTurn(stamped);
  history_.Truncate(turn_start);
  if (err) {
    if (view_) view_->Truncate(turn_start);
    if (before != history_revision_) history_loaded_ = false;
    return Error::Wrap("runtime: append turn", err);
  }
  // The first test catches a write made before this append, the second one made around it. With
  // history_revision_ 7, only before == 7 and a revision of 8 afterwards let history_ be extended
  // in place.
  if (before != history_revision_ || session_->Revision() != before + 1) {
    history_loaded_ = false;  // someone else changed the session too: read it again
    if (view_) view_->Truncate(turn_start);
    return Error();
  }
  // The session's own stamped messages, shared rather than copied; the
  // corrective prompt is not among them.
  MessageList added = session_->SharedTail(stamped.size());
  if (session_->Revision() != before + 1) {  // another write came in between: read it all again
    history_loaded_ = false;
    if (view_) view_->Truncate(turn_start);
    return Error();
  }
  for (size_t i = 0; i < added.size(); ++i) history_.push_back(added.SharedAt(i));
  history_revision_ = before + 1;
  // The corrective prompt was in history_ during the turn but is not saved, so later messages move
  // down one place. With the prompt at index 12 and the final reply at 13, the reply is now at 12,
  // and the view must forget everything from 12 on.
  if (nudge_at && view_) view_->Truncate(*nudge_at);
  return Error();
}

// Takes one tool call through lookup, policy, pre hook, execution, an optional retry and post
// hook. Failures and refusals become error results rather than ending the turn, so the model gets
// an answer for each call id.
ContentBlock Runtime::RunTool(const base::Context& ctx, const ContentBlock& call, TurnSummary& summary) {
  ToolCallRecord record;
  record.tool_name = call.name;
  record.input = call.input;
  // Every exit goes through here, so each call leaves one record in the summary and one result
  // block. The record keeps the input as the model sent it, even if a pre hook replaced it.
  auto finish = [&](std::string output, bool is_error) {
    record.output = output;
    record.is_error = is_error;
    summary.tool_calls.push_back(record);
    return ContentBlock::ToolResult(call.id, std::move(output), is_error);
  };

  auto it = std::lower_bound(by_name_.begin(), by_name_.end(), call.name,
                             [](const auto& entry, const std::string& name) { return entry.first < name; });
  if (it == by_name_.end() || it->first != call.name) return finish("unknown tool: " + call.name, true);
  Tool* tool = it->second;

  if (options_.policy) {
    Decision auth = options_.policy->Authorize(tool, call.input);
    if (auth.denied) return finish(auth.reason, true);
  }

  std::string input = call.input;
  std::string pre_warning;  // a failed pre hook lets the tool run, in plain sight
  if (options_.hooks) {
    PreHookResult pre = options_.hooks->RunPre(ctx, call.name, input);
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
  // A Result can carry a value together with an error, so whatever a failing tool did return is
  // kept and the error text is appended to it further down.
  std::string output = result.has_value() ? *result : std::string();
  Error err = result.error();
  if (err && options_.tool_retry_enabled) {
    // The second attempt is made only if the 100 ms wait returns false. Its output and error
    // replace those of the first attempt entirely.
    if (!ctx.WaitFor(std::chrono::milliseconds(100))) {
      Result<std::string> again = tool->Execute(ctx, input);
      output = again.has_value() ? *again : std::string();
      err = again.ok() ? Error() : Error::WithCause(again.error().Message() + " (retry 후도 동일)", again.error());
    }
  }
  bool is_error = false;
  if (err) {
    // Output "abc" with error "exit 1" gives "abc\nexit 1"; without output the error text stands
    // alone.
    output = output.empty() ? err.Message() : output + "\n" + err.Message();
    is_error = true;
  }

  // Runs after the error text was merged in, so the hook sees what the model would see. It may
  // replace the output and the error flag; if the hook itself fails, both are kept and a warning
  // is added.
  if (options_.hooks) {
    PostHookResult post = options_.hooks->RunPost(ctx, call.name, input, output, is_error);
    if (post.error) {
      output += "\n[hook warning] " + post.error.Message();
    } else {
      output = post.output;
      is_error = post.is_error;
    }
  }
  // Added after the post hook, which could otherwise replace the output and lose the warning.
  if (!pre_warning.empty()) output = pre_warning + "\n" + output;

  if (Sink sink = SinkFromContext(ctx)) {
    StreamEvent ev;
    ev.type = std::string(kStreamToolResult);
    ev.id = call.id;
    ev.text = output;
    ev.is_error = is_error;
    (void)StreamSend(ctx, sink, std::move(ev));  // a reader that left must not end the turn here
  }
  return finish(std::move(output), is_error);
}

// The summary is returned along with any error that occurs once the loop has begun, so the caller
// still gets the usage and tool calls gathered so far.
Result<TurnSummary> Runtime::RunTurn(const base::Context& ctx, const std::string& input) {
  if (!provider_) return Error::Of(kErrNoProvider);
  if (input.empty()) return Error::New("runtime: userInput is empty");

  TurnSummary summary;
  Message user = Message::UserText(input);
  user.source = SourceFromContext(ctx);

  SyncHistory();
  const size_t turn_start = history_.size();
  history_.push_back(std::move(user));
  MessageList pending;
  // pending shares its messages with history_ and collects what will be saved. The corrective
  // prompt goes into history_ alone.
  pending.push_back(history_.SharedAt(turn_start));
  std::optional<size_t> nudge_at;

  std::string brain;
  if (options_.brain_context_func) {
    auto b = options_.brain_context_func(ctx, input);
    // An error from the brain context is not fatal: the turn goes on with an empty brain.
    if (b.ok()) brain = Trim(*b);
  }

  std::vector<ToolSpec> specs;
  specs.reserve(tools_.size());
  for (const auto& t : tools_) specs.push_back(t->Spec());

  MessageTraceConfig trace_config = MessageTraceConfigFromContext(ctx);

  for (int64_t i = 0; i < options_.max_iterations; ++i) {
    summary.iterations++;
    if (ctx.Done()) {
      AbandonTurn(turn_start);
      return Result<TurnSummary>(std::move(summary), ctx.Err());
    }

    // Asked again on each iteration, so a prompt function may return a different prompt within one
    // turn.
    std::string base_prompt = options_.system_prompt_func ? options_.system_prompt_func() : options_.system_prompt;
    std::string system = brain.empty() ? base_prompt : Trim(base_prompt) + "\n\n" + brain;
    Sink sink = SinkFromContext(ctx);

    ChatRequest req;
    req.messages = View().Build(history_, static_cast<int64_t>(pending.size()));
    ContextBreakdown breakdown = BuildNativeContextBreakdown(base_prompt, brain, req.messages, input);

    req.model = options_.model;
    req.system = system;
    req.tools = specs;
    req.max_tokens = options_.max_tokens;
    req.stream_sink = sink;
    // The trace records the request as it leaves: after the egress guard
    // masked it when there is one, else as built here.
    std::optional<MessageTraceSummary> trace;
    bool rewritten = false;
    if (trace_config.enabled) {
      // The callback writes to locals of this iteration by reference, so it is meant to run during
      // Chat below. The brain text passes through the same rewrite as the request, so that the
      // trace shows both in the same form.
      req.on_rewritten = [&](const ChatRequest& sent, const std::function<std::string(std::string_view)>& rewrite) {
        rewritten = true;
        trace = BuildNativeMessageTrace(trace_config, provider_->Name(), options_.model, sent.system,
                                        brain.empty() ? brain : rewrite(brain), sent.messages, sent.tools,
                                        options_.max_tokens);
      };
    }
    Result<ChatResponse> resp = provider_->Chat(ctx, req);
    if (!resp.ok()) {
      AbandonTurn(turn_start);
      return Result<TurnSummary>(
          std::move(summary),
          Error::Wrap("runtime: provider.Chat (iter " + std::to_string(i) + ")", resp.error()));
    }
    // No callback came, so the request is traced as built. The trace is made only after Chat
    // succeeded.
    if (trace_config.enabled && !rewritten) {
      trace = BuildNativeMessageTrace(trace_config, provider_->Name(), options_.model, req.system, brain,
                                      req.messages, req.tools, options_.max_tokens);
    }
    if (trace) breakdown.message_traces = {std::move(*trace)};

    // Usage adds up over all requests of the turn, while stop_reason keeps the latest one.
    summary.usage.input_tokens += resp->usage.input_tokens;
    summary.usage.output_tokens += resp->usage.output_tokens;
    breakdown.provider_input_tokens = resp->usage.input_tokens;
    breakdown.provider_output_tokens = resp->usage.output_tokens;
    summary.context_breakdown.Add(breakdown);
    summary.stop_reason = resp->stop_reason;

    Message assistant;
    assistant.role = std::string(kRoleAssistant);
    assistant.content = resp->content;
    assistant.reasoning = resp->reasoning;
    summary.assistant_messages.push_back(assistant);
    summary.all_messages.push_back(assistant);
    history_.push_back(std::move(assistant));
    pending.push_back(history_.SharedAt(history_.size() - 1));

    Message results;
    results.role = std::string(kRoleUser);
    // Calls run one after another in the order of the reply, and their results go back together in
    // a single user message.
    for (const ContentBlock& b : resp->content) {
      if (b.type == kBlockToolUse) results.content.push_back(RunTool(ctx, b, summary));
    }
    if (!results.content.empty()) {
      summary.all_messages.push_back(results);
      history_.push_back(std::move(results));
      pending.push_back(history_.SharedAt(history_.size() - 1));
      continue;
    }

    // A reply without tool calls ends the turn if it has visible text. A blank one gets a single
    // corrective prompt; once nudge_at is set, the next reply without tool calls ends the turn
    // even if blank, which prevents endless prompting.
    if (HasVisibleText(resp->content) || nudge_at) {
      Error err = CommitTurn(pending, turn_start, nudge_at);
      return Result<TurnSummary>(std::move(summary), err);
    }
    Message nudge = Message::UserText(std::string(kCorrectivePrompt));
    summary.all_messages.push_back(nudge);
    nudge_at = history_.size();
    history_.push_back(std::move(nudge));
  }

  // Reaching the limit is not an error: the messages gathered so far are committed, and this value
  // replaces the provider's stop reason.
  summary.stop_reason = "max_iterations";
  Error err = CommitTurn(pending, turn_start, nudge_at);
  return Result<TurnSummary>(std::move(summary), err);
}

namespace {

// Estimates from byte lengths, not characters. A tool call with a 4-byte name and 20 bytes of
// input counts 24 / 4 + 1 = 7; block types not listed count 0.
int64_t BlockTokens(const ContentBlock& b) {
  if (b.type == kBlockText) return EstimateTokens(b.text.size());
  if (b.type == kBlockToolUse) return static_cast<int64_t>((b.name.size() + b.input.size()) / 4 + 1);
  if (b.type == kBlockToolResult) return static_cast<int64_t>((b.tool_use_id.size() + b.content.size()) / 4 + 1);
  return 0;
}

}  // namespace

// Measures each known section from its first opening tag to the end of its first closing tag.
// "<related>abc</related>" is 22 bytes, so 22 / 4 + 1 = 6. Sections with a missing tag, or a
// closing tag before the opening one, get no entry.
std::map<std::string, int64_t> EstimateBrainSectionTokens(const std::string& brain) {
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

ContextBreakdown BuildNativeContextBreakdown(const std::string& system_prompt, const std::string& brain,
                                             const MessageList& messages, const std::string& input) {
  ContextBreakdown c;
  c.provider = "native";
  c.request_count = 1;
  c.system_prompt_tokens = EstimateTokens(system_prompt.size());
  c.brain_context_tokens = EstimateTokens(brain.size());
  c.current_input_tokens = EstimateTokens(input.size());
  c.brain_context_bytes = static_cast<int64_t>(brain.size());
  for (const Message& m : messages) {
    for (const ContentBlock& b : m.content) {
      int64_t t = BlockTokens(b);
      c.history_tokens += t;
      // Tool results are counted within history_tokens too, so this is a share of it and must not
      // be added to the total.
      if (b.type == kBlockToolResult) c.tool_result_tokens += t;
    }
  }
  // The current input is left out of the sum because RunTurn passes messages built from a history
  // that already includes it; adding it would count it twice.
  c.request_total_tokens = c.system_prompt_tokens + c.brain_context_tokens + c.history_tokens;
  c.brain_section_tokens = EstimateBrainSectionTokens(brain);
  return c;
}

}  // namespace velmar::runtime
