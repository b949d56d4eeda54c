// The instruction text an agent receives for one scout run, and the
// scout task's input payload it is built from. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/agent_task_store.h"

namespace velmar::agenttasks {

// The JSON object in a scout task's input payload; absent keys stay empty.
struct ScoutTaskPayload {
  std::string topic{};
  std::string provider{};
  std::vector<std::string> read_scope{};
  int64_t max_issue_count = 0;
};

// An empty text (or null) gives empty values; anything that is not an
// object with these keys of these types is an error.
base::Result<ScoutTaskPayload> DecodeScoutTaskPayload(const std::string& raw);

// "agent_task:<task id>:<run id>": the source a scout run's issues carry.
std::string ScoutIssueSource(const std::string& task_id, const std::string& run_id);

// The English prompt of one run of a read-only scout task.
base::Result<std::string> BuildScoutPrompt(const store::AgentTask& task, const store::AgentTaskRun& run);

}  // namespace velmar::agenttasks
