/*
 * Feeds small JSON records to the graph builders and compares the resulting graph, dumped as text,
 * and the warnings or errors with the exact text wanted. The tables pair a record with its
 * expected output, so key order and punctuation count as much as values. Records go through
 * BuildFromJson, Build or BuildMerge, and GraphText turns the Graph into lines. The merge tests
 * first write a graph file into a temporary directory and name it in the options.
 */
#include "weftmap/build.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "testsupport/testsupport.h"
#include "weftmap/test_graph_text.h"

namespace velmar::weftmap {
namespace {

using testing::GraphText;
using testing::Record;

// The dump of an undirected edge starts with the node that was added first, while _src and _tgt
// keep the direction the record states. In the first case no node has the id Foo.Bar, but its
// normalised form foo_bar names node 0, so the line reads edge foo_bar main with _src main and
// _tgt foo_bar.
TEST(BuildFromJson, Assembly) {
  struct Case {
    const char* name;
    const char* record;
    const char* graph;
    // Left out, this means the case must print nothing, so silence is checked too: the edge to
    // os.path has to vanish without a warning.
    const char* stderr_text = "";
    // With true, A to B and B to A stay two edges. With false the second joins the first,
    // replacing relation, source_file and the ends but leaving weight 2, which it does not state.
    bool directed = false;
  };
  // A warning does not stop assembly: the video node is still in the dump. The issue count can
  // exceed the issues shown, as in the last case, where an edge given with from and to reports 2
  // issues and prints one. For node p the 2 edges are one that starts at p and one that ends
  // there.
  const Case cases[] = {
      {"an end reaches a node through its normalised id",
       R"({"nodes": [{"id": "foo_bar", "label": "FooBar", "file_type": "code", "source_file": "f.py"},
                     {"id": "main", "label": "main", "file_type": "code", "source_file": "m.py"}],
           "edges": [{"source": "main", "target": "Foo.Bar", "relation": "calls", "confidence": "INFERRED",
                      "source_file": "m.py"}]})",
       "node foo_bar {\"label\":\"FooBar\",\"file_type\":\"code\",\"source_file\":\"f.py\"}\n"
       "node main {\"label\":\"main\",\"file_type\":\"code\",\"source_file\":\"m.py\"}\n"
       "edge foo_bar main {\"relation\":\"calls\",\"confidence\":\"INFERRED\",\"source_file\":\"m.py\","
       "\"_src\":\"main\",\"_tgt\":\"foo_bar\"}\n"},
      {"a dangling edge is dropped without a word",
       R"({"nodes": [{"id": "a", "label": "A", "file_type": "code", "source_file": ""}],
           "edges": [{"source": "a", "target": "os.path", "relation": "imports", "confidence": "EXTRACTED",
                      "source_file": ""}]})",
       "node a {\"label\":\"A\",\"file_type\":\"code\",\"source_file\":\"\"}\n"},
      {"source instead of source_file: warned with its edge count, then moved",
       R"({"nodes": [{"id": "p", "label": "P", "file_type": "document", "source": "p.md"},
                     {"id": "q", "label": "Q", "file_type": "document", "source_file": "q.md"}],
           "edges": [{"source": "p", "target": "q", "relation": "mentions", "confidence": "EXTRACTED",
                      "source_file": "p.md"},
                     {"source": "q", "target": "p", "relation": "mentions", "confidence": "EXTRACTED",
                      "source_file": "q.md"}]})",
       "node p {\"label\":\"P\",\"file_type\":\"document\",\"source_file\":\"p.md\"}\n"
       "node q {\"label\":\"Q\",\"file_type\":\"document\",\"source_file\":\"q.md\"}\n"
       "edge p q {\"relation\":\"mentions\",\"confidence\":\"EXTRACTED\",\"source_file\":\"q.md\","
       "\"_src\":\"q\",\"_tgt\":\"p\"}\n",
       "[weftmap] WARNING: node 'p' uses field 'source' instead of 'source_file' \u2014 2 edge(s) may be misrouted. "
       "Rename the field to 'source_file' to silence this warning.\n"},
      {"A to B then B to A: one undirected edge with the later relation and ends",
       R"({"nodes": [{"id": "A", "label": "A", "file_type": "code", "source_file": ""},
                     {"id": "B", "label": "B", "file_type": "code", "source_file": ""}],
           "edges": [{"source": "A", "target": "B", "relation": "calls", "confidence": "EXTRACTED",
                      "source_file": "a", "weight": 2},
                     {"source": "B", "target": "A", "relation": "imports", "confidence": "EXTRACTED",
                      "source_file": "b"}]})",
       "node A {\"label\":\"A\",\"file_type\":\"code\",\"source_file\":\"\"}\n"
       "node B {\"label\":\"B\",\"file_type\":\"code\",\"source_file\":\"\"}\n"
       "edge A B {\"relation\":\"imports\",\"confidence\":\"EXTRACTED\",\"source_file\":\"b\",\"weight\":2,"
       "\"_src\":\"B\",\"_tgt\":\"A\"}\n"},
      {"directed: both directions stay",
       R"({"nodes": [{"id": "A", "label": "A", "file_type": "code", "source_file": ""},
                     {"id": "B", "label": "B", "file_type": "code", "source_file": ""}],
           "edges": [{"source": "B", "target": "A", "relation": "calls", "confidence": "EXTRACTED",
                      "source_file": ""},
                     {"source": "A", "target": "B", "relation": "imports", "confidence": "EXTRACTED",
                      "source_file": ""}]})",
       "node A {\"label\":\"A\",\"file_type\":\"code\",\"source_file\":\"\"}\n"
       "node B {\"label\":\"B\",\"file_type\":\"code\",\"source_file\":\"\"}\n"
       "edge A B {\"relation\":\"imports\",\"confidence\":\"EXTRACTED\",\"source_file\":\"\",\"_src\":\"A\","
       "\"_tgt\":\"B\"}\n"
       "edge B A {\"relation\":\"calls\",\"confidence\":\"EXTRACTED\",\"source_file\":\"\",\"_src\":\"B\","
       "\"_tgt\":\"A\"}\n",
       "", true},
      {"a video node: one warning line, assembled anyway",
       R"({"nodes": [{"id": "clip", "label": "Clip", "file_type": "video", "source_file": "c.mp4"}], "edges": []})",
       "node clip {\"label\":\"Clip\",\"file_type\":\"video\",\"source_file\":\"c.mp4\"}\n",
       "[weftmap] Extraction warning (1 issues): Node 0 (id='clip') has invalid file_type 'video' - must be one of "
       "['code', 'concept', 'document', 'image', 'paper', 'rationale']\n"},
      {"a repeated id merges: later fields replace, others stay",
       R"({"nodes": [{"id": "n", "label": "First", "file_type": "concept", "source_file": "", "repo": "r"},
                     {"id": "n", "label": "Second", "file_type": "concept", "source_file": "s.md"}],
           "edges": []})",
       "node n {\"label\":\"Second\",\"file_type\":\"concept\",\"source_file\":\"s.md\",\"repo\":\"r\"}\n"},
      {"links, from and to, hyperedges",
       R"({"nodes": [{"id": "x", "label": "X", "file_type": "concept", "source_file": ""},
                     {"id": "y", "label": "Y", "file_type": "concept", "source_file": ""}],
           "links": [{"from": "y", "to": "x", "relation": "r", "confidence": "INFERRED", "source_file": ""}],
           "hyperedges": [{"id": "h", "label": "H", "nodes": ["x", "y"]}]})",
       "node x {\"label\":\"X\",\"file_type\":\"concept\",\"source_file\":\"\"}\n"
       "node y {\"label\":\"Y\",\"file_type\":\"concept\",\"source_file\":\"\"}\n"
       "edge x y {\"from\":\"y\",\"to\":\"x\",\"relation\":\"r\",\"confidence\":\"INFERRED\",\"source_file\":\"\","
       "\"_src\":\"y\",\"_tgt\":\"x\"}\n",
       "[weftmap] Extraction warning (2 issues): Edge 0 missing required field 'source'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmar::testsupport::StderrCapture capture;
    base::Result<Graph> graph = BuildFromJson(Record(c.record), c.directed);
    const std::string printed = capture.Take();
    // The graph can be read only from an ok result, so this check is fatal; it ends the test and
    // later cases do not run.
    ASSERT_TRUE(graph.ok()) << graph.error().Message();
    EXPECT_EQ(GraphText(*graph), c.graph);
    EXPECT_EQ(printed, c.stderr_text);
  }
}

// A record without nodes still makes a graph. An empty hyperedge list adds no attribute, so the
// second dump is {} and not a key with an empty list.
TEST(BuildFromJson, HyperedgesBecomeTheGraphAttribute) {
  base::Result<Graph> graph = BuildFromJson(Record(R"({"nodes": [], "edges": [],
      "hyperedges": [{"id": "h", "label": "H", "nodes": []}]})"));
  ASSERT_TRUE(graph.ok());
  EXPECT_EQ(base::Dump(graph->Attributes()), R"({"hyperedges":[{"id":"h","label":"H","nodes":[]}]})");
  graph = BuildFromJson(Record(R"({"nodes": [], "edges": [], "hyperedges": []})"));
  ASSERT_TRUE(graph.ok());
  EXPECT_EQ(base::Dump(graph->Attributes()), "{}");
}

// Errors are for records whose structure cannot be used: an entry that is not an object, or a node
// without an id, null included. Positions count from 0 within their own list, so in the second
// case node a is 0 and the null one is 1.
TEST(BuildFromJson, RecordsThatCannotBeAssembled) {
  struct Case {
    const char* record;
    const char* error;
  };
  const Case cases[] = {
      {R"({"nodes": [{"label": "no id"}], "edges": []})", "extraction record: node 0 has no 'id'"},
      {R"({"nodes": [{"id": "a"}, {"id": null}], "edges": []})", "extraction record: node 1 has no 'id'"},
      {R"({"nodes": ["a"], "edges": []})", "extraction record: node 0 is not an object"},
      {R"({"nodes": [{"id": "a"}], "edges": [3]})", "extraction record: edge 0 is not an object"},
      {R"([1])", "extraction record: not a JSON object"},
  };
  for (const Case& c : cases) {
    // Holds back whatever is printed on the way to the error; the text is not compared here.
    velmar::testsupport::StderrCapture capture;
    base::Result<Graph> graph = BuildFromJson(Record(c.record));
    ASSERT_FALSE(graph.ok()) << c.record;
    EXPECT_EQ(graph.error().Message(), c.error);
  }
}

// Node a comes first because its first appearance fixes its place, although the second record
// lists b before it. Its fields come from the last record, so A1 becomes A2. One record has edges
// and the other links, and the two spellings combine in one call.
TEST(Build, CombinesRecordsInOrderWithTheLastFieldsWinning) {
  const std::vector<base::OrderedJson> records = {
      Record(R"({"nodes": [{"id": "a", "label": "A1", "file_type": "code", "source_file": "1"}], "edges": []})"),
      Record(R"({"nodes": [{"id": "b", "label": "B", "file_type": "code", "source_file": "2"},
                          {"id": "a", "label": "A2", "file_type": "code", "source_file": "2"}],
                 "links": [{"source": "a", "target": "b", "relation": "r", "confidence": "EXTRACTED",
                            "source_file": "2"}]})"),
  };
  base::Result<Graph> graph = Build(records);
  ASSERT_TRUE(graph.ok());
  EXPECT_EQ(GraphText(*graph),
            "node a {\"label\":\"A2\",\"file_type\":\"code\",\"source_file\":\"2\"}\n"
            "node b {\"label\":\"B\",\"file_type\":\"code\",\"source_file\":\"2\"}\n"
            "edge a b {\"relation\":\"r\",\"confidence\":\"EXTRACTED\",\"source_file\":\"2\",\"_src\":\"a\","
            "\"_tgt\":\"b\"}\n");
}

// In the first case three nodes share the key parser once case is ignored. The shortest id, prs,
// survives in the place of the first of them. The edge from p_c1 to other then starts at prs. The
// edge from parser to prs would become a loop and is dropped, but other to other was a loop before
// the merge and stays. Three nodes became one, hence the count of 2.
TEST(DeduplicateByLabel, Merges) {
  struct Case {
    const char* name;
    const char* nodes;
    const char* edges;
    const char* want_nodes;
    const char* want_edges;
    const char* stderr_text;
  };
  const Case cases[] = {
      {"Parser, parser, parser as p_c1, parser, prs: prs stays, every edge follows",
       R"([{"id": "p_c1", "label": "Parser"}, {"id": "parser", "label": "parser"}, {"id": "other", "label": "Other"},
           {"id": "prs", "label": "parser"}])",
       R"([{"source": "p_c1", "target": "other"}, {"source": "parser", "target": "prs"},
           {"source": "other", "target": "other"}])",
       R"([{"id":"prs","label":"parser"},{"id":"other","label":"Other"}])",
       R"([{"source":"prs","target":"other"},{"source":"other","target":"other"}])",
       "[weftmap] Deduplicated 2 duplicate node(s) by label.\n"},
      {"a chunk id is mapped onto the plain one; an empty key takes no part",
       R"([{"id": "lexer", "label": "Lexer!"}, {"id": "x", "label": "??"}, {"id": "lex_c12", "label": "lexer"}])",
       R"([{"source": "lex_c12", "target": "x"}])", R"([{"id":"lexer","label":"Lexer!"},{"id":"x","label":"??"}])",
       R"([{"source":"lexer","target":"x"}])", "[weftmap] Deduplicated 1 duplicate node(s) by label.\n"},
      {"no label: the id is the key; equal lengths keep the earlier", R"([{"id": "Tok"}, {"id": "tok"}])", R"([])",
       R"([{"id":"Tok"}])", R"([])", "[weftmap] Deduplicated 1 duplicate node(s) by label.\n"},
      {"nothing to merge: both lists as they were", R"([{"id": "b", "label": "B"}, {"id": "a", "label": "A"}])",
       R"([{"source": "a", "target": "a"}])", R"([{"id":"b","label":"B"},{"id":"a","label":"A"}])",
       R"([{"source":"a","target":"a"}])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lists are changed in place, so they are parsed afresh for each case and inspected after
    // the call.
    base::OrderedJson nodes = Record(c.nodes);
    base::OrderedJson edges = Record(c.edges);
    velmar::testsupport::StderrCapture capture;
    DeduplicateByLabel(nodes, edges);
    EXPECT_EQ(capture.Take(), c.stderr_text);
    EXPECT_EQ(base::Dump(nodes), c.want_nodes);
    EXPECT_EQ(base::Dump(edges), c.want_edges);
  }
}

// googletest builds a new fixture for each test, so a graph file written by one test is not seen
// by another. path_ is only a name until WriteGraph creates the file.
class BuildMergeTest : public ::testing::Test {
 protected:
  // A missing prune list and an empty one are different requests: std::nullopt keeps the guard
  // against shrinking, while a list, even one without entries, lifts it.
  BuildMergeOptions Options(std::optional<std::vector<std::string>> prune = std::nullopt) const {
    BuildMergeOptions options;
    options.graph_path = path_;
    options.prune_sources = std::move(prune);
    return options;
  }
  void WriteGraph(const std::string& text) { ASSERT_TRUE(base::WriteFileAtomic(path_, text).ok()); }
  // Has to be declared before path_, since members are initialised in declaration order and path_
  // is computed from it.
  velmar::testsupport::TempDir dir_;
  std::string path_ = dir_.Join("graph.json");
};

// The stored link has source tag and target page, but its _src and _tgt say page to tag. The
// merged edge must keep the latter; taking source and target as the direction would turn it round.
// Stored nodes come before new ones, so the added edge is printed as tag new although new is its
// source.
TEST_F(BuildMergeTest, GrowsTheFileAndKeepsStatedDirections) {
  WriteGraph(R"({"directed": false, "multigraph": false, "graph": {}, "nodes": [
      {"label": "Tag", "file_type": "concept", "source_file": "", "id": "tag", "community": 0, "norm_label": "tag"},
      {"label": "Page", "file_type": "document", "source_file": "p.md", "id": "page", "community": 0,
       "norm_label": "page"}],
    "links": [{"relation": "tagged", "confidence": "EXTRACTED", "source_file": "p.md", "_src": "page",
               "_tgt": "tag", "confidence_score": 1.0, "source": "tag", "target": "page"}],
    "hyperedges": []})");
  const std::vector<base::OrderedJson> records = {Record(R"({"nodes": [
      {"id": "new", "label": "New", "file_type": "document", "source_file": "n.md"}],
      "edges": [{"source": "new", "target": "tag", "relation": "tagged", "confidence": "EXTRACTED",
                 "source_file": "n.md"}]})")};
  velmar::testsupport::StderrCapture capture;
  base::Result<Graph> graph = BuildMerge(records, Options());
  EXPECT_EQ(capture.Take(), "");
  ASSERT_TRUE(graph.ok()) << graph.error().Message();
  EXPECT_EQ(GraphText(*graph),
            "node tag {\"label\":\"Tag\",\"file_type\":\"concept\",\"source_file\":\"\",\"community\":0,"
            "\"norm_label\":\"tag\"}\n"
            "node page {\"label\":\"Page\",\"file_type\":\"document\",\"source_file\":\"p.md\",\"community\":0,"
            "\"norm_label\":\"page\"}\n"
            "node new {\"label\":\"New\",\"file_type\":\"document\",\"source_file\":\"n.md\"}\n"
            "edge tag page {\"relation\":\"tagged\",\"confidence\":\"EXTRACTED\",\"source_file\":\"p.md\","
            "\"_src\":\"page\",\"_tgt\":\"tag\",\"confidence_score\":1.0}\n"
            "edge tag new {\"relation\":\"tagged\",\"confidence\":\"EXTRACTED\",\"source_file\":\"n.md\","
            "\"_src\":\"new\",\"_tgt\":\"tag\"}\n");
}

// The guard compares the node entries in the file with the nodes in the result, so a merge that
// adds nothing is refused here although no distinct node is lost.
TEST_F(BuildMergeTest, RefusesToShrinkUnlessPruning) {
  // The file lists the same node twice: three entries, two nodes.
  WriteGraph(R"({"nodes": [{"id": "a", "source_file": "a.md"}, {"id": "b", "source_file": "b.md"},
                           {"id": "a", "source_file": "a.md"}],
                 "links": [{"source": "a", "target": "b", "relation": "r"}]})");
  velmar::testsupport::StderrCapture capture;
  base::Result<Graph> refused = BuildMerge({}, Options());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "weftmap: build_merge would shrink graph from 3 \u2192 2 nodes. Pass prune_sources explicitly if you "
            "intend to remove nodes.");

  // Pruning goes by source_file: b.md takes node b, and the edge from a to b goes with it.
  base::Result<Graph> pruned = BuildMerge({}, Options(std::vector<std::string>{"b.md"}));
  ASSERT_TRUE(pruned.ok()) << pruned.error().Message();
  EXPECT_EQ(GraphText(*pruned), "node a {\"source_file\":\"a.md\"}\n");

  // The count of 2 also shows that the previous call left the file alone: b, pruned from that
  // result, is back.
  base::Result<Graph> nothing_pruned = BuildMerge({}, Options(std::vector<std::string>{}));
  ASSERT_TRUE(nothing_pruned.ok());
  EXPECT_EQ(nothing_pruned->NodeCount(), 2u);
  // One capture spans the three calls, so the text is searched instead of compared, which leaves
  // room for other lines.
  const std::string printed = capture.Take();
  EXPECT_NE(printed.find("[weftmap] Pruned 1 node(s) from deleted sources.\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("Pruned 0"), std::string::npos) << printed;
}

// A path with no file behind it is not an error: there is nothing to merge with or shrink, and the
// records alone make the graph.
TEST_F(BuildMergeTest, WithoutAFileItIsBuild) {
  const std::vector<base::OrderedJson> records = {Record(R"({"nodes": [{"id": "a"}], "edges": []})")};
  velmar::testsupport::StderrCapture capture;
  BuildMergeOptions options;
  options.graph_path = dir_.Join("missing.json");
  base::Result<Graph> graph = BuildMerge(records, options);
  ASSERT_TRUE(graph.ok());
  EXPECT_EQ(graph->NodeCount(), 1u);
}

// Letters are lowered, a run of characters outside a-z and 0-9 becomes one underscore, and
// underscores at the ends go. In __a--b__ the two hyphens give a single underscore. The Korean
// word and the space after it form one leading run, so cafe is left.
TEST(NormalizeId, Runs) {
  struct Case {
    const char* id;
    const char* want;
  };
  for (const Case& c : {Case{"Foo.Bar", "foo_bar"}, Case{"__a--b__", "a_b"}, Case{"카페 Cafe", "cafe"}, Case{"...", ""},
                        Case{"x1.Y2", "x1_y2"}}) {
    EXPECT_EQ(NormalizeId(c.id), c.want) << c.id;
  }
}

}  // namespace
}  // namespace velmar::weftmap
