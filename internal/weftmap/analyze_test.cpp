/*
 * Checks the graph analysis against reference numbers and small graphs whose results can be worked
 * out by hand. The betweenness tests share one thirty-node graph and compare with values computed
 * by networkx; the others write their nodes and edges as JSON text, which a helper turns into a
 * graph. Nodes are numbered in the order they are added, and several tests use those numbers
 * directly, so reordering a node list changes what they check. Expected sentences are compared
 * word for word, so rewording a message in the analysis means changing it here too.
 */
#include "weftmap/analyze.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmar::weftmap {
namespace {

// The text must be valid JSON, since parse throws on a syntax error and the test then fails at
// once.
base::OrderedJson Attrs(const char* json) { return base::OrderedJson::parse(json); }

// The graph of bench/weftmap_betweenness_check.py.
Graph ThirtyNodeGraph() {
  Graph g;
  // All nodes come first because the edges below name them by index: node i is "n" followed by i.
  for (int i = 0; i < 30; ++i) g.AddNode("n" + std::to_string(i));
  for (int i = 0; i < 30; ++i) {
    g.AddEdge(i, (i + 1) % 30, base::OrderedJson::object());
    // Every fourth node gets a chord on top of the ring. For i = 8 the target is (24 + 7) % 30 =
    // 1. For i = 12 it is 43 % 30 = 13, which the ring has already linked, so this call must not
    // create a parallel edge.
    if (i % 4 == 0) g.AddEdge(i, (3 * i + 7) % 30, base::OrderedJson::object());
  }
  // With this chord the graph has 38 distinct edges: 30 in the ring, 7 new chords from the loop
  // and this one. The edge test relies on that count.
  g.AddEdge(2, 17, base::OrderedJson::object());
  return g;
}

// Thirty nodes are well below kExactBetweennessLimit, so NodeBetweenness takes the exact path
// here. Normalising divides by the 29 * 28 / 2 = 406 pairs of other nodes, which keeps the values
// between 0 and 1.
TEST(NodeBetweenness, MatchesNetworkx) {
  // python3-networkx 3.6.1, betweenness_centrality(normalized=True).
  const double expected[] = {
      0.07591191649073423, 0.20621627961529435,  0.15428688716866054,  0.036875439831104855, 0.07732230823363827,
      0.02298557353976073, 0.035550082101806234, 0.22595296739385407,  0.21973375557119393,  0.14919950738916254,
      0.10548029556650246, 0.06832922824302137,  0.04944581280788178,  0.057655993431855505, 0.09051724137931035,
      0.13405172413793104, 0.20367698803659393,  0.14983286418015485,  0.046179333802486504, 0.19658691062631947,
      0.17958010790523105, 0.046973961998592544, 0.020197044334975368, 0.0372624912033779,   0.15361247947454848,
      0.15660333098756746, 0.055357142857142855, 0.049610016420361246, 0.08487274220032841,  0.013587848932676519};
  Graph g = ThirtyNodeGraph();
  auto exact = NodeBetweenness(g);
  ASSERT_TRUE(exact.ok());
  ASSERT_EQ(exact->size(), 30u);
  for (size_t i = 0; i < 30; ++i) EXPECT_NEAR((*exact)[i], expected[i], 1e-9) << i;

  // With every node as a source the scaling factor is 30 / 30 = 1, so the sampling path has to
  // reproduce the exact values. This checks its scaling without depending on which nodes a random
  // draw picks.
  std::vector<size_t> all(30);
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  auto sampled = NodeBetweennessFrom(g, all);
  ASSERT_TRUE(sampled.ok());
  for (size_t i = 0; i < 30; ++i) EXPECT_NEAR((*sampled)[i], expected[i], 1e-9) << i;
}

TEST(NodeBetweenness, SampledSourcesAreFixedAndInNodeOrder) {
  std::vector<size_t> sources = BetweennessSources(5000);
  ASSERT_EQ(sources.size(), kBetweennessSamples);
  EXPECT_TRUE(std::is_sorted(sources.begin(), sources.end()));
  // In a sorted list equal values are neighbours, so finding no equal neighbours proves that no
  // source was drawn twice. A repeated source would count its paths twice.
  EXPECT_EQ(std::adjacent_find(sources.begin(), sources.end()), sources.end());
  // A second call must give the same draw; a generator that kept its state between calls would
  // fail here and make reports differ from run to run.
  EXPECT_EQ(BetweennessSources(5000), sources);
  // With fewer nodes than kBetweennessSamples there is nothing to draw, and every node becomes a
  // source.
  EXPECT_EQ(BetweennessSources(3), (std::vector<size_t>{0, 1, 2}));
}

// Edge values are normalised by all 30 * 29 / 2 = 435 node pairs, not the 406 used for nodes,
// because the ends of an edge count as well. Edge 28-29 thus carries 0.0393 * 435 = 17.1 pairs.
TEST(EdgeBetweenness, MatchesNetworkx) {
  struct Row {
    size_t u, v;
    double value;
  };
  // python3-networkx 3.6.1, edge_betweenness_centrality(normalized=True).
  const Row rows[] = {
      {0, 1, 0.06717296113847838},   {0, 7, 0.08847564313081557},   {1, 2, 0.14804324028461957},
      {2, 3, 0.07617952928297758},   {3, 4, 0.05932129173508485},   {4, 5, 0.05915435139573072},
      {4, 19, 0.09252599890530927},  {5, 6, 0.050418719211822664},  {6, 7, 0.08260810071154899},
      {7, 8, 0.14991242474001096},   {8, 9, 0.19327586206896552},   {8, 1, 0.13364805692391896},
      {9, 10, 0.1518965517241379},   {10, 11, 0.11166666666666665}, {11, 12, 0.0825478927203065},
      {12, 13, 0.0764176245210728},  {13, 14, 0.09787356321839082}, {14, 15, 0.13775862068965516},
      {15, 16, 0.17913793103448275}, {16, 17, 0.13947454844006565}, {16, 25, 0.1282512315270936},
      {17, 18, 0.07643404488232075}, {18, 19, 0.07643404488232074}, {19, 20, 0.13530377668308705},
      {20, 21, 0.09912972085385877}, {20, 7, 0.1674493705528188},   {21, 22, 0.0552216748768473},
      {22, 23, 0.04914614121510674}, {23, 24, 0.08707717569786537}, {24, 25, 0.13696770662287908},
      {24, 19, 0.12936507936507938}, {25, 26, 0.09377394636015325}, {26, 27, 0.07622605363984673},
      {27, 28, 0.08304597701149426}, {28, 29, 0.0393103448275862},  {28, 1, 0.10273946360153256},
      {29, 0, 0.05272030651340996},  {2, 17, 0.13044608648056924},
  };
  Graph g = ThirtyNodeGraph();
  auto values = EdgeBetweenness(g);
  ASSERT_TRUE(values.ok());
  // The values carry no edge identity; position i belongs to entry i of Edges(), so both must come
  // from the same unchanged graph.
  std::vector<Graph::EdgeRef> edges = g.Edges();
  ASSERT_EQ(values->size(), edges.size());
  // The rows are distinct, so equal counts together with the lookups below mean that no edge goes
  // unchecked.
  ASSERT_EQ(edges.size(), std::size(rows));
  for (const Row& row : rows) {
    auto edge = g.FindEdge(row.u, row.v);
    ASSERT_TRUE(edge.has_value());
    // Finds the position of the edge by its handle, so the rows may stand in any order. The search
    // has no end test of its own and counts on Edges() listing whatever FindEdge returns.
    size_t pos = 0;
    while (edges[pos].edge != *edge) ++pos;
    EXPECT_NEAR((*values)[pos], row.value, 1e-9) << row.u << "-" << row.v;
  }
}

// A hand-built graph: "node id {attrs}" and "edge u v {attrs}" lines.
Graph HandGraph(std::initializer_list<std::pair<const char*, const char*>> nodes,
                std::initializer_list<std::tuple<const char*, const char*, const char*>> edges) {
  Graph g;
  // Nodes are added in list order, before any edge, so a test can use a node's place in the list
  // as its index.
  for (const auto& [id, json] : nodes) g.AddNode(id, Attrs(json));
  for (const auto& [u, v, json] : edges) {
    base::OrderedJson a = Attrs(json);
    // Stores the written direction in the edge's attributes, replacing any such keys in the JSON.
    // The graph itself is undirected, so the order of the two ends alone should not be relied on.
    a["_src"] = u;
    a["_tgt"] = v;
    // Both lookups are dereferenced unchecked, so each edge may only name ids from the node list.
    g.AddEdge(*g.FindNode(u), *g.FindNode(v), a);
  }
  return g;
}

TEST(NodeTests, FileConceptCategoryFolder) {
  Graph g = HandGraph({{"f", R"j({"label":"a.py","source_file":"src/a.py"})j"},
                       {"m", R"j({"label":".run()","source_file":"src/a.py"})j"},
                       {"s", R"j({"label":"stub()","source_file":"src/a.py"})j"},
                       {"c", R"j({"label":"Concept","source_file":""})j"},
                       {"d", R"j({"label":"Doc","source_file":"docs/README"})j"},
                       {"x", R"j({"label":"X","source_file":"src/b.py"})j"}},
                      {});
  // The first three nodes take one rule each: the label equals the file name "a.py", the label has
  // the ".run()" form, and "stub()" has no edge, which is within the limit of one.
  EXPECT_TRUE(IsFileNode(g, 0));
  EXPECT_TRUE(IsFileNode(g, 1));
  EXPECT_TRUE(IsFileNode(g, 2));
  EXPECT_FALSE(IsFileNode(g, 5));
  EXPECT_TRUE(IsConceptNode(g, 3));
  // "docs/README" names a file but its last component has no dot, so the node counts as a concept
  // just like the one with an empty path.
  EXPECT_TRUE(IsConceptNode(g, 4));
  EXPECT_FALSE(IsConceptNode(g, 5));
  // The suffix is compared without regard to case.
  EXPECT_EQ(FileCategory("a/B.PY"), "code");
  EXPECT_EQ(FileCategory("p.pdf"), "paper");
  EXPECT_EQ(FileCategory("i.png"), "image");
  EXPECT_EQ(FileCategory("notes"), "doc");
  EXPECT_EQ(FileCategory("n.md"), "doc");
  EXPECT_EQ(TopLevelDir("a/b/c"), "a");
  // A path without a slash is its own top folder, so two differently named files in the root count
  // as lying in different folders.
  EXPECT_EQ(TopLevelDir("file.md"), "file.md");
  // Whole values keep one decimal, while the others must not show binary rounding digits such as
  // 0.07000000000000001.
  EXPECT_EQ(ShortestDecimal(1.0), "1.0");
  EXPECT_EQ(ShortestDecimal(0.33), "0.33");
  EXPECT_EQ(ShortestDecimal(0.07), "0.07");
  EXPECT_EQ(ShortestDecimal(0.0), "0.0");
}

TEST(SurprisingConnections, CrossFileReasonsAndOrder) {
  // hub has degree 5; p is peripheral.
  Graph g = HandGraph(
      {{"hub", R"j({"label":"Hub","source_file":"a/x.py"})j"},
       {"p", R"j({"label":"Peri","source_file":"b/y.md"})j"},
       {"q", R"j({"label":"Q","source_file":"a/z.py"})j"},
       {"r", R"j({"label":"R","source_file":"a/x.py"})j"},
       {"s", R"j({"label":"S","source_file":"a/x.py"})j"},
       {"t", R"j({"label":"T","source_file":"a/x.py"})j"},
       {"w", R"j({"label":"W","source_file":"a/w.py"})j"}},
      {{"p", "hub", R"j({"relation":"mentions","confidence":"AMBIGUOUS","source_file":"b/y.md"})j"},
       {"hub", "q", R"j({"relation":"semantically_similar_to","confidence":"INFERRED","source_file":"a/x.py"})j"},
       {"hub", "r", R"j({"relation":"calls","confidence":"EXTRACTED","source_file":"a/x.py"})j"},
       {"hub", "s", R"j({"relation":"imports","confidence":"EXTRACTED","source_file":"a/x.py"})j"},
       {"hub", "t", R"j({"relation":"calls","confidence":"EXTRACTED","source_file":"a/x.py"})j"},
       {"q", "w", R"j({"relation":"calls","source_file":"a/z.py"})j"}});
  CommunityMap communities = {{0, {"hub", "r", "s", "t"}}, {1, {"p", "q", "w"}}};
  // Three of the six edges remain: those from hub to r, s and t join nodes of the same file,
  // a/x.py, and are dropped.
  std::vector<Surprise> got = SurprisingConnections(g, &communities);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].source, "Peri");
  EXPECT_EQ(got[0].target, "Hub");
  // All reasons that apply are joined in a fixed order. The file types read code before doc even
  // though the source, Peri, is the doc.
  EXPECT_EQ(got[0].why,
            "ambiguous connection - not explicitly stated in source; crosses file types (code ↔ doc); connects across "
            "different repos/directories; bridges separate communities; peripheral node `Peri` unexpectedly reaches "
            "hub `Hub`");
  // Both files are Python files under "a", so the type and folder reasons are missing. Q has two
  // edges, to Hub and W, and still counts as peripheral.
  EXPECT_EQ(got[1].why,
            "inferred connection - not explicitly stated in source; bridges separate communities; semantically "
            "similar concepts with no structural link; peripheral node `Q` unexpectedly reaches hub `Hub`");
  EXPECT_EQ(got[2].source, "Q");
  // The edge from q to w has no confidence attribute and is reported as EXTRACTED. It also shares
  // folder, file type and community, so no specific reason applies and the general sentence is
  // used.
  EXPECT_EQ(got[2].confidence, "EXTRACTED");
  EXPECT_EQ(got[2].why, "cross-file semantic connection");
  EXPECT_EQ(got[2].source_files, (std::array<std::string, 2>{"a/z.py", "a/w.py"}));
}

TEST(SurprisingConnections, CrossCommunity) {
  const char* ext = R"j({"relation":"calls","confidence":"EXTRACTED","source_file":"one.py"})j";
  const char* amb = R"j({"relation":"calls","confidence":"AMBIGUOUS","source_file":"one.py"})j";
  // All nodes share one.py, so there are no cross-file edges and the cross-community method takes
  // over. Both a-c and b-d link communities 0 and 1, while a-b stays inside community 0.
  Graph g = HandGraph({{"a", R"j({"label":"A","source_file":"one.py"})j"},
                       {"b", R"j({"label":"B","source_file":"one.py"})j"},
                       {"c", R"j({"label":"C","source_file":"one.py"})j"},
                       {"d", R"j({"label":"D","source_file":"one.py"})j"}},
                      {{"a", "c", ext}, {"b", "d", amb}, {"a", "b", ext}});
  CommunityMap communities = {{0, {"a", "b"}}, {1, {"c", "d"}}};
  std::vector<Surprise> got = SurprisingConnections(g, &communities);
  ASSERT_EQ(got.size(), 1u);  // one pair of communities, AMBIGUOUS first
  // The b-d edge wins by its AMBIGUOUS confidence although a-c was added first.
  EXPECT_EQ(got[0].source, "B");
  EXPECT_EQ(got[0].note, "Bridges community 0 → community 1");

  // Without communities the edges are ranked by betweenness. The graph is the path C-A-B-D with
  // three edges, and top_n = 1 keeps one of them.
  std::vector<Surprise> none = SurprisingConnections(g, nullptr, 1);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none[0].note->starts_with("Bridges graph structure (betweenness="));
  EXPECT_TRUE(SurprisingConnections(HandGraph({{"a", R"j({"label":"A"})j"}}, {}), nullptr).empty());
}

TEST(GodNodes, SkipsFileAndConceptNodes) {
  Graph g = HandGraph({{"f", R"j({"label":"x.md","source_file":"x.md"})j"},
                       {"t", R"j({"label":"Tag","source_file":"x.md"})j"},
                       {"c", R"j({"label":"Concept","source_file":""})j"},
                       {"k", R"j({"source_file":"y.md"})j"}},
                      {{"f", "t", "{}"}, {"f", "c", "{}"}, {"f", "k", "{}"}, {"t", "c", "{}"}});
  // The file node f has the most edges, 3, and concept c has 2, yet neither is listed. Their edges
  // still count for others: t reaches 2 only through f and c. Node k has no label, so its id
  // stands in.
  EXPECT_EQ(GodNodes(g), (std::vector<GodNode>{{"t", "Tag", 2}, {"k", "k", 1}}));
}

TEST(SuggestQuestions, EveryKind) {
  // A 6-member community with 2 internal edges (0.13) asks; 4 members without an edge do not.
  Graph loose =
      HandGraph({{"a", R"j({"label":"A","source_file":"f.md"})j"},
                 {"b", R"j({"label":"B","source_file":"f.md"})j"},
                 {"c", R"j({"label":"C","source_file":"f.md"})j"},
                 {"d", R"j({"label":"D","source_file":"f.md"})j"},
                 {"e", R"j({"label":"E","source_file":"f.md"})j"},
                 {"f", R"j({"label":"F","source_file":"f.md"})j"},
                 {"w", R"j({"label":"W"})j"},
                 {"x", R"j({"label":"X"})j"},
                 {"y", R"j({"label":"Y"})j"},
                 {"z", R"j({"label":"Z"})j"}},
                {{"a", "b", R"j({"confidence":"EXTRACTED"})j"}, {"c", "d", R"j({"confidence":"EXTRACTED"})j"}});
  std::vector<Question> got =
      SuggestQuestions(loose, {{0, {"a", "b", "c", "d", "e", "f"}}, {1, {"w", "x", "y", "z"}}}, {{0, "Loose"}});
  // Exactly two questions: the two edges share no node, so nothing lies on a path between others
  // and no bridge is reported.
  ASSERT_EQ(got.size(), 2u);
  // Nodes a to d have one edge and e and f have none, so all six count as weakly connected, but
  // only the first three are named. Nodes w to z have no source file and are left out as concepts.
  EXPECT_EQ(got[0], (Question{"isolated_nodes", "What connects `A`, `B`, `C` to the rest of the system?",
                              "6 weakly-connected nodes found - possible documentation gaps or missing edges."}));
  // Six members allow 6 * 5 / 2 = 15 edges, and 2 / 15 rounds to 0.13. The other community scores
  // lower still, so its silence shows that size matters as well as cohesion.
  EXPECT_EQ(got[1], (Question{"low_cohesion", "Should `Loose` be split into smaller, more focused modules?",
                              "Cohesion score 0.13 - nodes in this community are weakly interconnected."}));

  // A bridge, an ambiguous edge and 3 INFERRED edges.
  const char* inf = R"j({"relation":"uses","confidence":"INFERRED"})j";
  // Hub lies on the shortest paths of 4 of the 6 pairs of other nodes: P and S each reach Q and R
  // through it. It is also the only node of community 0 with edges into community 1.
  Graph rich = HandGraph({{"h", R"j({"label":"Hub","source_file":"f.md"})j"},
                          {"p", R"j({"label":"P","source_file":"f.md"})j"},
                          {"q", R"j({"label":"Q","source_file":"g.md"})j"},
                          {"r", R"j({"label":"R","source_file":"g.md"})j"},
                          {"s", R"j({"label":"S","source_file":"g.md"})j"}},
                         {{"p", "h", inf},
                          {"h", "q", inf},
                          {"r", "h", inf},
                          {"q", "r", R"j({"confidence":"AMBIGUOUS"})j"},
                          {"p", "s", R"j({"relation":"x","confidence":"EXTRACTED"})j"}});
  got = SuggestQuestions(rich, {{0, {"h", "p", "s"}}, {1, {"q", "r"}}}, {{0, "Zero"}});
  ASSERT_GE(got.size(), 3u);
  // The edge between Q and R has no relation attribute, so the text falls back to "related to".
  EXPECT_EQ(got[0], (Question{"ambiguous_edge", "What is the exact relationship between `Q` and `R`?",
                              "Edge tagged AMBIGUOUS (relation: related to) - confidence is low."}));
  EXPECT_EQ(got[1].type, "bridge_node");
  // Community 1 has no entry in the label map and is named by its number.
  EXPECT_EQ(got[1].question, "Why does `Hub` connect `Zero` to `Community 1`?");
  // The question is looked up by type, so the test does not fix its place in the list.
  auto verify = std::find_if(got.begin(), got.end(), [](const Question& q) { return q.type == "verify_inferred"; });
  ASSERT_NE(verify, got.end());
  // Inferred edges count whichever way they were written: Hub is the target in two of the three.
  // The examples name the other end of each edge and stop after two, so R is not mentioned.
  EXPECT_EQ(*verify,
            (Question{"verify_inferred",
                      "Are the 3 inferred relationships involving `Hub` (e.g. with `P` and `Q`) actually correct?",
                      "`Hub` has 3 INFERRED edges - model-reasoned connections that need verification."}));

  // A triangle without confidence attributes gives no cause for a question: every node has two
  // edges, none lies between others, and cohesion is 3 / 3 = 1.
  Graph quiet = HandGraph({{"a", R"j({"label":"A","source_file":"f.md"})j"},
                           {"b", R"j({"label":"B","source_file":"f.md"})j"},
                           {"c", R"j({"label":"C","source_file":"f.md"})j"}},
                          {{"a", "b", "{}"}, {"b", "c", "{}"}, {"c", "a", "{}"}});
  got = SuggestQuestions(quiet, {{0, {"a", "b", "c"}}}, {});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "no_signal");
  // The placeholder entry has only a reason, so callers must check question before reading it.
  EXPECT_FALSE(got[0].question.has_value());
  EXPECT_TRUE(got[0].why.ends_with("Add more files to extract richer edges."));
}

TEST(GraphDiff, Summary) {
  Graph old_graph = HandGraph({{"a", "{}"}, {"b", "{}"}}, {{"a", "b", R"j({"relation":"r"})j"}});
  Graph new_graph = HandGraph({{"a", "{}"}, {"b", "{}"}, {"c", R"j({"label":"C"})j"}, {"d", "{}"}, {"e", "{}"}}, {});
  GraphDiffResult diff = GraphDiff(old_graph, new_graph);
  // Parts with a count of zero are left out of the summary, and each noun follows its count: "3
  // new nodes" but "1 edge".
  EXPECT_EQ(diff.summary, "3 new nodes, 1 edge removed");
  EXPECT_EQ(diff.new_nodes[0], (DiffNode{"c", "C"}));
  // A missing confidence stays empty in a diff, unlike in SurprisingConnections, which reports
  // EXTRACTED.
  EXPECT_EQ(diff.removed_edges, (std::vector<DiffEdge>{{"a", "b", "r", ""}}));
  EXPECT_EQ(GraphDiff(old_graph, old_graph).summary, "no changes");
  // The same undirected edge added the other way round is no change.
  Graph flipped = HandGraph({{"b", "{}"}, {"a", "{}"}}, {{"b", "a", R"j({"relation":"r"})j"}});
  // The node order is reversed too, so a and b have different indices in the two graphs; edges
  // have to be matched by node id.
  EXPECT_EQ(GraphDiff(old_graph, flipped).summary, "no changes");
}

}  // namespace
}  // namespace velmar::weftmap
