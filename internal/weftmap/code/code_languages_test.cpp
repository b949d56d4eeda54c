// The extractors with walks of their own inside the driver and the
// velmar-weftmap program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "testsupport/testsupport.h"
#include "weftmap/build.h"
#include "weftmap/code/code_extract.h"
#include "weftmap/code/code_test_support.h"

namespace velmar::weftmap {
namespace {

namespace fs = std::filesystem;
using code_test::CodeTestField;
using code_test::ScopedWorkingFolder;
using code_test::TempTree;

// Runs Extract with progress and warnings sent to a local stream, so test output stays readable. A
// failure is recorded as a test failure and an empty object returned, since dereferencing a failed
// result is not an option.
base::OrderedJson ExtractQuietly(const std::vector<std::string>& paths) {
  std::ostringstream quiet;
  ExtractOptions options;
  options.progress = &quiet;
  options.warnings = &quiet;
  auto record = Extract(paths, options);
  EXPECT_TRUE(record.ok()) << record.error().Message();
  return record.ok() ? *record : base::OrderedJson::object();
}

// Lists the edges ending at id, one line each, in record order and with repeats kept. Comparing
// the whole string therefore checks the sources, the relations and the number of edges at once; no
// such edge gives an empty string.
std::string EdgesInto(const base::OrderedJson& record, const std::string& id) {
  std::string out;
  for (const auto& edge : record["edges"]) {
    if (edge["target"] != id) continue;
    out += CodeTestField(edge, "source") + " -" + CodeTestField(edge, "relation") + "-> " + id + "\n";
  }
  return out;
}

TEST(CodeLanguagesInTheDriver, GoMethodsFromTwoFilesMeetAtTheirType) {
  TempTree tree;
  // The paths handed to Extract are relative, so the temporary tree has to be the working folder
  // before extraction starts.
  ScopedWorkingFolder cwd(tree.path());
  tree.Write("store/pool.go", "package store\n\ntype Pool struct{}\n");
  tree.Write("store/get.go", "package store\n\nfunc (p *Pool) Get() int { return 0 }\n");
  base::OrderedJson record = ExtractQuietly({"store/pool.go", "store/get.go"});
  // The type's id is built from the folder and the type name, store and Pool, without the file
  // name. That lets the method in get.go attach to the type declared in pool.go, and the exact
  // match shows that get.go adds no second contains edge.
  EXPECT_EQ(EdgesInto(record, "store_pool"), "store_pool_go -contains-> store_pool\n");
  EXPECT_EQ(EdgesInto(record, "store_pool_get"), "store_pool -method-> store_pool_get\n");
  auto graph = BuildFromJson(record);
  ASSERT_TRUE(graph.ok()) << graph.error().Message();
  ASSERT_TRUE(graph->FindNode("store_pool").has_value());
  EXPECT_EQ(graph->NodeAttributes(*graph->FindNode("store_pool"))["label"], "Pool");
}

TEST(CodeLanguagesInTheDriver, DartImportsOfTwoFilesMergeInTheGraph) {
  TempTree tree;
  ScopedWorkingFolder cwd(tree.path());
  tree.Write("lib/a.dart", "import 'package:path/path.dart';\nclass A {}\n");
  tree.Write("lib/b.dart", "import 'package:path/path.dart';\nvoid main() {}\n");
  base::OrderedJson record = ExtractQuietly({"lib/a.dart", "lib/b.dart"});
  size_t occurrences = 0;
  // Both files import the same package path, which gives the same id from either file, so the
  // record holds that node twice until the graph is built.
  for (const auto& node : record["nodes"]) occurrences += node["id"] == "package_path_path_dart" ? 1 : 0;
  EXPECT_EQ(occurrences, 2u);  // the driver keeps both
  auto graph = BuildFromJson(record);
  ASSERT_TRUE(graph.ok()) << graph.error().Message();
  size_t in_graph = 0;
  for (size_t i = 0; i < graph->NodeCount(); ++i) in_graph += graph->NodeId(i) == "package_path_path_dart" ? 1 : 0;
  EXPECT_EQ(in_graph, 1u);
  EXPECT_EQ(graph->EdgeCount(), 4u);  // two imports, the class and main
}

TEST(CodeLanguagesInTheDriver, JuliaCallsToNoNodeAreDroppedInTheGraph) {
  TempTree tree;
  ScopedWorkingFolder cwd(tree.path());
  tree.Write("geo/a.jl", "function f(p)\n    println(p)\n    println(p)\n    g(p)\nend\ng(x) = x\n");
  base::OrderedJson record = ExtractQuietly({"geo/a.jl"});
  // println is called twice and each call leaves its own edge, although no node with that id
  // exists. The record keeps such edges; building the graph is what removes them.
  EXPECT_EQ(EdgesInto(record, "geo_a_println"), "geo_a_f -calls-> geo_a_println\ngeo_a_f -calls-> geo_a_println\n");
  auto graph = BuildFromJson(record);
  ASSERT_TRUE(graph.ok()) << graph.error().Message();
  EXPECT_FALSE(graph->FindNode("geo_a_println").has_value());
  EXPECT_EQ(graph->EdgeCount(), 3u);  // two defines and f calling g
}

// Runs the real program as a child process over one small file per extractor, then reads the graph
// it wrote. This covers the path from suffix selection to the saved file, which the tests calling
// Extract directly do not reach.
TEST(CodeLanguagesInTheDriver, UpdateWritesOneGraphOverEveryLanguage) {
  TempTree tree;
  const std::string fixtures = testsupport::SourcePath("internal/weftmap/code/testdata");
  const char* files[] = {"dedicated/store/pool.go", "dedicated/geo/shapes.rs",
                         "dedicated/app/main.zig",  "dedicated/tools/tools.ps1",
                         "dedicated/lib/app.ex",    "dedicated/geo/geo.jl",
                         "dedicated/hw/top.sv",     "dedicated/hw/cnt.v",
                         "dedicated/ui/Foo.m",      "dedicated/views/page.blade.php",
                         "dedicated/lib/main.dart", "generic/pkg/models.py",
                         "generic/app/Main.java"};
  for (const char* file : files) {
    auto text = base::ReadFile(fixtures + "/" + file);
    ASSERT_TRUE(text.ok()) << file;
    // Keeps only the fixture's own folder and name: dedicated/store/pool.go lands in
    // src/store/pool.go. The Zig and Java fixtures both end up in src/app, and their ids stay
    // apart through the suffix, as app_main_zig and app_main_java.
    tree.Write(std::string("src/") + fs::path(file).parent_path().filename().string() + "/" +
                   fs::path(file).filename().string(),
               *text);
  }
  base::ProcessOptions options;
  options.argv = {WEFTMAP_BINARY, "update", "src", "--out", "graph"};
  // Both src and graph in the arguments are relative, so the child must start in the temporary
  // tree.
  options.dir = tree.path();
  options.extra_env = {"VELMAR_WEFTMAP_OUT=", "WEFTMAP_OUT="};
  base::RunLimits limits;
  // A hanging child ends as a failed test after a minute instead of blocking the run.
  limits.timeout = std::chrono::seconds(60);
  auto run = base::Run(base::Context::Background(), options, limits);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  // A started process may still fail, so the exit code is checked apart from the run result, with
  // both output streams printed to show why.
  EXPECT_EQ(run->exit_code, 0) << run->stdout << run->stderr;
  EXPECT_NE(run->stdout.find("[weftmap watch] Rebuilt: "), std::string::npos) << run->stdout;
  auto graph_text = base::ReadFile(tree.path() + "/graph/graph.json");
  ASSERT_TRUE(graph_text.ok());
  auto graph = base::ParseJson(*graph_text);
  ASSERT_TRUE(graph.ok());
  std::set<std::string> ids;
  for (const auto& node : (*graph)["nodes"]) ids.insert(node["id"].get<std::string>());
  // Every file's node, made relative to the scanned folder.
  for (const char* id :
       {"store_pool_go", "geo_shapes_rs", "app_main_zig", "tools_tools_ps1", "lib_app_ex", "geo_geo_jl", "hw_top_sv",
        "hw_cnt_v", "ui_foo_m", "views_page_blade_php", "lib_main_dart", "pkg_models_py", "app_main_java"}) {
    // The ids are held in a set, so a count of 1 proves presence, not that the node occurs once.
    // EXPECT lets the loop go on and name every missing file in one run.
    EXPECT_EQ(ids.count(id), 1u) << id;
  }
}

}  // namespace
}  // namespace velmar::weftmap
