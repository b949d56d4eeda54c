/*
 * Turns a client's request for a worker PR task into a branch, a worktree folder and a stored
 * record, undoing the folder when a later step fails. Pure text checks come first, then questions
 * to git, then changes on disk, and the store is written last, so a refused request leaves no
 * record. CreateWorkerPRTaskWorktree drives that order; the slug, ref and path helpers feed it,
 * and apart from a constant default list nothing is kept between calls. What is taken or free is
 * read from git and the file system at the time of asking.
 */
#include "server/prtasks/pr_task_worktree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/utf8.h"
#include "runtime/compaction_text.h"
#include "scheduler/write_scope.h"
#include "server/prtasks/pr_task_command.h"
#include "server/prtasks/pr_task_services.h"

namespace velmar::server::prtasks {

namespace {

constexpr size_t kPRTaskSlugLimit = 48;
constexpr int kPRTaskReserveAttempts = 4;

bool PRTaskRefHasForbiddenByte(std::string_view ref) {
  // The bytes are read as unsigned, so UTF-8 bytes from 0x80 up pass. As signed char they would be
  // negative and count as control characters.
  for (unsigned char c : ref) {
    if (c < 0x20 || c == 0x7f) return true;
    switch (c) {
      case ' ':
      case '~':
      case '^':
      case ':':
      case '?':
      case '*':
      case '[':
      case '\\':
        return true;
      default:
        break;
    }
  }
  return false;
}

// Works on the text alone: "/w/app" gives "/w", "/app" gives "/", and a bare "app" gives ".".
std::string PRTaskParentFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string PRTaskJoinPath(const std::string& folder, const std::string& name) {
  return scheduler::CleanScopePath(folder + "/" + name);
}

// Undoing a half-made worktree must happen even when the request has gone.
void RemovePRTaskWorktree(const std::string& repo_root, const std::string& worktree) {
  (void)RunPRTaskCommand(base::Context::Background(), repo_root, "git",
                         {"worktree", "remove", "--force", "--", worktree});
}

std::string TrimmedPRTaskText(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// The list is built on the first call and lives until the program ends, so the reference may be
// kept.
const std::vector<std::string>& DefaultWorkerPRTaskForbiddenPaths() {
  static const std::vector<std::string> paths = {
      ".velmar/",
      ".mcp.json",
      ".env*",
      "*.token",
      "*.key",
      "*.pem",
      "internal/clirunner/",
      "internal/runtime/",
      "internal/server/",
      "internal/store/schema.cpp",
      "desktop/",
  };
  return paths;
}

// Whole-name rules run first, then the rules for single components. The empty test must stay in
// front, because front() and back() need at least one character.
bool ValidPRTaskRefName(std::string_view ref) {
  if (ref.empty() || ref == "@" || ref.front() == '-' || ref.front() == '/' || ref.back() == '/' || ref.back() == '.') {
    return false;
  }
  if (ref.find("..") != std::string_view::npos || ref.find("@{") != std::string_view::npos ||
      ref.find("//") != std::string_view::npos || PRTaskRefHasForbiddenByte(ref)) {
    return false;
  }
  size_t start = 0;
  // The bound is <= so that the component after the last slash is looked at too. The last round
  // sets slash to the size, start becomes size + 1 and the loop ends. For "a/b.lock/c" the second
  // round sees "b.lock" and refuses, although the whole name ends well.
  while (start <= ref.size()) {
    size_t slash = ref.find('/', start);
    if (slash == std::string_view::npos) slash = ref.size();
    std::string_view part = ref.substr(start, slash - start);
    if (part.empty() || part.front() == '.') return false;
    if (part.size() >= 5 && part.substr(part.size() - 5) == ".lock") return false;
    start = slash + 1;
  }
  return true;
}

// The check looks at the trimmed value, while the error quotes the text as it was sent. A caller
// that goes on to use the value must trim it too, as CreateWorkerPRTaskWorktree does.
base::Error ValidatePRTaskRefField(std::string_view field, std::string_view ref) {
  std::string_view value = base::TrimSpace(ref);
  if (value.empty() || ValidPRTaskRefName(value)) return base::Error();
  return base::Error::New(std::string(field) + " is not a valid git ref: " + base::Quote(ref));
}

base::Error ValidatePRTaskPathField(std::string_view field, std::string_view path) {
  std::string_view value = base::TrimSpace(path);
  // A path is clean when cleaning leaves it unchanged, so "/w/../etc" and "/w/x/" fail while "/"
  // passes. Nothing is looked up on disk here; symlinks are left to ValidatePRTaskWorktreeRoot.
  if (value.empty() || (value.front() == '/' && scheduler::CleanScopePath(value) == value)) return base::Error();
  return base::Error::New(std::string(field) + " must be an absolute, clean path: " + base::Quote(path));
}

// Unlike the two field checks above, this one does not trim, so " a" is refused. The creator trims
// first and later stores the same trimmed text.
base::Error ValidatePRTaskID(std::string_view id) {
  if (id.empty()) return base::Error();
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  };
  // plain also accepts ".", "-" and "_", so the first character needs its own tests to be held to
  // a letter or digit.
  bool ok = id.size() <= 128 && plain(id.front()) && id.front() != '.' && id.front() != '-' && id.front() != '_' &&
            id.find("..") == std::string_view::npos;
  for (char c : id) ok = ok && plain(c);
  if (ok) return base::Error();
  return base::Error::New("id must be a plain identifier (letters, digits, \"-\", \"_\", \".\"): " + base::Quote(id));
}

namespace {

// The path with every symlink of its existing part resolved.
std::string PRTaskResolvedPath(const std::string& path) {
  std::error_code ec;
  // weakly_canonical also takes a path whose tail does not exist yet, which is usual for a
  // worktree root on first use. When resolving fails, the path is cleaned as text and its symlinks
  // stay unresolved.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  if (ec) return scheduler::CleanScopePath(path);
  return scheduler::CleanScopePath(resolved.string());
}

// Both paths must already be resolved and clean, since this compares text. The character after the
// prefix has to be a slash: "/w/app/x" lies within "/w/app", but "/w/app2" does not, as its
// seventh character is "2". The root folder is handled apart because its own slash is the last
// character of the prefix.
bool PRTaskPathWithin(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (path == folder || folder == "/") return true;
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

// Call this before the folder is made, since it asks only where the folder would lie. Both sides
// of each comparison are resolved, so a symlink that leads into the checkout is seen as lying
// inside it. The error quotes the path as given, not the resolved one.
base::Error ValidatePRTaskWorktreeRoot(const base::Context& ctx, const std::string& repo_root,
                                       const std::string& worktree_root) {
  const std::string root = PRTaskResolvedPath(worktree_root);
  auto refuse = [&](std::string_view why) {
    return base::Error::New("worktree_root " + base::Quote(worktree_root) + " " + std::string(why));
  };
  // Whole components are compared, so ".github" or "app.git" is not mistaken for ".git".
  for (const auto& part : std::filesystem::path(root)) {
    if (part == ".git") return refuse("lies inside a .git folder");
  }
  if (PRTaskPathWithin(root, PRTaskResolvedPath(repo_root))) return refuse("lies inside the repository checkout");
  PRTaskCommandOptions data;
  data.stdout_only = true;
  // The git folder need not be called ".git" or lie in the checkout, for instance with a separate
  // git dir, so git is asked where it is. The two tests above would miss such a place.
  auto common = RunPRTaskCommand(ctx, repo_root, "git", {"rev-parse", "--path-format=absolute", "--git-common-dir"},
                                 data);
  if (common.ok() && !TrimmedPRTaskText(*common).empty() &&
      PRTaskPathWithin(root, PRTaskResolvedPath(TrimmedPRTaskText(*common)))) {
    return refuse("lies inside the repository's git folder");
  }
  return base::Error();
}

// Runs under the background context, so a cancelled request does not stop it. The output is
// trimmed because git ends the path with a newline.
base::Result<std::string> GitRoot(const std::string& dir) {
  auto out = RunPRTaskCommand(base::Context::Background(), dir, "git", {"rev-parse", "--show-toplevel"});
  if (!out.ok()) return out.error();
  return TrimmedPRTaskText(*out);
}

// Returns the top folder of the repository, not the candidate itself: "/w/app/sub" gives "/w/app".
// A requested folder that lies in no repository is no error by itself; the next candidate is
// tried.
base::Result<std::string> ResolvePRTaskRepoRoot(const std::string& requested, const std::string& workspace,
                                                const std::string& static_dir) {
  std::vector<std::string> candidates;
  candidates.push_back(TrimmedPRTaskText(requested));
  if (const char* env = std::getenv("VELMAR_REPO_ROOT")) candidates.emplace_back(env);
  candidates.push_back(workspace);
  candidates.push_back(static_dir);
  char cwd[PATH_MAX];
  // A current folder that cannot be read, say because it was deleted, is just left out of the
  // candidates.
  if (::getcwd(cwd, sizeof cwd) != nullptr) candidates.emplace_back(cwd);
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    auto root = GitRoot(candidate);
    if (root.ok() && !root->empty()) return root;
  }
  return base::Error::New("repo_root required: could not discover a git repository root");
}

// Linked worktrees share the git folder of their main checkout, so its parent is the main
// checkout: "/w/app/.git" gives "/w/app". Asking for the top folder instead would give back the
// worktree.
base::Result<std::string> CommonRepoRootForWorktree(const base::Context& ctx, const std::string& worktree) {
  auto out = RunPRTaskCommand(ctx, worktree, "git", {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!out.ok()) return out.error();
  std::string common = scheduler::CleanScopePath(TrimmedPRTaskText(*out));
  size_t slash = common.rfind('/');
  std::string_view last =
      slash == std::string::npos ? std::string_view(common) : std::string_view(common).substr(slash + 1);
  // A bare repository has no checkout around its git folder. For "/w/origin.git" the last
  // component is "origin.git", and taking the parent would name an unrelated folder.
  if (last != ".git") {
    return base::Error::New("git common dir did not point at a non-bare repository: " + common);
  }
  return PRTaskParentFolder(common);
}

// A dash is owed when a run of other bytes is met and written only when a letter or digit follows,
// which joins runs and drops them at both ends. "Fix 로그인 form" gives "fix-form": spaces and Korean
// bytes form one run.
std::string SlugPart(std::string_view text) {
  const std::string lower = runtime::detail::ToLowerUnicode(text);
  std::string slug;
  bool pending_dash = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pending_dash && !slug.empty()) slug += '-';
      pending_dash = false;
      slug += c;
    } else {
      pending_dash = true;
    }
  }
  // Leading runs were never written and trailing ones are still pending.
  if (slug.empty()) return "task";
  if (slug.size() > kPRTaskSlugLimit) {
    // The slug is plain ASCII by now, so cutting at a byte cannot split a character. The cut can
    // land just after a dash, which is why dashes are stripped here: 47 letters, a dash and more
    // letters end as the 47 letters.
    slug.resize(kPRTaskSlugLimit);
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
  }
  return slug;
}

// Different branches can share a folder name: "velmar/a-b/c" and "velmar/a/b-c" both give
// "velmar-a-b-c". The reservation therefore tests the folder as well as the branch.
std::string SlugForPath(std::string_view branch) {
  std::string out(branch);
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == ':') c = '-';
  }
  return out;
}

std::string DefaultPRTaskBranch(std::string_view agent_name, std::string_view agent_id, std::string_view title) {
  std::string agent = SlugPart(agent_name);
  // "task" is what SlugPart returns when nothing is left, so it serves as the sign for an unusable
  // name. An agent really called "Task" takes this path too.
  if (agent == "task") {
    std::string_view id = base::TrimSpace(agent_id);
    // The id goes in unslugged, cut to eight characters rather than bytes.
    // CreateWorkerPRTaskWorktree checks the shape of the finished name afterwards.
    agent = id.empty() ? "worker" : std::string(id.substr(0, base::RuneOffset(id, 8)));
  }
  std::string task = SlugPart(title);
  // Titles without ASCII letters or digits would all end up as "task"; eight hex digits of the
  // title's digest keep them apart and give the same title the same name. The title is hashed
  // untrimmed.
  if (task == "task") task = "task-" + base::Sha1Hex(title).substr(0, 8);
  return "velmar/" + agent + "/" + task;
}

// Adding the prefix does not make a name valid: "--detach" becomes "velmar/--detach", which no
// longer begins with a dash. ValidatePRTaskBranchShape must still see the result.
std::string PRTaskBranchInNamespace(std::string_view requested) {
  std::string_view name = base::TrimSpace(requested);
  if (name.substr(0, kPRTaskBranchPrefix.size()) == kPRTaskBranchPrefix) return std::string(name);
  return std::string(kPRTaskBranchPrefix) + std::string(name);
}

base::Error ValidatePRTaskBranchShape(std::string_view branch, const std::vector<std::string>& remotes) {
  auto refuse = [&](std::string_view why) {
    return base::Error::New("branch is not a valid task branch: " + base::Quote(branch) + " (" + std::string(why) +
                            ")");
  };
  if (branch.substr(0, kPRTaskBranchPrefix.size()) != kPRTaskBranchPrefix ||
      branch.size() == kPRTaskBranchPrefix.size()) {
    return refuse("it must begin with " + base::Quote(kPRTaskBranchPrefix) + " and name more");
  }
  if (!ValidPRTaskRefName(branch)) return refuse("not a valid git ref");
  size_t start = 0;
  // The prefix component is compared as well, so a remote named like the prefix rules out task
  // branches in that repository. Whole components count: "heads" is refused, "heads-up" passes.
  while (start <= branch.size()) {
    size_t slash = branch.find('/', start);
    if (slash == std::string_view::npos) slash = branch.size();
    const std::string_view part = branch.substr(start, slash - start);
    // ValidPRTaskRefName looks at a dash only at the start of the whole name, which the prefix
    // hides, so the components are tested here.
    if (!part.empty() && part.front() == '-') return refuse("component " + base::Quote(part) + " begins with \"-\"");
    for (std::string_view reserved : {"heads", "refs", "remotes", "tags", "HEAD"}) {
      if (part == reserved) return refuse("component " + base::Quote(part) + " names a ref namespace");
    }
    for (const std::string& remote : remotes) {
      if (part == remote) return refuse("component " + base::Quote(part) + " names a remote");
    }
    start = slash + 1;
  }
  return base::Error();
}

std::vector<std::string> PRTaskRemoteNames(const base::Context& ctx, const std::string& repo_root) {
  // "origin" is put in before git is asked, so it stays reserved even when the command fails or
  // the repository has no such remote.
  std::vector<std::string> names = {"origin"};
  PRTaskCommandOptions data;
  data.stdout_only = true;
  auto out = RunPRTaskCommand(ctx, repo_root, "git", {"remote"}, data);
  if (out.ok()) {
    for (const std::string& line : SplitLines(*out)) {
      if (line != "origin") names.push_back(line);
    }
  }
  return names;
}

base::Result<std::string> PRTaskBaseFullRef(const base::Context& ctx, const std::string& dir,
                                            std::string_view base_branch) {
  std::string base = TrimmedPRTaskText(base_branch);
  if (base.empty()) base = "main";
  auto exists = [&](const std::string& ref) {
    // The ^{commit} suffix makes git follow the ref to a commit, so a ref to a file or tree does
    // not count as a base. --end-of-options keeps the argument from being read as an option.
    return RunPRTaskCommand(ctx, dir, "git", {"rev-parse", "--verify", "--quiet", "--end-of-options", ref + "^{commit}"})
        .ok();
  };
  std::vector<std::string> candidates;
  // A name beginning with "origin/" is looked up only among the remote-tracking refs, even if a
  // local branch carries the same name. A full ref is tried just as it stands.
  if (base.rfind("origin/", 0) == 0) {
    candidates.push_back("refs/remotes/" + base);
  } else if (base.rfind("refs/", 0) == 0) {
    candidates.push_back(base);
  } else {
    candidates.push_back("refs/heads/" + base);
    candidates.push_back("refs/remotes/origin/" + base);
  }
  for (const std::string& ref : candidates) {
    if (exists(ref)) return ref;
  }
  return base::Error::New("base branch " + base::Quote(base) + " does not exist");
}

bool ValidBranchName(const base::Context& ctx, const std::string& repo_root, const std::string& branch) {
  // The blank test comes first so that front() has a character to read. These text tests also
  // spare the git commands below for hopeless names.
  if (base::TrimSpace(branch).empty() || branch.find("..") != std::string::npos || branch.front() == '-') return false;
  if (ValidatePRTaskBranchShape(branch, PRTaskRemoteNames(ctx, repo_root))) return false;
  if (!RunPRTaskCommand(ctx, repo_root, "git", {"check-ref-format", "--branch", branch}).ok()) return false;
  // Full refs are asked for, so a tag of the same name does not make the branch look taken.
  if (RunPRTaskCommand(ctx, repo_root, "git", {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).ok()) {
    return false;
  }
  // This reads the remote-tracking ref as last fetched and does not contact the remote.
  return !RunPRTaskCommand(ctx, repo_root, "git", {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/" + branch})
              .ok();
}

// Nothing is created here; the result is a name and a folder that were free when looked at. `git
// worktree add` is what really claims them, so use the result soon.
base::Result<PRTaskBranchReservation> ReservePRTaskBranchAndPath(const base::Context& ctx, const std::string& repo_root,
                                                                 const std::string& worktree_root,
                                                                 const std::string& branch_base) {
  base::Error last;
  for (int attempt = 1; attempt <= kPRTaskReserveAttempts; ++attempt) {
    std::string branch = attempt == 1 ? branch_base : branch_base + "-" + std::to_string(attempt);
    // An invalid name is not told apart from a taken one, so "-f" runs through its attempts up to
    // "-f-4" before failing.
    if (!ValidBranchName(ctx, repo_root, branch)) {
      last = base::Error::New("branch exists or is invalid: " + branch);
      continue;
    }
    std::string folder = PRTaskJoinPath(worktree_root, SlugForPath(branch));
    struct stat st {};
    // lstat does not follow links, so a symlink whose target is gone still counts as a taken
    // folder.
    if (::lstat(folder.c_str(), &st) != 0) return PRTaskBranchReservation{branch, folder};
    last = base::Error::New("worktree path exists: " + folder);
  }
  return base::Error::WithCause("could not reserve branch/worktree after " + std::to_string(kPRTaskReserveAttempts) +
                                    " attempts: " + last.Message(),
                                last);
}

// Throws away uncommitted work, so call it only on a worktree that was just added. The reset puts
// tracked files back and the clean removes untracked files and folders, such as those a
// post-checkout hook left. Ignored files stay, as -x is not given.
base::Error ResetNewPRTaskWorktree(const base::Context& ctx, const std::string& worktree) {
  if (auto reset = RunPRTaskCommand(ctx, worktree, "git", {"reset", "--hard", "HEAD"}); !reset.ok())
    return reset.error();
  if (auto clean = RunPRTaskCommand(ctx, worktree, "git", {"clean", "-fd"}); !clean.ok()) return clean.error();
  return base::Error();
}

base::Result<CreatedPRTaskWorktree> CreateWorkerPRTaskWorktree(const base::Context& ctx, const PRTaskServices& deps,
                                                               const WorkerPRTaskCreateRequest& request) {
  // The store is tested before anything else, so a server without one makes no branch or folder
  // that could not be recorded.
  if (deps.worker_pr_tasks == nullptr) return base::Error::New("worker PR task store unavailable");
  VELMAR_RETURN_IF_ERROR(ValidatePRTaskID(TrimmedPRTaskText(request.id)));
  // Values that reach git as arguments are checked before any command runs.
  VELMAR_RETURN_IF_ERROR(ValidatePRTaskRefField("base_branch", request.base_branch));
  VELMAR_RETURN_IF_ERROR(ValidatePRTaskPathField("worktree_root", request.worktree_root));

  const std::string repo_root = VELMAR_TRY(ResolvePRTaskRepoRoot(request.repo_root, deps.workspace, deps.static_dir));
  std::string base_branch = TrimmedPRTaskText(request.base_branch);
  // PRTaskBaseFullRef has the same default, but the record below stores this short name and needs
  // it filled in.
  if (base_branch.empty()) base_branch = "main";
  std::string branch_base = TrimmedPRTaskText(request.branch);
  if (branch_base.empty()) {
    branch_base = DefaultPRTaskBranch(request.agent_name, request.agent_id, request.title);
  } else {
    branch_base = PRTaskBranchInNamespace(branch_base);
  }
  // Refused before anything is made: a name git could read as another ref
  // would let a later push or delete reach that ref.
  VELMAR_RETURN_IF_ERROR(ValidatePRTaskBranchShape(branch_base, PRTaskRemoteNames(ctx, repo_root)));
  // The base by its full ref, so a task branch named like a remote-tracking
  // one can never stand in for it.
  base::Result<std::string> base_ref = PRTaskBaseFullRef(ctx, repo_root, base_branch);
  // The wrap names the worktree command although it has not run yet, so a missing base reads like
  // a failure of that step.
  if (!base_ref.ok()) return base::Error::Wrap("git worktree add", base_ref.error());

  std::string worktree_root = TrimmedPRTaskText(request.worktree_root);
  // The default lies beside the repository: "/w/app" gives "/w/velmar-worktrees".
  if (worktree_root.empty()) worktree_root = PRTaskJoinPath(PRTaskParentFolder(repo_root), "velmar-worktrees");
  // A worktree inside the operator's checkout would show there as untracked
  // files (and one inside .git could damage the repository).
  VELMAR_RETURN_IF_ERROR(ValidatePRTaskWorktreeRoot(ctx, repo_root, worktree_root));
  // Comes after the root check, so a refused root leaves no new folder behind.
  if (base::Error err = base::MkdirAll(worktree_root, 0755)) return base::Error::Wrap("create worktree root", err);

  const PRTaskBranchReservation reserved =
      VELMAR_TRY(ReservePRTaskBranchAndPath(ctx, repo_root, worktree_root, branch_base));
  auto added = RunPRTaskCommand(ctx, repo_root, "git",
                                {"worktree", "add", "-b", reserved.branch, "--", reserved.worktree_path, *base_ref});
  if (!added.ok()) return base::Error::Wrap("git worktree add", added.error());
  if (base::Error err = ResetNewPRTaskWorktree(ctx, reserved.worktree_path)) {
    // Removal also makes git forget the worktree, which deleting the folder alone would not do.
    // Its result is dropped so that the caller sees the first error.
    RemovePRTaskWorktree(repo_root, reserved.worktree_path);
    return base::Error::Wrap("clean new worktree", err);
  }

  store::WorkerPRTaskCreateOptions opts;
  opts.id = TrimmedPRTaskText(request.id);
  opts.workspace_id = deps.CurrentWorkspaceID();
  opts.issue_id = request.issue_id;
  opts.title = request.title;
  opts.summary = request.summary;
  opts.agent_id = TrimmedPRTaskText(request.agent_id);
  opts.agent_name = TrimmedPRTaskText(request.agent_name);
  opts.branch = reserved.branch;
  opts.worktree_path = reserved.worktree_path;
  opts.base_branch = base_branch;
  opts.status = std::string(store::ToString(store::WorkerPRTaskStatus::kCreated));
  opts.allowed_paths = request.allowed_paths;
  // An empty list means the defaults, so a client cannot ask for no forbidden paths this way. In
  // the same manner an empty write scope becomes the allowed paths.
  opts.forbidden_paths =
      request.forbidden_paths.empty() ? DefaultWorkerPRTaskForbiddenPaths() : request.forbidden_paths;
  opts.write_scope = request.write_scope.empty() ? request.allowed_paths : request.write_scope;
  opts.read_scope = request.read_scope;
  opts.lock_keys = request.lock_keys;
  opts.risk_level = TrimmedPRTaskText(request.risk_level);
  auto task = deps.worker_pr_tasks->Create(ctx, opts);
  if (!task.ok()) {
    // The store can still refuse, for example a duplicate id. The worktree must go then, as no
    // record would lead to it.
    RemovePRTaskWorktree(repo_root, reserved.worktree_path);
    return task.error();
  }
  return CreatedPRTaskWorktree{repo_root, std::move(*task)};
}

}  // namespace velmar::server::prtasks
