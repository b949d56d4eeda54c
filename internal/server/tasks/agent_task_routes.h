// The agent-task routes: create, list, read and change tasks through the
// store's transition rules, and run a scout task in the background. Every
// change publishes its agent.task.* events (agent_task_events.h).
#pragma once

#include <cstddef>
#include <vector>

#include "server/core/route_table.h"
#include "server/tasks/task_services.h"

namespace velmar::server::tasks {

inline constexpr size_t kAgentTaskBodyLimit = 1 << 20;

// GET/POST /v1/agent-tasks, GET/PATCH /v1/agent-tasks/{id},
// POST /v1/agent-tasks/{id}/run.
std::span<const RouteRow<TaskServices>> AgentTaskRoutes();

}  // namespace velmar::server::tasks
