/*
 * Turns a stored agent task into JSON payloads and sends them out as bus events and, for a
 * finished task, as a chat event for one recipient. A caller hands over the task as it was and as
 * it is after a store change; the differences between the two decide which events go out and in
 * which order. The workspace events use the short payload, while the chat notification uses a
 * longer one that also draws on the task's result. The code keeps no state of its own: the bus,
 * the chat store and the fallback recipient come with the services passed in.
 */
#include "server/tasks/agent_task_events.h"

#include <cmath>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "events/event.h"
#include "server/core/http_replies.h"
#include "store/database.h"

namespace velmar::server::tasks {

namespace {

std::string AgentTaskEventTime(int64_t unix_nanos) { return base::FormatRFC3339Nano(unix_nanos); }

bool AgentTaskEndedStatus(std::string_view status) {
  // Statuses are kept as text, so the enum values are rendered for the comparison. A task that
  // goes from cancelled to cleaned is not counted as ended again and yields only the status event.
  return status == store::ToString(store::AgentTaskStatus::kFailed) ||
         status == store::ToString(store::AgentTaskStatus::kCancelled) ||
         status == store::ToString(store::AgentTaskStatus::kCompleted);
}

}  // namespace

std::string AgentTaskEventPayload(const store::AgentTask& task) {
  base::Json j = base::Json::object();  // keys sorted
  j["blocked_reason"] = task.blocked_reason;
  j["error_kind"] = task.error_kind;
  j["id"] = task.id;
  j["runner_agent_id"] = task.runner_agent_id;
  j["scheduler_decision"] = task.scheduler_decision;
  j["status"] = task.status;
  j["title"] = task.title;
  j["type"] = task.type;
  j["updated_at"] = AgentTaskEventTime(task.updated_at);
  return base::Dump(j);
}

std::string AgentTaskChatNotificationPayload(const store::AgentTask& task) {
  base::Json j = base::Json::object();
  j["task_id"] = task.id;
  j["task_type"] = task.type;
  j["title"] = task.title;
  j["status"] = task.status;
  j["runner_agent_id"] = task.runner_agent_id;
  j["run_id"] = task.last_run_id;
  j["error_kind"] = task.error_kind;
  j["error"] = task.error;
  j["updated_at"] = AgentTaskEventTime(task.updated_at);
  if (task.completed_at) j["completed_at"] = AgentTaskEventTime(*task.completed_at);
  if (task.cancelled_at) j["cancelled_at"] = AgentTaskEventTime(*task.cancelled_at);
  if (!task.result_payload.empty()) {
    // A result that does not parse or is not an object is left out together with its derived keys;
    // the notification is still built.
    base::Result<base::Json> result = base::ParseJson(task.result_payload);
    if (result.ok() && result->is_object()) {
      if (auto it = result->find("summary"); it != result->end() && it->is_string()) j["summary"] = *it;
      if (auto it = result->find("created_issue_ids"); it != result->end() && it->is_array()) {
        j["created_issue_ids"] = *it;
      }
      if (auto it = result->find("candidate_count"); it != result->end() && it->is_number()) {
        const double count = it->get<double>();
        // Drops the fraction toward zero, so 2.9 becomes 2. Infinity and NaN become 0, since
        // converting them to an integer is undefined.
        j["candidate_count"] = std::isfinite(count) ? static_cast<int64_t>(std::trunc(count)) : int64_t{0};
      }
      // Moved last, because the lookups above still read from this object.
      j["result_payload"] = std::move(*result);
    }
  }
  return base::Dump(j);
}

void PublishAgentTaskEvent(const AgentTaskEventServices& deps, const base::Context&, std::string_view type,
                           const store::AgentTask& task) {
  if (!deps.bus) return;
  deps.bus->Publish(
      events::NewEvent(task.workspace_id, "", std::string(type), events::Payload(AgentTaskEventPayload(task))));
}

void PublishAgentTaskChatNotification(const AgentTaskEventServices& deps, const base::Context& ctx,
                                      std::string_view type, const store::AgentTask& task) {
  if (!deps.chat_event_store) return;
  std::string recipient(base::TrimSpace(task.created_by_agent_id));
  if (recipient.empty()) recipient = std::string(base::TrimSpace(deps.ceo_id));
  if (recipient.empty()) return;
  store::ChatEventAppendOptions opts;
  opts.workspace_id = deps.CurrentWorkspaceID();
  opts.agent_id = recipient;
  opts.type = std::string(type);
  opts.source = "system_agent_task";
  opts.payload = AgentTaskChatNotificationPayload(task);
  // Stored before it is published: the bus copy needs the id and creation time that the store
  // gives the event. If the append fails, no copy goes out.
  base::Result<store::ChatEvent> stored = deps.chat_event_store->Append(ctx, opts);
  if (!stored.ok() || !deps.bus) return;
  base::Result<base::Json> payload = base::ParseJson(opts.payload);
  if (!payload.ok()) return;
  (*payload)["event_id"] = stored->id;
  // The tenant here is the recipient, not the workspace, which tells this copy apart from the
  // workspace event of the same type.
  events::Event e = events::NewEvent(recipient, "system", std::string(type), events::Payload(base::Dump(*payload)));
  e.at_unix_nanos = stored->created_at;
  deps.bus->Publish(std::move(e));
}

void PublishAgentTaskTransitionEvents(const AgentTaskEventServices& deps, const base::Context& ctx,
                                      const store::AgentTask& before, const store::AgentTask& after) {
  // Checked apart from the status, so one change can announce both.
  if (before.scheduler_decision != after.scheduler_decision || before.blocked_reason != after.blocked_reason ||
      before.blocked_by_task_id != after.blocked_by_task_id) {
    PublishAgentTaskEvent(deps, ctx, "agent.task.scheduler_changed", after);
  }
  if (before.status == after.status) return;
  PublishAgentTaskEvent(deps, ctx, "agent.task.status_changed", after);
  if (!AgentTaskEndedStatus(after.status)) return;
  const std::string type = "agent.task." + after.status;
  PublishAgentTaskEvent(deps, ctx, type, after);
  PublishAgentTaskChatNotification(deps, ctx, type, after);
}

void WriteAgentTaskTransitionError(httpserver::ResponseWriter& rw, const base::Error& err) {
  WriteStoreErrorByKind(rw, err, 400);
}

}  // namespace velmar::server::tasks
