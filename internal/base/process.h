// Child processes: hooks, the shell tool, MCP servers, git and coding CLIs.
//
// Every child leads its own process group, dies with this process (and
// its group with it) unless asked otherwise, starts with default signal
// dispositions and an empty signal mask (the daemon blocks SIGINT/SIGTERM and
// ignores SIGPIPE; children must not inherit that), and inherits no file
// descriptor but the three standard ones. Killing a child kills its group, so
// the grandchildren it started go with it.
//
// Process is a long-lived handle (MCP servers, streaming CLIs); Run() is the
// one-shot form with a deadline, cancellation and output caps.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmar::base {

// Go's io.EOF: the stream ended.
inline const ErrorKind kErrEOF{"EOF"};
// LookPath found no executable of that name in $PATH.
inline const ErrorKind kErrExecNotFound{"executable file not found in $PATH"};

enum class StdioMode {
  kPipe,     // a pipe to this process
  kInherit,  // this process's own descriptor
  kNull,     // /dev/null
  kStdout,   // stderr only: the same descriptor as stdout, so both arrive
             // in one stream in the order the child wrote them
};

struct ProcessOptions {
  std::vector<std::string> argv{};  // argv[0] is looked up in $PATH unless it has a '/'
  std::string dir{};              // working folder; empty = ours
  // The full environment ("KEY=VALUE"); nullopt inherits ours.
  std::optional<std::vector<std::string>> env{};
  // Added to the environment above, replacing entries with the same key.
  std::vector<std::string> extra_env{};
  // The child and every process in its group are killed (SIGKILL) when this
  // process dies, however it dies: the child has the parent-death signal
  // (so it is started from one long-lived thread, because the kernel ties
  // the signal to the thread that forked), and a guard process in its group
  // kills the group once this process is gone. Off only for a child that
  // must outlive us.
  bool die_with_parent = true;
  StdioMode stdin_mode = StdioMode::kPipe;
  StdioMode stdout_mode = StdioMode::kPipe;
  StdioMode stderr_mode = StdioMode::kPipe;
};

// How a child ended.
struct ExitStatus {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;      // the signal that killed it, else 0
  bool success() const { return exit_code == 0; }
  // Go's wording: "exit status 2", "signal: killed".
  std::string String() const;
};

// Go's exec.LookPath against our own $PATH: a name with a '/' is checked
// as is; otherwise the first executable regular file in $PATH. Errors read
// `exec: "name": executable file not found in $PATH`. A match through a
// relative $PATH entry (".", "") is refused, as Go does.
Result<std::string> LookPath(const std::string& name);

// A running (or finished, not yet destroyed) child.
//
// Thread-safety: KillGroup() and pid() may be called from any thread at any
// time (a cancellation callback kills while another thread waits). The
// stdin methods need one writer at a time and the stdout reader one reader;
// Wait()/TryWait() belong to one thread.
class Process {
 public:
  // Starts the child. The executable is resolved with LookPath(argv[0]).
  static Result<std::unique_ptr<Process>> Spawn(const ProcessOptions& opts);
  // Kills the group and reaps the child if it has not been waited for.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Our ends of the pipes (-1 when not piped or already closed). They stay
  // owned by the Process.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }

  // Writes all of data to the child's stdin. A child that closed its stdin
  // gives an error ("write |1: broken pipe"), never SIGPIPE.
  Error WriteStdin(std::string_view data);
  void CloseStdin();
  // The next line of stdout without its "\n"; a last line without one is
  // returned as is, then kErrEOF. Buffers internally: do not mix with raw
  // reads of stdout_fd().
  Result<std::string> ReadStdoutLine();
  void CloseStdout();
  void CloseStderr();

  // Sends sig to the child's whole process group. After the child has been
  // reaped this still reaches grandchildren left in the group.
  void KillGroup(int sig = SIGKILL);

  // Waits for the child to end (retrying EINTR); later calls return the same.
  Result<ExitStatus> Wait();
  // The status if the child has ended, nullopt while it runs.
  Result<std::optional<ExitStatus>> TryWait();

 private:
  Process() = default;
  void Reaped(int wstatus);

  pid_t pid_ = -1;
  pid_t guard_pid_ = -1;  // the group's guard (die_with_parent), reaped with the child
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stdout_buf_;
  std::atomic<bool> reaped_{false};
  ExitStatus status_;
};

struct RunLimits {
  std::string stdin_data{};           // fed to the child, then its stdin is closed
  std::chrono::milliseconds timeout{0};  // 0 = none
  size_t stdout_cap = 0;              // bytes of stdout kept; 0 = all
  size_t stderr_cap = 0;              // bytes of stderr kept; 0 = all
};

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  // Named as callers expect; glibc defines the stdio macros as themselves.
  std::string stdout;
  std::string stderr;
  bool stdout_truncated = false;  // more output came than the cap kept
  bool stderr_truncated = false;
  bool timed_out = false;  // the limit's timeout ended the run
  bool canceled = false;   // the context ended the run
};

// Runs a child to completion: stdin fed from limits, stdout and stderr
// captured, both read concurrently so the
// child never blocks on a full pipe, output past a cap read and discarded.
// Of opts' stdio modes only two are honoured: stdin kNull (with no stdin
// data) gives the child /dev/null, and stderr kStdout sends stderr into the
// stdout capture (stderr stays empty).
// When the timeout passes or ctx ends, the whole process group gets SIGKILL,
// our pipe ends are closed (a grandchild that left the group cannot hold the
// run open) and the child is reaped. Without a timeout or cancellation the
// run lasts until stdout and stderr reach end of file and the child exits.
// Errors are for failures to start (and ctx already ended); a non-zero exit
// is a result, not an error.
Result<ProcessResult> Run(const Context& ctx, const ProcessOptions& opts, RunLimits limits = {});

// Raises the process's soft limit of open descriptors to its hard limit: a
// server holds one per connection, and the soft default (often 1024) is
// soon spent. Failure leaves the limit as it was.
void RaiseOpenFileLimit();

}  // namespace velmar::base
