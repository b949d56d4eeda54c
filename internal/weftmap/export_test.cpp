/*
 * Checks the graph.json code from both sides: small graphs are written and compared as exact text,
 * and JSON texts are read back or refused with an exact message. Graphs come either from
 * BuildFromJson, which supplies the "_src" and "_tgt" direction keys, or from a helper that adds
 * bare nodes where just the count matters. Tests that touch the disk work in a temporary
 * directory, and exact text is compared because key order and layout are part of the format.
 */
#include "weftmap/export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "testsupport/testsupport.h"
#include "weftmap/build.h"
#include "weftmap/json_file.h"
#include "weftmap/test_graph_text.h"

namespace velmar::weftmap {
namespace {

using testing::GraphText;
using testing::Record;

// The capture lives until the function returns, so what the builder prints on standard error stays
// out of the test's output.
Graph AssembledGraph(std::string_view record) {
  velmar::testsupport::StderrCapture quiet;
  return VELMAR_MUST(BuildFromJson(Record(record))).value();
}

// A graph of n nodes and no edges.
Graph NodesOnly(size_t n) {
  Graph graph;
  // The ids n0, n1 and so on are distinct, so the node count is exactly n, which the shrink test
  // depends on.
  for (size_t i = 0; i < n; ++i) graph.AddNode(fmt::format("n{}", i), Record(R"({"label": "N"})"));
  return graph;
}

TEST(GraphJson, NormalisedLabels) {
  struct Case {
    const char* label;
    const char* want;
  };
  // Full-width letters and the ligature have compatibility decompositions only, so these rows
  // would fail under canonical NFD. The two Hangul syllables become six jamo of combining class 0,
  // so the filter removes none of them.
  const Case cases[] = {
      {"Café", "cafe"},
      {"\uFF21\uFF22", "ab"},                            // full-width letters
      {"분석", "\u1107\u116e\u11ab\u1109\u1165\u11a8"},  // Hangul as conjoining jamo
      {"Ångström ﬁle", "angstrom file"},                 // the ligature decomposes too
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormLabel(c.label), c.want) << c.label;
}

TEST(GraphJson, NodesAndLinks) {
  // The tag comes into the graph before the page that links to it.
  const Graph graph = AssembledGraph(R"({"nodes": [
      {"id": "tag_x", "label": "X", "file_type": "concept", "source_file": "", "type": "tag"},
      {"id": "page", "label": "Café", "file_type": "document", "source_file": "p.md", "type": "document"},
      {"id": "lone", "file_type": "concept", "source_file": ""}],
    "edges": [
      {"source": "page", "target": "tag_x", "relation": "tagged", "confidence": "EXTRACTED", "source_file": "p.md"},
      {"source": "page", "target": "lone", "relation": "mentions", "confidence": "AMBIGUOUS", "source_file": "p.md"},
      {"source": "lone", "target": "lone", "relation": "self", "confidence": "INFERRED", "source_file": "",
       "confidence_score": 0.8},
      {"source": "tag_x", "target": "lone", "relation": "odd", "confidence": "MAYBE", "source_file": ""}]})");
  // "lone" is left out on purpose: it must get a null community, and as it has no label either, an
  // empty norm_label.
  const CommunityMap communities = {{0, {"page", "tag_x"}}};
  const base::OrderedJson doc = GraphJsonDocument(graph, communities);
  // Comparing the whole text pins the key order as well: the attributes first, then id, community
  // and norm_label.
  EXPECT_EQ(
      base::Dump(doc["nodes"]),
      R"([{"label":"X","file_type":"concept","source_file":"","type":"tag","id":"tag_x","community":0,"norm_label":"x"},)"
      R"({"label":"Café","file_type":"document","source_file":"p.md","type":"document","id":"page","community":0,"norm_label":"cafe"},)"
      R"({"file_type":"concept","source_file":"","id":"lone","community":null,"norm_label":""}])");
  struct Link {
    const char* source;
    const char* target;
    const char* src;
    double score;
  };
  // Node order is tag_x, page, lone, and links are grouped by the end that comes first in it. So
  // page -> tag_x is listed with source tag_x, while "_src" still says page. The scores cover
  // EXTRACTED 1.0, the unknown MAYBE 1.0, AMBIGUOUS 0.2, and a given 0.8 that INFERRED must not
  // turn into 0.5.
  const Link want[] = {{"tag_x", "page", "page", 1.0},
                       {"tag_x", "lone", "tag_x", 1.0},
                       {"page", "lone", "page", 0.2},
                       {"lone", "lone", "lone", 0.8}};
  // Has to stop the test on a mismatch, because the loop uses the same index for both lists.
  ASSERT_EQ(doc["links"].size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const base::OrderedJson& link = doc["links"][i];
    EXPECT_EQ(link["source"], want[i].source) << i;
    EXPECT_EQ(link["target"], want[i].target) << i;
    EXPECT_EQ(link["_src"], want[i].src) << i;
    EXPECT_EQ(link["confidence_score"].get<double>(), want[i].score) << i;
  }
  EXPECT_EQ(DefaultConfidenceScore("INFERRED"), 0.5);
  // The top-level list is there even though the graph has no such attribute, as the next check
  // shows.
  EXPECT_EQ(base::Dump(doc["hyperedges"]), "[]");
  EXPECT_EQ(base::Dump(doc["graph"]), "{}");
}

// Writes a graph, compares it with the stored golden text, reads it back and writes it again. Both
// writers are held to the same bytes, so a change to just one of them fails here.
TEST(GraphJson, GoldenFile) {
  const Graph graph = AssembledGraph(R"({"nodes": [
      {"id": "doc_notes_md", "label": "Notes", "file_type": "document", "source_file": "notes.md", "type": "document"},
      {"id": "tag_에이전트", "label": "에이전트", "file_type": "concept", "source_file": "", "type": "tag"},
      {"id": "kw_graph", "label": "Graph", "file_type": "concept", "source_file": "", "type": "keyword"}],
    "edges": [
      {"source": "doc_notes_md", "target": "tag_에이전트", "relation": "tagged", "confidence": "EXTRACTED",
       "source_file": "notes.md", "weight": 1.0},
      {"source": "doc_notes_md", "target": "kw_graph", "relation": "mentions", "confidence": "INFERRED",
       "source_file": "notes.md", "weight": 0.6, "source_location": "L3"}],
    "hyperedges": [{"id": "h1", "label": "All", "nodes": ["doc_notes_md", "kw_graph"], "confidence": "INFERRED"}]})");
  velmar::testsupport::TempDir dir;
  const std::string path = dir.Join("graph.json");
  base::Result<bool> written = ToJson(graph, {{0, {"doc_notes_md", "kw_graph", "tag_에이전트"}}}, path);
  ASSERT_TRUE(written.ok()) << written.error().Message();
  // Separate from the ok() check above, because a refused write is also ok but holds false.
  EXPECT_TRUE(*written);
  const std::string golden =
      base::ReadFile(velmar::testsupport::SourcePath("internal/weftmap/testdata/graph.golden.json")).value();
  EXPECT_EQ(base::ReadFile(path).value(), golden);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Read back, it is the same graph (the added keys become attributes).
  base::Result<Graph> back = ReadGraphJson(path);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->NodeCount(), 3u);
  // The score was not in the input: the writer added it from EXTRACTED, and after reading it is an
  // ordinary attribute at the end of the edge.
  EXPECT_NE(GraphText(*back).find(
                "edge doc_notes_md tag_에이전트 {\"relation\":\"tagged\",\"confidence\":\"EXTRACTED\","
                "\"source_file\":\"notes.md\",\"weight\":1.0,\"_src\":\"doc_notes_md\",\"_tgt\":\"tag_에이전트\","
                "\"confidence_score\":1.0}\n"),
            std::string::npos)
      << GraphText(*back);
  // Comes from the copy inside "graph", the one the reader restores.
  EXPECT_EQ(base::Dump(back->Attributes()["hyperedges"][0]["id"]), "\"h1\"");

  // The document form writes the same bytes; a graph read back keeps its
  // community and norm_label where they stand.
  const CommunityMap communities = {{0, {"doc_notes_md", "kw_graph", "tag_에이전트"}}};
  EXPECT_EQ(GraphJsonText(GraphJsonDocument(graph, communities)), golden);
  const std::string again = dir.Join("again.json");
  // The new map names just kw_graph, so the other two nodes go from community 0 to null rather
  // than keeping the value they were read with.
  ASSERT_TRUE(ToJson(*back, {{4, {"kw_graph"}}}, again).ok());
  EXPECT_EQ(base::ReadFile(again).value(), GraphJsonText(GraphJsonDocument(*back, {{4, {"kw_graph"}}})));
  // In the first text the id precedes both keys. Reading strips the id and keeps community and
  // norm_label as attributes, so in the second text they stand before it, with 0 replaced by 4.
  EXPECT_NE(base::ReadFile(again).value().find(
                "\"community\": 4,\n      \"norm_label\": \"graph\",\n      \"id\": \"kw_graph\"\n"),
            std::string::npos);

  // The ASCII form escapes every non-ASCII character.
  const std::string ascii = GraphJsonText(GraphJsonDocument(graph, {}), JsonCharacters::kAsciiEscapes);
  // In a raw literal the backslashes are plain text, so this looks for the escapes themselves, one
  // for each of the four syllables.
  EXPECT_NE(ascii.find(R"("label": "\uc5d0\uc774\uc804\ud2b8")"), std::string::npos);
  EXPECT_EQ(ascii.find("에이전트"), std::string::npos);
}

// Each row puts an optional file in place, writes a new graph over it, and checks the warning, the
// returned value and what the file then holds.
TEST(GraphJson, ShrinkGuard) {
  struct Case {
    const char* name;
    std::string existing;  // empty: no file
    size_t new_nodes;
    bool force;
    bool written;
    std::string warning;
  };
  const std::string file_120 = GraphJsonText(NodeLinkData(NodesOnly(120)));
  // Well-formed JSON, but its 600 levels exceed the 512 the reader accepts, so it cannot be
  // counted as a graph and must not block the write.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const Case cases[] = {
      {"smaller graph refused", file_120, 80, false, false,
       "[weftmap] WARNING: new graph has 80 nodes but existing graph.json has 120. Refusing to overwrite \u2014 you "
       "may be missing chunk files from a previous session. Pass --force to override.\n"},
      {"smaller graph forced", file_120, 80, true, true, ""},
      {"same size replaces", file_120, 120, false, true, ""},
      {"larger replaces", file_120, 121, false, true, ""},
      {"no file", "", 1, false, true, ""},
      {"not JSON is replaced", "{\"nodes\": [1, 2,", 1, false, true, ""},
      {"too deep to read is replaced", deep, 1, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmar::testsupport::TempDir dir;
    const std::string path = dir.Join("graph.json");
    if (!c.existing.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(path, c.existing).ok());
    }
    velmar::testsupport::StderrCapture capture;
    base::Result<bool> written = ToJson(NodesOnly(c.new_nodes), {}, path, c.force);
    // An empty expectation counts too: rows that write must print nothing.
    EXPECT_EQ(capture.Take(), c.warning);
    ASSERT_TRUE(written.ok()) << written.error().Message();
    EXPECT_EQ(*written, c.written);
    // With exceptions off, a parse failure gives a discarded value, which the is_object check then
    // reports.
    const base::OrderedJson now = base::OrderedJson::parse(base::ReadFile(path).value(), nullptr, false);
    ASSERT_TRUE(now.is_object());
    // After a refusal the old 120 nodes must still be there; otherwise the count is that of the
    // new graph.
    EXPECT_EQ(now["nodes"].size(), c.written ? c.new_nodes : 120);
  }
}

TEST(GraphJson, ReadingFilesBack) {
  velmar::testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
  };
  // The outer object and "graph" are two levels, so 510 arrays reach 512 and 511 reach 513. In the
  // "not JSON" row the text is 11 bytes long, and byte 12 is the position just past its end.
  const Case cases[] = {
      {"512 levels read",
       R"({"nodes": [], "links": [], "graph": {"x": )" + std::string(510, '[') + std::string(510, ']') + "}}", ""},
      {"513 levels refused",
       R"({"nodes": [], "links": [], "graph": {"x": )" + std::string(511, '[') + std::string(511, ']') + "}}",
       "JSON nested too deeply"},
      {"brackets inside strings do not count", R"({"nodes": [{"id": ")" + std::string(2000, '[') + R"("}]})", ""},
      {"not JSON", "{\"nodes\": [", "json: invalid JSON at byte 12: unexpected end of input"},
      {"a node without id", R"({"nodes": [{"label": "x"}]})", "node-link: node 0 has no id"},
      {"no nodes", R"({"links": []})", "node-link: no 'nodes' list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join("g.json");
    ASSERT_TRUE(base::WriteFileAtomic(path, c.text).ok());
    base::Result<Graph> graph = ReadGraphJson(path);
    if (c.error.empty()) {
      EXPECT_TRUE(graph.ok()) << graph.error().Message();
    } else {
      ASSERT_FALSE(graph.ok());
      // The path must lead the message exactly once, whether parsing failed or the conversion to a
      // graph did.
      EXPECT_EQ(graph.error().Message(), path + ": " + c.error);
    }
  }
  // A link naming an unknown node adds it; links may come under the older key.
  base::Result<Graph> graph =
      NodeLinkGraph(Record(R"({"directed": true, "nodes": [{"id": "a"}], "edges": [{"source": "a", "target": "b"}]})"));
  ASSERT_TRUE(graph.ok());
  EXPECT_TRUE(graph->directed());
  // Node b exists only through the link. The edge shows no attributes because source and target
  // are not stored as such.
  EXPECT_EQ(GraphText(*graph), "node a {}\nnode b {}\nedge a b {}\n");
}

TEST(GraphJson, PruneDanglingEdgesAndAttachHyperedges) {
  base::OrderedJson data = Record(R"({"nodes": [{"id": "a"}, {"id": "b"}],
      "links": [{"source": "a", "target": "b"}, {"source": "a", "target": "gone"}, {"source": "x", "target": "b"}]})");
  // One of the two bad links has an unknown target and the other an unknown source, so both ends
  // are tested.
  EXPECT_EQ(PruneDanglingEdges(data), 2u);
  EXPECT_EQ(base::Dump(data["links"]), R"([{"source":"a","target":"b"}])");
  base::OrderedJson old_form = Record(R"({"nodes": [{"id": "a"}], "edges": [{"source": "a", "target": "z"}]})");
  EXPECT_EQ(PruneDanglingEdges(old_form), 1u);
  // The emptied list stays under the key it was found in.
  EXPECT_EQ(base::Dump(old_form["edges"]), "[]");

  Graph graph;
  // Attaching nothing must not leave an empty "hyperedges" key behind.
  AttachHyperedges(graph, Record("[]"));
  EXPECT_EQ(base::Dump(graph.Attributes()), "{}");
  // One of the four entries is taken: the empty id and the missing id are skipped, and the second
  // h1 is dropped along with its label.
  AttachHyperedges(graph, Record(R"([{"id": "h1"}, {"id": ""}, {"label": "no id"}, {"id": "h1", "label": "again"}])"));
  // Here h1 is known from the list stored by the call before, so h2 alone is appended behind it.
  AttachHyperedges(graph, Record(R"([{"id": "h2"}, {"id": "h1"}])"));
  EXPECT_EQ(base::Dump(graph.Attributes()), R"({"hyperedges":[{"id":"h1"},{"id":"h2"}]})");
}

}  // namespace
}  // namespace velmar::weftmap
