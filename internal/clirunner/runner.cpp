#include "clirunner/runner.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/format.h"
#include "base/utf8.h"
#include "clirunner/cli_child.h"
#include "clirunner/docker_execution.h"
#include "clirunner/execution_options.h"
#include "clirunner/failure.h"
#include "clirunner/handoff.h"
#include "clirunner/request_guard.h"
#include "runtime/compaction.h"
#include "runtime/message_trace.h"
#include "runtime/stream.h"
#include "runtime/turn_context.h"

namespace velmar::clirunner {

namespace {

constexpr std::string_view kCurrentInputHeading = "현재 사용자 입력:\n";
constexpr std::string_view kStdinSectionBreak = "\n\n---\n\n";
constexpr std::string_view kMCPDepthVar = "VELMAR_MCP_DEPTH";

// Bytes / 4 + 1, 0 for an empty text: the coding-agent estimate.
int64_t EstimateCLITokens(std::string_view text) {
  return text.empty() ? 0 : static_cast<int64_t>(text.size() / 4 + 1);
}

base::Error CLIFailure(const std::string& provider, std::string_view kind, std::string detail, base::Error cause) {
  return FailureError{provider, std::string(kind), std::move(detail), std::move(cause)}.ToError();
}

// The private folder of one run: made 0700 under the daemon's temporary
// folder, removed with everything in it when the run ends.
class CLIRunFolder {
 public:
  CLIRunFolder() = default;
  CLIRunFolder(const CLIRunFolder&) = delete;
  CLIRunFolder& operator=(const CLIRunFolder&) = delete;
  ~CLIRunFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  base::Error Create() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velmar-cli-run-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return base::ErrnoError("mkdtemp", pattern, errno);
    path_ = pattern;
    return base::Error();
  }

  // name inside the folder, written 0600 (a file of that name is an error).
  base::Result<std::string> Write(const std::string& name, std::string_view content) const {
    if (name.empty() || name.find('/') != std::string::npos) return base::Error::New("bad run file name " + name);
    const std::string path = path_ + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::ErrnoError("create", path, errno);
    if (base::Error err = base::WriteAll(fd, path, content)) {
      ::close(fd);
      return err;
    }
    if (::close(fd) != 0) return base::ErrnoError("close", path, errno);
    return path;
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

constexpr std::string_view kMCPRunTokenFileName = "mcp-run-token";
constexpr std::string_view kMCPConfigFileName = "mcp.json";

void AddCapabilityExtra(const Driver& driver, std::map<std::string, std::string>& extra) {
  const std::optional<DriverCapabilities> caps = driver.Capabilities();
  if (!caps) return;
  if (!caps->streaming_mode.empty()) extra["streaming_mode"] = caps->streaming_mode;
  if (!caps->session_mode.empty()) extra["session_mode"] = caps->session_mode;
  if (!caps->usage_visibility.empty()) extra["usage_visibility"] = caps->usage_visibility;
}

}  // namespace

std::map<std::string, int64_t> EstimateCLIBrainSectionTokens(std::string_view brain_context) {
  static constexpr std::array<std::string_view, 6> kSections = {"working-state", "related",          "decisions",
                                                                "in-progress",   "user-preferences", "open-questions"};
  std::map<std::string, int64_t> out;
  if (brain_context.empty()) return out;
  for (std::string_view name : kSections) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    const size_t start = brain_context.find(open);
    const size_t end = brain_context.find(close);
    if (start == std::string_view::npos || end == std::string_view::npos || end < start) continue;
    out[std::string(name)] = static_cast<int64_t>((end + close.size() - start) / 4 + 1);
  }
  return out;
}

base::Result<std::unique_ptr<Runner>> Runner::New(Config cfg) {
  if (!cfg.driver) return base::Error::New("clirunner.New: cfg.Driver is nil");
  if (cfg.context_compaction.preserve_recent <= 0 && cfg.context_compaction.max_estimated_tokens <= 0) {
    cfg.context_compaction = runtime::DefaultHandoffCompactionConfig();
  }
  std::string session_id = cfg.driver->ValidateSessionID(cfg.session_id) ? cfg.session_id : "";
  std::vector<runtime::Message> handoff = std::move(cfg.handoff);  // lives on as the pending hand-off only
  cfg.handoff.clear();
  std::unique_ptr<Runner> runner(new Runner(std::move(cfg)));
  std::lock_guard<std::mutex> l(runner->mu_);
  runner->session_id_ = std::move(session_id);
  runner->pending_handoff_ = std::move(handoff);
  return runner;
}

std::vector<runtime::Message> Runner::Messages() {
  std::lock_guard<std::mutex> l(mu_);
  return history_;
}

std::string Runner::SessionID() {
  std::lock_guard<std::mutex> l(mu_);
  return session_id_;
}

std::string Runner::DriverName() const { return cfg_.driver->Name(); }

base::Result<runtime::TurnSummary> Runner::RetryInFreshSession(const base::Context& ctx, const std::string& input,
                                                               const std::string& stale_session_id,
                                                               const std::vector<runtime::Message>& history) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (session_id_ == stale_session_id) session_id_.clear();
    if (pending_handoff_.empty()) pending_handoff_ = history;
  }
  runtime::Message note;
  note.role = std::string(runtime::kRoleAssistant);
  note.content.push_back(runtime::ContentBlock::TextBlock(std::string(kStaleSessionNote)));
  note.created_at = base::NowUnixMillis();
  if (const runtime::Sink sink = runtime::SinkFromContext(ctx)) {
    (void)runtime::StreamFromMessages(ctx, sink, {note});
  }
  base::Result<runtime::TurnSummary> again = RunTurn(ctx, input);  // without a session: no second retry
  if (!again.ok()) return again;
  again->assistant_messages.insert(again->assistant_messages.begin(), note);
  again->context_breakdown.rotation_reason = std::string(kRotationStaleSession);
  return again;
}

base::Result<runtime::TurnSummary> Runner::RunTurn(const base::Context& ctx, const std::string& input) {
  const int64_t started_ms = base::NowUnixMillis();
  Driver& driver = *cfg_.driver;
  const std::string name = driver.Name();

  std::string session_id;
  std::vector<runtime::Message> history;
  std::vector<runtime::Message> handoff;
  {
    std::lock_guard<std::mutex> l(mu_);
    session_id = session_id_;
    history = history_;
    handoff = pending_handoff_;
  }

  // Per-turn options, then the session of this turn.
  const ExecutionContextOptions options = ExecutionOptionsFromContext(ctx);
  std::string work_dir = cfg_.work_dir;
  if (options.has_work_dir && !options.work_dir.empty()) work_dir = options.work_dir;
  std::string execution_mode = cfg_.execution_mode;
  if (options.has_mode) execution_mode = options.mode;
  if (execution_mode.empty()) execution_mode = std::string(kExecutionModeHost);
  const DockerExecutionConfig docker_config = options.has_docker ? options.docker : cfg_.docker_config;
  const bool docker_mode = execution_mode == kExecutionModeDocker;
  std::string rotation_reason;
  bool task_scoped = false;
  bool fresh = false;
  std::string task_session_mode;
  if (options.has_task_session) {
    task_scoped = true;
    const bool resume = driver.ValidateSessionID(options.task_session_id);
    session_id = resume ? options.task_session_id : "";
    task_session_mode = resume ? "resume" : "fresh";
    handoff.clear();
    rotation_reason = std::string(kRotationTaskScopedPrefix) + task_session_mode;
  } else if (options.fresh_session) {
    fresh = true;
    session_id.clear();
    handoff.clear();
    rotation_reason = std::string(kRotationFreshSession);
  }

  // A resumed conversation whose mirror outgrew its limit starts over in a
  // new CLI session that gets the compacted history as its hand-off.
  if (!task_scoped && !session_id.empty() && !history.empty()) {
    runtime::CompactionResult compacted = runtime::Compact(history, cfg_.context_compaction);
    if (compacted.removed_count > 0) {
      {
        std::lock_guard<std::mutex> l(mu_);
        session_id_.clear();
      }
      session_id.clear();
      handoff = std::move(compacted.messages);
      rotation_reason = std::string(kRotationCompacted);
    }
  }

  // Standard input: brain context, hand-off, then the input.
  std::string stdin_body = input;
  std::string brain_context;
  if (cfg_.context_func) {
    base::Result<std::string> brain = cfg_.context_func(ctx, input);
    if (brain.ok()) brain_context = std::string(base::TrimSpace(*brain));
    if (!brain_context.empty()) {
      stdin_body = brain_context + std::string(kStdinSectionBreak) + std::string(kCurrentInputHeading) + input;
    }
  }
  std::string handoff_text;
  if (session_id.empty() && !handoff.empty()) {
    if (brain_context.empty()) stdin_body = std::string(kCurrentInputHeading) + input;
    handoff_text = FormatHandoff(handoff);
    stdin_body = handoff_text + std::string(kStdinSectionBreak) + stdin_body;
  }

  std::map<std::string, std::string> extra_env = cfg_.env;
  std::map<std::string, std::string> mcp_server_env = cfg_.mcp_server_env;
  if (const int64_t depth = runtime::MCPDepthFromContext(ctx); depth > 0) {
    extra_env[std::string(kMCPDepthVar)] = std::to_string(depth);
    mcp_server_env[std::string(kMCPDepthVar)] = std::to_string(depth);
  }

  std::string system_prompt = cfg_.system_prompt;
  std::string instructions_file = cfg_.instructions_file;
  std::string mcp_config_file = cfg_.mcp_config_file;

  // The run's private folder: its TMPDIR (what a CLI leaves in its temporary
  // folder goes with the run) and its settings. The control-plane entry of
  // this run carries a secret registered for this agent only, written to a
  // file of the folder (never into a command line); the daemon refuses calls
  // whose secret is unknown or belongs to another agent.
  CLIRunFolder run_folder;
  if (base::Error err = run_folder.Create()) {
    return CLIFailure(name, kFailureStartFailed, fmt::format("{} run folder: {}", name, err.Message()), err);
  }
  if (!docker_mode) extra_env["TMPDIR"] = run_folder.path();
  MCPRunRegistry::Registration mcp_run;
  if (!cfg_.mcp_server_name.empty() && !cfg_.mcp_server_command.empty()) {
    if (cfg_.mcp_runs) {
      mcp_run = cfg_.mcp_runs->Register(cfg_.agent_id);
      base::Result<std::string> token_file = run_folder.Write(std::string(kMCPRunTokenFileName), mcp_run.token());
      if (!token_file.ok()) {
        return CLIFailure(name, kFailureStartFailed, fmt::format("{} run folder: {}", name, token_file.error().Message()),
                          token_file.error());
      }
      mcp_server_env[std::string(kMCPRunTokenFileVar)] = *token_file;
    }
    base::Result<std::string> config_file = run_folder.Write(
        std::string(kMCPConfigFileName), MCPServersConfigText(cfg_.mcp_server_name, cfg_.mcp_server_command,
                                                              cfg_.mcp_server_args, mcp_server_env, false));
    if (!config_file.ok()) {
      return CLIFailure(name, kFailureStartFailed, fmt::format("{} run folder: {}", name, config_file.error().Message()),
                        config_file.error());
    }
    mcp_config_file = *config_file;
  }
  detail::GuardTempFiles guard_files;  // removed when the turn returns
  if (cfg_.egress_guard) {
    detail::CLIRequestGuardInput guard_in{name,           cfg_.agent_id,     stdin_body,        system_prompt,
                                          brain_context,  handoff_text,      instructions_file, mcp_config_file,
                                          mcp_server_env, cfg_.egress_report};
    base::Result<detail::GuardedCLIRequest> guarded =
        detail::GuardCLIRequest(ctx, *cfg_.egress_guard, guard_in, guard_files);
    if (!guarded.ok()) {
      return CLIFailure(name, kFailurePermissionDenied,
                        fmt::format("{} egress guard: {}", name, guarded.error().Message()), guarded.error());
    }
    stdin_body = std::move(guarded->stdin_body);
    system_prompt = std::move(guarded->system_prompt);
    instructions_file = std::move(guarded->instructions_file);
    mcp_config_file = std::move(guarded->mcp_config_file);
  }

  CommandOptions command_opts;
  command_opts.stdin_data = stdin_body;
  command_opts.session_id = session_id;
  command_opts.system_prompt = system_prompt;
  command_opts.instructions_file = instructions_file;
  command_opts.skills_dir = cfg_.skills_dir;
  command_opts.work_dir = work_dir;
  command_opts.env = extra_env;
  command_opts.mcp_server_name = cfg_.mcp_server_name;
  command_opts.mcp_server_command = cfg_.mcp_server_command;
  command_opts.mcp_server_args = cfg_.mcp_server_args;
  command_opts.mcp_server_env = mcp_server_env;
  command_opts.mcp_config_file = mcp_config_file;
  Command command = driver.BuildCommand(command_opts);
  std::string container_name;
  if (docker_mode) {
    base::Result<DockerWrappedCommand> wrapped = WrapCommandForDocker(command, docker_config);
    if (!wrapped.ok()) {
      return CLIFailure(name, kFailureStartFailed,
                        fmt::format("{} docker execution config: {}", name, wrapped.error().Message()),
                        wrapped.error());
    }
    command = std::move(wrapped->command);
    container_name = std::move(wrapped->container_name);
  }
  // Stops and removes the container of a cancelled turn before the turn returns.
  struct DockerCleanupAtReturn {
    std::function<void()> cleanup;
    ~DockerCleanupAtReturn() { cleanup(); }
  } docker_cleanup{docker_mode ? StartDockerCancelCleanup(ctx, container_name) : std::function<void()>([] {})};

  // A turn whose caller set no deadline still ends: the runner's own bound.
  base::CancellableContext bounded = base::WithCancel(ctx);
  const bool own_deadline = cfg_.turn_timeout.count() > 0 && !ctx.Deadline().has_value();
  if (own_deadline) bounded = base::WithTimeout(ctx, cfg_.turn_timeout);
  struct CancelAtReturn {
    std::function<void()> cancel;
    ~CancelAtReturn() { cancel(); }
  } cancel_bounded{bounded.cancel};
  const runtime::Sink sink = runtime::SinkFromContext(ctx);
  bool streamed = false;
  detail::CLISilenceLimit silence{cfg_.silence_limit,
                                  [&driver](std::string_view line) { return driver.IsRetryNotice(line); }};
  detail::CLIChildOutcome child = detail::RunCLIChild(
      bounded.ctx, command, kMaxCLIOutputLine,
      [&](std::string_view line) {
        if (sink && driver.StreamLine(ctx, line, sink)) streamed = true;
      },
      silence);
  if (child.start_err) {
    std::string kind = ClassifyCLIStartError(child.start_err);
    if (docker_mode && kind == kFailureMissingBinary) kind = std::string(kFailureDockerUnavailable);
    return CLIFailure(name, kind.empty() ? kFailureSubprocessFailed : kind,
                      fmt::format("{} start: {}", name, child.start_err.Message()), child.start_err);
  }
  if (child.scan_err) return base::Error::Wrap(name + " stdout scan", child.scan_err);
  if (child.wait_err || child.silenced) {
    base::Error ctx_err = ctx.Err();
    // Which limit ended the turn, first in the text.
    std::string limit_text;
    if (child.silenced) {
      limit_text = fmt::format("no output for {} (silence limit), killed; ",
                               base::FormatDuration(std::chrono::nanoseconds(cfg_.silence_limit)));
      if (!ctx_err) ctx_err = base::Error::Of(base::kErrDeadlineExceeded);
    } else if (!ctx_err && own_deadline && bounded.ctx.Err()) {
      ctx_err = bounded.ctx.Err();
      limit_text = fmt::format("turn time-out of {} reached, killed; ",
                               base::FormatDuration(std::chrono::nanoseconds(cfg_.turn_timeout)));
    } else if (ctx_err && ctx_err.Is(base::kErrDeadlineExceeded)) {
      limit_text = "the turn's deadline passed, killed; ";
    }
    // The CLI lost the session it was asked to resume (its own files are
    // gone): the turn starts a new CLI session with the mirrored history as
    // its hand-off, once, and says so.
    if (!ctx_err && !task_scoped && !session_id.empty() &&
        IsStaleCLISessionText(child.stderr_text + "\n" + child.stdout_text)) {
      return RetryInFreshSession(ctx, input, session_id, history);
    }
    const base::Error wait_err = child.wait_err ? child.wait_err : base::Error::New("signal: killed");
    const CLIFailureContext fail_ctx{&command, stdin_body.size(), !session_id.empty(), ctx_err};
    // A pure check: it must work for a turn whose context has just ended.
    const std::string detail = RedactCLIFailureDetail(
        base::WithoutCancel(ctx), cfg_.egress_guard.get(),
        limit_text + CLIFailureDetail(wait_err, child.stdout_text, child.stderr_text, fail_ctx), name, cfg_.agent_id);
    std::string kind = ClassifyCLIFailure(wait_err, child.stdout_text, child.stderr_text, fail_ctx);
    return CLIFailure(name, kind.empty() ? kFailureSubprocessFailed : kind,
                      fmt::format("{} subprocess: {}", name, detail), ctx_err ? ctx_err : wait_err);
  }

  base::Result<StreamResult> parsed_result = driver.ParseStream(child.stdout_text);
  if (!parsed_result.ok()) {
    return CLIFailure(name, kFailureParseError,
                      fmt::format("{} parse stream: {}", name, parsed_result.error().Message()), parsed_result.error());
  }
  StreamResult parsed = std::move(*parsed_result);
  const int64_t now_ms = base::NowUnixMillis();
  for (runtime::Message& m : parsed.assistant_messages) {
    if (m.created_at == 0) m.created_at = now_ms;
  }
  if (sink && !streamed) (void)runtime::StreamFromMessages(ctx, sink, parsed.assistant_messages);

  runtime::TurnSummary summary;
  summary.assistant_messages = parsed.assistant_messages;
  // The CLI ran its tools itself; the turn's record keeps what it called
  // (the CLIs' streams carry no result the drivers keep).
  for (const runtime::Message& m : summary.assistant_messages) {
    for (const runtime::ContentBlock& b : m.content) {
      if (b.type == runtime::kBlockToolUse) summary.tool_calls.push_back({.tool_name = b.name, .input = b.input});
    }
  }
  summary.iterations = 1;
  summary.stop_reason = parsed.stop_reason.empty() ? "end_turn" : parsed.stop_reason;
  runtime::ContextBreakdown& breakdown = summary.context_breakdown;
  breakdown.provider = name;
  breakdown.request_count = 1;
  breakdown.brain_context_tokens = EstimateCLITokens(brain_context);
  breakdown.current_input_tokens = EstimateCLITokens(input);
  breakdown.request_total_tokens = EstimateCLITokens(stdin_body);
  breakdown.stdin_bytes = static_cast<int64_t>(stdin_body.size());
  breakdown.handoff_bytes = static_cast<int64_t>(handoff_text.size());
  breakdown.brain_context_bytes = static_cast<int64_t>(brain_context.size());
  breakdown.brain_section_tokens = EstimateCLIBrainSectionTokens(brain_context);
  breakdown.rotation_reason = rotation_reason;
  AddCapabilityExtra(driver, breakdown.extra);
  if (execution_mode != kExecutionModeHost) {
    breakdown.extra["execution_mode"] = execution_mode;
    if (!docker_config.image.empty()) breakdown.extra["container_image"] = docker_config.image;
    if (!container_name.empty()) breakdown.extra["container_name"] = container_name;
  }
  if (task_scoped) {
    breakdown.extra["task_session_mode"] = task_session_mode;
    if (!parsed.session_id.empty()) breakdown.extra["task_cli_session_id"] = parsed.session_id;
  }
  if (std::optional<runtime::MessageTraceSummary> trace =
          runtime::BuildCLIMessageTrace(runtime::MessageTraceConfigFromContext(ctx), name, stdin_body, handoff_text,
                                        brain_context, input, rotation_reason)) {
    breakdown.message_traces.push_back(std::move(*trace));
  }

  if (!task_scoped) {
    runtime::Message user = runtime::Message::UserText(input);
    user.created_at = started_ms;
    std::lock_guard<std::mutex> l(mu_);
    if (!parsed.session_id.empty() && !fresh) session_id_ = parsed.session_id;
    history_.push_back(std::move(user));
    history_.insert(history_.end(), parsed.assistant_messages.begin(), parsed.assistant_messages.end());
    pending_handoff_.clear();
  }
  return summary;
}

}  // namespace velmar::clirunner
