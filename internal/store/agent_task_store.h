// AgentTaskStore: generic agent tasks (table agent_tasks) and their run
// attempts (table agent_task_runs).
//
// A task is a typed unit of work for one agent; every start adds a run
// numbered 1, 2, 3, ... per task. Creation validates and fills defaults
// (agent_task_store.cpp); the eight-status lifecycle, the finishing and
// review operations, clean-up, the scheduler's block flag and heartbeats are
// in agent_task_lifecycle.cpp.
//
// Every status change runs in one transaction that locks the task row
// (SELECT ... FOR UPDATE) and checks the transition against the row it
// locked, so concurrent changes of one task are serialised: of a racing
// complete and cancel exactly one wins, and concurrent starts get distinct,
// consecutive attempts. An idempotent Create that races another with the same
// key returns the first task.
//
// Thread safety: stateless over the shared Store; any thread may call it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/enum_text.h"
#include "base/error.h"
#include "store/store.h"

namespace velmar::store {

// Times are Unix nanoseconds; optional times are unset for 0. Payloads are
// JSON text, "{}" when none was given.
struct AgentTask {
  std::string id{};
  std::string workspace_id{};
  int64_t version = 0;
  std::string idempotency_key{};
  std::string dedupe_key{};
  std::string type{};
  std::string title{};
  std::string goal{};
  std::string reason{};
  std::string mode{};
  std::string status{};
  std::string scheduler_decision{};
  std::string priority{};
  int64_t timeout_seconds = 0;
  std::string created_by_agent_id{};
  std::string runner_agent_id{};
  std::string parent_task_id{};
  std::string linked_pr_task_id{};
  std::vector<std::string> lock_keys{};
  std::vector<std::string> resource_keys{};
  std::vector<std::string> read_scope{};
  std::vector<std::string> write_scope{};
  std::vector<std::string> allowed_tools{};
  std::vector<std::string> forbidden_tools{};
  std::string input_payload{};
  std::string result_payload{};
  std::string blocked_by_task_id{};
  std::string blocked_reason{};
  std::string last_run_id{};
  std::string error_kind{};
  std::string error{};
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> started_at{};
  std::optional<int64_t> completed_at{};
  std::optional<int64_t> cancelled_at{};
  std::optional<int64_t> cleaned_at{};
};

struct AgentTaskRun {
  std::string id{};
  std::string workspace_id{};
  std::string task_id{};
  int64_t attempt = 0;
  std::string runner_agent_id{};
  std::string provider{};
  std::string cli_session_id{};
  std::string agent_run_id{};
  std::string status{};  // running, succeeded, failed, cancelled
  std::string trigger{};
  std::optional<int64_t> heartbeat_at{};
  std::string input_payload{};
  std::string result_payload{};
  std::string usage{};
  std::string error_kind{};
  std::string error{};
  std::optional<int64_t> started_at{};
  std::optional<int64_t> completed_at{};
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

// The API forms: keys in field order, empty fields left out where marked,
// payloads embedded as JSON values.
std::string AgentTaskJson(const AgentTask& task);
std::string AgentTaskRunJson(const AgentTaskRun& run);

struct AgentTaskCreateOptions {
  std::string id{};  // "agt-<uuid>" when empty
  std::string workspace_id{};
  std::string idempotency_key{};  // a repeated key returns the stored task
  std::string dedupe_key{};
  std::string type{};
  std::string title{};
  std::string goal{};
  std::string reason{};
  std::string mode{};    // "read_only" for a scout task when empty
  std::string status{};  // "queued" when empty
  std::string scheduler_decision{};
  std::string priority{};  // "normal" when empty
  int64_t timeout_seconds = 0;
  std::string created_by_agent_id{};
  std::string runner_agent_id{};
  std::string parent_task_id{};
  std::string linked_pr_task_id{};
  std::vector<std::string> lock_keys{};
  std::vector<std::string> resource_keys{};
  std::vector<std::string> read_scope{};
  std::vector<std::string> write_scope{};
  std::vector<std::string> allowed_tools{};
  std::vector<std::string> forbidden_tools{};
  std::string input_payload{};
};

struct AgentTaskListOptions {
  std::string workspace_id{};
  std::string type{};
  std::string status{};
  std::string scheduler_decision{};
  std::string runner_agent_id{};
  std::string parent_task_id{};
  std::string query{};  // LIKE on title, goal and reason, as stored
  int64_t limit = 0;    // 50 when 0 or below
};

struct AgentTaskStartOptions {
  std::string workspace_id{};
  std::string id{};
  std::string provider{};
  std::string cli_session_id{};
  std::string agent_run_id{};
  std::string trigger{};  // "initial" when empty
  std::string input_payload{};
  std::optional<int64_t> heartbeat_time{};  // the start instant; now when unset
};

struct AgentTaskCompleteOptions {
  std::string workspace_id{};
  std::string id{};
  std::string run_id{};  // the task's last run when empty
  std::string result_payload{};
  std::string usage{};
};

struct AgentTaskFailOptions {
  std::string workspace_id{};
  std::string id{};
  std::string run_id{};
  std::string error_kind{};
  std::string error{};
  std::string result_payload{};
  std::string usage{};
};

struct AgentTaskCancelOptions {
  std::string workspace_id{};
  std::string id{};
  std::string run_id{};
  std::string error{};
};

struct AgentTaskWaitForReviewOptions {
  std::string workspace_id{};
  std::string id{};
  std::string run_id{};
  std::string result_payload{};
  std::string usage{};
};

struct AgentTaskRequestRevisionOptions {
  std::string workspace_id{};
  std::string id{};
  std::string result_payload{};
};

struct AgentTaskCompleteReviewedOptions {
  std::string workspace_id{};
  std::string id{};
  std::string result_payload{};
};

struct AgentTaskFailReviewedOptions {
  std::string workspace_id{};
  std::string id{};
  std::string error_kind{};
  std::string error{};
  std::string result_payload{};
};

struct AgentTaskCancelReviewedOptions {
  std::string workspace_id{};
  std::string id{};
  std::string error{};
  std::string result_payload{};
};

struct AgentTaskCleanOptions {
  std::string workspace_id{};
  std::string id{};
};

struct AgentTaskBlockOptions {
  std::string workspace_id{};
  std::string id{};
  std::string blocked_by_task_id{};
  std::string blocked_reason{};
};

struct AgentTaskUnblockOptions {
  std::string workspace_id{};
  std::string id{};
};

// A task with the run an operation started or finished; `run` is empty
// (no id) when the operation touched no run.
struct AgentTaskWithRun {
  AgentTask task{};
  AgentTaskRun run{};
};

// The eight statuses, in lifecycle order; the texts are the stored and API
// forms (AgentTask::status). Code names a status by the enum only.
enum class AgentTaskStatus {
  kQueued,
  kRunning,
  kWaitingReview,
  kRevisionRequested,
  kCompleted,
  kFailed,
  kCancelled,
  kCleaned
};
inline constexpr std::array<std::string_view, 8> kAgentTaskStatusTexts = {
    "queued", "running", "waiting_review", "revision_requested", "completed", "failed", "cancelled", "cleaned"};
constexpr std::string_view ToString(AgentTaskStatus s) { return base::EnumText(kAgentTaskStatusTexts, s); }
constexpr std::optional<AgentTaskStatus> ParseAgentTaskStatus(std::string_view text) {
  return base::ParseEnumText<AgentTaskStatus>(kAgentTaskStatusTexts, text);
}

// The statuses of a run (AgentTaskRun::status).
enum class AgentTaskRunStatus { kRunning, kSucceeded, kFailed, kCancelled };
inline constexpr std::array<std::string_view, 4> kAgentTaskRunStatusTexts = {"running", "succeeded", "failed",
                                                                             "cancelled"};
constexpr std::string_view ToString(AgentTaskRunStatus s) { return base::EnumText(kAgentTaskRunStatusTexts, s); }
constexpr std::optional<AgentTaskRunStatus> ParseAgentTaskRunStatus(std::string_view text) {
  return base::ParseEnumText<AgentTaskRunStatus>(kAgentTaskRunStatusTexts, text);
}

// The status texts in lifecycle order.
const std::vector<std::string_view>& AgentTaskStatuses();
bool IsTerminalAgentTaskStatus(AgentTaskStatus status);
// A stored text; an unknown text is not terminal.
bool IsTerminalAgentTaskStatus(std::string_view status);
// The status machine of the run-carrying operations; a status allows itself.
bool AllowedAgentTaskTransition(AgentTaskStatus from, AgentTaskStatus to);
// On stored texts: an unknown text allows only itself.
bool AllowedAgentTaskTransition(std::string_view from, std::string_view to);

class AgentTaskStore {
 public:
  explicit AgentTaskStore(Store& s) : s_(s) {}

  Result<AgentTask> Create(const base::Context& ctx, AgentTaskCreateOptions opts);
  Result<AgentTask> Get(const base::Context& ctx, const std::string& workspace_id, const std::string& id);
  // The oldest task linked to the worker PR task.
  Result<AgentTask> GetByLinkedPRTaskID(const base::Context& ctx, const std::string& workspace_id,
                                        const std::string& linked_pr_task_id);
  Result<std::vector<AgentTask>> List(const base::Context& ctx, const AgentTaskListOptions& opts);
  Result<AgentTaskRun> GetRun(const base::Context& ctx, const std::string& workspace_id, const std::string& run_id);
  // The task's most recently updated running run, or nothing.
  Result<std::optional<AgentTaskRun>> ActiveRunForTask(const base::Context& ctx, const std::string& workspace_id,
                                                       const std::string& task_id);
  // Running runs whose task names one of the resource keys, newest first.
  Result<std::vector<AgentTaskRun>> ActiveRunsByResource(const base::Context& ctx, const std::string& workspace_id,
                                                         const std::vector<std::string>& resource_keys);

  // Lifecycle (agent_task_lifecycle.cpp).
  Result<AgentTaskWithRun> StartTask(const base::Context& ctx, const AgentTaskStartOptions& opts);
  Result<AgentTaskWithRun> CompleteTask(const base::Context& ctx, const AgentTaskCompleteOptions& opts);
  Result<AgentTaskWithRun> FailTask(const base::Context& ctx, const AgentTaskFailOptions& opts);
  Result<AgentTaskWithRun> CancelTask(const base::Context& ctx, const AgentTaskCancelOptions& opts);
  Result<AgentTaskWithRun> WaitForReviewTask(const base::Context& ctx, const AgentTaskWaitForReviewOptions& opts);
  Result<AgentTask> RequestRevisionTask(const base::Context& ctx, const AgentTaskRequestRevisionOptions& opts);
  Result<AgentTask> CompleteReviewedTask(const base::Context& ctx, const AgentTaskCompleteReviewedOptions& opts);
  Result<AgentTask> FailReviewedTask(const base::Context& ctx, const AgentTaskFailReviewedOptions& opts);
  Result<AgentTask> CancelReviewedTask(const base::Context& ctx, const AgentTaskCancelReviewedOptions& opts);
  Result<AgentTask> CleanTask(const base::Context& ctx, const AgentTaskCleanOptions& opts);
  Result<AgentTask> BlockTask(const base::Context& ctx, const AgentTaskBlockOptions& opts);
  Result<AgentTask> UnblockTask(const base::Context& ctx, const AgentTaskUnblockOptions& opts);
  // Marks a running run alive at the instant (now when 0).
  Result<AgentTaskRun> HeartbeatRun(const base::Context& ctx, const std::string& workspace_id,
                                    const std::string& run_id, int64_t instant);

 private:
  Result<AgentTaskWithRun> ReadBack(const base::Context& ctx, const std::string& workspace_id,
                                    const std::string& id, const std::string& run_id);
  Store& s_;
};

inline AgentTaskStore NewAgentTaskStore(Store& s) { return AgentTaskStore(s); }

namespace detail {
// Shared by the two source files of AgentTaskStore.
inline constexpr const char* kAgentTaskColumns =
    "id, workspace_id, version, idempotency_key, dedupe_key, type, title, goal, reason, mode, status, "
    "scheduler_decision, priority, timeout_seconds, created_by_agent_id, runner_agent_id, parent_task_id, "
    "linked_pr_task_id, lock_keys_json, resource_keys_json, read_scope_json, write_scope_json, allowed_tools_json, "
    "forbidden_tools_json, input_payload_json, result_payload_json, blocked_by_task_id, blocked_reason, last_run_id, "
    "error_kind, error, created_at, updated_at, started_at, completed_at, cancelled_at, cleaned_at";
inline constexpr const char* kAgentTaskRunColumns =
    "id, workspace_id, task_id, attempt, runner_agent_id, provider, cli_session_id, agent_run_id, status, trigger, "
    "heartbeat_at, input_payload_json, result_payload_json, usage_json, error_kind, error, started_at, completed_at, "
    "created_at, updated_at";
Result<AgentTask> ScanAgentTask(const Row& row);
Result<AgentTaskRun> ScanAgentTaskRun(const Row& row);
// Get's read through any Querier; with for_update it locks the row for the
// rest of the transaction.
Result<AgentTask> ReadAgentTask(const base::Context& ctx, Querier& q, const std::string& workspace_id,
                                const std::string& id, bool for_update);
}  // namespace detail

}  // namespace velmar::store
