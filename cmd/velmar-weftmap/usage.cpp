/*
 * Builds the help text that lists the program's commands and their options. All wording sits in
 * one constant table, and UsageText turns each row into one output line, from top to bottom. Table
 * order is therefore screen order, and an option belongs to a command only by standing below it.
 * The code here neither parses nor runs a command, so a change to a command's options or defaults
 * has to be carried into the table by hand.
 */
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "commands.h"

namespace velmar::weftmap_cli {
namespace {

// One line of the usage text: a command form (indent 2) or an option of the
// command above it (indent 4); descriptions line up at columns 27 and 29.
struct UsageLine {
  // Chooses the indent and nothing else; no link to the owning command is stored, so moving a
  // command row means moving its option rows with it.
  bool option;
  // What the user types, with placeholders. Keep it under 24 characters: the padding in UsageText
  // is a minimum width, so a longer form is not cut but pushes its description to the right, and
  // one of exactly 24 leaves no space before it. The longest forms now, such as "merge-graphs <g1>
  // <g2>", have 22 and leave two spaces.
  std::string_view form;
  // Printed as it is, without wrapping, so a long description makes a long line.
  std::string_view text;
};

// Shared by the --graph rows of path, explain and query, so that the three keep the same wording.
constexpr std::string_view kGraphDefault = "path to graph.json (default weftmap-out/graph.json)";

// to_array takes the row count from the list, so a row can be added without changing a size. The
// install row's description is two adjacent literals that the compiler joins into one; a comma
// between them would make a fourth value and break the build. The save-result rows repeat defaults
// that SaveResultArgs and that command's own help hold too, so the three places have to change
// together.
constexpr auto kUsageLines = std::to_array<UsageLine>({
    {false, "install [--platform P]",
     "copy skill to platform config dir "
     "(claude|windows|codex|opencode|aider|claw|droid|trae|trae-cn|gemini|cursor|antigravity|hermes|kiro)"},
    {false, "path \"A\" \"B\"", "shortest path between two nodes in graph.json"},
    {true, "--graph <path>", kGraphDefault},
    {false, "explain \"X\"", "plain-language explanation of a node and its neighbors"},
    {true, "--graph <path>", kGraphDefault},
    {false, "clone <github-url>", "clone a GitHub repo locally and print its path"},
    {true, "--branch <branch>", "checkout a specific branch (default: repo default)"},
    {true, "--out <dir>", "clone to a custom directory (default: ~/.weftmap/repos/<owner>/<repo>)"},
    {false, "merge-graphs <g1> <g2>", "merge two or more graph.json files into one cross-repo graph"},
    {true, "--out <path>", "output path (default: weftmap-out/merged-graph.json)"},
    {false, "add <url>", "fetch a URL and save it to ./raw, then update the graph"},
    {true, "--author \"Name\"", "tag the author of the content"},
    {true, "--contributor \"Name\"", "tag who added it to the corpus"},
    {true, "--dir <path>", "target directory (default: ./raw)"},
    {false, "watch <path>", "watch a folder and rebuild the graph on code changes"},
    {false, "update <path>", "re-extract files and update the graph (no LLM needed)"},
    {true, "--out <path>", "output directory (default weftmap-out, or VELMAR_WEFTMAP_OUT)"},
    {false, "cluster-only <path>", "rerun clustering on an existing graph.json and regenerate report"},
    {false, "query \"<question>\"", "BFS traversal of graph.json for a question"},
    {true, "--dfs", "use depth-first instead of breadth-first"},
    {true, "--budget N", "cap output at N tokens (default 2000)"},
    {true, "--graph <path>", kGraphDefault},
    {false, "save-result", "save a Q&A result to weftmap-out/memory/ for graph feedback loop"},
    {true, "--question Q", "the question asked"},
    {true, "--answer A", "the answer to save"},
    {true, "--type T", "query type: query|path_query|explain (default: query)"},
    {true, "--nodes N1 N2 ...", "source node labels cited in the answer"},
    {true, "--memory-dir DIR", "memory directory (default: weftmap-out/memory)"},
    {false, "check-update <path>", "check needs_update flag and notify if semantic re-extraction is pending (cron-safe)"},
    {false, "benchmark [graph.json]", "measure token reduction vs naive full-corpus approach"},
    // Refused in this build; each says what it would have written or removed.
    {false, "hook install", "add graph rebuilds to the post-commit and post-checkout git hooks"},
    {false, "hook uninstall", "take the graph rebuilds out of the git hooks"},
    {false, "hook status", "tell whether the git hooks hold the graph rebuilds"},
    {false, "gemini install", "write GEMINI.md section + BeforeTool hook (Gemini CLI)"},
    {false, "gemini uninstall", "remove GEMINI.md section + BeforeTool hook"},
    {false, "cursor install", "write the rule file .cursor/rules/velmar_weftmap.mdc (Cursor)"},
    {false, "cursor uninstall", "remove the rule file .cursor/rules/velmar_weftmap.mdc"},
    {false, "claude install", "write CLAUDE.md section + PreToolUse hook (Claude Code)"},
    {false, "claude uninstall", "remove CLAUDE.md section + PreToolUse hook"},
    {false, "codex install", "write AGENTS.md section + .codex/hooks.json hook (Codex)"},
    {false, "codex uninstall", "remove AGENTS.md section + .codex/hooks.json hook"},
    {false, "opencode install", "write AGENTS.md section + .opencode plugin (OpenCode)"},
    {false, "opencode uninstall", "remove AGENTS.md section + .opencode plugin"},
    {false, "aider install", "write AGENTS.md section (Aider)"},
    {false, "aider uninstall", "remove AGENTS.md section"},
    {false, "copilot install", "copy the skill into ~/.copilot/skills (GitHub Copilot CLI)"},
    {false, "copilot uninstall", "remove the skill from ~/.copilot/skills"},
    {false, "vscode install", "write .github/copilot-instructions.md section + skill (VS Code Copilot Chat)"},
    {false, "vscode uninstall", "remove .github/copilot-instructions.md section + skill"},
    {false, "claw install", "write AGENTS.md section (OpenClaw)"},
    {false, "claw uninstall", "remove AGENTS.md section"},
    {false, "droid install", "write AGENTS.md section (Factory Droid)"},
    {false, "droid uninstall", "remove AGENTS.md section"},
    {false, "trae install", "write AGENTS.md section (Trae)"},
    {false, "trae uninstall", "remove AGENTS.md section"},
    {false, "trae-cn install", "write AGENTS.md section (Trae CN)"},
    {false, "trae-cn uninstall", "remove AGENTS.md section"},
    {false, "antigravity install", "write .agents rule, workflow and skill files (Antigravity)"},
    {false, "antigravity uninstall", "remove the .agents rule, workflow and skill files"},
    {false, "hermes install", "write AGENTS.md section (Hermes)"},
    {false, "hermes uninstall", "remove AGENTS.md section"},
    {false, "kiro install", "write .kiro skill + steering file (Kiro)"},
    {false, "kiro uninstall", "remove .kiro skill + steering file"},
});

}  // namespace

// Returns the text instead of printing it, which leaves the choice of output stream to the caller.
// The string is built anew on each call.
std::string UsageText() {
  std::string text = "Usage: velmar-weftmap <command>\n\nCommands:\n";
  // "watch <path>" has 12 characters and gets 12 spaces of padding after an indent of 2, so its
  // description starts at column 27. "--dfs" has 5 and gets 19 after an indent of 4, which gives
  // column 29.
  for (const UsageLine& line : kUsageLines) {
    // Both kinds pad the form to 24 characters after their indent.
    text += fmt::format("{}{:<24}{}\n", line.option ? "    " : "  ", line.form, line.text);
  }
  // The last row has already ended its line, so this adds an empty line after the list.
  text += "\n";
  return text;
}

}  // namespace velmar::weftmap_cli
