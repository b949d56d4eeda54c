// clone: a GitHub repository cloned shallowly (or pulled when already
// there) and its folder printed. Only plain repository addresses are
// accepted and every git argument after "--", so no URL or branch text can
// reach git as an option.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "base/url_redaction.h"
#include "commands.h"
#include "weftmap/console.h"

namespace velmar::weftmap_cli {
namespace {

namespace fs = std::filesystem;
using weftmap::PrintErrorLine;
using weftmap::PrintLine;

// Turns a GitHub address into a local working copy by running git as a child process. CloneCommand
// normalises the address, has ParseGitHubUrl split it into owner and repository, and checks the
// branch, all before a folder is created or the network is used. The owner and repository also
// name the default destination. An existing destination is pulled, a missing one is cloned, and
// git's error text passes through GitErrorText before it is printed.
struct GitHubRepo {
  std::string owner;
  std::string repo;
};

// https://github.com/<owner>/<repo> or git@github.com:<owner>/<repo>, the
// ".git" already taken off.
std::optional<GitHubRepo> ParseGitHubUrl(const std::string& url) {
  static const RE2 kWebForm(R"(https://github\.com/([A-Za-z0-9._-]+)/([A-Za-z0-9._-]+))");
  static const RE2 kSshForm(R"(git@github\.com:([A-Za-z0-9._-]+)/([A-Za-z0-9._-]+))");
  GitHubRepo found;
  if (!RE2::FullMatch(url, kWebForm, &found.owner, &found.repo) &&
      !RE2::FullMatch(url, kSshForm, &found.owner, &found.repo)) {
    return std::nullopt;
  }
  // The patterns let dots through, yet both parts become folder names under .weftmap/repos, where
  // ".." would climb out. An address ending in "/...git" arrives here with the repository "..".
  for (const std::string& part : {found.owner, found.repo}) {
    if (part == "." || part == "..") return std::nullopt;
  }
  return found;
}

// Takes the arguments without the leading "git". A result that is ok only means git ran, so
// callers must also look at exit_code.
base::Result<base::ProcessResult> RunGit(std::vector<std::string> argv) {
  base::ProcessOptions options;
  argv.insert(argv.begin(), "git");
  options.argv = std::move(argv);
  // A private or missing repository must fail, never wait for a password.
  options.extra_env = {"GIT_TERMINAL_PROMPT=0"};
  return base::Run(base::Context::Background(), options);
}

bool ValidBranch(const std::string& branch) {
  // A leading dash is refused before git runs, since the branch later stands among git's
  // arguments. Git itself judges the rest of the name.
  if (branch.empty() || branch[0] == '-') return false;
  base::Result<base::ProcessResult> checked = RunGit({"check-ref-format", "--branch", branch});
  return checked.ok() && checked->exit_code == 0;
}

// Covers both ways to fail: git could not be run, or it ran and explained itself on stderr.
std::string GitErrorText(const base::Result<base::ProcessResult>& run) {
  if (!run.ok()) return base::RedactURLsInText(run.error().Message());
  // git may echo the remote's address, credentials and all.
  std::string text = base::RedactURLsInText(run->stderr);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

int CloneCommand(const Args& args) {
  std::optional<std::string> url;
  std::optional<std::string> branch;
  std::optional<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--branch" || args[i] == "--out") {
      if (i + 1 < args.size()) {
        // A repeated option keeps its last value.
        std::optional<std::string>& option = args[i] == "--branch" ? branch : out;
        option = args[i + 1];
        ++i;
      }
    } else if (!url) {
      url = args[i];
    }
  }
  if (!url) {
    PrintErrorLine("Usage: weftmap clone <github-url> [--branch <branch>] [--out <dir>]");
    return 1;
  }
  std::string shown = *url;
  while (!shown.empty() && shown.back() == '/') shown.pop_back();
  std::string address;
  if (shown.size() >= 4 && shown.compare(shown.size() - 4, 4, ".git") == 0) {
    address = shown;
    shown.resize(shown.size() - 4);
  } else {
    address = shown + ".git";
  }
  const std::optional<GitHubRepo> repo = ParseGitHubUrl(shown);
  if (!repo) return ErrorExit("not a recognised GitHub URL: " + base::RedactURL(shown));
  if (branch && !ValidBranch(*branch)) return ErrorExit("invalid branch name: " + *branch);

  std::string destination;
  if (out) {
    destination = *out;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return ErrorExit("HOME is not set; pass --out <dir>");
    destination = (fs::path(home) / ".weftmap" / "repos" / repo->owner / repo->repo).string();
  }

  std::error_code ec;
  if (fs::exists(destination, ec)) {
    PrintLine(fmt::format("Repo already cloned at {} \u2014 pulling latest...", destination));
    std::vector<std::string> pull = {"-C", destination, "pull"};
    if (branch) {
      pull.insert(pull.end(), {"--", "origin", *branch});
    }
    base::Result<base::ProcessResult> run = RunGit(pull);
    // A failed pull is only a warning: the older copy is still there, so the command goes on and
    // ends with 0.
    if (!run.ok() || run->exit_code != 0) {
      PrintErrorLine("warning: git pull failed:");
      PrintErrorLine(GitErrorText(run));
    }
  } else {
    const fs::path parent = fs::path(destination).parent_path();
    // A bare folder name has no parent, so there is nothing to create.
    if (!parent.empty()) {
      if (base::Error err = base::MkdirAll(parent.string(), 0755)) return ErrorExit(err.Message());
    }
    PrintLine(fmt::format("Cloning {} \u2192 {} ...", shown, destination));
    std::vector<std::string> clone = {"clone", "--depth", "1"};
    if (branch) clone.insert(clone.end(), {"--branch", *branch});
    clone.insert(clone.end(), {"--", address, destination});
    base::Result<base::ProcessResult> run = RunGit(clone);
    if (!run.ok() || run->exit_code != 0) {
      PrintErrorLine("error: git clone failed:");
      PrintErrorLine(GitErrorText(run));
      return 1;
    }
  }
  PrintLine("Ready at: " + destination);
  // The bare path is the last line of output, so a caller can take it without cutting off a
  // prefix.
  PrintLine(destination);
  return 0;
}

}  // namespace velmar::weftmap_cli
