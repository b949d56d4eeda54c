/*
 * Decides whether the changes in a worker PR task's git worktree may go on to be pushed, and
 * records the verdict on the task. RunWorkerPRTaskChecksWithOptions drives the steps: the changed
 * files are listed, held against path policy, size limits and git's own diff check, and tried in a
 * Docker container if asked; then generated output is put back and the worktree must be clean. A
 * step hands back its output beside an error, and the first error ends the run through
 * UpdateTaskChecksFailed. One pattern matcher serves both the path policy and the test for
 * generated files.
 */
#include "server/prtasks/pr_task_checks.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/format.h"
#include "base/process.h"
#include "base/utf8.h"
#include "clirunner/docker_execution.h"
#include "server/prtasks/pr_task_command.h"
#include "server/prtasks/pr_task_events.h"
#include "server/prtasks/pr_task_worktree.h"

namespace velmar::server::prtasks {

namespace {

using store::WorkerPRTaskStatus;

// The status listing is read raw: trimming would eat the leading blank of
// its first entry. Bounded so that a runaway worktree cannot fill memory.
constexpr size_t kChecksRawStatusCap = size_t{8} << 20;

std::string ChecksTrim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Folds ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters in
// a path pass through unchanged.
std::string ChecksLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// substr clamps its length, so a string shorter than the prefix compares unequal instead of
// throwing.
bool ChecksHasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string ChecksJoin(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// An unclosed "[" or a trailing "\" makes a pattern malformed: it matches
// nothing rather than whatever fnmatch would make of it.
bool ChecksShellPatternWellFormed(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 >= pattern.size()) return false;
      // Steps over the escaped character, so "\[" does not open a set.
      ++i;
    } else if (pattern[i] == '[') {
      size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      // A "]" right after the opening, or after its negation, is a member of the set and not its
      // end: "[]a]" is well formed, while "[]" runs off the end and is refused.
      if (j < pattern.size() && pattern[j] == ']') ++j;
      while (j < pattern.size() && pattern[j] != ']') ++j;
      if (j >= pattern.size()) return false;
      i = j;
    }
  }
  return true;
}

bool ChecksShellMatch(const std::string& pattern, const std::string& text) {
  if (!ChecksShellPatternWellFormed(pattern)) return false;
  return fnmatch(pattern.c_str(), text.c_str(), FNM_PATHNAME) == 0;
}

// Tests one pattern against a path and its last component. The order of cases matters: the
// directory forms are settled by a plain prefix compare and return before fnmatch is tried. Blank
// patterns and those under "~/" match nothing, since the paths compared here are relative to the
// worktree.
bool ChecksMatchesPattern(std::string_view path, std::string_view name, std::string_view raw) {
  const std::string pattern = ChecksTrim(raw);
  if (pattern.empty() || ChecksHasPrefix(pattern, "~/")) return false;
  if (pattern.back() == '/') return ChecksHasPrefix(path, pattern);
  if (pattern.size() >= 3 && pattern.substr(pattern.size() - 3) == "/**") {
    return ChecksHasPrefix(path, std::string_view(pattern).substr(0, pattern.size() - 2));
  }
  // A trailing star also works as a plain prefix, which reaches across slashes where fnmatch would
  // stop: "src/gen*" takes "src/gen/a/b.cc". The stem is compared literally, so other wildcards in
  // it have no effect on this second test.
  const bool star_prefix = pattern.back() == '*';
  const std::string_view stem = std::string_view(pattern).substr(0, pattern.size() - 1);
  // A pattern without a slash is held against the file name alone and so applies in any directory:
  // ".env" takes "docs/.env".
  if (pattern.find('/') == std::string::npos) {
    return ChecksShellMatch(pattern, std::string(name)) || (star_prefix && ChecksHasPrefix(name, stem));
  }
  return ChecksShellMatch(pattern, std::string(path)) || (star_prefix && ChecksHasPrefix(path, stem));
}

// Runs git and keeps the output beside its error.
PRTaskCheckStep ChecksGit(const base::Context& ctx, const std::string& worktree, const std::vector<std::string>& args) {
  // On failure the output is empty and only the error tells what happened, so callers must look at
  // the error before they read an empty output as "nothing found".
  base::Result<std::string> ran = RunPRTaskCommand(ctx, worktree, "git", args);
  return {ran.value_or(std::string()), ran.ok() ? base::Error() : ran.error()};
}

std::string ChecksJoinTrimmed(const std::vector<std::string>& outputs) { return ChecksTrim(ChecksJoin(outputs, "\n")); }

// A path from git's status kept inside the worktree.
bool ChecksSafeRelativePath(const std::filesystem::path& p) {
  // Compares whole components, so a name such as "a..b" passes. Callers normalise first, which
  // turns "a/../../b" into "../b" and lets the leading ".." be seen.
  if (p.empty() || p.is_absolute()) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

std::string ChecksCapRecorded(std::string_view output) { return CapPRTaskOutput(output); }

std::string ChecksWithError(std::string_view output, const base::Error& err) {
  return std::string(output) + "\n" + err.Message();
}

}  // namespace

// Files under these patterns are left out of the changed-file list, the size limits, the diff
// check and the clean check. RestoreGeneratedPRTaskChanges also deletes untracked matches from
// disk, so a pattern added here must cover nothing a worker would want to keep. The list is built
// on first use and the reference stays valid from then on.
const std::vector<std::string>& DefaultWorkerPRTaskGeneratedPaths() {
  static const std::vector<std::string> kPaths = {"weftmap-out/**"};
  return kPaths;
}

// Leading "./" is stripped as often as it occurs, so "././a.cc" is tested as "a.cc". The first
// matching pattern decides, and an empty list matches nothing.
bool MatchesAnyPRTaskPattern(std::string_view path, const std::vector<std::string>& patterns) {
  while (ChecksHasPrefix(path, "./")) path.remove_prefix(2);
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const std::string& p : patterns) {
    if (ChecksMatchesPattern(path, name, p)) return true;
  }
  return false;
}

bool IsGeneratedPRTaskPath(std::string_view path) {
  return MatchesAnyPRTaskPattern(path, DefaultWorkerPRTaskGeneratedPaths());
}

std::vector<std::string> FilterGeneratedPRTaskPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    if (!IsGeneratedPRTaskPath(p)) out.push_back(p);
  }
  return out;
}

// Turns a branch name into a full ref. Blank means "main"; "refs/..." is kept as given; "origin/x"
// becomes "refs/remotes/origin/x" without a check that it exists. Any other name, say "release",
// gives "refs/remotes/origin/release" if git can resolve that and "refs/heads/release" if not. The
// result is not verified in the last case, so a missing branch shows up only when a later git
// command fails.
std::string PRTaskBaseReference(const base::Context& ctx, const std::string& worktree, std::string_view base_branch) {
  std::string base = ChecksTrim(base_branch);
  if (base.empty()) base = "main";
  // Full refs only: a short name is ambiguous once a branch such as
  // "origin/main" exists, and git would then pick that branch silently.
  if (ChecksHasPrefix(base, "refs/")) return base;
  if (ChecksHasPrefix(base, "origin/")) return "refs/remotes/" + base;
  const std::string remote = "refs/remotes/origin/" + base;
  // Any failure of this probe, not just an unknown ref, leads to the local branch below.
  if (RunPRTaskCommand(ctx, worktree, "git", {"rev-parse", "--verify", "--quiet", "--end-of-options", remote}).ok()) {
    return remote;
  }
  return "refs/heads/" + base;
}

namespace {

// git with standard output as data; standard error only in the error text.
PRTaskCheckStep ChecksGitData(const base::Context& ctx, const std::string& worktree,
                              const std::vector<std::string>& args) {
  // Standard error is kept out because these outputs are parsed: a git warning mixed in would be
  // read as a path or a count.
  PRTaskCommandOptions data;
  data.stdout_only = true;
  base::Result<std::string> ran = RunPRTaskCommand(ctx, worktree, "git", args, data);
  return {ran.value_or(std::string()), ran.ok() ? base::Error() : ran.error()};
}

// The paths of a NUL-separated list (`-z`), in order, empty ones dropped.
std::vector<std::string> ChecksSplitNul(std::string_view raw) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    // A last record without its closing NUL still counts: "a", NUL, NUL, "b" gives "a" and "b",
    // with the empty record between them dropped.
    if (end == std::string_view::npos) end = raw.size();
    if (end > start) out.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A NUL-separated list shown one path a line.
std::string ChecksNulAsLines(std::string_view raw) {
  return ChecksJoin(ChecksSplitNul(raw), "\n");
}

}  // namespace

// Gathers four listings: what was committed since the base, then unstaged, staged and untracked
// files. The files field is the merged list without generated paths, while output keeps the
// listings as git gave them, generated paths included. Every listing uses -z because git would
// otherwise quote names with unusual bytes, and such names would miss the path policy. If a
// listing fails, files stays empty and must not be taken for "no changes".
PRTaskChangedFiles ChangedFilesForPRTask(const base::Context& ctx, const std::string& worktree,
                                         std::string_view base_branch) {
  PRTaskChangedFiles out;
  const std::string ref = PRTaskBaseReference(ctx, worktree, base_branch);
  std::vector<std::string> raw;
  std::vector<std::string> shown;
  // The three dots compare HEAD with its merge base, so commits the base branch gained after the
  // task forked are not charged to the worker.
  PRTaskCheckStep committed =
      ChecksGitData(ctx, worktree, {"diff", "--name-only", "-z", "--end-of-options", ref + "...HEAD", "--"});
  // The three-dot form fails when the two histories share no merge base. The second try compares
  // the ref with the working tree directly; if that fails as well, the error goes to the caller.
  if (committed.error) {
    committed = ChecksGitData(ctx, worktree, {"diff", "--name-only", "-z", "--end-of-options", ref, "--"});
  }
  if (committed.error) {
    out.output = ChecksNulAsLines(committed.output);
    out.error = committed.error;
    return out;
  }
  raw.push_back(committed.output);
  shown.push_back(ChecksNulAsLines(committed.output));
  // Uncommitted work is listed too, so a forbidden file is caught even before it is committed.
  // Files that git ignores do not appear.
  const std::vector<std::vector<std::string>> rest = {{"diff", "--name-only", "-z"},
                                                      {"diff", "--cached", "--name-only", "-z"},
                                                      {"ls-files", "-z", "--others", "--exclude-standard"}};
  for (const auto& args : rest) {
    PRTaskCheckStep step = ChecksGitData(ctx, worktree, args);
    raw.push_back(step.output);
    shown.push_back(ChecksNulAsLines(step.output));
    if (step.error) {
      out.output = ChecksJoin(shown, "\n");
      out.error = step.error;
      return out;
    }
  }
  // A file that was committed and then edited again is in several listings but must count once
  // against the file limit. The set also gives a stable, sorted order.
  std::set<std::string> seen;
  for (const std::string& text : raw) {
    for (const std::string& path : ChecksSplitNul(text)) {
      if (!IsGeneratedPRTaskPath(path)) seen.insert(path);
    }
  }
  out.files.assign(seen.begin(), seen.end());
  out.output = ChecksJoin(shown, "\n");
  return out;
}

// An empty forbidden list means the default one, not "nothing is forbidden", whereas an empty
// allowed list sets no limit. Forbidden is tested first, so a file that is in both lists is
// refused. All offending files are reported, one line for each, rather than just the first.
base::Error ValidatePRTaskPaths(const std::vector<std::string>& changed, const std::vector<std::string>& allowed,
                                const std::vector<std::string>& forbidden) {
  // Forbidden patterns hold without case (ASCII): on a case-insensitive
  // file system "docs/.ENV" is an environment file too. Allowed paths stay
  // exact, so folding never lets more through.
  std::vector<std::string> deny;
  for (const std::string& p : forbidden.empty() ? DefaultWorkerPRTaskForbiddenPaths() : forbidden) {
    deny.push_back(ChecksLower(p));
  }
  std::vector<std::string> lines;
  for (const std::string& file : changed) {
    // Only the copy used for matching is folded; the message shows the path as git spelled it.
    if (MatchesAnyPRTaskPattern(ChecksLower(file), deny)) {
      lines.push_back(file + " matches forbidden path policy");
    } else if (!allowed.empty() && !MatchesAnyPRTaskPattern(file, allowed)) {
      lines.push_back(file + " is outside allowed paths");
    }
  }
  if (lines.empty()) return {};
  return base::Error::New(ChecksJoin(lines, "\n"));
}

// Adds up the added and deleted columns of `git diff --numstat`. A line "12 3 src/a.cc" counts 15,
// and an edited line counts twice, once as deleted and once as added. Generated paths are skipped.
int64_t ChangedLineCountFromNumstat(std::string_view numstat) {
  int64_t total = 0;
  for (const std::string& line : SplitLines(numstat)) {
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() < 3 || IsGeneratedPRTaskPath(fields.back())) continue;
    for (int k = 0; k < 2; ++k) {
      const std::string& f = fields[static_cast<size_t>(k)];
      int64_t n = 0;
      // Git prints "-" in both columns for a binary file, which therefore adds 0 lines. The limit
      // of 12 characters keeps strtoll well inside the range of int64_t.
      bool digits = !f.empty() && f.size() <= 12;
      for (char c : f) digits = digits && c >= '0' && c <= '9';
      if (digits) n = std::strtoll(f.c_str(), nullptr, 10);
      total += n;
    }
  }
  return total;
}

// Checks the number of files first, since that needs no git call. Both limits are inclusive: a
// change of exactly the maximum passes. Untracked files count as files but add no lines, because
// git diff does not report them.
PRTaskCheckStep ValidatePRTaskChangeSize(const base::Context& ctx, const std::string& worktree,
                                         std::string_view base_branch, const std::vector<std::string>& changed) {
  const std::vector<std::string> files = FilterGeneratedPRTaskPaths(changed);
  if (files.size() > kPRTaskMaxChangedFiles) {
    return {"changed files: " + std::to_string(files.size()),
            base::Error::New("worker PR task changed " + std::to_string(files.size()) + " files; maximum is " +
                             std::to_string(kPRTaskMaxChangedFiles))};
  }
  const std::string ref = PRTaskBaseReference(ctx, worktree, base_branch);
  const std::vector<std::vector<std::string>> commands = {
      {"diff", "--numstat", "--end-of-options", ref + "...HEAD", "--"},
      {"diff", "--cached", "--numstat"},
      {"diff", "--numstat"}};
  std::vector<std::string> outputs;
  // The three diffs are summed, not merged: 10 lines committed and 4 more still unstaged make 14,
  // even where they touch the same place.
  int64_t count = 0;
  for (const auto& args : commands) {
    PRTaskCheckStep step = ChecksGitData(ctx, worktree, args);
    outputs.push_back(step.output);
    if (step.error) return {ChecksJoin(outputs, "\n"), step.error};
    count += ChangedLineCountFromNumstat(step.output);
  }
  std::string output = ChecksJoinTrimmed(outputs);
  if (count > kPRTaskMaxChangedLines) {
    return {std::move(output), base::Error::New("worker PR task changed " + std::to_string(count) +
                                                " lines; maximum is " + std::to_string(kPRTaskMaxChangedLines))};
  }
  return {std::move(output), {}};
}

// `git diff --check` exits with an error when added lines hold whitespace errors or conflict
// markers, so the exit status alone decides. The check covers commits, index and working tree in
// turn and stops at the first that fails.
PRTaskCheckStep RunPRTaskDiffChecks(const base::Context& ctx, const std::string& worktree,
                                    std::string_view base_branch, const std::vector<std::string>& changed) {
  const std::vector<std::string> paths = FilterGeneratedPRTaskPaths(changed);
  const std::string ref = PRTaskBaseReference(ctx, worktree, base_branch);
  std::vector<std::vector<std::string>> commands = {
      {"diff", "--check", "--end-of-options", ref + "...HEAD"}, {"diff", "--cached", "--check"}, {"diff", "--check"}};
  std::vector<std::string> outputs;
  for (auto& args : commands) {
    // With no paths left, the commands run without a path limit and so look at the whole diff. The
    // "--" keeps a file name that starts with "-" from being read as an option.
    if (!paths.empty()) {
      args.push_back("--");
      args.insert(args.end(), paths.begin(), paths.end());
    }
    PRTaskCheckStep step = ChecksGit(ctx, worktree, args);
    outputs.push_back(step.output);
    if (step.error) return {ChecksJoin(outputs, "\n"), step.error};
  }
  return {ChecksJoinTrimmed(outputs), {}};
}

// Reads records of the form two status letters, a blank, the path. " M src/a.cc" gives code " M"
// and path "src/a.cc"; the leading blank is part of the code, which is why the input must not be
// trimmed.
std::vector<PRTaskStatusEntry> ParsePRTaskStatusZ(std::string_view raw) {
  std::vector<PRTaskStatusEntry> out;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('\0', pos);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view record = raw.substr(pos, end - pos);
    pos = end + 1;
    // The shortest valid record is four bytes: code, blank and one byte of path. Entries that pass
    // therefore have a two-letter code, which the index accesses below rely on, and a path that is
    // not empty.
    if (record.size() < 4 || record[2] != ' ') continue;
    PRTaskStatusEntry entry{std::string(record.substr(0, 2)), std::string(record.substr(3))};
    // A rename or copy is followed by its old name as one more record.
    if (entry.code[0] == 'R' || entry.code[0] == 'C' || entry.code[1] == 'R' || entry.code[1] == 'C') {
      // The old name has no code of its own and would otherwise be parsed as an entry. "R  new",
      // NUL, "old", NUL yields one entry, for "new".
      const size_t orig_end = raw.find('\0', pos);
      pos = orig_end == std::string_view::npos ? raw.size() : orig_end + 1;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Lists the worktree's state or fails; a partial listing is never returned. The porcelain v1
// format does not follow the user's configuration, and -z leaves names unquoted, so the parser
// sees the same layout on every machine.
base::Result<std::vector<PRTaskStatusEntry>> PRTaskWorktreeStatus(const base::Context& ctx,
                                                                  const std::string& worktree) {
  base::ProcessOptions opts;
  opts.argv = {"git", "status", "--porcelain=v1", "-z"};
  opts.dir = worktree;
  opts.stdin_mode = base::StdioMode::kNull;
  // Standard error apart: a warning must never parse as a status entry.
  base::RunLimits limits;
  limits.timeout = std::chrono::seconds(30);
  limits.stdout_cap = kChecksRawStatusCap;
  limits.stderr_cap = size_t{1} << 20;
  const std::string line = "git status --porcelain=v1 -z";
  base::Result<base::ProcessResult> ran = base::Run(ctx, opts, limits);
  if (!ran.ok()) return base::Error::WithCause(line + ": " + ran.error().Message() + ": ", ran.error());
  if (ran->timed_out) return base::Error::New(line + " timed out");
  // A cut listing could have lost the very entries that make the worktree dirty, so it counts as a
  // failure and is not parsed.
  if (ran->stdout_truncated) return base::Error::New(line + ": output too large");
  if (ran->canceled || ran->exit_code != 0) {
    // On cancellation the context's own error becomes the cause, so that callers can tell it from
    // a git failure.
    const base::Error cause =
        ran->canceled ? ctx.Err() : base::Error::New(base::ExitStatus{ran->exit_code, ran->signal}.String());
    return base::Error::WithCause(line + ": " + cause.Message() + ": " + CapPRTaskOutput(ran->stderr), cause);
  }
  return ParsePRTaskStatusZ(ran->stdout);
}

// Undoes changes to generated files: tracked ones go back to their committed state, untracked ones
// are deleted. Other entries are not touched. With nothing to restore it returns an empty step,
// which adds no text to the recorded output.
PRTaskCheckStep RestoreGeneratedPRTaskChanges(const base::Context& ctx, const std::string& worktree) {
  base::Result<std::vector<PRTaskStatusEntry>> status = PRTaskWorktreeStatus(ctx, worktree);
  if (!status.ok()) return {"", status.error()};
  std::vector<std::string> tracked;
  std::vector<std::string> untracked;
  for (const PRTaskStatusEntry& e : *status) {
    if (e.path.empty() || !IsGeneratedPRTaskPath(e.path)) continue;
    (e.code == "??" ? untracked : tracked).push_back(e.path);
  }
  if (tracked.empty() && untracked.empty()) return {};
  std::vector<std::string> outputs;
  if (!tracked.empty()) {
    // The order counts: reset first brings the index back to HEAD, then checkout copies the index
    // into the working tree. The other way round, checkout would write the staged version back.
    for (const char* verb : {"reset", "checkout"}) {
      std::vector<std::string> args = {verb, "--"};
      args.insert(args.end(), tracked.begin(), tracked.end());
      PRTaskCheckStep step = ChecksGit(ctx, worktree, args);
      if (!step.output.empty()) outputs.push_back(step.output);
      if (step.error) return {ChecksJoinTrimmed(outputs), step.error};
    }
  }
  for (const std::string& path : untracked) {
    // Normalising first folds any inner ".." so that the check sees where the path really leads
    // before remove_all deletes there recursively.
    const std::filesystem::path rel = std::filesystem::path(path).lexically_normal();
    if (!ChecksSafeRelativePath(rel)) {
      return {ChecksJoinTrimmed(outputs), base::Error::New("refusing to remove " + path + " outside the worktree")};
    }
    std::error_code ec;
    // The error_code form reports a failure instead of throwing, and a path that is already gone
    // is not an error.
    std::filesystem::remove_all(std::filesystem::path(worktree) / rel, ec);
    if (ec) return {ChecksJoinTrimmed(outputs), base::Error::New("remove " + path + ": " + ec.message())};
  }
  outputs.push_back("restored generated output: tracked=" + std::to_string(tracked.size()) +
                    " untracked=" + std::to_string(untracked.size()));
  return {ChecksJoinTrimmed(outputs), {}};
}

// Entries for generated paths do not block. On success the output lists whatever entries there
// were, on failure only the blocking ones. If the status cannot be read, the check fails rather
// than taking the worktree for clean.
PRTaskCheckStep EnsureWorkerPRTaskWorktreeClean(const base::Context& ctx, const std::string& worktree) {
  base::Result<std::vector<PRTaskStatusEntry>> status = PRTaskWorktreeStatus(ctx, worktree);
  if (!status.ok()) return {"", status.error()};
  std::vector<std::string> blocking;
  std::vector<std::string> all;
  for (const PRTaskStatusEntry& e : *status) {
    all.push_back(e.code + " " + e.path);
    if (e.path.empty() || IsGeneratedPRTaskPath(e.path)) continue;
    blocking.push_back(e.code + " " + e.path);
  }
  if (blocking.empty()) return {ChecksJoin(all, "\n"), {}};
  return {ChecksJoin(blocking, "\n"),
          base::Error::New("worktree has uncommitted changes; worker must commit changes before ready_to_push")};
}

// The environment variable wins over the resolved repository root. An empty result means the
// checkout is not known, which callers have to handle.
std::string PRTaskMainCheckout(const PRTaskServices& deps) {
  if (const char* env = std::getenv("VELMAR_MAIN_CHECKOUT"); env != nullptr && !base::TrimSpace(env).empty()) {
    return ChecksTrim(env);
  }
  base::Result<std::string> root = ResolvePRTaskRepoRoot("", deps.workspace, deps.static_dir);
  return root.ok() ? *root : std::string();
}

namespace {

// `docker <args>` through the client command of the coding-CLI runner (the
// colima socket when DOCKER_HOST is unset).

base::Result<base::ProcessResult> ChecksRunDocker(const base::Context& ctx, const std::vector<std::string>& args,
                                                  std::chrono::milliseconds timeout, bool merge_stderr) {
  const clirunner::Command cmd = clirunner::DockerCLICommand(args);
  base::ProcessOptions opts;
  opts.argv = cmd.argv;
  opts.env = cmd.env;
  opts.stdin_mode = base::StdioMode::kNull;
  // Merged output keeps what the container prints in one text for the task record; kept apart,
  // standard error can serve as the detail of a failure message.
  if (merge_stderr) opts.stderr_mode = base::StdioMode::kStdout;
  base::RunLimits limits;
  limits.timeout = timeout;
  limits.stdout_cap = size_t{1} << 20;
  limits.stderr_cap = size_t{1} << 20;
  return base::Run(ctx, opts, limits);
}

}  // namespace

// Asks for the server's version, which needs an answer from the daemon; an installed client alone
// does not pass. Keep the "docker_unavailable" prefix in both messages:
// RunWorkerPRTaskChecksWithOptions searches for it to choose the error kind.
base::Error ValidateWorkerDockerRuntime(const base::Context& ctx) {
  if (!base::LookPath("docker").ok()) return base::Error::New("docker_unavailable: docker command not found");
  base::Result<base::ProcessResult> ran =
      ChecksRunDocker(ctx, {"version", "--format", "{{.Server.Version}}"}, std::chrono::seconds(3), false);
  std::string detail;
  if (!ran.ok()) {
    detail = ran.error().Message();
  } else if (ran->timed_out) {
    detail = ChecksTrim(ran->stderr);
    if (detail.empty()) detail = "docker version timed out";
  } else if (ran->canceled || ran->exit_code != 0) {
    detail = ChecksTrim(ran->stderr);
    if (detail.empty()) detail = base::ExitStatus{ran->exit_code, ran->signal}.String();
  } else {
    return {};
  }
  return base::Error::New("docker_unavailable: docker daemon is not reachable: " + detail);
}

// Mounts the worktree at /workspace in a short-lived container and tests what can be seen from
// inside. It passes only if /workspace is a directory and the main checkout's path, /root/.ssh and
// /root/.config do not exist there. Blank image and network names fall back to the defaults.
PRTaskCheckStep RunWorkerPRTaskDockerCheck(const base::Context& ctx, const PRTaskServices& deps, std::string_view image,
                                           std::string_view network, const store::WorkerPRTask& task) {
  if (base::Error err = ValidateWorkerDockerRuntime(ctx); err) return {"", err};
  std::string use_image = ChecksTrim(image);
  if (use_image.empty()) use_image = kPRTaskDefaultCheckImage;
  std::string use_network = ChecksTrim(network);
  if (use_network.empty()) use_network = kPRTaskDefaultCheckNetwork;
  const std::string worktree = std::filesystem::path(task.worktree_path).lexically_normal().string();
  // ":" would split the -v mount into other fields.
  if (worktree.find(':') != std::string::npos) {
    return {"", base::Error::New("docker check failed: worktree path contains ':': " + worktree)};
  }
  std::string main_checkout = PRTaskMainCheckout(deps);
  if (!main_checkout.empty()) main_checkout = std::filesystem::path(main_checkout).lexically_normal().string();
  // The checkout is a positional argument, never part of the script text.
  const std::string script =
      "test -d /workspace && test ! -e \"$1\" && test ! -e /root/.ssh && test ! -e /root/.config && "
      "printf 'docker check passed: workspace isolation ok\\n'";
  // The container name comes from the task id, so two checks of one task at the same time collide
  // and Docker refuses the second; --rm frees the name afterwards. After the script, the second
  // "sh" fills $0 and the checkout path becomes $1.
  const std::vector<std::string> args = {"run",    "--rm",       "--name", "velmar-check-" + SlugPart(task.id),
                                         "--network", use_network, "-v",     worktree + ":/workspace",
                                         "-w",     "/workspace", use_image, "sh",
                                         "-lc",    script,       "sh",     main_checkout.empty() ? "/nonexistent-main-checkout" : main_checkout};
  base::Result<base::ProcessResult> ran = ChecksRunDocker(ctx, args, std::chrono::seconds(30), true);
  if (!ran.ok()) return {"", base::Error::New("docker check failed: " + ran.error().Message() + ": ")};
  const std::string output = CapPRTaskOutput(ran->stdout, ran->stdout_truncated);
  if (ran->timed_out) return {output, base::Error::New("docker check timed out")};
  if (ran->canceled || ran->exit_code != 0) {
    const std::string cause =
        ran->canceled ? ctx.Err().Message() : base::ExitStatus{ran->exit_code, ran->signal}.String();
    return {output, base::Error::New("docker check failed: " + cause + ": " + output)};
  }
  return {output, {}};
}

// Records a failed check and returns the task as stored. It reports no error of its own: without a
// store, or if the final write fails, the caller gets its own task back unchanged. A changed value
// of nullopt is for the case where the file list could not be found out, as opposed to an empty
// list.
store::WorkerPRTask UpdateTaskChecksFailed(const base::Context& ctx, const PRTaskServices& deps,
                                           const std::optional<std::vector<std::string>>& changed,
                                           std::string_view kind, std::string_view output,
                                           const store::WorkerPRTask& task) {
  if (!deps.worker_pr_tasks) return task;
  // Holds the last state known to be stored, so that each published event starts from the state
  // the one before it ended in.
  store::WorkerPRTask current = task;
  const auto status = store::ParseWorkerPRTaskStatus(task.status);
  // Tasks in these states pass through running before they are marked as failed. If that first
  // write fails, the second is still tried.
  if (status == WorkerPRTaskStatus::kCreated || status == WorkerPRTaskStatus::kAssigned ||
      status == WorkerPRTaskStatus::kRevisionRequested) {
    store::WorkerPRTaskUpdateOptions run;
    run.workspace_id = deps.CurrentWorkspaceID();
    run.id = task.id;
    run.status = std::string(ToString(WorkerPRTaskStatus::kRunning));
    base::Result<store::WorkerPRTask> moved = deps.worker_pr_tasks->UpdateStatus(ctx, run);
    if (moved.ok()) {
      PublishWorkerPRTaskStatusEvents(deps, current, *moved);
      current = *moved;
    }
  }
  const std::string recorded = ChecksCapRecorded(output);
  store::WorkerPRTaskUpdateOptions fail;
  fail.workspace_id = deps.CurrentWorkspaceID();
  fail.id = task.id;
  fail.status = std::string(ToString(WorkerPRTaskStatus::kChecksFailed));
  fail.changed_files = changed;
  fail.last_check_status = "failed";
  fail.last_check_output = recorded;
  fail.error_kind = std::string(kind);
  // The short error is the first line of the recorded output, so callers should put the telling
  // text first.
  fail.error = FirstLine(recorded);
  base::Result<store::WorkerPRTask> failed = deps.worker_pr_tasks->UpdateStatus(ctx, fail);
  if (!failed.ok()) return task;
  PublishWorkerPRTaskStatusEvents(deps, current, *failed);
  return *failed;
}

// Moves a task to ready to push, by way of running if it was not there yet. Unlike
// UpdateTaskChecksFailed it passes store errors on; if the second write fails, the task stays in
// running.
base::Result<store::WorkerPRTask> AdvanceWorkerPRTaskAfterPassingChecks(const base::Context& ctx,
                                                                        const PRTaskServices& deps,
                                                                        const std::vector<std::string>& changed,
                                                                        std::string_view output,
                                                                        const store::WorkerPRTask& task) {
  if (!deps.worker_pr_tasks) return base::Error::New("worker PR task store unavailable");
  store::WorkerPRTask current = task;
  const auto status = store::ParseWorkerPRTaskStatus(task.status);
  if (status == WorkerPRTaskStatus::kCreated || status == WorkerPRTaskStatus::kAssigned ||
      status == WorkerPRTaskStatus::kChecksFailed || status == WorkerPRTaskStatus::kRevisionRequested) {
    store::WorkerPRTaskUpdateOptions run;
    run.workspace_id = deps.CurrentWorkspaceID();
    run.id = task.id;
    run.status = std::string(ToString(WorkerPRTaskStatus::kRunning));
    current = VELMAR_TRY(deps.worker_pr_tasks->UpdateStatus(ctx, run));
    store::WorkerPRTask before_status;
    before_status.status = task.status;
    PublishWorkerPRTaskStatusEvents(deps, before_status, current);
  }
  store::WorkerPRTaskUpdateOptions pass;
  pass.workspace_id = deps.CurrentWorkspaceID();
  pass.id = task.id;
  pass.status = std::string(ToString(WorkerPRTaskStatus::kReadyToPush));
  pass.changed_files = changed;
  pass.last_check_status = "passed";
  // `git diff --check` is silent on success, so this text keeps the record from being blank.
  pass.last_check_output = output.empty() ? std::string("git diff --check passed") : std::string(output);
  store::WorkerPRTask passed = VELMAR_TRY(deps.worker_pr_tasks->UpdateStatus(ctx, pass));
  PublishWorkerPRTaskStatusEvents(deps, current, passed);
  return passed;
}

// A check that fails is not an error here: the result is ok and holds the task as
// UpdateTaskChecksFailed returned it, so callers must look at its status. Errors are kept for an
// unknown mode, an unusable worktree, a file list that cannot be made and a failed store write
// after passing checks.
base::Result<store::WorkerPRTask> RunWorkerPRTaskChecksWithOptions(const base::Context& ctx, const PRTaskServices& deps,
                                                                   const PRTaskCheckSettings& settings,
                                                                   const store::WorkerPRTask& task) {
  // Case and outer blanks do not matter, so " Docker " selects docker. An empty mode acts like
  // "host": the container step is skipped.
  const std::string mode = ChecksLower(ChecksTrim(settings.execution_mode));
  if (!mode.empty() && mode != "host" && mode != "docker") {
    return base::Error::New("unsupported execution_mode " + base::Quote(settings.execution_mode));
  }
  if (ChecksTrim(task.worktree_path).empty()) return base::Error::New("task has no worktree_path");
  if (!IsDir(task.worktree_path)) return base::Error::New("worktree_path is not available");
  const std::string& wt = task.worktree_path;

  PRTaskChangedFiles changed = ChangedFilesForPRTask(ctx, wt, task.base_branch);
  if (changed.error) {
    // The failure is recorded on the task, and the error is returned as well, since without a file
    // list none of the later checks can run.
    UpdateTaskChecksFailed(ctx, deps, std::nullopt, "changed-files", ChecksWithError(changed.output, changed.error),
                           task);
    return changed.error;
  }
  const std::vector<std::string>& files = changed.files;
  if (base::Error err = ValidatePRTaskPaths(files, task.allowed_paths, task.forbidden_paths); err) {
    return UpdateTaskChecksFailed(ctx, deps, files, "path_policy",
                                  "forbidden/allowed path check failed:\n" + err.Message(), task);
  }
  // Generated paths are already gone from the list, so a worker that touched nothing else ends
  // here too.
  if (files.empty()) {
    return UpdateTaskChecksFailed(ctx, deps, files, "no_changes", "worker did not produce any changed files", task);
  }
  PRTaskCheckStep size = ValidatePRTaskChangeSize(ctx, wt, task.base_branch, files);
  if (size.error) {
    return UpdateTaskChecksFailed(ctx, deps, files, "scope_too_large", ChecksWithError(size.output, size.error), task);
  }
  PRTaskCheckStep diff = RunPRTaskDiffChecks(ctx, wt, task.base_branch, files);
  if (diff.error) {
    return UpdateTaskChecksFailed(ctx, deps, files, "git_diff_check", ChecksWithError(diff.output, diff.error), task);
  }
  std::string docker_output;
  if (mode == "docker") {
    PRTaskCheckStep docker =
        RunWorkerPRTaskDockerCheck(ctx, deps, settings.docker_image, settings.docker_network, task);
    if (docker.error) {
      // Tells a machine without a working Docker from a container check that ran and failed.
      const bool unavailable = docker.error.Message().find("docker_unavailable") != std::string::npos;
      return UpdateTaskChecksFailed(ctx, deps, files, unavailable ? "docker_unavailable" : "docker_check_failed",
                                    ChecksTrim(ChecksWithError(docker.output, docker.error)), task);
    }
    docker_output = docker.output;
  }
  // This is the first step meant to alter the worktree. It comes after the other checks, so a task
  // refused by one of them keeps its generated output on disk.
  PRTaskCheckStep restore = RestoreGeneratedPRTaskChanges(ctx, wt);
  if (restore.error) {
    return UpdateTaskChecksFailed(ctx, deps, files, "generated_cleanup_failed",
                                  ChecksWithError(restore.output, restore.error), task);
  }
  // The earlier checks also looked at uncommitted files, so path and size problems are reported
  // ahead of this one. From here on, only committed work may remain beside generated paths.
  PRTaskCheckStep clean = EnsureWorkerPRTaskWorktreeClean(ctx, wt);
  if (clean.error) {
    return UpdateTaskChecksFailed(ctx, deps, files, "uncommitted_changes", ChecksWithError(clean.output, clean.error),
                                  task);
  }
  // Blank parts are skipped. In host mode with nothing to restore the text is usually empty, and
  // AdvanceWorkerPRTaskAfterPassingChecks then fills in its own.
  std::string passing = diff.output;
  for (const std::string* extra : {&docker_output, &restore.output}) {
    if (!base::TrimSpace(*extra).empty()) passing += "\n" + *extra;
  }
  return AdvanceWorkerPRTaskAfterPassingChecks(ctx, deps, files, ChecksTrim(passing), task);
}

}  // namespace velmar::server::prtasks
