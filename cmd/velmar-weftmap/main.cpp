// velmar-weftmap: the knowledge-graph builder's command line. The first
// argument is the command word; each command reads the rest by hand. The
// daemon runs `update <corpus> --out <graph> --force` for every knowledge
// rebuild and collects both output streams together, so every line is
// written whole and flushed at once.
#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "commands.h"
#include "weftmap/code/code_extract.h"
#include "weftmap/console.h"
#include "weftmap/rebuild.h"

namespace {

using velmar::weftmap::PrintErrorLine;

// Assistant-installer and git-hook words: refused before anything is read
// or written.
constexpr std::array<std::string_view, 17> kRefusedWords = {
    "claw",   "hook",   "kiro",   "trae",    "aider",   "codex",    "droid",       "claude", "cursor",
    "gemini", "hermes", "vscode", "copilot", "install", "opencode", "antigravity", "trae-cn"};

}  // namespace

int main(int argc, char** argv) {
  // A closed reader (the daemon gone) must end writes with an error, not kill us mid-file.
  signal(SIGPIPE, SIG_IGN);
  using namespace velmar::weftmap_cli;
  velmar::weftmap::SetDefaultCodeExtractor(
      [](const std::vector<std::string>& files, const std::string& cache_root) {
        velmar::weftmap::ExtractOptions options;
        options.cache_root = cache_root;
        return velmar::weftmap::Extract(files, options);
      });
  const Args all(argv + 1, argv + argc);
  if (all.empty() || all[0] == "-h" || all[0] == "--help") {
    const std::string usage = UsageText();
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  const std::string& command = all[0];
  const Args args(all.begin() + 1, all.end());
  if (std::find(kRefusedWords.begin(), kRefusedWords.end(), command) != kRefusedWords.end()) {
    PrintErrorLine(fmt::format(
        "error: '{}' is disabled in velmar-weftmap. This helper is packaged for Velmar knowledge indexing only.",
        command));
    return 2;
  }
  if (command == "update") return UpdateCommand(args);
  if (command == "watch") return WatchCommand(args);
  if (command == "check-update") return CheckUpdateCommand(args);
  if (command == "cluster-only") return ClusterOnlyCommand(args);
  if (command == "merge-graphs") return MergeGraphsCommand(args);
  if (command == "clone") return CloneCommand(args);
  if (command == "save-result") return SaveResultCommand(args);
  if (command == "benchmark") return BenchmarkCommand(args);
  if (command == "add") return AddCommand(args);
  if (command == "query" || command == "path" || command == "explain") return LookupCommand(command, args);
  PrintErrorLine(fmt::format("error: unknown command '{}'", command));
  PrintErrorLine("Run 'weftmap --help' for usage.");
  return 1;
}
