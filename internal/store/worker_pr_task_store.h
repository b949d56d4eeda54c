// WorkerPRTaskStore: worker PR tasks (table worker_pr_tasks), one unit of
// coding work a worker agent does on its own branch and worktree, ending in
// a pull request.
//
// A task moves through 14 statuses along a fixed table of allowed changes;
// the first entry into a status stamps its time column. Updates merge new
// values into the stored row. Each update locks the row for the length of
// its transaction and checks against the row it locked, so two concurrent
// status changes of one task are serialised and the second is checked
// against the first's result.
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

// Times are Unix nanoseconds; optional times are unset for 0.
struct WorkerPRTask {
  std::string id{};
  std::string workspace_id{};
  std::string issue_id{};
  std::string title{};
  std::string summary{};
  std::string agent_id{};
  std::string agent_name{};
  std::string branch{};
  std::string worktree_path{};
  std::string base_branch{};
  std::string status{};
  int64_t pr_number = 0;
  std::string pr_url{};
  std::string merge_commit{};
  std::vector<std::string> allowed_paths{};
  std::vector<std::string> forbidden_paths{};
  std::vector<std::string> changed_files{};
  std::string last_check_status{};
  std::string last_check_output{};
  std::string error_kind{};
  std::string error{};
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> assigned_at{};
  std::optional<int64_t> started_at{};
  std::optional<int64_t> checks_recorded_at{};
  std::optional<int64_t> pushed_at{};
  std::optional<int64_t> pr_opened_at{};
  std::optional<int64_t> review_requested_at{};
  std::optional<int64_t> merged_at{};
  std::optional<int64_t> closed_at{};
  std::optional<int64_t> cleaned_at{};
  std::string cli_session_id{};
  std::string cli_provider{};
  std::optional<int64_t> first_started_at{};
  std::optional<int64_t> last_resumed_at{};
  int64_t fresh_fallback_count = 0;
  int64_t revision_count = 0;
  int64_t auto_retry_count = 0;        // read only
  std::string completion_summary{};    // read only
  std::optional<int64_t> completed_at{};  // read only
  std::string agent_chat_id{};
  std::string parent_task_id{};
  std::string task_handoff_payload{};
  std::vector<std::string> write_scope{};
  std::vector<std::string> read_scope{};
  std::vector<std::string> lock_keys{};
  std::string risk_level{};
  std::string scheduler_decision{};
  std::string blocked_by_task_id{};
  std::string blocked_reason{};
  std::optional<int64_t> scheduled_at{};
  std::optional<int64_t> lock_acquired_at{};
  std::optional<int64_t> lock_released_at{};
  std::optional<int64_t> next_scheduler_check{};
};

// The API form: keys in field order, empty fields left out where marked.
std::string WorkerPRTaskJson(const WorkerPRTask& task);

struct WorkerPRTaskCreateOptions {
  std::string id{};  // "wpr-<uuid>" when empty
  std::string workspace_id{};
  std::string issue_id{};
  std::string title{};  // stored trimmed
  std::string summary{};
  std::string agent_id{};
  std::string agent_name{};
  std::string branch{};
  std::string worktree_path{};
  std::string base_branch{};  // "main" when empty
  std::string status{};       // "created" when empty
  std::vector<std::string> allowed_paths{};
  std::vector<std::string> forbidden_paths{};
  std::vector<std::string> changed_files{};
  std::string agent_chat_id{};
  std::string parent_task_id{};
  std::string task_handoff_payload{};
  std::vector<std::string> write_scope{};
  std::vector<std::string> read_scope{};
  std::vector<std::string> lock_keys{};
  std::string risk_level{};
  std::string scheduler_decision{};
  std::string blocked_by_task_id{};
  std::string blocked_reason{};
};

struct WorkerPRTaskListOptions {
  std::string workspace_id{};
  std::string status{};
  std::string scheduler_decision{};  // without a status, terminal tasks are left out
  std::string agent_id{};
  std::string issue_id{};
  std::string query{};
  int limit = 0;  // 50 when below 1, at most 500
};

struct WorkerPRTaskUpdateOptions {
  std::string workspace_id{};
  std::string id{};
  std::string status{};  // the current status when empty
  int64_t pr_number = 0;
  std::string pr_url{};
  std::string merge_commit{};
  std::optional<std::vector<std::string>> changed_files{};  // absent keeps, empty clears
  std::string last_check_status{};
  std::string last_check_output{};
  std::string error_kind{};
  std::string error{};
};

struct WorkerPRTaskSessionUpdateOptions {
  std::string workspace_id{};
  std::string id{};
  std::string cli_session_id{};  // written as given; empty clears
  std::string cli_provider{};
  bool increment_fresh_fallback = false;
};

struct WorkerPRTaskSchedulerUpdateOptions {
  std::string workspace_id{};
  std::string id{};
  std::optional<std::vector<std::string>> write_scope{};
  std::optional<std::vector<std::string>> read_scope{};
  std::optional<std::vector<std::string>> lock_keys{};
  std::string risk_level{};
  std::string scheduler_decision{};
  std::string blocked_by_task_id{};
  std::string blocked_reason{};
  std::optional<int64_t> scheduled_at{};
  std::optional<int64_t> lock_acquired_at{};
  std::optional<int64_t> lock_released_at{};
  std::optional<int64_t> next_scheduler_check_at{};
  bool clear_scheduler_decision = false;
  bool clear_blocked = false;
  bool clear_next_scheduler_run = false;
};

// The 14 statuses, in lifecycle order; the texts are the stored and API
// forms (WorkerPRTask::status). Code names a status by the enum only.
enum class WorkerPRTaskStatus {
  kCreated,
  kAssigned,
  kRunning,
  kChecksFailed,
  kReadyToPush,
  kPushed,
  kPROpened,
  kReviewRequested,
  kRevisionRequested,
  kMerged,
  kClosed,
  kFailed,
  kCancelled,
  kCleaned,
};
inline constexpr std::array<std::string_view, 14> kWorkerPRTaskStatusTexts = {
    "created",          "assigned",           "running", "checks_failed", "ready_to_push", "pushed",    "pr_opened",
    "review_requested", "revision_requested", "merged",  "closed",        "failed",        "cancelled", "cleaned"};
constexpr std::string_view ToString(WorkerPRTaskStatus s) { return base::EnumText(kWorkerPRTaskStatusTexts, s); }
constexpr std::optional<WorkerPRTaskStatus> ParseWorkerPRTaskStatus(std::string_view text) {
  return base::ParseEnumText<WorkerPRTaskStatus>(kWorkerPRTaskStatusTexts, text);
}

// The status texts in lifecycle order.
const std::vector<std::string_view>& WorkerPRTaskStatuses();
bool ValidWorkerPRTaskStatus(std::string_view status);
// A change to the same status is always allowed.
bool AllowedWorkerPRTaskTransition(WorkerPRTaskStatus from, WorkerPRTaskStatus to);
// On stored texts: an unknown text allows only itself.
bool AllowedWorkerPRTaskTransition(std::string_view from, std::string_view to);

class WorkerPRTaskStore {
 public:
  explicit WorkerPRTaskStore(Store& s) : s_(s) {}

  Result<WorkerPRTask> Create(const base::Context& ctx, const WorkerPRTaskCreateOptions& opts);
  Result<WorkerPRTask> Get(const base::Context& ctx, const std::string& workspace_id, const std::string& id);
  Result<std::vector<WorkerPRTask>> List(const base::Context& ctx, const WorkerPRTaskListOptions& opts);
  // Changes status (checked against the table) and merges PR, check and
  // error fields; stamps the status time on first entry.
  Result<WorkerPRTask> UpdateStatus(const base::Context& ctx, const WorkerPRTaskUpdateOptions& opts);
  Result<WorkerPRTask> UpdateTaskSession(const base::Context& ctx, const WorkerPRTaskSessionUpdateOptions& opts);
  Result<WorkerPRTask> UpdateScheduler(const base::Context& ctx, const WorkerPRTaskSchedulerUpdateOptions& opts);

 private:
  Store& s_;
};

inline WorkerPRTaskStore NewWorkerPRTaskStore(Store& s) { return WorkerPRTaskStore(s); }

}  // namespace velmar::store
