// Docker mode of a coding-CLI turn: the command built for the host becomes a
// `docker run` of the worker image with one host folder mounted, and a turn
// whose context ends stops and removes its container before it returns.
// Package-internal, exposed for the runner and its tests. Any thread may
// call these; container names come from one process-wide atomic counter.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "clirunner/driver.h"
#include "clirunner/execution_options.h"

namespace velmar::clirunner {

struct DockerWrappedCommand {
  Command command{};
  std::string container_name{};
};

// The docker client command running `host` in a container. Refuses a host
// or container folder holding ':' (it would split the -v mount).
base::Result<DockerWrappedCommand> WrapCommandForDocker(const Command& host, const DockerExecutionConfig& config);

// An argument naming the host folder, or a path inside it, rewritten to the
// container folder; any other argument unchanged.
std::string RewriteDockerPathArg(const std::string& arg, const std::string& host_dir,
                                 const std::string& container_dir);

// The container's "NAME=VALUE" entries, sorted: allowed names from the
// command's environment (nullopt: it inherits the daemon's, so none), then
// the config's own entries, then NO_COLOR=1 unless set.
std::vector<std::string> DockerContainerEnv(const std::optional<std::vector<std::string>>& command_env,
                                            const DockerExecutionConfig& config);

// `docker <args>`; with DOCKER_HOST unset and a colima socket in the home
// folder, the daemon's environment plus DOCKER_HOST pointing at it.
Command DockerCLICommand(const std::vector<std::string>& args);

// <home>/.colima/default/docker.sock when it exists and is not a folder.
std::string DefaultColimaDockerSocket();

// Watches ctx for one turn: when it ends, `docker stop --time 3` and then
// `docker rm -f` the container. The returned clean-up (safe to call more than
// once) ends the watch and waits for it, so after it returns a cancelled
// container is gone. A blank name watches nothing.
std::function<void()> StartDockerCancelCleanup(const base::Context& ctx, const std::string& container_name);

}  // namespace velmar::clirunner
