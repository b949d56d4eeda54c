// The work of `bash`; its row is in shell_tools.cpp, its texts in specs/bash.*.

#include <array>
#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <re2/re2.h>

#include "base/format.h"
#include "base/process.h"
#include "base/utf8.h"
#include "tools/files/command_validation.h"
#include "tools/files/shell_tools.h"

namespace velmar::tools {

namespace {

// Refused outright, before any validation, in every mode.
constexpr std::array<std::string_view, 5> kBlockedPatterns = {
    R"re(\brm\s+(-[a-zA-Z]*r[a-zA-Z]*f|-[a-zA-Z]*f[a-zA-Z]*r|-r\s+-f|-f\s+-r)\s+/\s*$)re",
    R"re(\bmkfs\.[a-zA-Z0-9]+\b)re",
    R"re(\bdd\s+.*\bof=/dev/(sd[a-z]|nvme|hd[a-z]|disk))re",
    R"re(:\s*\(\s*\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;\s*:)re",
    R"re(>\s*/dev/(sd[a-z]|nvme|hd[a-z]|disk))re",
};

const std::vector<std::unique_ptr<RE2>>& BlockedPatterns() {
  static const auto* compiled = [] {
    auto* list = new std::vector<std::unique_ptr<RE2>>();
    RE2::Options options;
    options.set_log_errors(false);
    for (std::string_view pattern : kBlockedPatterns) {
      list->push_back(std::make_unique<RE2>(pattern, options));
    }
    return list;
  }();
  return *compiled;
}

constexpr std::string_view kTruncatedLine = "\n[output truncated: reached 10 MiB cap]\n";

// Our own bash folds its standard error into standard output, so both reach
// one pipe in the order the child writes them, and then becomes `bash -c
// <command>` with the same arguments, name and process group.
constexpr std::string_view kMergeStderrScript = R"(exec 2>&1; exec -a bash "$BASH" -c "$1")";

}  // namespace

base::Result<std::string> detail::RunBash(ToolCall& call, runtime::PermissionMode mode, const std::string& workspace) {
  const base::Context& ctx = call.ctx();
  std::string command;
  int64_t timeout_seconds = 0;
  VELMAR_RETURN_IF_ERROR(call.Fields().String("command", &command).Int("timeout_seconds", &timeout_seconds).Decoded());
  if (command.empty()) return base::Error::New("bash: command is required");
  if (timeout_seconds <= 0) timeout_seconds = kBashDefaultTimeoutSeconds;
  // No upper limit: a number too large for milliseconds means no end (the
  // process layer saturates the deadline), and the answer names the number
  // as given.
  constexpr int64_t kMaxWholeSeconds = std::chrono::milliseconds::max().count() / 1000;
  const std::chrono::milliseconds timeout = timeout_seconds > kMaxWholeSeconds
                                                ? std::chrono::milliseconds::max()
                                                : std::chrono::milliseconds(timeout_seconds * 1000);

  const auto& blocked = BlockedPatterns();
  for (size_t i = 0; i < blocked.size(); ++i) {
    if (RE2::PartialMatch(command, *blocked[i])) {
      return base::Error::New(
          fmt::format("bash: command blocked by safety pattern {}", base::Quote(kBlockedPatterns[i])));
    }
  }

  ValidationResult verdict = ValidateCommand(command, mode, workspace);
  std::string prefix;
  if (verdict.kind == ValidationKind::kBlock) {
    return base::Error::New("bash: validation blocked: " + verdict.reason);
  }
  if (verdict.kind == ValidationKind::kWarn) prefix = "[warning] " + verdict.message + "\n";

  base::ProcessOptions options;
  options.argv = {"bash", "-c", std::string(kMergeStderrScript), "bash", command};
  base::RunLimits limits;
  limits.timeout = timeout;
  limits.stdout_cap = kBashMaxOutputBytes;
  limits.stderr_cap = 64 * 1024;  // only the wrapper's own failure can land here
  base::Result<base::ProcessResult> run = base::Run(ctx, options, std::move(limits));
  if (!run.ok()) {
    base::Error ended = ctx.Err();
    if (base::Is(ended, base::kErrDeadlineExceeded)) {
      return base::Result<std::string>(prefix,
                                       base::Error::New(fmt::format("bash: timed out after {}s", timeout_seconds)));
    }
    if (ended) return base::Result<std::string>(prefix, ended);
    return base::Result<std::string>(prefix, base::Error::Wrap("bash", run.error()));
  }

  std::string text = std::move(prefix);
  text += run->stdout;
  if (run->stdout_truncated) text += kTruncatedLine;
  text += run->stderr;
  if (!base::ValidUTF8(text)) text = base::ToValidUTF8(text);

  base::Error ctx_err = ctx.Err();
  if (run->timed_out || (run->canceled && base::Is(ctx_err, base::kErrDeadlineExceeded))) {
    return base::Result<std::string>(std::move(text),
                                     base::Error::New(fmt::format("bash: timed out after {}s", timeout_seconds)));
  }
  if (run->canceled) {
    return base::Result<std::string>(std::move(text), ctx_err ? ctx_err : base::Error::Of(base::kErrCanceled));
  }
  base::ExitStatus status{run->exit_code, run->signal};
  if (!status.success()) {
    return base::Result<std::string>(std::move(text), base::Error::New("bash: " + status.String()));
  }
  return text;
}

}  // namespace velmar::tools
