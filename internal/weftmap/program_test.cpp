// velmar-weftmap run as a child process, the way the daemon and a user run it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "testsupport/brain_corpus.h"
#include "testsupport/testsupport.h"

namespace velmar::weftmap {
namespace {

namespace fs = std::filesystem;

// The default exit_code of -1 is what both run helpers return when the child could not be run, so
// a test's later comparison with 0, 1 or 2 fails as well instead of passing on an empty result.
struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Ends a hung run only: the larger inputs take a minute of an instrumented
// build on a loaded machine.
constexpr std::chrono::seconds kProgramHangBound{600};

// The program in folder dir, with the environment's weftmap variables
// cleared and env added on top.
ProgramRun RunProgram(const std::vector<std::string>& args, const std::string& dir,
                      const std::vector<std::string>& env = {}) {
  base::ProcessOptions options;
  options.argv = {WEFTMAP_BINARY};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.dir = dir;
  // Both variables are set to empty rather than removed, which works because DefaultOutputDir
  // treats an empty value as unset. They must come before env: a test that passes
  // VELMAR_WEFTMAP_OUT again relies on its later entry winning over the empty one. Without the
  // clearing, a value in the developer's own shell would move the output folder.
  options.extra_env = {"VELMAR_WEFTMAP_OUT=", "WEFTMAP_OUT="};
  options.extra_env.insert(options.extra_env.end(), env.begin(), env.end());
  base::RunLimits limits;
  limits.timeout = kProgramHangBound;
  base::Result<base::ProcessResult> run = base::Run(base::Context::Background(), options, limits);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so cannot
  // be used in a function that returns a ProgramRun. The early return below takes their place.
  EXPECT_TRUE(run.ok()) << run.error().Message();
  if (!run.ok()) return {};
  EXPECT_FALSE(run->timed_out);
  return {run->exit_code, run->stdout, run->stderr};
}

// Both streams through one pipe, as the daemon collects them.
ProgramRun RunCombined(const std::vector<std::string>& args, const std::string& dir,
                       const std::vector<std::string>& env = {}) {
  // With sh -c the word after the script becomes $0 and the rest become "$@", so the program path
  // and its arguments reach exec unchanged and need no quoting here. exec replaces the shell, so
  // the exit code is the program's own. The redirect sends stderr into the stdout pipe, which
  // keeps the two streams in the order they were written.
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>&1", WEFTMAP_BINARY};
  shell.insert(shell.end(), args.begin(), args.end());
  base::ProcessOptions options;
  options.argv = {"/bin/sh"};
  options.argv.insert(options.argv.end(), shell.begin(), shell.end());
  options.dir = dir;
  options.extra_env = {"VELMAR_WEFTMAP_OUT=", "WEFTMAP_OUT="};
  options.extra_env.insert(options.extra_env.end(), env.begin(), env.end());
  base::RunLimits limits;
  limits.timeout = kProgramHangBound;
  base::Result<base::ProcessResult> run = base::Run(base::Context::Background(), options, limits);
  EXPECT_TRUE(run.ok());
  if (!run.ok()) return {};
  // The err field stays empty because stderr has already been merged into out; tests that use this
  // helper look at out alone.
  return {run->exit_code, run->stdout, ""};
}

// A file that can't be read gives the text "<missing>" instead of an error, so a comparison with
// expected bytes fails and shows the reason, and a search for a phrase finds nothing.
std::string ProgramReadText(const std::string& path) {
  base::Result<std::string> text = base::ReadFile(path);
  return text.ok() ? *text : std::string("<missing>");
}

void ProgramWriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  // Binary mode keeps the bytes exactly as given. The stream is a temporary that closes at the end
  // of this statement, so the file is complete before a child process reads it.
  std::ofstream(path, std::ios::binary) << text;
}

// Every path under root with its bytes, for "nothing was touched".
std::map<std::string, std::string> ProgramTreeSnapshot(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Folders are recorded under a marker, so a newly created empty folder changes the snapshot
    // too. The map sorts by path, which makes two snapshots comparable whatever order the iterator
    // visits the entries in.
    tree[entry.path().string()] = entry.is_regular_file() ? ProgramReadText(entry.path().string()) : "<dir>";
  }
  return tree;
}

// Three small brain pages: a document graph.
std::string ProgramSmallCorpus(const std::string& folder) {
  testsupport::WriteBrainCorpus(folder, testsupport::GenerateBrainPages(3));
  return folder;
}

// Runs the program with no arguments, -h and --help, which must all print the golden text to
// stdout with exit code 0. The second half checks the golden file itself, so a misaligned edit
// fails even when the program and the file agree.
TEST(WeftmapProgram, UsageTextMatchesGoldenAndLinesUp) {
  testsupport::TempDir dir;
  const std::string golden = ProgramReadText(testsupport::SourcePath("internal/weftmap/testdata/usage.golden"));
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-h"}, {"--help"}}) {
    ProgramRun run = RunProgram(args, dir.path());
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, golden);
    EXPECT_EQ(run.err, "");
  }
  size_t refused = 0;
  std::istringstream lines(golden);
  for (std::string line; std::getline(lines, line);) {
    // The four-space test has to come first, since an option line also starts with the two spaces
    // that mark a command line. In each kind the description must begin at a fixed index, with a
    // space just before it: index 28 for options, 26 for commands.
    if (line.rfind("    ", 0) == 0) {
      EXPECT_NE(line[28], ' ') << line;  // options: column 29
      EXPECT_EQ(line[27], ' ') << line;
    } else if (line.rfind("  ", 0) == 0) {
      EXPECT_NE(line[26], ' ') << line;  // commands: column 27
      EXPECT_EQ(line[25], ' ') << line;
      // Counts usage lines of the form "  name install ", with uninstall and status counted alike.
      // Adding or dropping such a line in the golden file means changing the total of 33 below.
      if (std::regex_search(line, std::regex("^  [a-z-]+ (install|uninstall|status) "))) ++refused;
    }
  }
  EXPECT_EQ(refused, 33u);
}

// Each refused command exits with 2 and an error that names its first word alone. That word
// decides before the rest is looked at: "hook install --help" is refused like the others and
// prints no help.
TEST(WeftmapProgram, RefusedWordsTouchNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"install", "--platform", "claude"}, {"hook", "status"}, {"trae-cn", "install"}, {"claw"},
      {"kiro", "install"}, {"trae"}, {"aider", "install"}, {"codex", "install"}, {"droid"},
      {"claude", "install"}, {"cursor", "install"}, {"gemini", "uninstall"}, {"hermes"},
      {"vscode", "install"}, {"copilot", "install"}, {"opencode", "install"}, {"antigravity", "install"},
      {"hook", "install", "--help"}};
  testsupport::TempDir dir;
  ProgramWriteText(dir.Join("project/CLAUDE.md"), "keep\n");
  // The hooks folder, the CLAUDE.md above it and the private HOME give an installer real places to
  // write to. All of them lie under dir, so the one snapshot taken before the loop would show a
  // change in any of them.
  fs::create_directories(dir.Join("project/.git/hooks"));
  fs::create_directories(dir.Join("home"));
  const auto before = ProgramTreeSnapshot(dir.path());
  for (const auto& args : cases) {
    ProgramRun run = RunProgram(args, dir.Join("project"), {"HOME=" + dir.Join("home")});
    EXPECT_EQ(run.exit_code, 2) << args[0];
    EXPECT_EQ(run.err, "error: '" + args[0] +
                           "' is disabled in velmar-weftmap. This helper is packaged for Velmar knowledge indexing "
                           "only.\n");
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(ProgramTreeSnapshot(dir.path()), before);
}

// Mistakes in the arguments exit with 1, unlike the refused words, which exit with 2. The whole of
// stderr is compared, so an extra line fails the test too. "update --help" shows that the word
// after update is read as a path, not as a request for help.
TEST(WeftmapProgram, UnknownAndUnbuiltCommands) {
  testsupport::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"frobnicate"}, "error: unknown command 'frobnicate'\nRun 'weftmap --help' for usage.\n"},
      {{"update", "--help"}, "error: path not found: --help\n"},
      {{"add"}, "Usage: weftmap add <url> [--author Name] [--contributor Name] [--dir ./raw]\n"},
      {{"add", "file:///etc/passwd"},
       "error: ingest: Blocked URL scheme 'file' - only http and https are allowed. Got: 'file:///etc/passwd'\n"},
      {{"check-update"}, "Usage: weftmap check-update <path>\n"},
      {{"watch", "missing"}, "error: path not found: missing\n"},
      {{"update", "missing"}, "error: path not found: missing\n"},
      {{"update", ".", "--out"}, "error: --out requires a path\n"},
  };
  for (const Case& c : cases) {
    ProgramRun run = RunProgram(c.args, dir.path());
    EXPECT_EQ(run.exit_code, 1) << c.args[0];
    EXPECT_EQ(run.err, c.err);
  }
}

// Runs the update twice with the folder given both as --out and in the environment, then checks
// the console text, the exact set of files left behind and that the second run gives the same
// graph.
TEST(WeftmapProgram, DaemonCommandWritesTheGraphFolder) {
  testsupport::TempDir dir;
  const std::string corpus = dir.Join("knowledge/corpus/brain-pages");
  const std::vector<std::string> pages =
      testsupport::WriteBrainCorpus(corpus, testsupport::GenerateBrainPages(12));
  const std::string graph = dir.Join("knowledge/graph");
  fs::create_directories(graph);
  // A flag left from earlier. The update must remove it, which the list of file names below checks
  // by not containing it.
  ProgramWriteText(graph + "/needs_update", "1");
  const std::vector<std::string> args = {"update", corpus, "--out", graph, "--force"};
  ProgramRun run = RunCombined(args, dir.path(), {"VELMAR_WEFTMAP_OUT=" + graph});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  // The pattern must match the whole output, so an added or missing line fails. Node, edge and
  // community counts are left open as \d+, while the file count is fixed at the 12 generated
  // pages. The two folder paths go into the pattern unescaped, so a dot in them matches any
  // character.
  const std::regex expected(
      "Re-extracting code files in " + corpus + R"( \(no LLM needed\)\.\.\.
\[weftmap watch\] No code files found; building document graph from 12 file\(s\)\.
\[weftmap watch\] Rebuilt: \d+ nodes, \d+ edges, \d+ communities
\[weftmap watch\] graph\.json, graph\.html and GRAPH_REPORT\.md updated in )" +
      graph + "\nKnowledge graph updated\\.\n");
  EXPECT_TRUE(std::regex_match(run.out, expected)) << run.out;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(graph)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, hence the sort. By byte value "." comes before "G" and
  // "G" before "g", which gives the order of the expected list.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".weftmap_root", "GRAPH_REPORT.md", "graph.html", "graph.json"}));
  // The program stores the resolved path, so the expected value is made canonical as well; the two
  // would differ if the temporary folder were reached through a symlink. The comparison also shows
  // that no newline follows the path.
  EXPECT_EQ(ProgramReadText(graph + "/.weftmap_root"), fs::canonical(corpus).string());
  // The corpus path is absolute, so the report is labelled with its last part, "brain-pages", not
  // with the whole path.
  EXPECT_NE(ProgramReadText(graph + "/GRAPH_REPORT.md").find("brain-pages"), std::string::npos);

  const std::string first = ProgramReadText(graph + "/graph.json");
  // The same corpus must give byte-for-byte the same graph.json. Anything that depends on time,
  // addresses or hash order in extraction, clustering or writing would show up here.
  ProgramRun again = RunCombined(args, dir.path(), {"VELMAR_WEFTMAP_OUT=" + graph});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(ProgramReadText(graph + "/graph.json"), first);
}

TEST(WeftmapProgram, UpdateArgumentOrdersAndOutputFolders) {
  testsupport::TempDir dir;
  ProgramSmallCorpus(dir.Join("corpus"));
  // --force and --out anywhere: the same graph.
  ProgramRun a = RunProgram({"update", "--force", "corpus", "--out", "a"}, dir.path());
  ProgramRun b = RunProgram({"update", "corpus", "--out", "b", "--force"}, dir.path());
  ASSERT_EQ(a.exit_code, 0) << a.out << a.err;
  ASSERT_EQ(b.exit_code, 0) << b.out << b.err;
  EXPECT_EQ(ProgramReadText(dir.Join("a/graph.json")), ProgramReadText(dir.Join("b/graph.json")));

  // Each case names the folder in which graph.json must appear. Together they fix the precedence:
  // --out, then VELMAR_WEFTMAP_OUT, then WEFTMAP_OUT, then weftmap-out inside the corpus.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string expected_out;  // relative to dir
  };
  const std::vector<Case> cases = {
      {"variable over the default", {"update", "corpus"}, {"VELMAR_WEFTMAP_OUT=" + dir.Join("v")}, "v"},
      {"--out over the variable", {"update", "corpus", "--out", "o"}, {"VELMAR_WEFTMAP_OUT=" + dir.Join("v2")}, "o"},
      {"empty variable skipped", {"update", "corpus"}, {"WEFTMAP_OUT=" + dir.Join("w")}, "w"},
      {"no variable", {"update", "corpus"}, {}, "corpus/weftmap-out"},
  };
  for (const Case& c : cases) {
    ProgramRun run = RunProgram(c.args, dir.path(), c.env);
    EXPECT_EQ(run.exit_code, 0) << c.name << run.err;
    EXPECT_TRUE(fs::exists(dir.Join(c.expected_out + "/graph.json"))) << c.name;
    EXPECT_NE(run.out.find("updated in "), std::string::npos) << c.name;
  }
  // With --out given, the folder named by the variable must not even be created.
  EXPECT_FALSE(fs::exists(dir.Join("v2")));
}

// The flag belongs to the output folder of a run, not to the corpus. The first update writes to
// "else" and must leave the flag in corpus/weftmap-out; the second writes to that default folder
// and clears it.
TEST(WeftmapProgram, UpdateRemovesOnlyItsOwnFlag) {
  testsupport::TempDir dir;
  ProgramSmallCorpus(dir.Join("corpus"));
  ProgramWriteText(dir.Join("corpus/weftmap-out/needs_update"), "1");
  // Writing elsewhere leaves the watched folder's flag alone.
  ASSERT_EQ(RunProgram({"update", "corpus"}, dir.path(), {"VELMAR_WEFTMAP_OUT=" + dir.Join("else")}).exit_code, 0);
  EXPECT_TRUE(fs::exists(dir.Join("corpus/weftmap-out/needs_update")));
  ASSERT_EQ(RunProgram({"update", "corpus"}, dir.path()).exit_code, 0);
  EXPECT_FALSE(fs::exists(dir.Join("corpus/weftmap-out/needs_update")));
}

TEST(WeftmapProgram, UpdateWithoutFolderFindsTheRecordedRoot) {
  testsupport::TempDir dir;
  ProgramSmallCorpus(dir.Join("elsewhere"));
  // The recorded path ends in a newline here, as a hand-edited file might. The check on the output
  // below expects a space right after the path, so the newline must have been stripped.
  ProgramWriteText(dir.Join("work/weftmap-out/.weftmap_root"), dir.Join("elsewhere") + "\n");
  ProgramRun run = RunProgram({"update"}, dir.Join("work"));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("Re-extracting code files in " + dir.Join("elsewhere") + " "), std::string::npos);
  // The graph goes to the default folder inside the recorded root, not back into work/weftmap-out,
  // where the record was found.
  EXPECT_TRUE(fs::exists(dir.Join("elsewhere/weftmap-out/graph.json")));

  // Without the file the current folder is scanned; "." labels the report
  // with the folder's own name.
  ProgramSmallCorpus(dir.Join("here"));
  ProgramRun here = RunProgram({"update"}, dir.Join("here"));
  ASSERT_EQ(here.exit_code, 0) << here.err;
  EXPECT_NE(ProgramReadText(dir.Join("here/weftmap-out/GRAPH_REPORT.md")).find("here"), std::string::npos);
  const std::string graph = ProgramReadText(dir.Join("here/weftmap-out/graph.json"));
  // The folder counts as relative, so source paths are rewritten against the current folder. A
  // graph that held this absolute path would change whenever the folder was moved.
  EXPECT_EQ(graph.find(dir.Join("here")), std::string::npos) << "source paths stay relative";
}

// Covers a corpus with nothing to extract, a code corpus that does succeed, and a rebuild that
// refuses to replace a larger graph. The three use separate folders and do not affect each other.
TEST(WeftmapProgram, UpdateFailures) {
  testsupport::TempDir dir;
  // Only PDFs: nothing to rebuild.
  ProgramWriteText(dir.Join("papers/a.pdf"), "%PDF-1.4\n");
  ProgramRun pdfs = RunProgram({"update", "papers"}, dir.path());
  EXPECT_EQ(pdfs.exit_code, 1);
  EXPECT_EQ(pdfs.out, "Re-extracting code files in papers (no LLM needed)...\n"
                      "[weftmap watch] No code or document files found - nothing to rebuild.\n");
  EXPECT_EQ(pdfs.err, "Nothing to update or rebuild failed \u2014 check output above.\n");
  // In one capture, as the daemon reads it, the cause comes first.
  EXPECT_EQ(RunCombined({"update", "papers"}, dir.path()).out, pdfs.out + pdfs.err);

  // A code folder is extracted: a code graph whose communities are numbered.
  ProgramWriteText(dir.Join("code/app.py"), "def load():\n    return parse()\n\ndef parse():\n    return 1\n");
  ProgramWriteText(dir.Join("code/web.js"), "function render() { return draw(); }\nfunction draw() {}\n");
  ProgramWriteText(dir.Join("code/Main.java"), "class Main { void run() { stop(); } void stop() {} }\n");
  ProgramRun code = RunProgram({"update", "code"}, dir.path());
  EXPECT_EQ(code.exit_code, 0) << code.out << code.err;
  // The search text includes the space after the colon, so it depends on the layout of graph.json
  // as well as on its content.
  EXPECT_NE(ProgramReadText(dir.Join("code/weftmap-out/graph.json")).find("\"file_type\": \"code\""),
            std::string::npos);
  // Numbered labels are the mark of the code branch; a graph built from documents gets its labels
  // from LabelDocumentCommunities instead.
  EXPECT_NE(ProgramReadText(dir.Join("code/weftmap-out/GRAPH_REPORT.md")).find("Community 0"), std::string::npos);

  // A larger graph.json is kept without --force: no report, root rewritten.
  ProgramSmallCorpus(dir.Join("docs"));
  std::string big = R"({"directed": false, "multigraph": false, "graph": {}, "nodes": [)";
  // Builds 500 nodes, n0 to n499, with a comma before each one except the first. That is far more
  // than three small pages produce, so the new graph is the smaller one.
  for (int i = 0; i < 500; ++i) big += (i ? ", " : "") + std::string(R"({"id": "n)") + std::to_string(i) + "\"}";
  big += R"(], "links": []})";
  ProgramWriteText(dir.Join("out/graph.json"), big);
  ProgramRun kept = RunProgram({"update", "docs", "--out", "out"}, dir.path());
  EXPECT_EQ(kept.exit_code, 1);
  EXPECT_NE(kept.err.find("Refusing to overwrite"), std::string::npos);
  // The old graph must survive byte for byte. With the two checks after it, this pins the order in
  // the rebuild: the root record is written before the graph, the report after it, so a refusal
  // leaves a new record and no report.
  EXPECT_EQ(ProgramReadText(dir.Join("out/graph.json")), big);
  EXPECT_FALSE(fs::exists(dir.Join("out/GRAPH_REPORT.md")));
  EXPECT_EQ(ProgramReadText(dir.Join("out/.weftmap_root")), fs::canonical(dir.Join("docs")).string());
}

// One document with n sections: a graph of n + 1 nodes.
void WriteSectionsDocument(const std::string& path, int sections) {
  std::string text = "# Big\n\n";
  for (int i = 0; i < sections; ++i) text += "## s" + std::to_string(100000 + i) + "\n";
  ProgramWriteText(path, text);
}

// 5000 sections and the document itself make 5001 nodes, the number both messages quote. The two
// commands differ on purpose in this test: update succeeds without a page, while cluster-only
// reports an error.
TEST(WeftmapProgram, GraphAboveTheViewerLimitHasNoPage) {
  testsupport::TempDir dir;
  WriteSectionsDocument(dir.Join("big/doc.md"), 5000);
  // A page from an earlier graph. After the update it would no longer match graph.json, so the
  // test expects it to be gone rather than left in place.
  ProgramWriteText(dir.Join("out/graph.html"), "old page");
  ProgramRun run = RunProgram({"update", "big", "--out", "out"}, dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("[weftmap watch] Skipped graph.html: Graph has 5001 nodes - too large for HTML viz. "
                         "Reduce input size.\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("[weftmap watch] graph.json and GRAPH_REPORT.md updated in out\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.Join("out/graph.html")));
  EXPECT_TRUE(fs::exists(dir.Join("out/GRAPH_REPORT.md")));

  // cluster-only refuses the page too and keeps an earlier one.
  fs::create_directories(dir.Join("big/weftmap-out"));
  // cluster-only reads the weftmap-out folder inside its argument, so the graph written to "out"
  // is copied there instead of being built a second time.
  fs::copy_file(dir.Join("out/graph.json"), dir.Join("big/weftmap-out/graph.json"));
  ProgramWriteText(dir.Join("big/weftmap-out/graph.html"), "old page");
  ProgramRun cluster = RunProgram({"cluster-only", "big"}, dir.path());
  EXPECT_EQ(cluster.exit_code, 1);
  EXPECT_EQ(cluster.err, "error: Graph has 5001 nodes - too large for HTML viz. Reduce input size.\n");
  EXPECT_EQ(ProgramReadText(dir.Join("big/weftmap-out/graph.html")), "old page");
  // The report exists although the command failed, which means it is written before the page is
  // attempted.
  EXPECT_TRUE(fs::exists(dir.Join("big/weftmap-out/GRAPH_REPORT.md")));
}

// Merges two small graphs whose nodes and links overlap and compares the whole output, key order
// and indentation included. After that come the usage error, inputs that can't be merged and the
// placing of --out.
TEST(WeftmapProgram, MergeGraphs) {
  testsupport::TempDir dir;
  ProgramWriteText(dir.Join("a/weftmap-out/graph.json"),
            R"({"directed": false, "multigraph": false, "graph": {"name": "a", "k": 1},
                "nodes": [{"id": "x", "label": "Café", "w": 1}, {"id": "y", "repo": "mine"}, {"id": "p"},
                          {"id": "k", "repo": "mine"}],
                "links": [{"source": "x", "target": "y", "relation": "r1"}],
                "hyperedges": [{"id": "h", "nodes": ["x", "y"]}]})");
  ProgramWriteText(dir.Join("b/weftmap-out/graph.json"),
            R"({"directed": false, "multigraph": false, "graph": {"name": "b"},
                "nodes": [{"id": "x", "w": 2}, {"id": "z"}],
                "links": [{"source": "y", "target": "x", "relation": "r2"}, {"source": "x", "target": "z"}]})");
  // Each file tags its own nodes that carry no repo and the later file's
  // values win: x and y (a bare link end in b) end up "b", p "a", k its own.
  ProgramRun one = RunProgram({"merge-graphs", "a/weftmap-out/graph.json"}, dir.path());
  EXPECT_EQ(one.exit_code, 1);
  EXPECT_EQ(one.err, "Usage: weftmap merge-graphs <graph1.json> <graph2.json> [...] [--out merged.json]\n");

  // Nodes x, y, p and k come from a, and b adds z: 5 nodes. The link y-x in b is the same
  // undirected link as x-y in a, so together with x-z there are 2 edges.
  ProgramRun run = RunProgram({"merge-graphs", "a/weftmap-out/graph.json", "b/weftmap-out/graph.json"}, dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Merged 2 graphs \u2192 5 nodes, 2 edges\nWritten to: weftmap-out/merged-graph.json\n");
  const std::string merged = ProgramReadText(dir.Join("weftmap-out/merged-graph.json"));
  // A later value replaces an earlier one but keeps its place: w goes from 1 to 2 and still
  // follows label, and "name" becomes "b" while k stays. The shared link keeps a's direction, x to
  // y, and takes b's relation r2. The id is written last in a node, characters outside ASCII are
  // escaped, and the hyperedges of a do not appear.
  EXPECT_EQ(merged, R"({
  "directed": false,
  "multigraph": false,
  "graph": {
    "name": "b",
    "k": 1
  },
  "nodes": [
    {
      "label": "Caf\u00e9",
      "w": 2,
      "repo": "b",
      "id": "x"
    },
    {
      "repo": "b",
      "id": "y"
    },
    {
      "repo": "a",
      "id": "p"
    },
    {
      "repo": "mine",
      "id": "k"
    },
    {
      "repo": "b",
      "id": "z"
    }
  ],
  "links": [
    {
      "relation": "r2",
      "source": "x",
      "target": "y"
    },
    {
      "source": "x",
      "target": "z"
    }
  ]
})");

  // One input of each kind that must be refused: a directed graph beside an undirected one, and a
  // file cut off in the middle. For the broken file only the start of the message is compared, as
  // the rest is the parser's own wording.
  ProgramWriteText(dir.Join("d.json"), R"({"directed": true, "nodes": [{"id": "q"}], "links": []})");
  ProgramWriteText(dir.Join("bad.json"), R"({"directed": false, "nodes": [)");
  struct Case {
    std::vector<std::string> args;
    std::string err_start;
  };
  const std::vector<Case> failures = {
      {{"merge-graphs", "a/weftmap-out/graph.json", "missing.json"}, "error: not found: missing.json"},
      {{"merge-graphs", "a/weftmap-out/graph.json", "d.json"}, "error: d.json: cannot merge graphs of different kinds"},
      {{"merge-graphs", "a/weftmap-out/graph.json", "bad.json"}, "error: bad.json: "},
  };
  for (const Case& c : failures) {
    ProgramRun failed = RunProgram(c.args, dir.path());
    EXPECT_EQ(failed.exit_code, 1) << c.args.back();
    // rfind with position 0 can match at the very start alone, so this is a prefix test.
    EXPECT_EQ(failed.err.rfind(c.err_start, 0), 0u) << failed.err;
  }
  // --out names the file; one standing last is a graph file.
  ProgramRun out = RunProgram({"merge-graphs", "a/weftmap-out/graph.json", "--out", "x/m.json", "b/weftmap-out/graph.json"},
                              dir.path());
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(ProgramReadText(dir.Join("x/m.json")), merged);
  ProgramRun last = RunProgram({"merge-graphs", "a/weftmap-out/graph.json", "--out"}, dir.path());
  EXPECT_EQ(last.err, "error: not found: --out\n");
}

// cluster-only needs an existing graph.json and rewrites the files beside it; check-update just
// reports on the flag. The steps build on one another, so their order matters.
TEST(WeftmapProgram, ClusterOnlyAndCheckUpdate) {
  testsupport::TempDir dir;
  ProgramSmallCorpus(dir.Join("p"));
  ProgramRun none = RunProgram({"cluster-only", "p"}, dir.path());
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "error: no graph found at p/weftmap-out/graph.json \u2014 run velmar-weftmap update first\n");
  ASSERT_EQ(RunProgram({"update", "p"}, dir.path()).exit_code, 0);
  // The page is deleted so that its return below proves cluster-only wrote it, rather than update
  // before it.
  fs::remove(dir.Join("p/weftmap-out/graph.html"));
  // The variable must have no effect on cluster-only, which stays with the folder inside its
  // argument; the check on "ignored" below confirms that nothing was created there.
  ProgramRun run = RunProgram({"cluster-only", "p"}, dir.path(), {"VELMAR_WEFTMAP_OUT=" + dir.Join("ignored")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(std::regex_match(run.out, std::regex(R"(Loading existing graph\.\.\.
Graph: \d+ nodes, \d+ edges
Re-clustering\.\.\.
Done — \d+ communities\. GRAPH_REPORT\.md, graph\.json and graph\.html updated\.
)"))) << run.out;
  EXPECT_TRUE(fs::exists(dir.Join("p/weftmap-out/graph.html")));
  EXPECT_NE(ProgramReadText(dir.Join("p/weftmap-out/GRAPH_REPORT.md")).find("cluster-only mode"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.Join("ignored")));

  ProgramWriteText(dir.Join("p/weftmap-out/graph.json"), "{\"nodes\": [");
  ProgramRun malformed = RunProgram({"cluster-only", "p"}, dir.path());
  EXPECT_EQ(malformed.exit_code, 1);
  EXPECT_EQ(malformed.err.rfind("error: p/weftmap-out/graph.json: ", 0), 0u) << malformed.err;

  // graph.json is still the broken text from the step above, and check-update succeeds all the
  // same. Without the flag it prints nothing; with it, the message names the resolved folder. The
  // exit code is 0 both times, so a caller has to read the output to tell them apart.
  ProgramRun quiet = RunProgram({"check-update", "p"}, dir.path());
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out, "");
  ProgramWriteText(dir.Join("p/weftmap-out/needs_update"), "1");
  ProgramRun pending = RunProgram({"check-update", "p"}, dir.path());
  EXPECT_EQ(pending.exit_code, 0);
  const std::string abs = fs::canonical(dir.Join("p")).string();
  EXPECT_EQ(pending.out, "[weftmap check-update] Pending non-code changes in " + abs +
                             ".\n[weftmap check-update] Run `velmar-weftmap update` to apply semantic "
                             "re-extraction.\n");
}

// Saves answers and checks the file name, the header and the body of each, then checks that bad
// arguments leave no file behind.
TEST(WeftmapProgram, SaveResult) {
  testsupport::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string name_suffix;  // after query_<time>_
    std::vector<std::string> content_has;
  };
  const std::vector<Case> cases = {
      {{"--question", "What is X?", "--answer", "An answer."}, "what_is_x.md",
       {"---\ntype: \"query\"\ndate: \"", "question: \"What is X?\"\ncontributor: \"weftmap\"\n---\n\n# Q: What is X?\n\n"
                                          "## Answer\n\nAn answer."}},
      {{"--q=a  b", "--ans", "x", "--ty", "path\"q", "--nodes", "n\"1", "n2"}, "a__b.md",
       {"type: \"path\\\"q\"", "source_nodes: [\"n\\\"1\", \"n2\"]", "## Answer\n\nx\n\n## Source Nodes\n\n- n\"1\n- n2"}},
      {{"--question", "Line\nbreak \"q\" \\", "--answer", "a", "--memory-dir", "mem"}, "line_break__q.md",
       {"question: \"Line break \\\"q\\\" \\\\\""}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"save-result"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramRun run = RunProgram(args, dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.out.rfind("Saved to ", 0), 0u);
    // "Saved to " is 9 characters and the closing newline is 1, so taking size minus 10 characters
    // from position 9 leaves just the path. For "Saved to m/f.md\n", 16 characters long, that
    // gives the 6 characters "m/f.md".
    const std::string file = run.out.substr(9, run.out.size() - 10);
    // The inner replace turns the dot of the suffix into an escaped one, so what_is_x.md must
    // match literally. The time is left open as eight digits, an underscore and six digits.
    EXPECT_TRUE(std::regex_match(fs::path(file).filename().string(),
                                 std::regex(R"(query_\d{8}_\d{6}_)" + std::regex_replace(c.name_suffix, std::regex(R"(\.)"), R"(\.)"))))
        << file;
    const std::string content = ProgramReadText(dir.Join(file));
    for (const std::string& part : c.content_has) EXPECT_NE(content.find(part), std::string::npos) << content;
    // The date must be UTC, written with the offset +00:00. The six digits of fractional seconds
    // are optional.
    EXPECT_TRUE(std::regex_search(content, std::regex(R"(\ndate: "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00"\n)")))
        << content;
    EXPECT_NE(content.back(), '\n');
  }

  const std::vector<std::vector<std::string>> refused = {
      {"save-result", "--question", "What is X?"},
      {"save-result", "--question", "q", "--answer", "a", "--bogus", "1"},
      {"save-result", "--question", "q", "--answer", "a", "extra"},
      {"save-result", "--question"},
  };
  // A fresh folder, because the successful cases above have already left files in dir; the
  // emptiness check after the loop would otherwise mean nothing.
  testsupport::TempDir empty;
  for (const auto& args : refused) {
    ProgramRun run = RunProgram(args, empty.path());
    EXPECT_EQ(run.exit_code, 2) << args.back();
    // Here the prefix is a lowercase "usage:", and the exit code is 2, unlike the other commands,
    // which print "Usage:" and exit with 1.
    EXPECT_EQ(run.err.rfind("usage: weftmap save-result", 0), 0u) << run.err;
  }
  EXPECT_TRUE(fs::is_empty(empty.path()));
  ProgramRun help = RunProgram({"save-result", "-h"}, empty.path());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--memory-dir"), std::string::npos);
}

// A stand-in git on PATH: records each argv (one line, fields split by
// "|") and acts just enough: clone makes the folder, check-ref-format
// refuses names holding "..".
std::string FakeGitFolder(const testsupport::TempDir& dir) {
  const std::string bin = dir.Join("bin");
  ProgramWriteText(bin + "/git", R"(#!/bin/sh
line=""
for a in "$@"; do line="$line|$a"; done
echo "$line" >> "$FAKE_GIT_LOG"
case "$1" in
  check-ref-format) case "$3" in *..*) exit 1 ;; esac; exit 0 ;;
  clone) for last in "$@"; do :; done; mkdir -p "$last"; exit 0 ;;
  -C) exit 0 ;;
esac
exit 0
)");
  // A file written through a stream is not executable, and the search along PATH would then pass
  // over it.
  fs::permissions(bin + "/git", fs::perms::owner_all);
  return bin;
}

// Runs clone with the fake git and checks the exact arguments it receives. For a refused address
// git must not be started at all, which shows as a log file that does not exist.
TEST(WeftmapProgram, CloneAcceptsOnlyRepositoryAddresses) {
  testsupport::TempDir dir;
  const std::string bin = FakeGitFolder(dir);
  const std::string home = dir.Join("home");
  const std::string log = dir.Join("git.log");
  // The fake folder comes first on PATH so that it hides an installed git. The system folders stay
  // because the script itself needs mkdir.
  const std::vector<std::string> env = {"PATH=" + bin + ":/usr/bin:/bin", "HOME=" + home, "FAKE_GIT_LOG=" + log};
  struct Case {
    std::string url;
    std::string git_line;  // empty: refused
  };
  // Accepted forms end up with one spelling: a trailing slash is dropped and ".git" is added where
  // it is absent. The folder is owner/name without ".git", though an inner dot stays, as in r.4.
  // The address follows "--", so git can't read it as an option.
  const std::vector<Case> cases = {
      {"https://github.com/o/r", "|clone|--depth|1|--|https://github.com/o/r.git|" + home + "/.weftmap/repos/o/r"},
      {"https://github.com/o2/r2/", "|clone|--depth|1|--|https://github.com/o2/r2.git|" + home + "/.weftmap/repos/o2/r2"},
      {"https://github.com/o3/r3.git", "|clone|--depth|1|--|https://github.com/o3/r3.git|" + home + "/.weftmap/repos/o3/r3"},
      {"git@github.com:o4/r.4.git", "|clone|--depth|1|--|git@github.com:o4/r.4.git|" + home + "/.weftmap/repos/o4/r.4"},
      {"https://github.com/o/r/tree/main", ""},
      {"--upload-pack=touch /tmp/x;github.com/a/b", ""},
      {"https://github.com/../r", ""},
      {"https://github.com/o/..", ""},
      {"https://evil.example/github.com/o/r", ""},
      {"http://github.com/o/r", ""},
      {"https://github.com/o/r x", ""},
      {"https://ghp_secrettoken@github.com/o/r", ""},  // refused, and echoed without the token
  };
  for (const Case& c : cases) {
    // The script appends to the log, so lines from the previous case would otherwise be compared
    // with this one, and a refused address would seem to have started git.
    fs::remove(log);
    ProgramRun run = RunProgram({"clone", c.url}, dir.path(), env);
    if (c.git_line.empty()) {
      EXPECT_EQ(run.exit_code, 1) << c.url;
      EXPECT_EQ(run.err.rfind("error: not a recognised GitHub URL: ", 0), 0u) << run.err;
      EXPECT_EQ(run.err.find("ghp_secrettoken"), std::string::npos) << run.err;
      EXPECT_FALSE(fs::exists(log)) << c.url;
      continue;
    }
    EXPECT_EQ(run.exit_code, 0) << c.url << run.err;
    EXPECT_EQ(ProgramReadText(log), c.git_line + "\n");
    // The destination is the field after the last "|" of the expected line. The program prints it
    // twice, the second time alone on the last line.
    const std::string destination = c.git_line.substr(c.git_line.rfind('|') + 1);
    EXPECT_TRUE(run.out.ends_with("Ready at: " + destination + "\n" + destination + "\n")) << run.out;
  }

  // A second clone pulls, with the branch after "--".
  fs::remove(log);
  ProgramRun again = RunProgram({"clone", "https://github.com/o/r", "--branch", "dev"}, dir.path(), env);
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_NE(again.out.find("Repo already cloned at " + home + "/.weftmap/repos/o/r \u2014 pulling latest..."),
            std::string::npos);
  EXPECT_EQ(ProgramReadText(log), "|check-ref-format|--branch|dev\n|-C|" + home + "/.weftmap/repos/o/r|pull|--|origin|dev\n");

  // The fake git rejects only "a..b"; it would accept "-x" and the empty name, so the program has
  // to refuse those two itself. In each case the destination must not be created.
  for (const std::string branch : {"-x", "a..b", ""}) {
    ProgramRun bad = RunProgram({"clone", "https://github.com/o/new", "--branch", branch, "--out", "dest"},
                                dir.path(), env);
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "error: invalid branch name: " + branch + "\n");
    EXPECT_FALSE(fs::exists(dir.Join("dest")));
  }
  ProgramRun usage = RunProgram({"clone"}, dir.path(), env);
  EXPECT_EQ(usage.exit_code, 1);
  EXPECT_EQ(usage.err, "Usage: weftmap clone <github-url> [--branch <branch>] [--out <dir>]\n");
}

// Hostile corpora: a page linked to a file outside, a huge sparse file and a
// header whose declarations the parser could not name. The update succeeds,
// reads nothing from outside and gives no node an empty label.
TEST(WeftmapProgram, UpdateOnHostileCorpora) {
  struct Case {
    std::string name;
    // Builds the input for one case. Neither folder exists beforehand; the write helpers create
    // them as needed.
    std::function<void(const std::string& corpus, const std::string& outside)> make;
    std::string absent;  // never in graph.json
  };
  const std::vector<Case> cases = {
      {"page linked outside",
       [](const std::string& corpus, const std::string& outside) {
         ProgramSmallCorpus(corpus);
         ProgramWriteText(outside + "/secret.md", "# Zanzibarsecret\n\nzanzibarsecret words from outside\n");
         ASSERT_EQ(::symlink((outside + "/secret.md").c_str(), (corpus + "/planted.md").c_str()), 0);
       },
       "anzibarsecret"},
      {"huge sparse file",
       [](const std::string& corpus, const std::string&) {
         ProgramSmallCorpus(corpus);
         ProgramWriteText(corpus + "/huge.md", "# Huge\n");
         // Extends the file to 2 GiB without filling it, so it takes almost no disk space where
         // sparse files are supported. The count starts as int64_t because 2 << 30 does not fit in
         // a 32-bit int.
         ASSERT_EQ(::truncate((corpus + "/huge.md").c_str(), int64_t{2} << 30), 0);
       },
       ""},
      {"headers the parser cannot name",
       [](const std::string& corpus, const std::string&) {
         // Unnamed structs, a struct keyword with nothing after it, a parenthesised function name
         // and macros in front of class names: declarations where a parser may find no name to use
         // as a label.
         ProgramWriteText(corpus + "/api.h",
                          "#define EXPORT __attribute__((visibility(\"default\")))\nstruct EXPORT Foo { int a; };\n"
                          "typedef struct { int x; } Anon;\nstruct ;\nvoid (f)(void) {}\n");
         ProgramWriteText(corpus + "/api.hpp", "class EXPORT Bar : public EXPORT Base { void run() {} };\nclass : X {};\n"
                                               "class MACRO(X) {};\nvoid A::operator()() {}\n");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    c.make(dir.Join("corpus"), dir.Join("outside"));
    ProgramRun run = RunProgram({"update", "corpus", "--out", "out"}, dir.path());
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const std::string graph = ProgramReadText(dir.Join("out/graph.json"));
    base::Result<base::Json> parsed = base::ParseJson(graph);
    ASSERT_TRUE(parsed.ok()) << graph.substr(0, 200);
    // An empty text means there is nothing to search for. find("") would return 0 and fail the
    // check, so the case has to be skipped.
    if (!c.absent.empty()) {
      EXPECT_EQ(graph.find(c.absent), std::string::npos);
    }
    for (const base::Json& node : (*parsed)["nodes"]) {
      // A node without a label reads as the empty default and therefore fails just like one whose
      // label is empty.
      EXPECT_FALSE(node.value("label", std::string()).empty()) << node.dump();
    }
  }
}

}  // namespace
}  // namespace velmar::weftmap
