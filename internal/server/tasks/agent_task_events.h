// The announcements of agent-task changes: one agent.task.* bus event per
// change (tenant id the task's workspace), and for a task that ended a chat
// event for its creator, else the CEO. Every caller that changes a task
// through the store publishes with PublishAgentTaskTransitionEvents.
//
// Failures are dropped silently: an announcement never undoes or fails a
// change. Any thread may call these.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpserver/response.h"
#include "server/tasks/task_services.h"
#include "store/agent_task_store.h"

namespace velmar::server::tasks {

// One event of the given type for the task; nothing without a bus.
void PublishAgentTaskEvent(const AgentTaskEventServices& deps, const base::Context& ctx, std::string_view type,
                           const store::AgentTask& task);

// The events of one change, in order: agent.task.scheduler_changed when the
// scheduler decision, reason or blocking task differs; agent.task.status_changed
// when the status differs, then for failed, cancelled and completed the
// event of that name and the chat notification.
void PublishAgentTaskTransitionEvents(const AgentTaskEventServices& deps, const base::Context& ctx,
                                      const store::AgentTask& before, const store::AgentTask& after);

// Appends the chat event (source "system_agent_task") for the task's
// creator, else the CEO, and publishes its bus copy with "event_id" added.
void PublishAgentTaskChatNotification(const AgentTaskEventServices& deps, const base::Context& ctx,
                                      std::string_view type, const store::AgentTask& task);

// The JSON payload of those two, keys sorted (event bus form).
std::string AgentTaskEventPayload(const store::AgentTask& task);
std::string AgentTaskChatNotificationPayload(const store::AgentTask& task);

// The reply for a failed store change: 409 for an invalid transition, 404
// for a missing row or a text that says "not found", else 400.
void WriteAgentTaskTransitionError(httpserver::ResponseWriter& rw, const base::Error& err);

}  // namespace velmar::server::tasks
