// The command runner of worker PR tasks: every git and gh command those
// steps run is a child process in a given folder with a hard time-out, no
// standard input, and one combined, trimmed and capped output whose text the
// error carries. Network-bound commands (push, pull-request creation) go
// through the retrying entry. Also the small text and file helpers those
// steps share.
//
// Each call runs its child synchronously on the caller's thread; nothing is
// shared between calls, so any thread may call.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmar::server::prtasks {

inline constexpr size_t kPRTaskOutputLimit = 32768;
inline constexpr std::string_view kPRTaskOutputTruncatedMarker = "\n[output truncated]";
inline constexpr size_t kPRTaskFirstLineLimit = 512;

struct PRTaskCommandOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // The retrying entry waits n times this before attempt n + 1.
  std::chrono::milliseconds retry_delay{250};
  // For commands whose output is data (file lists, refs): the result is
  // standard output alone, and standard error goes only into the error
  // text, so git's warnings can never be read as data.
  bool stdout_only = false;
};

// Runs program (looked up on $PATH) with args in dir, with our environment.
// The result always holds the output, also beside an error:
// "<program> <args> timed out", or "<program> <args>: <cause>: <output>"
// for a failed start, a non-zero exit or a kill (the cause stays matchable;
// it is the context's error when the caller's context ended it).
base::Result<std::string> RunPRTaskCommand(const base::Context& ctx, const std::string& dir, const std::string& program,
                                           const std::vector<std::string>& args,
                                           const PRTaskCommandOptions& options = {});
// RunPRTaskCommand up to 3 times, retrying only transient network failures.
base::Result<std::string> RunPRTaskExternalCommand(const base::Context& ctx, const std::string& dir,
                                                   const std::string& program, const std::vector<std::string>& args,
                                                   const PRTaskCommandOptions& options = {});
bool IsRetryableExternalCommandError(const base::Error& err);

// Trimmed; longer than kPRTaskOutputLimit bytes: cut there (on a character
// boundary) and the truncation marker added.
std::string CapPRTaskOutput(std::string_view text, bool already_truncated = false);
// Lines of text, each trimmed, blank ones dropped.
std::vector<std::string> SplitLines(std::string_view text);
// The trimmed text up to its first newline, at most 512 bytes.
std::string FirstLine(std::string_view text);
// Whether path can be examined and is a folder.
bool IsDir(const std::string& path);

}  // namespace velmar::server::prtasks
