// The linked agent task of a worker PR task: every PR task has one agent
// task of type "pr" (made on first need) so that coding work is listed,
// scheduled and announced beside the other agent tasks. After each change
// of the PR task the linked task is brought in step: its scheduler block
// first, then its status and its result payload. Nothing flows back, and a
// failure here never fails the PR task's own operation: it is one
// "warning: ..." line on the daemon's error stream.
//
// Runs synchronously on the caller's thread and holds no lock; each sync
// reads the linked task afresh.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "server/prtasks/pr_task_services.h"
#include "store/agent_task_store.h"
#include "store/worker_pr_task_store.h"

namespace velmar::server::prtasks {

std::string PRAgentTaskGoal(const store::WorkerPRTask& task);
std::string PRAgentTaskCreator(const PRTaskServices& deps, const store::WorkerPRTask& task);
std::string PRAgentTaskReason(const store::WorkerPRTask& task);
// Keys in byte order; the check output cut to 32768 bytes plus the marker.
std::string PRAgentTaskResultPayload(const store::WorkerPRTask& task);

// The linked task, created (key "pr:<id>") when there is none. Without the
// agent-task store or for a blank id: an empty task and no error.
base::Result<store::AgentTask> EnsureLinkedPRAgentTask(const base::Context& ctx, const PRTaskServices& deps,
                                                       const store::WorkerPRTask& task);
void SyncLinkedPRAgentTask(const base::Context& ctx, const PRTaskServices& deps, const store::WorkerPRTask& task);
// Completed first when it has not ended, then cleaned.
base::Result<store::AgentTask> CleanLinkedPRAgentTask(const base::Context& ctx, const PRTaskServices& deps,
                                                      const std::string& result_payload,
                                                      const store::AgentTask& linked);

// Fills the services' sync_linked_pr_agent_task hook (the container's) with
// SyncLinkedPRAgentTask over a copy of the services.
void InstallLinkedPRAgentTaskSync(const PRTaskServices& deps);

}  // namespace velmar::server::prtasks
