// The coding-CLI runner: the Runner of an agent whose turns an external
// coding CLI (claude, codex, gemini) answers. One turn is one child process:
// the runner composes the child's standard input, has the driver build the
// command line, runs the child as the leader of its own process group,
// streams each output line live through the driver and parses the whole
// output at the end. It keeps the CLI's session id for the next turn, mirrors
// every turn into its own history and, when that history outgrows its limit,
// starts a new CLI session with a written hand-off. The end of the turn's
// context, the runner's own turn time-out (for a context without deadline)
// and its silence limit kill the child's group. Each run gets a private
// folder (its TMPDIR, its settings files, the control-plane entry with a
// secret of this run), removed when the run ends.
//
// Thread-safety: RunTurn, Messages, SessionID and DriverName may be called
// from any thread; the session id, history and pending hand-off are guarded
// by one mutex that is never held while a child runs. Turns of one runner
// are meant to run one at a time (the supervisor does so).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "clirunner/driver.h"
#include "clirunner/execution_options.h"
#include "clirunner/mcp_run_registry.h"
#include "egressguard/egress_guard.h"
#include "runtime/compaction_result.h"
#include "runtime/conversation.h"
#include "runtime/turn.h"

namespace velmar::clirunner {

// Brain context of a turn: (context, input) -> text.
using ContextFunc = std::function<base::Result<std::string>(const base::Context& ctx, const std::string& input)>;
// Receives each egress report of the runner's checks.
using EgressReportFunc =
    std::function<void(const egressguard::EgressMeta& meta, const egressguard::EgressReport& report)>;

struct Config {
  std::shared_ptr<Driver> driver{};  // required
  std::string agent_id{};
  std::string system_prompt{};  // given to the driver on turns without a session
  std::string session_id{};     // a stored CLI session to resume; kept only when the driver accepts it
  std::string instructions_file{};
  std::string skills_dir{};
  std::string work_dir{};
  std::map<std::string, std::string> env{};
  std::vector<runtime::Message> handoff{};  // handed over on the first turn without a session
  std::string mcp_server_name{};
  std::string mcp_server_command{};
  std::vector<std::string> mcp_server_args{};
  std::map<std::string, std::string> mcp_server_env{};
  std::string mcp_config_file{};
  ContextFunc context_func{};
  runtime::CompactionConfig context_compaction{};                  // both <= 0: 8 recent messages, 12000 tokens
  std::string execution_mode{};                                    // "" = host; a turn's option replaces it
  DockerExecutionConfig docker_config{};                           // docker mode; a turn's option replaces it
  std::shared_ptr<const egressguard::EgressGuard> egress_guard{};  // may be none
  EgressReportFunc egress_report{};                                // may be none
  // Registers each run's secret for the control-plane entry; none: the
  // entry carries no secret (and the daemon refuses its calls).
  std::shared_ptr<MCPRunRegistry> mcp_runs{};
  // The bound of a turn whose context has no deadline of its own; zero:
  // none.
  std::chrono::milliseconds turn_timeout{0};
  // A child that prints no line for this long is killed; zero: no limit.
  std::chrono::milliseconds silence_limit{0};
};

// Rotation reasons of the turn summary.
inline constexpr std::string_view kRotationCompacted = "mirrored_history_compacted";
inline constexpr std::string_view kRotationTaskScopedPrefix = "task_scoped_";
inline constexpr std::string_view kRotationFreshSession = "per_turn_fresh_session";
// A resumed CLI session the CLI no longer knew: the turn ran in a new one.
inline constexpr std::string_view kRotationStaleSession = "stale_cli_session";
// What the turn says when that happened.
inline constexpr std::string_view kStaleSessionNote =
    "(이전 CLI 세션을 찾을 수 없어 새 CLI 세션에서 이어갑니다.)";
// The longest output line accepted.
inline constexpr size_t kMaxCLIOutputLine = size_t{8} << 20;

class Runner final : public runtime::Runner {
 public:
  // Fails with "clirunner.New: cfg.Driver is nil" without a driver.
  static base::Result<std::unique_ptr<Runner>> New(Config cfg);

  // One turn. Failures of the child come back as FailureError (AsFailureError).
  base::Result<runtime::TurnSummary> RunTurn(const base::Context& ctx, const std::string& input) override;
  // A copy of the mirrored history.
  std::vector<runtime::Message> Messages() override;
  std::string SessionID() override;
  std::string DriverName() const;

 private:
  explicit Runner(Config cfg) : cfg_(std::move(cfg)) {}
  // The turn again without the stale session, the mirrored history handed
  // over; the note leads its messages.
  base::Result<runtime::TurnSummary> RetryInFreshSession(const base::Context& ctx, const std::string& input,
                                                         const std::string& stale_session_id,
                                                         const std::vector<runtime::Message>& history);

  const Config cfg_;  // never changes after New
  std::mutex mu_;
  std::string session_id_ VELMAR_GUARDED_BY(mu_);
  std::vector<runtime::Message> history_ VELMAR_GUARDED_BY(mu_);
  std::vector<runtime::Message> pending_handoff_ VELMAR_GUARDED_BY(mu_);
};

// Estimated tokens of each brain-context section found in brain_context
// (working-state, related, decisions, in-progress, user-preferences,
// open-questions); empty when none is found.
std::map<std::string, int64_t> EstimateCLIBrainSectionTokens(std::string_view brain_context);

}  // namespace velmar::clirunner
