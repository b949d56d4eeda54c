// The one way the worker PR task machinery announces changes: a
// worker_pr_task.* event with the task's summary, and the events a status
// change turns into. Both keep the task's linked agent task in step through
// PRTaskServices::sync_linked_pr_agent_task (nothing while that is empty).
//
// Publishing never fails: without a bus nothing is published. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "server/prtasks/pr_task_services.h"
#include "store/worker_pr_task_store.h"

namespace velmar::server::prtasks {

// One extra payload entry: a key and its value as JSON text. An extra entry
// replaces a summary key of the same name.
struct PRTaskEventEntry {
  std::string key;
  std::string json;
};
PRTaskEventEntry PRTaskEventText(std::string key, std::string_view value);
PRTaskEventEntry PRTaskEventList(std::string key, const std::vector<std::string>& values);
PRTaskEventEntry PRTaskEventBool(std::string key, bool value);

// The payload: the task's 19 summary keys and the extra entries, keys in
// byte order, <, > and & in texts escaped.
std::string WorkerPRTaskEventPayload(const store::WorkerPRTask& task, const std::vector<PRTaskEventEntry>& extra);

// Publishes `type` with the current workspace id as tenant and actor
// "system".
void PublishWorkerPRTaskEvent(const PRTaskServices& deps, std::string_view type,
                              const std::vector<PRTaskEventEntry>& extra, const store::WorkerPRTask& task);

// After every status update: status_changed (with previous_status) always;
// checks_recorded when the check status, or else the check output, changed;
// pr_opened, review_requested or cleaned when the status moved into one of
// them; then the linked agent task, under a context no request ends.
void PublishWorkerPRTaskStatusEvents(const PRTaskServices& deps, const store::WorkerPRTask& before,
                                     const store::WorkerPRTask& after);

// Brings the task's linked agent task in step (does nothing until the
// hook is filled).
void SyncLinkedPRAgentTaskForPRTask(const base::Context& ctx, const PRTaskServices& deps,
                                    const store::WorkerPRTask& task);

}  // namespace velmar::server::prtasks
