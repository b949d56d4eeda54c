#include "clirunner/failure.h"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/json_text.h"
#include "base/process.h"
#include "base/url_redaction.h"
#include "base/utf8.h"

namespace velmar::clirunner {

namespace {

// One sentinel per kind, so the kind survives in the error's chain.
const std::array<base::ErrorKind, 12> kFailureKindSentinels = {{
    {kFailureMissingBinary},
    {kFailurePermissionDenied},
    {kFailureStartFailed},
    {kFailureDockerUnavailable},
    {kFailureTimeout},
    {kFailureCancelled},
    {kFailureSchemaError},
    {kFailureAuthRequired},
    {kFailureAPIError},
    {kFailureKilled},
    {kFailureSubprocessFailed},
    {kFailureParseError},
}};

const base::ErrorKind& FailureKindSentinel(std::string_view kind) {
  for (const base::ErrorKind& k : kFailureKindSentinels) {
    if (k.text == kind) return k;
  }
  return FailureKindSentinel(kFailureSubprocessFailed);
}

bool IsFailureKindSentinel(const base::ErrorKind* kind) {
  for (const base::ErrorKind& k : kFailureKindSentinels) {
    if (&k == kind) return true;
  }
  return false;
}

std::string LowerAsciiText(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool FailureTextHasAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

constexpr std::string_view kAPIErrorNeedle = "API Error";

// The first text (depth first; list items in order) inside v that holds
// needle. Iterative: a deep document cannot exhaust the stack.
std::string FindStringContaining(const nlohmann::json& v, std::string_view needle) {
  std::vector<const nlohmann::json*> pending{&v};
  while (!pending.empty()) {
    const nlohmann::json* at = pending.back();
    pending.pop_back();
    if (at->is_string()) {
      const std::string& s = at->get_ref<const std::string&>();
      if (s.find(needle) != std::string::npos) return s;
    } else if (at->is_structured()) {
      // Pushed in reverse so the first child is looked at first.
      std::vector<const nlohmann::json*> children;
      for (const auto& child : *at) children.push_back(&child);
      for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(*it);
    }
  }
  return "";
}

// A JSON line's first text holding needle; a line that is not JSON counts
// itself when it holds needle.
std::string FirstStringContaining(std::string_view line, std::string_view needle) {
  // Too deep to walk: searched as plain text.
  if (base::JsonTooDeep(line)) return line.find(needle) != std::string_view::npos ? std::string(line) : "";
  nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
  if (v.is_discarded()) return line.find(needle) != std::string_view::npos ? std::string(line) : "";
  return FindStringContaining(v, needle);
}

}  // namespace

base::Error FailureError::ToError() const { return base::Error::OfWithCause(FailureKindSentinel(kind), detail, cause); }

std::optional<FailureError> AsFailureError(const base::Error& err) {
  for (base::Error at = err; at; at = at.Cause()) {
    if (!IsFailureKindSentinel(at.Kind())) continue;
    FailureError out;
    out.kind = std::string(at.Kind()->text);
    out.detail = at.Message();
    out.provider = out.detail.substr(0, out.detail.find(' '));
    out.cause = at.Cause();
    return out;
  }
  return std::nullopt;
}

std::string ClassifyCLIStartError(const base::Error& start_err) {
  if (!start_err) return "";
  const std::string text = LowerAsciiText(start_err.Message());
  if (start_err.Is(base::kErrExecNotFound) || start_err.Is(base::kErrNotExist) ||
      FailureTextHasAny(text, {"executable file not found", "no such file or directory"})) {
    return std::string(kFailureMissingBinary);
  }
  if (FailureTextHasAny(text, {"permission denied", "operation not permitted"})) {
    return std::string(kFailurePermissionDenied);
  }
  return std::string(kFailureStartFailed);
}

std::string ClassifyCLIFailure(const base::Error& wait_err, std::string_view stdout_text, std::string_view stderr_text,
                               const CLIFailureContext& fail_ctx) {
  if (fail_ctx.context_err) {
    return std::string(fail_ctx.context_err.Is(base::kErrDeadlineExceeded) ? kFailureTimeout : kFailureCancelled);
  }
  std::string all;
  all.reserve(stderr_text.size() + stdout_text.size() + wait_err.Message().size() + 2);
  all.append(stderr_text).append("\n").append(stdout_text).append("\n").append(wait_err.Message());
  const std::string text = LowerAsciiText(all);
  // Row order matters: the first match wins.
  if (FailureTextHasAny(text, {"input_schema does not support oneof", "input_schema does not support allof",
                               "input_schema does not support anyof", "invalid tool schema"})) {
    return std::string(kFailureSchemaError);
  }
  if (FailureTextHasAny(text, {"permission_denied", "permission denied", "operation not permitted", "eacces", "eperm",
                               "cannot be used with root/sudo privileges"})) {
    return std::string(kFailurePermissionDenied);
  }
  if (FailureTextHasAny(text, {"not logged in", "login required", "please login", "authentication", "unauthorized",
                               "invalid api key", "api key", "oauth", "credentials"})) {
    return std::string(kFailureAuthRequired);
  }
  if (FailureTextHasAny(text, {"api error"})) return std::string(kFailureAPIError);
  if (FailureTextHasAny(text, {"cannot connect to the docker daemon", "is the docker daemon running",
                               "docker daemon is not reachable"}) ||
      (FailureTextHasAny(text, {"error during connect"}) && FailureTextHasAny(text, {"docker"}))) {
    return std::string(kFailureDockerUnavailable);
  }
  if (FailureTextHasAny(text, {"signal: killed", "signal killed"})) return std::string(kFailureKilled);
  return std::string(kFailureSubprocessFailed);
}

std::string TrimCLIDebugTail(std::string_view text) {
  constexpr size_t kTailRunes = 1200;
  std::string_view trimmed = base::TrimSpace(text);
  const size_t runes = base::RuneCount(trimmed);
  if (runes <= kTailRunes) return std::string(trimmed);
  return "..." + std::string(trimmed.substr(base::RuneOffset(trimmed, runes - kTailRunes)));
}

std::string ExtractCLIApiError(std::string_view stdout_text) {
  while (!stdout_text.empty()) {
    const size_t nl = stdout_text.find('\n');
    std::string_view line = base::TrimSpace(stdout_text.substr(0, nl));
    stdout_text = nl == std::string_view::npos ? std::string_view() : stdout_text.substr(nl + 1);
    if (line.empty() || !FailureTextHasAny(line, {kAPIErrorNeedle, "isApiErrorMessage"})) continue;
    std::string found = FirstStringContaining(line, kAPIErrorNeedle);
    return TrimCLIDebugTail(found.empty() ? line : std::string_view(found));
  }
  return "";
}

bool IsStaleCLISessionText(std::string_view text) {
  return FailureTextHasAny(LowerAsciiText(text),
                           {"no conversation found with session id", "unknown session", "session not found",
                            "conversation not found", "no rollout found for thread id", "no previous sessions found",
                            "invalid session identifier"});
}

std::string FormatCLIFailureContext(const CLIFailureContext& fail_ctx) {
  std::string cmd = "<unknown>";
  std::string cwd = "<inherit>";
  if (fail_ctx.command != nullptr) {
    const std::vector<std::string>& argv = fail_ctx.command->argv;
    cmd.clear();
    for (size_t i = 0; i < argv.size(); ++i) {
      if (i > 0) cmd += ' ';
      const std::string_view prev = i > 0 ? std::string_view(argv[i - 1]) : std::string_view();
      if (prev == "--system-prompt" || prev == "--append-system-prompt-file" || prev == "--prompt") {
        cmd += "<redacted>";
      } else if (prev == "-c" && argv[i].starts_with("instructions=")) {
        cmd += "instructions=<redacted>";
      } else {
        cmd += argv[i];
      }
    }
    if (!fail_ctx.command->dir.empty()) cwd = fail_ctx.command->dir;
  }
  return fmt::format("cmd={} cwd={} stdin_bytes={} session={}", base::Quote(cmd), base::Quote(cwd), fail_ctx.stdin_size,
                     fail_ctx.resuming ? "resume" : "fresh");
}

std::string CLIServiceErrorLine(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kMarks = {"ApiError", "API Error", "API error", "Error when talking to",
                                                             "\"error\""};
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    for (std::string_view mark : kMarks) {
      if (line.find(mark) != std::string_view::npos) return TrimCLIDebugTail(line);
    }
  }
  return "";
}

std::string CLIFailureStderr(std::string_view stderr_text) {
  const std::string_view trimmed = base::TrimSpace(stderr_text);
  if (base::RuneCount(trimmed) <= kMaxCLIFailureStderrRunes) return std::string(trimmed);
  // A long standard error is mostly warnings and stack traces: the
  // service's own error line first, then the end of the rest.
  const std::string service = CLIServiceErrorLine(trimmed);
  const std::string tail = TrimCLIDebugTail(trimmed);
  return service.empty() ? tail : service + "; stderr tail: " + tail;
}

std::string ExtractCLIRetryReason(std::string_view stdout_text) {
  std::string reason;
  while (!stdout_text.empty()) {
    const size_t nl = stdout_text.find('\n');
    std::string_view line = base::TrimSpace(stdout_text.substr(0, nl));
    stdout_text = nl == std::string_view::npos ? std::string_view() : stdout_text.substr(nl + 1);
    if (line.find("\"api_retry\"") == std::string_view::npos || base::JsonTooDeep(line)) continue;
    const nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
    if (!v.is_object() || v.value("subtype", "") != "api_retry") continue;
    const auto status = v.find("error_status");
    const auto error = v.find("error");
    reason = "API retry";
    if (status != v.end() && status->is_number_integer()) reason += " after status " + std::to_string(status->get<int64_t>());
    if (error != v.end() && error->is_string()) reason += ": " + error->get<std::string>();
  }
  return reason;  // the last one: where the CLI stood when it ended
}

std::string CLIFailureDetail(const base::Error& wait_err, std::string_view stdout_text, std::string_view stderr_text,
                             const CLIFailureContext& fail_ctx) {
  std::string detail = CLIFailureStderr(stderr_text);
  if (detail.find(kClaudeRootRefusal) != std::string::npos) detail = std::string(kClaudeRootHint) + "; " + detail;
  if (const std::string retry = ExtractCLIRetryReason(stdout_text); !retry.empty()) {
    detail = detail.empty() ? retry : detail + "; " + retry;
  }
  const std::string api = ExtractCLIApiError(stdout_text);
  if (!api.empty()) detail = detail.empty() ? api : detail + "; " + api;
  const std::string tail = TrimCLIDebugTail(stdout_text);
  const std::string context_text = FormatCLIFailureContext(fail_ctx);
  if (!detail.empty() && !tail.empty()) return fmt::format("{}; stdout tail: {}; {}", detail, tail, context_text);
  if (!detail.empty()) return fmt::format("{}; {}", detail, context_text);
  if (!tail.empty()) return fmt::format("{}; stdout tail: {}; {}", wait_err.Message(), tail, context_text);
  return fmt::format("{}; no stdout/stderr captured; {}", wait_err.Message(), context_text);
}

std::string RedactCLIFailureDetail(const base::Context& ctx, const egressguard::EgressGuard* guard,
                                   const std::string& detail, const std::string& driver_name,
                                   const std::string& agent_id) {
  // A child's output may quote the addresses it used (a base URL, a proxy)
  // with their credentials.
  const std::string redacted = base::RedactURLsInText(detail);
  if (guard == nullptr || redacted.empty()) return redacted;
  constexpr std::string_view kRedacted = "<redacted by egress guard>";
  constexpr std::string_view kField = "cli_failure_detail";
  egressguard::EgressTextBundle bundle;
  bundle.fields.emplace();
  (*bundle.fields)[std::string(kField)] = redacted;
  egressguard::EgressMeta meta;
  meta.destination.provider = driver_name;
  meta.destination.destination_class = std::string(egressguard::kDestinationExternal);
  meta.source = "cli-runner-failure";
  meta.agent_id = agent_id;
  base::Result<egressguard::CheckedTextBundle> checked = guard->CheckTextBundle(ctx, bundle, meta);
  if (!checked.ok() || checked->report.Blocked()) return std::string(kRedacted);
  if (checked->bundle.fields) {
    auto it = checked->bundle.fields->find(std::string(kField));
    if (it != checked->bundle.fields->end() && !it->second.empty()) return it->second;
  }
  return redacted;
}

}  // namespace velmar::clirunner
