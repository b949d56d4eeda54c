#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <sstream>

#include "base/files.h"
#include "base/json.h"
#include "weftmap/code/code_extract.h"
#include "weftmap/code/code_test_support.h"
#include "weftmap/code/syntax_node.h"

namespace velmar::weftmap {
namespace {

namespace fs = std::filesystem;
using code_test::ResultText;
using code_test::ScopedWorkingFolder;
using code_test::TempTree;

base::OrderedJson MustExtract(const std::vector<std::string>& paths, const ExtractOptions& options = {}) {
  std::ostringstream quiet;
  ExtractOptions with_progress = options;
  if (with_progress.progress == nullptr) with_progress.progress = &quiet;
  auto record = Extract(paths, with_progress);
  EXPECT_TRUE(record.ok()) << record.error().Message();
  return record.ok() ? *record : base::OrderedJson::object();
}

TEST(ExtractDriver, RootRelativeIdsAndSourceFiles) {
  TempTree tree;
  std::string a = tree.Write("src/a.py", "def f():\n    pass\n");
  // One absolute path: its folder is the root.
  base::OrderedJson record = MustExtract({a});
  EXPECT_EQ(ResultText(record),
            "N a_py | a.py | code | a.py | L1\n"
            "N src_a_f | f() | code | a.py | L1\n"
            "E a_py -contains-> src_a_f L1 EXTRACTED\n");
  EXPECT_TRUE(fs::is_directory(tree.path() + "/src/weftmap-out/cache/ast"));

  // Relative paths as a command line gives them: nothing rewritten.
  tree.Write("lib/b.py", "def g():\n    pass\n");
  ScopedWorkingFolder cwd(tree.path());
  record = MustExtract({"src/a.py", "lib/b.py"});
  EXPECT_EQ(ResultText(record),
            "N src_a_py | a.py | code | src/a.py | L1\n"
            "N src_a_f | f() | code | src/a.py | L1\n"
            "N lib_b_py | b.py | code | lib/b.py | L1\n"
            "N lib_b_g | g() | code | lib/b.py | L1\n"
            "E src_a_py -contains-> src_a_f L1 EXTRACTED\n"
            "E lib_b_py -contains-> lib_b_g L1 EXTRACTED\n");
  // No common component: the working folder is the root (and the cache root).
  EXPECT_EQ(CachedFiles(tree.path()).size(), 2u);
}

TEST(ExtractDriver, UnknownSuffixesAreSkipped) {
  TempTree tree;
  ScopedWorkingFolder cwd(tree.path());
  tree.Write("x.ejs", "<% f() %>");
  tree.Write("y.py", "class Y:\n    pass\n");
  tree.Write("z.PY", "class Z:\n    pass\n");
  // A Blade template goes to its own extractor, never to the PHP one.
  tree.Write("v.blade.php", "<?php class V {} ?>");
  base::OrderedJson record = MustExtract({"x.ejs", "y.py", "z.PY", "v.blade.php"});
  EXPECT_EQ(ResultText(record),
            "N y_py | y.py | code | y.py | L1\n"
            "N y_y | Y | code | y.py | L1\n"
            "N v_blade_php | v.blade.php | code | v.blade.php | null\n"
            "E y_py -contains-> y_y L1 EXTRACTED\n");
}

TEST(ExtractDriver, ProgressLinesFromAHundredFiles) {
  TempTree tree;
  ScopedWorkingFolder cwd(tree.path());
  struct Case {
    size_t files;
    std::string want;
  };
  const Case cases[] = {
      {99, ""},
      {250,
       "  AST extraction: 100/250 files (40%)\n"
       "  AST extraction: 200/250 files (80%)\n"
       "  AST extraction: 250/250 files (100%)\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < c.files; ++i) paths.push_back("f" + std::to_string(i) + ".txt");
    std::ostringstream progress;
    ASSERT_TRUE(Extract(paths, {.cache_root = std::nullopt, .progress = &progress}).ok());
    EXPECT_EQ(progress.str(), c.want) << c.files;
  }
}

TEST(ExtractDriver, SecondRunParsesNothingAndErrorsAreNeverCached) {
  TempTree tree;
  ScopedWorkingFolder cwd(tree.path());
  tree.Write("a.py", "def f():\n    g()\n");
  tree.Write("b.js", "function g() {}\n");
  tree.Write("big.py", "");
  fs::resize_file(tree.path() + "/big.py", static_cast<uintmax_t>(kMaxCodeFileBytes) + 1);
  const std::vector<std::string> paths = {"a.py", "b.js", "big.py"};

  uint64_t before = SyntaxTreesParsed();
  base::OrderedJson first = MustExtract(paths);
  EXPECT_EQ(SyntaxTreesParsed() - before, 2u);
  EXPECT_EQ(CachedFiles(".").size(), 2u);  // the too-large file left out

  before = SyntaxTreesParsed();
  base::OrderedJson second = MustExtract(paths);
  EXPECT_EQ(SyntaxTreesParsed(), before);
  EXPECT_EQ(base::Dump(second), base::Dump(first));
  EXPECT_EQ(CachedFiles(".").size(), 2u);

  // The too-large file is never read nor cached; its error result holds nothing.
  auto big = ExtractPython("big.py");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(ResultText(*big), "error: file too large: big.py\n");
}

TEST(ExtractDriver, BrokenEntryIsAMissAndIsReplaced) {
  TempTree tree;
  ScopedWorkingFolder cwd(tree.path());
  tree.Write("a.py", "def f():\n    pass\n");
  std::string key = FileHash("a.py").value();
  std::string entry = CacheDir().value() + "/" + key + ".json";
  // An entry of odd shapes (someone else's file) is used without failing.
  const std::string odd_entry = R"json({"nodes":[5,{"id":3},{"id":"z","label":"f()"}],"edges":"x",)json"
                                R"json("raw_calls":[7,{"callee":"f","caller_nid":"a","source_file":5}]})json";
  ASSERT_FALSE(base::WriteFileAtomic(entry, odd_entry, 0644));
  base::OrderedJson odd = MustExtract({"a.py"});
  EXPECT_EQ(odd["nodes"].size(), 3u);
  EXPECT_EQ(
      base::Dump(odd["edges"]),
      R"([{"source":"a","target":"z","relation":"calls","confidence":"INFERRED","confidence_score":0.8,"source_file":"","source_location":"","weight":1.0}])");
  // So is one nested too deeply to be ours.
  ASSERT_FALSE(
      base::WriteFileAtomic(entry, "{\"nodes\":" + std::string(100000, '[') + std::string(100000, ']') + "}", 0644));
  EXPECT_FALSE(LoadCached("a.py").has_value());
  // A result that is not an object is as broken as one that is not JSON.
  ASSERT_FALSE(base::WriteFileAtomic(entry, "[1, 2]", 0644));
  EXPECT_FALSE(LoadCached("a.py").has_value());
  ASSERT_FALSE(base::WriteFileAtomic(entry, "{not json", 0644));
  uint64_t before = SyntaxTreesParsed();
  base::OrderedJson record = MustExtract({"a.py"});
  EXPECT_EQ(SyntaxTreesParsed() - before, 1u);
  EXPECT_EQ(record["nodes"].size(), 2u);
  auto stored = LoadCached("a.py");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["nodes"].size(), 2u);
  // Nothing but the entry itself in the folder: no temporary left behind.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(CacheDir().value())) ++files;
  EXPECT_EQ(files, 1u);

  // Another writer's temporary under the shared name "<key>.tmp" is neither
  // used nor disturbed: each store has a temporary of its own.
  ASSERT_FALSE(base::WriteFileAtomic(entry + ".tmp", "another writer's half entry", 0644));
  tree.Write("a.py", "def g():\n    pass\n");
  std::string new_key = FileHash("a.py").value();
  std::string new_entry = CacheDir().value() + "/" + new_key + ".json";
  fs::create_directory(new_entry.substr(0, new_entry.size() - 5) + ".tmp");
  ASSERT_FALSE(SaveCached("a.py", MustExtract({"a.py"})));
  EXPECT_EQ(base::ReadFile(entry + ".tmp").value(), "another writer's half entry");
  EXPECT_TRUE(LoadCached("a.py").has_value());
}

// The driver resolves a file's folder once for all its files; its keys are
// still FileHash's, through linked folders and linked files alike.
TEST(ExtractCache, DriverKeysAreFileHashesThroughLinks) {
  TempTree tree;
  ScopedWorkingFolder cwd(tree.path());
  tree.Write("real/a.py", "def a():\n    pass\n");
  tree.Write("real/sub/b.py", "def b():\n    pass\n");
  tree.Write("other/c.py", "def c():\n    pass\n");
  fs::create_directory_symlink("real", "linked");
  fs::create_symlink("../other/c.py", "real/c.py");
  const std::vector<std::string> paths = {"linked/a.py", "linked/sub/../a.py", "real/c.py", "linked/sub/b.py"};
  MustExtract(paths);
  std::vector<std::string> keys;
  for (const std::string& path : paths) keys.push_back(FileHash(path).value());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  EXPECT_EQ(keys.size(), 3u);  // linked/a.py and linked/sub/../a.py are one file
  EXPECT_EQ(CachedFiles(), keys);
}

TEST(ExtractCache, FileHashRulesAndLegacyEntries) {
  TempTree tree;
  ScopedWorkingFolder cwd(tree.path());
  tree.Write("notes/page.md", "---\ntitle: one\n---\nBody text\n");
  std::string before = FileHash("notes/page.md").value();
  tree.Write("notes/page.md", "---\ntitle: two\ntags: [x]\n---\nBody text\n");
  EXPECT_EQ(FileHash("notes/page.md").value(), before);  // front matter alone changed
  tree.Write("notes/page.md", "---\ntitle: two\n---\nOther body\n");
  EXPECT_NE(FileHash("notes/page.md").value(), before);
  tree.Write("moved/page.md", "---\ntitle: one\n---\nBody text\n");
  EXPECT_NE(FileHash("moved/page.md").value(), before);  // same body, another path

  auto folder = FileHash("notes");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Message(), "file_hash requires a file, got: notes");

  // A legacy entry (no kind folder) still serves the ast kind; entries escape non-ASCII.
  tree.Write("c.py", "x = 1\n");
  std::string key = FileHash("c.py").value();
  ASSERT_FALSE(base::MkdirAll("weftmap-out/cache"));
  ASSERT_FALSE(
      base::WriteFileAtomic("weftmap-out/cache/" + key + ".json", R"({"nodes":[],"edges":[],"legacy":1})", 0644));
  auto legacy = LoadCached("c.py");
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ((*legacy)["legacy"], 1);
  EXPECT_FALSE(LoadCached("c.py", ".", "semantic").has_value());
  base::OrderedJson result = {{"nodes", {{{"label", "함수"}}}}};
  ASSERT_FALSE(SaveCached("c.py", result));
  EXPECT_EQ(base::ReadFile("weftmap-out/cache/ast/" + key + ".json").value(),
            R"({"nodes":[{"label":"\ud568\uc218"}]})");
  EXPECT_EQ(CachedFiles().size(), 1u);

  // Semantic entries per source file; items without a source file are dropped.
  tree.Write("notes/a.md", "alpha\n");
  base::OrderedJson nodes = {
      {{"id", "n1"}, {"source_file", "notes/a.md"}}, {{"id", "n2"}, {"source_file", "gone.md"}}, {{"id", "n3"}}};
  base::OrderedJson edges = {{{"source", "n1"}, {"target", "n1"}, {"source_file", "notes/a.md"}}};
  auto stored = SaveSemanticCache(nodes, edges, base::OrderedJson::array());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, 1u);  // gone.md is no file
  base::OrderedJson check = CheckSemanticCache({"notes/a.md", "c.py"});
  EXPECT_EQ(base::Dump(check["nodes"]), R"([{"id":"n1","source_file":"notes/a.md"}])");
  EXPECT_EQ(check["edges"].size(), 1u);
  EXPECT_TRUE(check["hyperedges"].empty());
  EXPECT_EQ(base::Dump(check["uncached"]), R"(["c.py"])");
  EXPECT_EQ(CachedFiles().size(), 2u);
  ClearCache();
  EXPECT_TRUE(CachedFiles().empty());
}

TEST(ExtractDriver, InferredCallsAcrossFiles) {
  TempTree tree;
  ScopedWorkingFolder cwd(tree.path());
  // a/m.py and b/a/m.py share the stem a.m, so their ids collide on purpose.
  tree.Write("a/m.py",
             "def p():\n"
             "    q()\n"
             "    q_()\n"
             "    far()\n"
             "    far()\n"
             "    obj.member_only()\n"
             "\n"
             "def q():\n"
             "    pass\n"
             "\n"
             "def 가():\n"
             "    나()\n");
  tree.Write("b/a/m.py",
             "def q_():\n"
             "    pass\n"
             "\n"
             "def 나():\n"
             "    pass\n");
  tree.Write("c.py",
             "def far():\n"
             "    pass\n"
             "\n"
             "def member_only():\n"
             "    pass\n");
  base::OrderedJson record = MustExtract({"a/m.py", "b/a/m.py", "c.py"});
  std::string calls;
  for (const auto& edge : record["edges"]) {
    if (edge["relation"] == "calls") calls += base::Dump(edge) + "\n";
  }
  // q_ resolves to a_m_q, already joined to p by a local call: no second edge.
  // 나 resolves to a_m, the caller itself: no self edge. The member call stays
  // unresolved; far is linked once.
  EXPECT_EQ(
      calls,
      R"({"source":"a_m_p","target":"a_m_q","relation":"calls","confidence":"EXTRACTED","source_file":"a/m.py","source_location":"L2","weight":1.0})"
      "\n"
      R"({"source":"a_m_p","target":"c_far","relation":"calls","confidence":"INFERRED","confidence_score":0.8,"source_file":"a/m.py","source_location":"L4","weight":1.0})"
      "\n");
  // From the cache (the unresolved calls written from plain records, read
  // back as JSON): the very same record.
  uint64_t before = SyntaxTreesParsed();
  base::OrderedJson warm = MustExtract({"a/m.py", "b/a/m.py", "c.py"});
  EXPECT_EQ(SyntaxTreesParsed(), before);
  EXPECT_EQ(base::Dump(warm), base::Dump(record));
}

// Cache entries are written by a writer of our own; their bytes must be
// nlohmann's dump(-1, ' ', true, replace) of the same result, whatever the
// strings hold (cached results are compared, and read back, as such text).
TEST(ExtractCache, EntryTextIsTheDumpOfTheResult) {
  const std::string invalid_utf8 = std::string("a\x80" "b\xff") + "\xe2\x82" + "z\xf0\x9f\x98";
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  controls += '\x7f';
  const std::vector<std::string> strings = {
      "",       "plain/path/file.cpp",  "quote \" and back\\slash", controls,     "tab\tnew\nline\r",
      "ümlaut", "\xe4\xb8\xad\xe6\x96\x87", "emoji \xf0\x9f\x98\x80 astral",  invalid_utf8, "/ slash"};
  base::OrderedJson values = base::OrderedJson::array();
  for (const std::string& text : strings) values.push_back(text);
  for (double number : {1.0, 0.8, 0.1, -0.0, 1e300, 123456789.125}) values.push_back(number);
  values.push_back(std::numeric_limits<double>::quiet_NaN());
  values.push_back(int64_t{-42});
  values.push_back(uint64_t{18446744073709551615u});
  values.push_back(0);
  values.push_back(true);
  values.push_back(false);
  values.push_back(nullptr);
  values.push_back(base::OrderedJson::object());
  values.push_back(base::OrderedJson::array());
  values.push_back(base::OrderedJson::binary({1, 2, 3}));
  base::OrderedJson nested = base::OrderedJson::array();
  for (int depth = 0; depth < 100; ++depth) nested = base::OrderedJson::array({nested, depth});
  values.push_back(nested);
  auto dump = [](const base::OrderedJson& value) {
    return value.dump(-1, ' ', true, nlohmann::detail::error_handler_t::replace);
  };
  const code_detail::RawCallList none;
  for (const auto& value : values) EXPECT_EQ(code_detail::CacheEntryText(value, none, ""), dump(value)) << dump(value);

  // A result whose unresolved calls are partly JSON, partly plain records,
  // with keys after the list: the records written as MakeRawCall makes them.
  base::OrderedJson result = base::OrderedJson::object();
  result["nodes"] = values;
  base::OrderedJson keyed = base::OrderedJson::object();
  for (size_t i = 0; i < strings.size(); ++i) keyed[strings[i]] = values[i];
  result["edges"] = base::OrderedJson::array({keyed});
  result["raw_calls"] = base::OrderedJson::array({code_detail::MakeRawCall("a", "b", true, "f.py", 1)});
  result["input_tokens"] = 0;
  const std::string path = "dir/\xc3\xa9t\xc3\xa9 \"x\".py";
  code_detail::RawCallList calls;
  base::OrderedJson expected = result;
  for (size_t i = 0; i < strings.size(); ++i) {
    const std::string& caller = strings[i / 3];  // callers shared by runs of calls
    calls.Add(caller, strings[i], i % 2 == 0, static_cast<uint32_t>(i * 1000));
    expected["raw_calls"].push_back(code_detail::MakeRawCall(caller, strings[i], i % 2 == 0, path,
                                                             static_cast<uint32_t>(i * 1000)));
  }
  EXPECT_EQ(code_detail::CacheEntryText(result, calls, path), dump(expected));
}

}  // namespace
}  // namespace velmar::weftmap

namespace velmar::weftmap {
namespace {

TEST(CollectFiles, SuffixesHiddenPathsIgnoreFilesAndLinks) {
  TempTree tree;
  ScopedWorkingFolder cwd(tree.path());
  for (const char* file :
       {"a.py", "b.py", "b/c.ts", "e.jsx", "x.PY", "notes.txt", ".hidden/d.py", "sub/.f.py", "gen/g.py", "sub/h.go"}) {
    tree.Write(file, "x\n");
  }
  tree.Write(".weftmapignore", "gen\n");
  TempTree outside;
  outside.Write("z.py", "x\n");
  std::filesystem::create_directory_symlink(outside.path(), tree.path() + "/linked");
  std::filesystem::create_directory_symlink(tree.path(), tree.path() + "/sub/loop");

  // Sorted by components: b/c.ts comes before b.py.
  EXPECT_EQ(CollectFiles("."), (std::vector<std::string>{"a.py", "b/c.ts", "b.py", "sub/h.go"}));
  EXPECT_EQ(CollectFiles("notes.txt"), (std::vector<std::string>{"notes.txt"}));
  // Following links: the linked folder is entered, the link back to the tree is not.
  EXPECT_EQ(CollectFiles(".", true), (std::vector<std::string>{"a.py", "b/c.ts", "b.py", "linked/z.py", "sub/h.go"}));
}

}  // namespace
}  // namespace velmar::weftmap
