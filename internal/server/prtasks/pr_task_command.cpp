#include "server/prtasks/pr_task_command.h"

#include <sys/stat.h>

#include <array>

#include "base/process.h"
#include "base/url_redaction.h"
#include "base/utf8.h"

namespace velmar::server::prtasks {

namespace {

// Raw output kept per command. Far above the recorded limit so that the
// trimming of leading white space still sees the text behind it, and low
// enough that a runaway command cannot fill memory.
constexpr size_t kPRTaskRawOutputCap = size_t{1} << 20;

constexpr std::array<std::string_view, 10> kRetryableNetworkTexts = {
    "could not resolve host",
    "failed to connect",
    "connection timed out",
    "connection reset",
    "temporary failure in name resolution",
    "network is unreachable",
    "tls handshake timeout",
    "http 502",
    "http 503",
    "http 504",
};

std::string PRTaskCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += args[i];
  }
  return program + " " + joined;
}

std::string LowerAsciiCommandText(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string CapPRTaskOutput(std::string_view text, bool already_truncated) {
  std::string_view trimmed = base::TrimSpace(text);
  if (!already_truncated && trimmed.size() <= kPRTaskOutputLimit) return std::string(trimmed);
  std::string out(base::TruncateBytes(trimmed, kPRTaskOutputLimit));
  out += kPRTaskOutputTruncatedMarker;
  return out;
}

base::Result<std::string> RunPRTaskCommand(const base::Context& ctx, const std::string& dir, const std::string& program,
                                           const std::vector<std::string>& args, const PRTaskCommandOptions& options) {
  base::ProcessOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back(program);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.dir = dir;
  opts.stdin_mode = base::StdioMode::kNull;
  opts.stderr_mode = options.stdout_only ? base::StdioMode::kPipe : base::StdioMode::kStdout;
  base::RunLimits limits;
  limits.timeout = options.timeout;
  limits.stdout_cap = kPRTaskRawOutputCap;
  limits.stderr_cap = kPRTaskRawOutputCap;

  const std::string line = PRTaskCommandLine(program, args);
  auto ran = base::Run(ctx, opts, limits);
  if (!ran.ok()) {
    base::Error cause = ran.error();
    return {std::string(), base::Error::WithCause(line + ": " + cause.Message() + ": ", cause)};
  }
  // Data keeps its own bytes (a NUL-separated list must not be trimmed into
  // another path); a truncated data output is refused rather than read short.
  std::string output =
      options.stdout_only ? std::move(ran->stdout) : CapPRTaskOutput(ran->stdout, ran->stdout_truncated);
  // What the error text shows: the combined output, or for data commands
  // their standard error (the data only when git wrote no error text).
  std::string shown = output;
  if (options.stdout_only) {
    shown = CapPRTaskOutput(base::TrimSpace(ran->stderr).empty() ? std::string_view(output)
                                                                 : std::string_view(ran->stderr));
    if (ran->stdout_truncated && !ran->timed_out && !ran->canceled && ran->exit_code == 0) {
      return {std::string(), base::Error::New(line + ": output too large")};
    }
  }
  base::Error ctx_err = ran->canceled ? ctx.Err() : base::Error();
  if (ran->timed_out || (ctx_err && ctx_err.Is(base::kErrDeadlineExceeded))) {
    return {std::move(output), base::Error::New(line + " timed out")};
  }
  if (ran->canceled || ran->exit_code != 0) {
    base::Error cause = ctx_err ? ctx_err : base::Error::New(base::ExitStatus{ran->exit_code, ran->signal}.String());
    // git and gh echo remote addresses, which may carry a token.
    std::string text = base::RedactURLsInText(line + ": " + cause.Message() + ": " + shown);
    return {std::move(output), base::Error::WithCause(std::move(text), cause)};
  }
  return output;
}

bool IsRetryableExternalCommandError(const base::Error& err) {
  if (!err) return false;
  const std::string text = LowerAsciiCommandText(err.Message());
  for (std::string_view needle : kRetryableNetworkTexts) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

base::Result<std::string> RunPRTaskExternalCommand(const base::Context& ctx, const std::string& dir,
                                                   const std::string& program, const std::vector<std::string>& args,
                                                   const PRTaskCommandOptions& options) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    auto ran = RunPRTaskCommand(ctx, dir, program, args, options);
    if (ran.ok() || attempt == kAttempts || !IsRetryableExternalCommandError(ran.error())) return ran;
    if (ctx.WaitFor(options.retry_delay * attempt)) return {ran.value_or(std::string()), ctx.Err()};
  }
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = base::TrimSpace(text.substr(start, nl - start));
    if (!line.empty()) lines.emplace_back(line);
    start = nl + 1;
  }
  return lines;
}

std::string FirstLine(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  trimmed = trimmed.substr(0, trimmed.find('\n'));
  return std::string(base::TruncateBytes(trimmed, kPRTaskFirstLineLimit));
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace velmar::server::prtasks
