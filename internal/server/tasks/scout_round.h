// Scout rounds: one research parent that records the round and one queued
// scout task per topic (1 to 10), each run on its own through the
// agent-task API. Creating a round runs nothing; a repeated request with the
// same idempotency key answers the round as it stands. Also the two text
// helpers the scout automation shares with the rounds.
//
// Thread safety: plain functions over the task store of TaskServices; any
// thread. Two racing requests with one key get the same parent (the store's
// idempotent create) and, per topic, the same child.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/core/route_table.h"
#include "store/agent_task_store.h"

namespace velmar::server::tasks {

struct TaskServices;

struct ScoutRoundTopicRequest {
  std::string title{};
  std::string goal{};
  std::string reason{};
  std::string topic{};
  std::string runner_agent_id{};
  std::string provider{};
  std::optional<std::vector<std::string>> read_scope{};  // absent differs from empty in the payload
  int64_t max_issue_count = 0;
};

struct ScoutRoundCreateRequest {
  std::string id{};
  std::string idempotency_key{};
  std::string title{};
  std::string goal{};
  std::string reason{};
  std::string created_by_agent_id{};
  std::string runner_agent_id{};
  std::string provider{};
  std::optional<std::vector<std::string>> read_scope{};
  int64_t max_issue_count = 0;
  bool auto_start = false;
  std::vector<ScoutRoundTopicRequest> topics{};
};

struct ScoutRoundCreateResponse {
  store::AgentTask round{};
  std::vector<store::AgentTask> tasks{};
};

// Every refusal is checked before the parent exists, but for the per-topic
// ones: a bad topic leaves the parent queued with the children made before.
base::Result<ScoutRoundCreateResponse> CreateScoutRound(const base::Context& ctx, const TaskServices& deps,
                                                        const ScoutRoundCreateRequest& request);

// POST /v1/agent-tasks/actions/start-scout-round.
std::span<const RouteRow<TaskServices>> ScoutRoundRoutes();

// Each entry trimmed; blank entries and repeats dropped, first occurrences
// kept in order. An empty input gives an empty list.
std::vector<std::string> CompactStringList(const std::vector<std::string>& values);

// A key made of a free text: trimmed and lower-cased, every run of
// characters other than a-z, 0-9, ".", "_", ":" and "-" becomes one "-",
// hyphens trimmed from both ends, at most 96 bytes.
std::string NormalizeAgentTaskKey(std::string_view text);

}  // namespace velmar::server::tasks
