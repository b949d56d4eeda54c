/*
 * Judges each finished turn that names an issue and decides between doing nothing, one retry and
 * an escalation. Run passes the turn's result through HandleSignalB and then HandleSignalA; both
 * count tries in counters_ through BumpCounter and mark the summary through MarkEscalatePending.
 * HandleStuckIssue uses the same counters to decide whether a nudge is still due. Push and
 * escalation calls go through Dispatch to a single thread. mu_ is held only to copy functions and
 * to read or change counters, not while a turn, an issue look-up or a callback runs.
 */
#include "runtime/reliability.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "catalog/provider_catalog.h"
#include "settings/settings.h"
#include "runtime/turn_context.h"

namespace velmar::runtime {
namespace {

using base::TrimSpace;

// Counted in bytes, not characters. Korean syllables take three bytes in UTF-8, so a long answer
// made only of them is cut at 66 syllables, or 198 bytes, before the ellipsis is added.
constexpr size_t kLastResponseMaxBytes = 200;
constexpr size_t kDispatchQueueSize = 256;


// substr clamps to the length of s, so a string shorter than the prefix compares unequal and does
// not throw.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

namespace detail {

// With no model the cost is 0, so such turns add nothing towards a cost ceiling.
double CostUSD(const std::string& model, int64_t input_tokens, int64_t output_tokens) {
  if (model.empty()) return 0;
  return catalog::CostUSD(model, input_tokens, output_tokens);
}

// Messages are searched from the back but the blocks within one from the front. If the last
// message holds the texts " ", "b" and "c", the result is "b"; if it holds only tool calls, the
// message before it is tried.
std::string ExtractLastResponse(const TurnSummary* summary) {
  if (summary == nullptr) return "";
  const auto& messages = summary->assistant_messages;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    for (const auto& block : it->content) {
      if (block.type != "text") continue;
      std::string_view text = TrimSpace(block.text);
      if (text.empty()) continue;
      if (text.size() <= kLastResponseMaxBytes) return std::string(text);
      // Back off to a character boundary: answers are mostly Korean, and half
      // a character would reach the escalation message as a broken one.
      return std::string(base::TruncateBytes(text, kLastResponseMaxBytes)) + "…";
    }
  }
  return "";
}

// If one side is missing the other is returned unchanged, so the result is empty only when both
// are.
std::optional<TurnSummary> MergeRetrySummary(const std::optional<TurnSummary>& first,
                                             const std::optional<TurnSummary>& second) {
  if (!first) return second;
  if (!second) return first;
  TurnSummary merged;
  auto append = [](auto& out, const auto& a, const auto& b) {
    out.reserve(a.size() + b.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
  };
  append(merged.assistant_messages, first->assistant_messages, second->assistant_messages);
  append(merged.all_messages, first->all_messages, second->all_messages);
  append(merged.tool_calls, first->tool_calls, second->tool_calls);
  merged.iterations = first->iterations + second->iterations;
  // The later attempt decides how the merged turn ended; the lists and totals cover both.
  merged.stop_reason = second->stop_reason;
  merged.usage.input_tokens = first->usage.input_tokens + second->usage.input_tokens;
  merged.usage.output_tokens = first->usage.output_tokens + second->usage.output_tokens;
  merged.context_breakdown = first->context_breakdown;
  merged.context_breakdown.Add(second->context_breakdown);
  return merged;
}

// A null summary is reported as 0 iterations and 0 tool calls.
std::string BuildRetryNudge(const TurnSummary* summary) {
  int64_t iterations = summary ? summary->iterations : 0;
  size_t tool_calls = summary ? summary->tool_calls.size() : 0;
  return fmt::format(
      "[자동 retry — 시스템]\n"
      "이전 turn 이 max_iterations 에 도달했습니다 (iter={}, 도구 호출 {} 회).\n"
      "작업을 마무리하고 update_issue(status=done) 을 호출하거나, 차단 사유가 있다면 update_issue(status=cancelled, ...) 로 보고해 주세요.",
      iterations, tool_calls);
}

// The hours are only quoted in the message; no elapsed time is checked here.
std::string BuildStuckNudge(const std::string& issue_id, int64_t threshold_hours) {
  return fmt::format(
      "[자동 reconcile — 시스템]\n"
      "issue {} 가 in_progress 상태로 {} 시간 동안 update 가 없습니다.\n"
      "작업을 마무리하고 update_issue(status=done) 을 호출하거나, 차단 사유가 있다면 update_issue(status=cancelled, description=차단 사유) 로 보고해 주세요.",
      issue_id, threshold_hours);
}

}  // namespace detail

// The thread starts inside the initialiser list and uses the queue at once, so dispatcher_ must
// stay the last member declared. That order also joins the thread before the queue, the mutex and
// the functions are destroyed.
ReliabilityWrapper::ReliabilityWrapper(std::string settings_path, std::shared_ptr<IssueOps> issue_ops)
    : settings_path_(std::move(settings_path)),
      issue_ops_(std::move(issue_ops)),
      dispatch_queue_(kDispatchQueueSize),
      dispatcher_([this] {
        while (true) {
          // Tasks run one at a time, so a slow callback holds up those queued behind it.
          auto task = dispatch_queue_.Pop(base::Context());
          if (!task.ok()) return;  // closed and drained
          (*task)();
        }
      }) {}

ReliabilityWrapper::~ReliabilityWrapper() {
  // Closing has to come before the members are destroyed: the loop does not look at the jthread's
  // stop request, and the join would otherwise wait on Pop forever.
  dispatch_queue_.Close();
  // dispatcher_ joins on destruction after draining what was queued.
}

// Replacing a function does not affect a call already queued, which owns its own copy.
void ReliabilityWrapper::SetPushFunc(PushFunc fn) {
  std::lock_guard<std::mutex> l(mu_);
  push_fn_ = std::move(fn);
}

void ReliabilityWrapper::SetStuckAssigneeFn(StuckAssigneeFunc fn) {
  std::lock_guard<std::mutex> l(mu_);
  stuck_assignee_fn_ = std::move(fn);
}

void ReliabilityWrapper::SetEscalateFn(EscalateFunc fn) {
  std::lock_guard<std::mutex> l(mu_);
  escalate_fn_ = std::move(fn);
}

// If ctx ends while the queue is still full, fn is dropped and the caller is not told.
void ReliabilityWrapper::Dispatch(const base::Context& ctx, std::function<void()> fn) {
  // Waits only while the dispatch queue is full, and not past the turn's end.
  (void)dispatch_queue_.Push(ctx, std::move(fn));
}

base::Result<TurnSummary> ReliabilityWrapper::Run(const base::Context& ctx, const std::string& agent_id,
                                                  const std::string& model, const std::string& input,
                                                  const ReliabilityRunner& turn) {
  // A failed read leaves the defaults, which have no task_reliability block.
  auto loaded = settings::Load(settings_path_);
  // This refers into loaded, which must therefore outlive every use of config. The settings are
  // read before the turn, so an edit made while it runs counts from the next one.
  const std::optional<settings::TaskReliabilityConfig>& config = loaded->task_reliability;
  if (!config || !config->enabled) return turn(ctx, input);

  base::Result<TurnSummary> first = turn(ctx, input);
  // A failed turn, or one that names no issue, goes back untouched and counts no try.
  if (!first.ok()) return first;

  const std::string issue_id = ExpectedIssueFromContext(ctx);
  if (issue_id.empty()) return first;

  // Stays "normal" when there are no issue operations, the look-up fails or the priority is empty.
  std::string priority = "normal";
  if (issue_ops_) {
    auto got = issue_ops_->GetIssuePriority(ctx, issue_id);
    if (got.ok() && !got->empty()) priority = *got;
  }
  settings::TaskRetryPolicy resolved = settings::ResolvePolicy(config, priority);
  Policy policy{resolved.max_retries, resolved.cost_ceiling_usd};

  // Signal B goes first because signal A checks the stop reason that B may have written. An error
  // from the retry skips signal A.
  base::Result<TurnSummary> after_b = HandleSignalB(ctx, agent_id, model, issue_id, policy, std::move(first), turn);
  if (!after_b.ok()) return after_b;
  return HandleSignalA(ctx, agent_id, model, issue_id, policy, std::move(after_b));
}

base::Result<TurnSummary> ReliabilityWrapper::HandleSignalB(const base::Context& ctx, const std::string& agent_id,
                                                            const std::string& model, const std::string& issue_id,
                                                            const Policy& policy, base::Result<TurnSummary> first,
                                                            const ReliabilityRunner& turn) {
  if (!first.has_value() || first->stop_reason != "max_iterations") return first;

  // Counting comes before the checks, so the turn that just ended is part of both the tries and
  // the spend compared below.
  TaskCounter counter = BumpCounter(issue_id, model, &*first);
  // With max_retries 1, a new issue's first limited turn has 1 try; 1 < 1 is false, so it is
  // retried. The next turn to hit the limit finds more than 1 try and escalates without a retry.
  if (policy.max_retries < counter.tries) {
    MarkEscalatePending(ctx, &*first, kSignalB, kReasonRetriesExhausted, agent_id, issue_id);
    return first;
  }
  // A ceiling of 0 or less switches this check off. Reaching the ceiling exactly is enough: 0.5
  // spent against 0.5 escalates.
  if (policy.cost_ceiling_usd > 0 && policy.cost_ceiling_usd <= counter.accum_usd) {
    MarkEscalatePending(ctx, &*first, kSignalB, kReasonCostCeiling, agent_id, issue_id);
    return first;
  }

  // Calls the turn directly and not Run, so a retry cannot set off another. The nudge takes the
  // place of the original input, and the context still names the expected issue.
  base::Result<TurnSummary> retry = turn(WithSource(ctx, "system_retry"), detail::BuildRetryNudge(&*first));
  std::optional<TurnSummary> retry_summary;
  if (retry.has_value()) retry_summary = *retry;
  // first has a summary, so the merge has one too.
  TurnSummary merged = *detail::MergeRetrySummary(*first, retry_summary);
  // The merged summary travels with the error, so the first turn's messages and usage are not
  // lost.
  if (!retry.ok()) return base::Result<TurnSummary>(std::move(merged), retry.error());

  // Takes the retry's own summary, since the first turn's tokens were added by the earlier count.
  if (retry_summary) BumpCounter(issue_id, model, &*retry_summary);
  // The retry's stop reason is tested, but the mark goes on the merged summary because that is
  // what the caller receives.
  if (retry_summary && retry_summary->stop_reason == "max_iterations") {
    MarkEscalatePending(ctx, &merged, kSignalB, kReasonRetryFailed, agent_id, issue_id);
  }
  return merged;
}

base::Result<TurnSummary> ReliabilityWrapper::HandleSignalA(const base::Context& ctx, const std::string& agent_id,
                                                            const std::string& model, const std::string& issue_id,
                                                            const Policy& policy, base::Result<TurnSummary> result) {
  // Points into result, so a mark made through it shows in the value returned.
  TurnSummary* summary = result.has_value() ? &*result : nullptr;
  // Signal B has already escalated this turn; going on would count another try and overwrite its
  // reason.
  if (summary && StartsWith(summary->stop_reason, kEscalatePendingPrefix)) return result;
  if (!issue_ops_) return result;
  auto status = issue_ops_->GetIssueStatus(ctx, issue_id);
  // An unknown status is treated like a closed issue: no try is counted and nothing is escalated.
  if (!status.ok() || status->empty() || *status == "done" || *status == "cancelled") return result;

  TaskCounter counter = BumpCounter(issue_id, model, summary);
  if (policy.max_retries < counter.tries) {
    MarkEscalatePending(ctx, summary, kSignalA, kReasonRetriesExhausted, agent_id, issue_id);
  } else if (policy.cost_ceiling_usd > 0 && policy.cost_ceiling_usd <= counter.accum_usd) {
    MarkEscalatePending(ctx, summary, kSignalA, kReasonCostCeiling, agent_id, issue_id);
  }
  return result;
}

// Returns a copy taken under the lock, so the caller compares tries and spend from the same moment
// even if another thread counts next. A null summary raises only the tries. Counters are not
// erased while the wrapper lives, so tries on an issue add up across turns.
ReliabilityWrapper::TaskCounter ReliabilityWrapper::BumpCounter(const std::string& issue_id, const std::string& model,
                                                                const TurnSummary* summary) {
  // The price look-up reads the immutable catalogue; keep it outside the lock.
  double cost = summary ? detail::CostUSD(model, summary->usage.input_tokens, summary->usage.output_tokens) : 0;
  std::lock_guard<std::mutex> l(mu_);
  TaskCounter& counter = counters_[issue_id];
  counter.tries++;
  if (summary) {
    counter.accum_usd += cost;
    counter.model = model;
  }
  return counter;
}

void ReliabilityWrapper::MarkEscalatePending(const base::Context& ctx, TurnSummary* summary, const std::string& signal,
                                             const std::string& reason, const std::string& agent_id,
                                             const std::string& issue_id) {
  if (summary == nullptr) return;
  // Gives, for example, "escalate_pending:signal_b_retry_failed". It is set first, so the turn
  // carries the mark even when no function is installed or the claim is lost.
  summary->stop_reason = std::string(kEscalatePendingPrefix) + signal + "_" + reason;

  EscalateFunc escalate;
  {
    std::lock_guard<std::mutex> l(mu_);
    escalate = escalate_fn_;
  }
  // Checked before claiming, so a claim is not used up when there is nothing to call.
  if (!escalate) return;

  if (issue_ops_) {
    // Only a definite false stops the escalation; a claim that returns an error lets it through.
    auto claimed = issue_ops_->ClaimEscalation(ctx, issue_id, signal, reason);
    if (claimed.ok() && !*claimed) return;  // another turn already escalated this case
  }

  EscalateInfo info{agent_id, issue_id, signal, reason, 0, 0, detail::ExtractLastResponse(summary)};
  {
    std::lock_guard<std::mutex> l(mu_);
    // Read afresh, so the numbers may be higher than those that led here if another turn has
    // counted since. find keeps a missing issue from gaining an entry.
    if (auto it = counters_.find(issue_id); it != counters_.end()) {
      info.tries = it->second.tries;
      info.accum_usd = it->second.accum_usd;
    }
  }
  // The turn's context ends with the turn; the escalation keeps its values only.
  base::Context detached = base::WithoutCancel(ctx);
  // Two contexts are at work: ctx limits the wait for queue space, while the callback gets the
  // detached one because it may run after the turn has ended.
  Dispatch(ctx, [escalate = std::move(escalate), detached, info = std::move(info)] { escalate(detached, info); });
}

base::Error ReliabilityWrapper::HandleStuckIssue(const base::Context& ctx, const std::string& issue_id) {
  if (issue_id.empty()) return base::Error();
  auto loaded = settings::Load(settings_path_);
  const std::optional<settings::TaskReliabilityConfig>& config = loaded->task_reliability;
  if (!config || !config->enabled || !config->auto_reconcile_enabled) return base::Error();

  StuckAssigneeFunc assignee_fn;
  PushFunc push;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The test and the increment share one lock, so two callers cannot both send a nudge. The
    // count also weighs on later turns: with max_retries 1, the next limited turn has 2 tries and
    // escalates without a retry.
    if (auto it = counters_.find(issue_id); it != counters_.end() && it->second.tries >= 1) return base::Error();
    // Counting first marks the issue handled before anything below can fail.
    counters_[issue_id].tries++;
    assignee_fn = stuck_assignee_fn_;
    push = push_fn_;
  }

  std::string assignee;
  if (assignee_fn) {
    auto got = assignee_fn(ctx, issue_id);
    if (got.ok()) assignee = *got;
  }
  // The issue stays counted even when no nudge can be sent, so a later call does not try again.
  if (!push || assignee.empty()) return base::Error();

  std::string nudge = detail::BuildStuckNudge(issue_id, settings::EffectiveStuckThreshold(config));
  // Naming the issue lets Run follow the nudged turn if it is wrapped. The context is detached
  // because the push may happen after this call has returned.
  base::Context push_ctx = WithExpectedIssue(WithSource(base::WithoutCancel(ctx), "system_retry"), issue_id);
  Dispatch(ctx, [push = std::move(push), push_ctx, assignee = std::move(assignee), nudge = std::move(nudge)] {
    push(push_ctx, assignee, nudge);
  });
  return base::Error();
}

}  // namespace velmar::runtime
