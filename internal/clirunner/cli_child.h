// One run of a coding CLI as a child process, for the runner: the child
// leads its own process group; its standard input is fed and its standard
// error collected by one helper thread while the calling thread reads
// standard output line by line. The end of the context, or a line too long
// to accept, kills the whole group at once; reads then take what is already
// in the pipes and stop, so a grandchild that left the group cannot hold the
// run open. Once the child itself has exited the pipes are read for a short
// grace time only, and when the run ends its group and every process that
// carries the run's scope variable (VELMAR_CLI_SCOPE, set in the child's
// environment and inherited by what it starts) are killed. A run that prints
// nothing for its silence limit is killed the same way. Package-internal.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "clirunner/driver.h"

namespace velmar::clirunner::detail {

struct CLIChildOutcome {
  std::string stdout_text{};  // every line read, each with "\n"
  std::string stderr_text{};
  base::Error start_err{};  // the child did not start
  base::Error scan_err{};   // reading stdout failed (a line over the limit)
  base::Error wait_err{};   // "exit status 1", "signal: killed"; none on success
  bool silenced = false;    // killed by the silence limit
};

// How long a run may go without a line of output before its group is
// killed; zero: no limit. Lines for which is_retry_notice holds (a CLI's
// "reconnecting" notices) do not count as output: a CLI that only retries a
// dead endpoint is as stuck as a silent one.
struct CLISilenceLimit {
  std::chrono::milliseconds limit{0};
  std::function<bool(std::string_view line)> is_retry_notice{};
};

// Called for each line of stdout, without its "\n".
using CLILineFunc = std::function<void(std::string_view line)>;

// Runs cmd to its end. The child's environment is cmd.env, or the daemon's
// through MergeEnv when cmd has none. Lines longer than max_line fail the
// scan.
CLIChildOutcome RunCLIChild(const base::Context& ctx, const Command& cmd, size_t max_line, const CLILineFunc& on_line,
                            const CLISilenceLimit& silence = {});

}  // namespace velmar::clirunner::detail
