/*
 * Checks that rebuilding the code graph over an earlier graph keeps what did not come from code.
 * The test writes a small Python, JavaScript and Java project with a graph.json in the output
 * folder, extracts a record, and compares its nodes, edges and hyperedges with what should
 * survive. It then takes the record through graph building, clustering and labelling, writes the
 * graph over the earlier graph.json and reads it back.
 */
#include "weftmap/code/code_rebuild.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/files.h"
#include "base/json.h"
#include "weftmap/build.h"
#include "weftmap/code/code_extract.h"
#include "weftmap/code/code_test_support.h"
#include "weftmap/export.h"
#include "weftmap/validate.h"

namespace velmar::weftmap {
namespace {

using code_test::TempTree;

TEST(CodeRebuild, CodeGraphKeepsTheEarlierGraphsNonCodeKnowledge) {
  TempTree tree;
  tree.Write("app/models.py", "class User:\n    def save(self):\n        audit()\n");
  tree.Write("app/audit.py", "from .models import User\n\ndef audit():\n    pass\n");
  tree.Write("web/main.js", "import { save } from './api.js';\nfunction start() { render(); }\nfunction render() {}\n");
  tree.Write("java/Main.java", "class Main extends Base {\n  void run() { go(); }\n  void go() {}\n}\n");
  const std::string out = tree.path() + "/weftmap-out";
  tree.Write("weftmap-out/graph.json", R"json({
  "directed": false, "multigraph": false, "graph": {},
  "nodes": [
    {"id": "notes_design", "label": "Design notes", "file_type": "document", "source_file": "notes/design.md"},
    {"id": "notes_plan", "label": "Plan", "file_type": "document", "source_file": "notes/plan.md"},
    {"id": "stale_code", "label": "stale()", "file_type": "code", "source_file": "gone.py"}
  ],
  "links": [
    {"source": "notes_design", "target": "notes_plan", "relation": "references", "confidence": "EXTRACTED", "source_file": "notes/design.md"},
    {"source": "notes_design", "target": "stale_code", "relation": "mentions", "confidence": "EXTRACTED", "source_file": "notes/design.md"},
    {"source": "stale_code", "target": "notes_plan", "relation": "uses", "confidence": "INFERRED", "source_file": "gone.py"}
  ],
  "hyperedges": [{"id": "h1", "label": "group", "nodes": ["notes_design", "notes_plan"]}]
})json");
  // Five files were written but four are expected: the graph.json in weftmap-out must not be
  // collected as a source.
  std::vector<std::string> files = CollectFiles(tree.path());
  ASSERT_EQ(files.size(), 4u);
  std::ostringstream progress;
  // The earlier graph is found through the output folder, so graph.json has to be written there
  // before this call.
  auto record = ExtractCodeRecord(files, tree.path(), out, &progress);
  ASSERT_TRUE(record.ok()) << record.error().Message();
  // Valid but for links to modules that are no node (graph assembly drops those).
  for (const std::string& problem : ValidateExtraction(*record)) {
    EXPECT_NE(problem.find("does not match any node id"), std::string::npos) << problem;
  }

  std::set<std::string> ids;
  for (const auto& node : (*record)["nodes"]) ids.insert(node["id"].get<std::string>());
  // Members take the path without its extension as prefix, files keep it: app/models.py gives
  // app_models_py, its class User app_models_user, and the method save app_models_user_save. The
  // two notes ids come from the earlier graph only.
  for (const char* id : {"app_models_py", "app_models_user", "app_models_user_save", "app_audit_audit", "web_main_js",
                         "web_main_start", "java_main_java", "java_main_main_run", "notes_design", "notes_plan"}) {
    EXPECT_EQ(ids.count(id), 1u) << id;
  }
  // The earlier node has file_type code and its source gone.py is not in the tree, so it must not
  // be carried over.
  EXPECT_EQ(ids.count("stale_code"), 0u);
  std::string kept;
  for (const auto& edge : (*record)["edges"]) {
    std::string relation = edge["relation"];
    if (relation == "references" || relation == "mentions" || relation == "uses") {
      kept += edge["source"].get<std::string>() + " " + relation + " " + edge["target"].get<std::string>() + "\n";
    }
    // models.py calls audit() without importing it, so the link to app/audit.py is a guess across
    // files and marked INFERRED. The edge has to name the calling file as its source.
    if (relation == "calls" && edge["confidence"] == "INFERRED") {
      EXPECT_EQ(edge["source"], "app_models_user_save");
      EXPECT_EQ(edge["target"], "app_audit_audit");
      EXPECT_EQ(edge["source_file"], "app/models.py");
    }
  }
  // The mentions edge into the dropped stale_code goes, while the INFERRED uses edge that starts
  // there stays although its source node is gone. No new uses edge joins them, since app/audit.py
  // imports User but defines no class.
  EXPECT_EQ(kept, "notes_design references notes_plan\nstale_code uses notes_plan\n");
  EXPECT_EQ((*record)["hyperedges"].size(), 1u);

  // The record builds a graph whose communities read "Community <id>".
  auto graph = BuildFromJson(*record);
  ASSERT_TRUE(graph.ok()) << graph.error().Message();
  auto communities = Cluster(*graph);
  ASSERT_TRUE(communities.ok());
  std::map<int, std::string> labels = CodeCommunityLabels(*communities);
  // One label per community; the lookup of community 0 below would throw if the numbering did not
  // start there.
  ASSERT_EQ(labels.size(), communities->size());
  EXPECT_EQ(labels.at(0), "Community 0");
  auto written = ToJson(*graph, *communities, out + "/graph.json", true);
  ASSERT_TRUE(written.ok() && *written);
  auto back = ReadGraphJson(out + "/graph.json");
  ASSERT_TRUE(back.ok());
  // Reading back what was just written must neither lose nor add nodes.
  EXPECT_EQ(back->NodeCount(), graph->NodeCount());
}

}  // namespace
}  // namespace velmar::weftmap
