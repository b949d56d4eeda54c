// The scout automation's dry run: whether a queued scout task would be
// started under the policy, judged by a fixed list of guards, and the ledger
// of these decisions. Nothing here starts, changes or creates a task; the
// only writes are decision rows.
//
// Thread safety: plain functions over the task and decision stores of
// TaskServices; any thread.
// A scheduled pass started by a client may run beside the loop's pass; both
// may then record a decision for one task (nothing is locked).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/tasks/scout_automation_policy.h"
#include "store/agent_task_store.h"
#include "store/scout_automation_store.h"

namespace velmar::server::tasks {

struct TaskServices;

struct ScoutAutomationDryRunRequest {
  std::string task_id{};
  std::string topic{};
  std::string provider{};
  std::string runner_agent_id{};
  std::string mode{};
  std::vector<std::string> lock_keys{};
  std::vector<std::string> resource_keys{};
  std::vector<std::string> write_scope{};
  std::string now{};  // RFC 3339; empty: the current time
  std::optional<ScoutAutomationPolicy> policy{};  // applied instead of the stored one
  bool record = false;
  std::string source{};
};

struct ScoutAutomationGuard {
  std::string name{};
  bool passed = false;
  std::string message{};
};

// The counts a dry run could take; each absent when it could not.
struct ScoutAutomationMetrics {
  std::optional<int64_t> daily_task_count{};
  std::optional<int64_t> daily_issue_count{};
  std::optional<int64_t> active_resource_runs{};
};

struct ScoutAutomationDryRunResponse {
  bool would_run = false;
  std::string decision{};  // would_run, blocked, failed
  std::vector<std::string> reasons{};
  ScoutAutomationPolicy policy{};
  int64_t checked_at = 0;  // Unix nanos
  std::string task_id{};
  std::string topic{};
  std::string provider{};
  std::string runner_agent_id{};
  std::vector<ScoutAutomationGuard> guards{};
  ScoutAutomationMetrics metrics{};
  std::string decision_id{};
};

std::string ScoutAutomationDryRunResponseJson(const ScoutAutomationDryRunResponse& response);

// The fields the guards judge: the request's, completed from the task.
struct ScoutAutomationFields {
  std::string topic{};
  std::string provider{};
  std::string runner_agent_id{};
  std::string mode{};
  std::vector<std::string> lock_keys{};
  std::vector<std::string> resource_keys{};
  std::vector<std::string> write_scope{};
};
ScoutAutomationFields DeriveScoutAutomationFields(const ScoutAutomationDryRunRequest& request,
                                                  const store::AgentTask* task);
// "scout:topic:" and the normalised topic.
std::string ScoutTopicLockKey(const std::string& topic);

base::Result<ScoutAutomationDryRunResponse> EvaluateScoutAutomationDryRun(const base::Context& ctx,
                                                                          const TaskServices& deps,
                                                                          const ScoutAutomationDryRunRequest& request);

// Stores one ledger row with the source (trimmed; "manual_dry_run" when blank).
base::Result<store::ScoutAutomationDecision> RecordScoutAutomationDecision(
    const base::Context& ctx, const TaskServices& deps, const std::string& source,
    const ScoutAutomationDryRunResponse& response);
// Records an evaluation that failed as the decision "failed".
base::Result<ScoutAutomationDryRunResponse> RecordScoutAutomationFailedDecision(
    const base::Context& ctx, const TaskServices& deps, const std::string& source, int64_t checked_at,
    const base::Error& cause, const store::AgentTask& task);

struct ScoutAutomationScheduledDryRunResponse {
  std::string source{};
  int64_t checked_at = 0;
  int64_t candidate_count = 0;
  int64_t recorded_count = 0;
  int64_t skipped_recent_count = 0;
  std::vector<ScoutAutomationDryRunResponse> decisions{};
  std::string message{};
};
std::string ScoutAutomationScheduledDryRunResponseJson(const ScoutAutomationScheduledDryRunResponse& response);

// One pass over the queued scout tasks (limit 25 when 0 or less, at most
// 100): each is evaluated and recorded unless the same source recorded it
// less than min_record_interval ago. now 0 means the current time.
base::Result<ScoutAutomationScheduledDryRunResponse> RunScoutAutomationScheduledDryRun(
    const base::Context& ctx, const TaskServices& deps, const std::string& source, int limit,
    std::chrono::nanoseconds min_record_interval, int64_t now);

}  // namespace velmar::server::tasks
