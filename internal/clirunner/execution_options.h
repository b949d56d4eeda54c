// Per-turn options of a coding-CLI turn, carried in the turn's context: the
// caller (a worker PR task, a scout task) steers one turn without touching
// the runner. Each With... copies the options already in the context, sets
// its own and returns a derived context, so options accumulate. Plain values.
#pragma once

#include <string>

#include "base/context.h"

namespace velmar::clirunner {

struct ExecutionContextOptions {
  std::string work_dir{};
  bool has_work_dir = false;
  bool fresh_session = false;
  std::string task_session_id{};
  bool has_task_session = false;
};

// The turn runs in dir instead of the runner's work folder.
base::Context WithWorkDir(const base::Context& ctx, const std::string& dir);
// The turn starts a new CLI session and leaves the stored one alone.
base::Context WithFreshSession(const base::Context& ctx);
// The turn runs in a session of its task: it resumes session_id when the
// driver accepts it, else starts fresh (an empty id is a fresh task session),
// and leaves the runner's session and history alone.
base::Context WithTaskSession(const base::Context& ctx, const std::string& session_id);
// The options in ctx; all empty and false without any.
ExecutionContextOptions ExecutionOptionsFromContext(const base::Context& ctx);

}  // namespace velmar::clirunner
