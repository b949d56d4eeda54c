// ReliabilityWrapper: keeps agent turns that work on an issue from silently
// stalling.
//
// It wraps every turn of an agent registered with it and acts only when the
// settings file switches task reliability on and the turn's context names the
// issue the turn should close (WithExpectedIssue). A turn that hit the
// iteration limit gets one retry with a nudge; a turn that ended with the
// issue still open counts a try. Too many tries or too much spend on an issue
// marks the turn's stop reason "escalate_pending:<signal>_<reason>" and hands
// the case, once per issue, signal and reason, to the escalation function.
// HandleStuckIssue sends the assignee of an issue stuck in progress one
// reconcile nudge per process life.
//
// Thread safety: Run and HandleStuckIssue may be called from many threads at
// once (turns of several agents may work on one issue). The push and
// escalation functions never run in the calling thread: they are handed to the
// wrapper's own dispatch thread, so an escalation that targets the agent
// whose worker is running the turn cannot wait on itself. Install the
// functions before the first turn; they may be replaced later.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "runtime/turn.h"

namespace velmar::runtime {

// Issue look-ups the wrapper needs, supplied by the daemon.
class IssueOps {
 public:
  virtual ~IssueOps() = default;
  virtual base::Result<std::string> GetIssuePriority(const base::Context& ctx, const std::string& issue_id) = 0;
  virtual base::Result<std::string> GetIssueStatus(const base::Context& ctx, const std::string& issue_id) = 0;
  // True only for the first claim of an (issue, signal, reason) combination.
  // Ops that keep no claims let every escalation through.
  virtual base::Result<bool> ClaimEscalation(const base::Context& /*ctx*/, const std::string& /*issue_id*/,
                                             const std::string& /*signal*/, const std::string& /*reason*/) {
    return true;
  }
};

struct EscalateInfo {
  std::string agent_id;
  std::string issue_id;
  std::string signal;
  std::string reason;
  int64_t tries = 0;
  double accum_usd = 0;
  std::string last_response;
};

// Starts a turn on an agent with a message.
using PushFunc = std::function<void(const base::Context& ctx, const std::string& agent_id, const std::string& message)>;
// Escalates a case.
using EscalateFunc = std::function<void(const base::Context& ctx, const EscalateInfo& info)>;
// Who is assigned to an issue.
using StuckAssigneeFunc = std::function<base::Result<std::string>(const base::Context& ctx, const std::string& issue_id)>;
// The turn Run wraps.
// A summary may come back together with an error.
using ReliabilityRunner = std::function<base::Result<TurnSummary>(const base::Context& ctx, const std::string& input)>;

inline constexpr const char* kSignalA = "signal_a";
inline constexpr const char* kSignalB = "signal_b";
inline constexpr const char* kReasonRetriesExhausted = "retries_exhausted";
inline constexpr const char* kReasonCostCeiling = "cost_ceiling";
inline constexpr const char* kReasonRetryFailed = "retry_failed";
inline constexpr const char* kEscalatePendingPrefix = "escalate_pending:";

class ReliabilityWrapper {
 public:
  // settings_path is read again at every Run and HandleStuckIssue; issue_ops
  // may be null (then priority is "normal" and signal A never fires).
  ReliabilityWrapper(std::string settings_path, std::shared_ptr<IssueOps> issue_ops);
  // Waits for the dispatched push and escalation calls to finish.
  ~ReliabilityWrapper();
  ReliabilityWrapper(const ReliabilityWrapper&) = delete;
  ReliabilityWrapper& operator=(const ReliabilityWrapper&) = delete;

  void SetPushFunc(PushFunc fn);
  void SetStuckAssigneeFn(StuckAssigneeFunc fn);
  void SetEscalateFn(EscalateFunc fn);

  // Runs the turn and applies the signals. model is the agent's registered
  // model name (empty: every turn costs nothing). Only the turn's own errors
  // are returned.
  base::Result<TurnSummary> Run(const base::Context& ctx, const std::string& agent_id, const std::string& model,
                 const std::string& input, const ReliabilityRunner& turn);

  // One reconcile nudge to the assignee of an issue stuck in progress, at
  // most once per issue and never after a wrapped turn counted a try on it.
  // Always succeeds.
  base::Error HandleStuckIssue(const base::Context& ctx, const std::string& issue_id);

 private:
  struct TaskCounter {
    int64_t tries = 0;
    double accum_usd = 0;
    std::string model;
  };
  struct Policy {
    int64_t max_retries = 1;
    double cost_ceiling_usd = 0.5;
  };

  base::Result<TurnSummary> HandleSignalB(const base::Context& ctx, const std::string& agent_id,
                                          const std::string& model, const std::string& issue_id,
                                          const Policy& policy, base::Result<TurnSummary> first,
                                          const ReliabilityRunner& turn);
  base::Result<TurnSummary> HandleSignalA(const base::Context& ctx, const std::string& agent_id,
                                          const std::string& model, const std::string& issue_id,
                                          const Policy& policy, base::Result<TurnSummary> result);
  // Counts a try (and the summary's spend); returns the counter afterwards.
  TaskCounter BumpCounter(const std::string& issue_id, const std::string& model, const TurnSummary* summary);
  void MarkEscalatePending(const base::Context& ctx, TurnSummary* summary, const std::string& signal,
                           const std::string& reason, const std::string& agent_id, const std::string& issue_id);
  // Runs fn on the dispatch thread.
  void Dispatch(const base::Context& ctx, std::function<void()> fn);

  const std::string settings_path_;
  const std::shared_ptr<IssueOps> issue_ops_;

  std::mutex mu_;  // guards the functions and counters_
  PushFunc push_fn_;
  StuckAssigneeFunc stuck_assignee_fn_;
  EscalateFunc escalate_fn_;
  std::map<std::string, TaskCounter> counters_;

  base::BoundedQueue<std::function<void()>> dispatch_queue_;
  std::jthread dispatcher_;
};

// The pieces of the wrapper's arithmetic, exposed for tests.
namespace detail {
// First non-blank text block of the last assistant message that has one,
// trimmed, cut to 200 bytes plus "…".
std::string ExtractLastResponse(const TurnSummary* summary);
// first's lists then second's; iterations and tokens summed; second's stop
// reason; breakdowns added.
std::optional<TurnSummary> MergeRetrySummary(const std::optional<TurnSummary>& first,
                                             const std::optional<TurnSummary>& second);
std::string BuildRetryNudge(const TurnSummary* summary);
std::string BuildStuckNudge(const std::string& issue_id, int64_t threshold_hours);
double CostUSD(const std::string& model, int64_t input_tokens, int64_t output_tokens);
}  // namespace detail

}  // namespace velmar::runtime
