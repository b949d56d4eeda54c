// Failed coding-CLI turns: their kind, by which callers and the run ledger
// tell failures apart, and the detail text that shows the useful end of the
// child's output and the command that ran, with instruction texts left out
// and everything passed through the egress guard before it leaves.
//
// A FailureError travels as a base::Error whose text is the detail and whose
// cause is the error it came from (the context's error for a cancelled or
// timed-out turn, so Is(err, base::kErrCanceled) holds); AsFailureError
// reads it back. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "clirunner/driver.h"
#include "egressguard/egress_guard.h"

namespace velmar::clirunner {

// The kinds, as the run ledger and worker PR tasks record them.
inline constexpr std::string_view kFailureMissingBinary = "missing_binary";
inline constexpr std::string_view kFailurePermissionDenied = "permission_denied";
inline constexpr std::string_view kFailureStartFailed = "start_failed";
inline constexpr std::string_view kFailureDockerUnavailable = "docker_unavailable";
inline constexpr std::string_view kFailureTimeout = "timeout";
inline constexpr std::string_view kFailureCancelled = "cancelled";
inline constexpr std::string_view kFailureSchemaError = "schema_error";
inline constexpr std::string_view kFailureAuthRequired = "auth_required";
inline constexpr std::string_view kFailureAPIError = "api_error";
inline constexpr std::string_view kFailureKilled = "killed";
inline constexpr std::string_view kFailureSubprocessFailed = "subprocess_failed";
inline constexpr std::string_view kFailureParseError = "parse_error";

struct FailureError {
  std::string provider{};  // the driver's name
  std::string kind{};      // one of the kinds above
  std::string detail{};    // the error's whole text
  base::Error cause{};     // what the failure came from

  // The error form: text = detail, cause kept. The detail begins with the
  // provider's name and a blank, as every failure text of the runner does.
  base::Error ToError() const;
};

// The classified failure in err's chain (the outermost), or none.
std::optional<FailureError> AsFailureError(const base::Error& err);

// The facts of a failed child.
struct CLIFailureContext {
  const Command* command = nullptr;  // none: "<unknown>"
  size_t stdin_size = 0;
  bool resuming = false;
  base::Error context_err{};
};

// "" for no error; "missing_binary", "permission_denied" or "start_failed".
std::string ClassifyCLIStartError(const base::Error& start_err);
// The first matching row of the table: the context's end, then the lower-cased
// stderr + "\n" + stdout + "\n" + wait error. "" when the context is live
// and nothing matched (the runner makes that "subprocess_failed").
std::string ClassifyCLIFailure(const base::Error& wait_err, std::string_view stdout_text, std::string_view stderr_text,
                               const CLIFailureContext& fail_ctx);
std::string CLIFailureDetail(const base::Error& wait_err, std::string_view stdout_text, std::string_view stderr_text,
                             const CLIFailureContext& fail_ctx);
// URLs redacted (base::RedactURLsInText), then through the guard (when there
// is one): "<redacted by egress guard>" when the check fails or blocks, else
// the masked text (the redacted detail when that is empty).
std::string RedactCLIFailureDetail(const base::Context& ctx, const egressguard::EgressGuard* guard,
                                   const std::string& detail, const std::string& driver_name,
                                   const std::string& agent_id);
// "cmd=%q cwd=%q stdin_bytes=%d session=resume|fresh". Instruction texts in
// the command are shown as "<redacted>": the values after "--system-prompt",
// "--append-system-prompt-file" and "--prompt", and "-c instructions=...".
std::string FormatCLIFailureContext(const CLIFailureContext& fail_ctx);
// Trimmed; over 1200 code points keeps "..." and the last 1200.
std::string TrimCLIDebugTail(std::string_view text);
// The API error that stdout reports, or "".
std::string ExtractCLIApiError(std::string_view stdout_text);
// The last retry claude reported on stdout ("api_retry" lines), as "API
// retry after status 401: authentication_failed"; "" when there is none.
std::string ExtractCLIRetryReason(std::string_view stdout_text);
// The first line of text that reads as a model service's error, cut to the
// tail length; "".
std::string CLIServiceErrorLine(std::string_view text);
// Standard error as the failure text keeps it: whole up to this many code
// points; longer, the service's error line first and then its tail.
inline constexpr size_t kMaxCLIFailureStderrRunes = 4000;
std::string CLIFailureStderr(std::string_view stderr_text);
// What claude prints when it is run as root with its permission prompts
// skipped, and what the failure then says to do.
inline constexpr std::string_view kClaudeRootRefusal = "cannot be used with root/sudo privileges";
inline constexpr std::string_view kClaudeRootHint =
    "claude refuses --dangerously-skip-permissions when run as root: run the daemon as a non-root user, "
    "or run coding agents in docker mode";
// Whether a CLI's words (any case) say the session it was asked to resume is
// gone: claude's "No conversation found with session ID", codex's "no
// rollout found for thread id", gemini's "No previous sessions found" and
// "Invalid session identifier", and the older "unknown session", "session
// not found", "conversation not found". The one place that knows them.
bool IsStaleCLISessionText(std::string_view text);

}  // namespace velmar::clirunner
