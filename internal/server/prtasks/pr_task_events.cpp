/*
 * Builds the JSON payload for worker PR task events and hands it to the event bus. Values are
 * encoded to JSON text first, by the entry helpers for extras and by the payload builder for the
 * task's own fields, then joined into one object and escaped as a whole. A status update fans out
 * from one before/after pair into a run of events and ends with the sync hook. No state is kept
 * here; the bus and the hook come from the services passed in.
 */
#include "server/prtasks/pr_task_events.h"

#include <map>

#include "base/format.h"
#include "base/json.h"
#include "base/json_text.h"
#include "events/event_bus.h"

namespace velmar::server::prtasks {

namespace {

std::string PRTaskEventTextJson(std::string_view value) {
  std::string out;
  base::AppendJsonString(out, value);
  return out;
}

// An empty list becomes the JSON literal null, not [], so readers of changed_files or lock_keys
// must accept both null and an array.
std::string PRTaskEventListJson(const std::vector<std::string>& values) {
  if (values.empty()) return "null";
  base::JsonWriter w;
  w.BeginArray();
  for (const std::string& v : values) w.String(v);
  w.EndArray();
  return w.Take();
}

}  // namespace

PRTaskEventEntry PRTaskEventText(std::string key, std::string_view value) {
  return {std::move(key), PRTaskEventTextJson(value)};
}

PRTaskEventEntry PRTaskEventList(std::string key, const std::vector<std::string>& values) {
  return {std::move(key), PRTaskEventListJson(values)};
}

// The value is a bare JSON literal, without quotes, because the payload builder inserts entry
// values unencoded.
PRTaskEventEntry PRTaskEventBool(std::string key, bool value) { return {std::move(key), value ? "true" : "false"}; }

std::string WorkerPRTaskEventPayload(const store::WorkerPRTask& task, const std::vector<PRTaskEventEntry>& extra) {
  // A map keeps the keys in byte order and lets an extra entry replace a
  // summary key.
  std::map<std::string, std::string> entries = {
      {"id", PRTaskEventTextJson(task.id)},
      {"workspace_id", PRTaskEventTextJson(task.workspace_id)},
      {"issue_id", PRTaskEventTextJson(task.issue_id)},
      {"title", PRTaskEventTextJson(task.title)},
      {"agent_id", PRTaskEventTextJson(task.agent_id)},
      {"agent_name", PRTaskEventTextJson(task.agent_name)},
      {"branch", PRTaskEventTextJson(task.branch)},
      {"worktree_path", PRTaskEventTextJson(task.worktree_path)},
      {"base_branch", PRTaskEventTextJson(task.base_branch)},
      {"status", PRTaskEventTextJson(task.status)},
      {"pr_number", std::to_string(task.pr_number)},
      {"pr_url", PRTaskEventTextJson(task.pr_url)},
      {"merge_commit", PRTaskEventTextJson(task.merge_commit)},
      {"changed_files", PRTaskEventListJson(task.changed_files)},
      {"revision_count", std::to_string(task.revision_count)},
      {"last_check", PRTaskEventTextJson(task.last_check_status)},
      {"error_kind", PRTaskEventTextJson(task.error_kind)},
      {"error", PRTaskEventTextJson(task.error)},
      {"updated_at", PRTaskEventTextJson(task.updated_at == 0 ? std::string("0001-01-01T00:00:00Z")
                                                              : base::FormatRFC3339Nano(task.updated_at))},
  };
  // Extras are applied in order after the summary, so with two extras of the same key the later
  // one wins.
  for (const PRTaskEventEntry& e : extra) entries[e.key] = e.json;
  base::JsonWriter w;
  w.BeginObject();
  // Each value is already JSON text and goes in raw. Encoding it again would turn "open" into a
  // quoted string inside a string; unencoded text placed in an entry would break the whole object.
  for (const auto& [key, json] : entries) w.Key(key).Raw(json);
  w.EndObject();
  // Escaping runs once over the finished object, so it covers extra entries as well as the summary
  // fields.
  return base::EscapeHTMLInJSON(w.str());
}

void PublishWorkerPRTaskEvent(const PRTaskServices& deps, std::string_view type,
                              const std::vector<PRTaskEventEntry>& extra, const store::WorkerPRTask& task) {
  // Returning here also saves building the payload when nobody can receive it.
  if (!deps.bus) return;
  deps.bus->Publish(events::NewEvent(deps.CurrentWorkspaceID(), "system", std::string(type),
                                     events::Payload(WorkerPRTaskEventPayload(task, extra))));
}

void PublishWorkerPRTaskStatusEvents(const PRTaskServices& deps, const store::WorkerPRTask& before,
                                     const store::WorkerPRTask& after) {
  // Sent without comparing the two rows, so previous_status can equal the status in the payload.
  // This event goes out before the more specific ones below.
  PublishWorkerPRTaskEvent(deps, "worker_pr_task.status_changed", {PRTaskEventText("previous_status", before.status)},
                           after);
  // Output is compared too: a check that fails twice with different output still yields a
  // checks_recorded event.
  const bool checks_changed =
      before.last_check_status != after.last_check_status || before.last_check_output != after.last_check_output;
  if (checks_changed) PublishWorkerPRTaskEvent(deps, "worker_pr_task.checks_recorded", {}, after);
  // An update that leaves the status unchanged stops at the events above, so saving an already
  // opened PR again does not announce pr_opened twice. Other new statuses get only status_changed.
  if (before.status != after.status) {
    const auto status = store::ParseWorkerPRTaskStatus(after.status);
    if (status == store::WorkerPRTaskStatus::kPROpened) {
      PublishWorkerPRTaskEvent(deps, "worker_pr_task.pr_opened", {}, after);
    } else if (status == store::WorkerPRTaskStatus::kReviewRequested) {
      PublishWorkerPRTaskEvent(deps, "worker_pr_task.review_requested", {}, after);
    } else if (status == store::WorkerPRTaskStatus::kCleaned) {
      PublishWorkerPRTaskEvent(deps, "worker_pr_task.cleaned", {}, after);
    }
  }
  // The caller's request may end any moment; the agent task must still follow.
  SyncLinkedPRAgentTaskForPRTask(base::Context::Background(), deps, after);
}

void SyncLinkedPRAgentTaskForPRTask(const base::Context& ctx, const PRTaskServices& deps,
                                    const store::WorkerPRTask& task) {
  // The hook is a callable that may be empty, and calling it unchecked would fail then.
  if (deps.sync_linked_pr_agent_task) deps.sync_linked_pr_agent_task(ctx, task);
}

}  // namespace velmar::server::prtasks
