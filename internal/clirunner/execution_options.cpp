/*
 * Keeps the options of one turn as a single value under one private context key. Each setter reads
 * the current value, changes its own fields in the copy and stores the whole in a derived context,
 * so the passed context stays as it was and a later call for the same field wins.
 */
#include "clirunner/execution_options.h"

namespace velmar::clirunner {

namespace {
const base::ContextKey<ExecutionContextOptions> kExecutionOptionsKey{"clirunner.execution_options"};
}  // namespace

ExecutionContextOptions ExecutionOptionsFromContext(const base::Context& ctx) {
  return ctx.ValueOr(kExecutionOptionsKey, ExecutionContextOptions{});
}

base::Context WithWorkDir(const base::Context& ctx, const std::string& dir) {
  ExecutionContextOptions opts = ExecutionOptionsFromContext(ctx);
  opts.work_dir = dir;
  opts.has_work_dir = true;
  return base::WithValue(ctx, kExecutionOptionsKey, std::move(opts));
}

base::Context WithDockerExecution(const base::Context& ctx, const DockerExecutionConfig& config) {
  ExecutionContextOptions opts = ExecutionOptionsFromContext(ctx);
  opts.mode = std::string(kExecutionModeDocker);
  opts.has_mode = true;
  opts.docker = config;
  opts.has_docker = true;
  return base::WithValue(ctx, kExecutionOptionsKey, std::move(opts));
}

base::Context WithFreshSession(const base::Context& ctx) {
  ExecutionContextOptions opts = ExecutionOptionsFromContext(ctx);
  opts.fresh_session = true;
  return base::WithValue(ctx, kExecutionOptionsKey, std::move(opts));
}

base::Context WithTaskSession(const base::Context& ctx, const std::string& session_id) {
  ExecutionContextOptions opts = ExecutionOptionsFromContext(ctx);
  opts.task_session_id = session_id;
  // Set even when session_id is empty, so that a fresh task session can be told apart from a turn
  // without one.
  opts.has_task_session = true;
  return base::WithValue(ctx, kExecutionOptionsKey, std::move(opts));
}

}  // namespace velmar::clirunner
