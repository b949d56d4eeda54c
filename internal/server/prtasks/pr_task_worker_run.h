// The worker run of a PR task in one request: create the task with its
// branch and worktree and pass the scheduler gate (or take up a task sent
// back for revision), run one turn of the task's agent in a CLI session of
// the task inside its worktree (optionally in a container), run the checks,
// optionally commit what the worker left uncommitted, and optionally open
// the pull request. Every outcome of the worker itself is an answer, not an
// error; errors are refusals before the turn and store failures.
//
// Runs on the request's thread. Cancelling the request cancels the turn;
// the failure is still recorded, under a context that cannot be cancelled.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "clirunner/execution_options.h"
#include "runtime/turn.h"
#include "server/prtasks/pr_task_services.h"
#include "server/prtasks/pr_task_worktree.h"
#include "store/worker_pr_task_store.h"

namespace velmar::server::prtasks {

inline constexpr std::chrono::seconds kWorkerTurnDefaultWait{600};
inline constexpr std::chrono::seconds kWorkerTurnMaxWait{1800};

struct WorkerPRTaskRunRequest {
  WorkerPRTaskCreateRequest create{};
  std::string task_id{};
  std::string revision_feedback{};
  std::vector<std::string> required_checks{};
  bool open_pr = false;
  bool draft = false;
  int64_t max_wait_seconds = 0;
  std::string execution_mode{};
  std::string docker_image{};
  std::string docker_network{};
  std::vector<std::string> docker_env_allowlist{};
  std::string check_execution_mode{};
  std::string check_docker_image{};
  std::string check_docker_network{};
  bool auto_commit = false;
};

struct WorkerPRTaskRunResponse {
  store::WorkerPRTask task{};
  std::string worker_status{};
  std::string worker_error{};
  std::string checks_status{};
  std::string pr_url{};
  std::string next_step{};
};
std::string WorkerPRTaskRunResponseJson(const WorkerPRTaskRunResponse& r);

// The request body as one JSON object; unknown keys refused.
base::Result<WorkerPRTaskRunRequest> DecodeWorkerPRTaskRunRequest(std::string_view body);

// 600 s for 0 or less, at most 1800 s.
std::chrono::seconds WorkerTurnWait(int64_t max_wait_seconds);
bool IsStaleCLISessionError(const base::Error& err);
std::string IndentForPrompt(std::string_view text, std::string_view prefix);
std::string BuildWorkerPRTaskPrompt(const store::WorkerPRTask& task, const WorkerPRTaskRunRequest& request,
                                    std::string_view main_checkout);
clirunner::DockerExecutionConfig DockerExecutionConfigForTask(const store::WorkerPRTask& task,
                                                              const WorkerPRTaskRunRequest& request);

// One turn of the task's agent in its task session; a session the CLI no
// longer knows is dropped (counted as a fresh fallback) and the turn runs
// once more in a fresh one.
base::Result<runtime::TurnSummary> RunWorkerPRTaskTurn(const base::Context& worker_ctx, const PRTaskServices& deps,
                                                       const std::string& prompt, const store::WorkerPRTask& task);

base::Result<WorkerPRTaskRunResponse> RunWorkerPRTaskWithWorker(const base::Context& ctx, const PRTaskServices& deps,
                                                                const WorkerPRTaskRunRequest& request);

}  // namespace velmar::server::prtasks
