// save-result: a question and its answer written as a Markdown note into
// the memory folder, which corpus detection reads on the next update.
#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "commands.h"
#include "weftmap/console.h"
#include "weftmap/note_text.h"

namespace velmar::weftmap_cli {
namespace {

namespace fs = std::filesystem;
using weftmap::PrintErrorLine;
using weftmap::PrintLine;

// Shown as the first line of the help text and, through SaveResultUsageError, ahead of an argument
// error.
constexpr std::string_view kSaveResultUsage =
    "usage: weftmap save-result [-h] --question Q --answer A [--type T] [--nodes [N ...]] [--memory-dir DIR]";

// Starts with a newline because it is appended straight to kSaveResultUsage, which has none at its
// end.
constexpr std::string_view kSaveResultHelp =
    "\n"
    "Save a question and its answer as a note for the next graph update.\n"
    "\n"
    "options:\n"
    "  -h, --help         show this help and exit\n"
    "  --question Q       the question asked (required)\n"
    "  --answer A         the answer to save (required)\n"
    "  --type T           query type: query|path_query|explain (default: query)\n"
    "  --nodes [N ...]    source node labels cited in the answer\n"
    "  --memory-dir DIR   memory directory (default: weftmap-out/memory)\n";

// Names without their dashes. Their first letters all differ, so one letter is enough: --q means
// --question. A new option that shares a first letter makes that short form ambiguous. -h is not
// covered here; the command compares it by itself.
constexpr std::array<std::string_view, 6> kSaveResultOptions = {"question", "answer", "type",
                                                                "nodes",    "memory-dir", "help"};

// question and answer are optional so that "not given" differs from "given as empty": --answer=
// satisfies the required check with an empty text.
struct SaveResultArgs {
  std::optional<std::string> question;
  std::optional<std::string> answer;
  std::string type = "query";
  std::vector<std::string> nodes;
  std::string memory_dir = "weftmap-out/memory";
};

int SaveResultUsageError(const std::string& message) {
  PrintErrorLine(kSaveResultUsage);
  PrintErrorLine("weftmap save-result: error: " + message);
  return 2;
}

// An option name or an unambiguous prefix of one.
std::optional<std::string_view> MatchSaveResultOption(std::string_view name, std::string& error) {
  std::vector<std::string_view> matches;
  // An exact name wins at once, even if it were also the start of a longer one. The views point
  // into the constant table, so the result outlives this call.
  for (std::string_view option : kSaveResultOptions) {
    if (option == name) return option;
    // Without the empty check, --=x would count as a prefix of every option; this way it is
    // reported as unrecognized.
    if (!name.empty() && option.substr(0, name.size()) == name) matches.push_back(option);
  }
  if (matches.size() == 1) return matches.front();
  if (matches.empty()) {
    error = fmt::format("unrecognized arguments: --{}", name);
  } else {
    std::string listed;
    for (std::string_view m : matches) listed += fmt::format("{}--{}", listed.empty() ? "" : ", ", m);
    error = fmt::format("ambiguous option: --{} could match {}", name, listed);
  }
  return std::nullopt;
}

// A lone "-" counts as a value. Any longer text that starts with a dash does not, so an answer
// such as "- first point" has to be given as --answer="- first point".
bool LooksLikeOption(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

}  // namespace

int SaveResultCommand(const Args& args) {
  SaveResultArgs parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h") {
      PrintLine(std::string(kSaveResultUsage) + std::string(kSaveResultHelp));
      return 0;
    }
    if (arg.rfind("--", 0) != 0 || arg.size() == 2) {
      return SaveResultUsageError("unrecognized arguments: " + arg);
    }
    const size_t eq = arg.find('=');
    // For --type=query the '=' is at 6, so 4 characters from position 2 give "type". Without '='
    // the rest of the argument is the name.
    const std::string_view name = std::string_view(arg).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::string error;
    const std::optional<std::string_view> option = MatchSaveResultOption(name, error);
    if (!option) return SaveResultUsageError(error);
    if (*option == "help") {
      PrintLine(std::string(kSaveResultUsage) + std::string(kSaveResultHelp));
      return 0;
    }
    // Ends up with exactly one value for each option but --nodes, which may get none; the front()
    // calls below rely on that. Reading a value advances i, so the outer loop goes on at the next
    // option.
    std::vector<std::string> values;
    if (eq != std::string::npos) {
      // Only the first '=' splits, so the value may hold further ones. In this form --nodes takes
      // a single label.
      values.push_back(arg.substr(eq + 1));
    } else if (*option == "nodes") {
      while (i + 1 < args.size() && !LooksLikeOption(args[i + 1])) values.push_back(args[++i]);
    } else {
      if (i + 1 >= args.size() || LooksLikeOption(args[i + 1])) {
        return SaveResultUsageError(fmt::format("argument --{}: expected one argument", *option));
      }
      values.push_back(args[++i]);
    }
    // A repeated option replaces the earlier value, and a second --nodes replaces the whole list
    // instead of adding to it.
    if (*option == "question") parsed.question = values.front();
    if (*option == "answer") parsed.answer = values.front();
    if (*option == "type") parsed.type = values.front();
    if (*option == "memory-dir") parsed.memory_dir = values.front();
    if (*option == "nodes") parsed.nodes = std::move(values);
  }
  // Both names are gathered first, so one message reports everything that is missing.
  std::vector<std::string> missing;
  if (!parsed.question) missing.push_back("--question");
  if (!parsed.answer) missing.push_back("--answer");
  if (!missing.empty()) {
    return SaveResultUsageError(
        fmt::format("the following arguments are required: {}", fmt::join(missing, ", ")));
  }

  if (base::Error err = base::MkdirAll(parsed.memory_dir, 0755)) return ErrorExit(err.Message());
  // The file name and the date field come from this one instant, so they cannot disagree.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  // UTC, since gmtime_r filled tm. tm_year counts from 1900 and tm_mon from 0: 125, 2 and 7 at
  // 09:05:02 give 20250307_090502.
  const std::string stamp = fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const std::string file =
      (fs::path(parsed.memory_dir) / fmt::format("query_{}_{}.md", stamp, weftmap::QuestionSlug(*parsed.question)))
          .string();

  std::vector<std::string> lines = {
      "---",
      fmt::format("type: \"{}\"", weftmap::FrontMatterEscape(parsed.type)),
      fmt::format("date: \"{}\"", weftmap::IsoTimeMicros(now)),
      fmt::format("question: \"{}\"", weftmap::FrontMatterEscape(*parsed.question)),
      "contributor: \"weftmap\"",
  };
  if (!parsed.nodes.empty()) {
    std::string listed;
    // The front matter takes at most ten labels while the list in the body takes all: twelve nodes
    // give ten entries here and twelve bullets below.
    for (size_t n = 0; n < parsed.nodes.size() && n < 10; ++n) {
      listed += fmt::format("{}\"{}\"", n == 0 ? "" : ", ", weftmap::FrontMatterEscape(parsed.nodes[n]));
    }
    lines.push_back(fmt::format("source_nodes: [{}]", listed));
  }
  lines.insert(lines.end(), {"---", "", "# Q: " + *parsed.question, "", "## Answer", "", *parsed.answer});
  if (!parsed.nodes.empty()) {
    lines.insert(lines.end(), {"", "## Source Nodes", ""});
    for (const std::string& node : parsed.nodes) lines.push_back("- " + node);
  }
  std::string content;
  // The newline goes between lines, not after the last one, so the note ends with its last line's
  // own text.
  for (size_t n = 0; n < lines.size(); ++n) {
    if (n > 0) content += '\n';
    content += lines[n];
  }
  if (base::Error err = base::WriteFileAtomic(file, content, 0644)) return ErrorExit(err.Message());
  PrintLine("Saved to " + file);
  return 0;
}

}  // namespace velmar::weftmap_cli
