// Per-turn options of a coding-CLI turn, carried in the turn's context: the
// caller (a worker PR task, a scout task) steers one turn without touching
// the runner. Each With... copies the options already in the context, sets
// its own and returns a derived context, so options accumulate. Plain values.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"

namespace velmar::clirunner {

// Where a coding-CLI turn runs.
inline constexpr std::string_view kExecutionModeHost = "host";
inline constexpr std::string_view kExecutionModeDocker = "docker";

// A turn run inside a container of the worker image, with one host folder
// mounted. Blank texts take the defaults noted.
struct DockerExecutionConfig {
  std::string image{};               // "velmar-worker:latest"
  std::string container_name{};      // "velmar-worker-<n>"
  std::string host_work_dir{};       // the command's working folder
  std::string container_work_dir{};  // "/workspace"
  std::string network{};             // docker's default
  std::vector<std::string> env_allowlist{};  // none: LANG, LC_ALL, NO_COLOR
  std::map<std::string, std::string> env{};  // set in the container
};

struct ExecutionContextOptions {
  std::string work_dir{};
  bool has_work_dir = false;
  std::string mode{};  // kExecutionModeHost or kExecutionModeDocker
  bool has_mode = false;
  DockerExecutionConfig docker{};
  bool has_docker = false;
  bool fresh_session = false;
  std::string task_session_id{};
  bool has_task_session = false;
};

// The turn runs in dir instead of the runner's work folder.
base::Context WithWorkDir(const base::Context& ctx, const std::string& dir);
// The turn runs inside a container (mode "docker") with these settings.
base::Context WithDockerExecution(const base::Context& ctx, const DockerExecutionConfig& config);
// The turn starts a new CLI session and leaves the stored one alone.
base::Context WithFreshSession(const base::Context& ctx);
// The turn runs in a session of its task: it resumes session_id when the
// driver accepts it, else starts fresh (an empty id is a fresh task session),
// and leaves the runner's session and history alone.
base::Context WithTaskSession(const base::Context& ctx, const std::string& session_id);
// The options in ctx; all empty and false without any.
ExecutionContextOptions ExecutionOptionsFromContext(const base::Context& ctx);

}  // namespace velmar::clirunner
