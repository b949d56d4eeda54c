// The lookup commands and their shared operations, over small graph files.
#include "weftmap/serve.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "testsupport/testsupport.h"
#include "weftmap/export.h"

namespace velmar::weftmap {
namespace {

namespace fs = std::filesystem;
using base::OrderedJson;

// A node-link document from node rows {id, label, source_file} and links
// {source, target, relation, confidence}.
struct NodeRow {
  // Link rows name their ends by this value, and score ties are settled by it, which is why the
  // scoring test picks ids that begin with a to e.
  std::string id;
  std::string label;
  std::string source_file;
};
struct LinkRow {
  std::string source;
  std::string target;
  // A row of just two ids stands for an EXTRACTED calls link. Tests pass an empty confidence to
  // see how a link without one is rendered.
  std::string relation = "calls";
  std::string confidence = "EXTRACTED";
};

// Gives each node the same location L1, file type code and community 0, so expected NODE lines can
// end in "loc=L1 community=0". Tests that need other values change the graph or the document
// afterwards.
OrderedJson Document(const std::vector<NodeRow>& nodes, const std::vector<LinkRow>& links) {
  OrderedJson doc = {{"directed", false}, {"multigraph", false}, {"graph", OrderedJson::object()}};
  // Assigned before the loop so that an empty row list still leaves an empty array under the key;
  // the links below are handled the same way.
  doc["nodes"] = OrderedJson::array();
  for (const NodeRow& n : nodes) {
    doc["nodes"].push_back(
        {{"label", n.label}, {"source_file", n.source_file}, {"source_location", "L1"}, {"file_type", "code"},
         {"id", n.id}, {"community", 0}});
  }
  doc["links"] = OrderedJson::array();
  for (const LinkRow& l : links) {
    doc["links"].push_back(
        {{"relation", l.relation}, {"confidence", l.confidence}, {"source", l.source}, {"target", l.target}});
  }
  return doc;
}

Graph GraphOf(const std::vector<NodeRow>& nodes, const std::vector<LinkRow>& links) {
  base::Result<Graph> g = NodeLinkGraph(Document(nodes, links));
  // gtest's ASSERT macros need a function returning void, so this one can only record a failure.
  // The rows must form a valid graph, because the result is dereferenced next.
  EXPECT_TRUE(g.ok());
  return std::move(*g);
}

// Hands out paths inside one temporary directory that it owns, so it has to outlive the commands
// that read those files.
class LookupFiles {
 public:
  std::string Write(const std::string& name, const OrderedJson& doc) {
    const std::string path = dir_.Join(name);
    // The returned error converts to true on failure, so EXPECT_FALSE asks for a successful write.
    EXPECT_FALSE(base::WriteFileAtomic(path, base::Dump(doc), 0644));
    return path;
  }
  // Names a path without creating anything: one test uses it for a graph that does not exist,
  // another to write text that is not valid JSON.
  std::string Join(const std::string& name) const { return dir_.Join(name); }

 private:
  testsupport::TempDir dir_;
};

TEST(GraphLookup, ScoringOrderAndKoreanLetters) {
  const Graph g = GraphOf(
      {
          {"a_two_in_label", "alpha beta", "x.py"},
          {"b_label_and_path", "alpha", "beta/x.py"},
          {"c_one_in_label", "alpha", "x.py"},
          {"d_two_in_path", "zzz", "alpha/beta.py"},
          {"e_korean", "분석", "k.md"},
      },
      {});
  // Node a has both terms in its label and gets 2; b has alpha in the label and beta in the path,
  // 1 + 0.5 = 1.5; d has both in the path, 0.5 + 0.5 = 1. The Korean node scores 0 and must be
  // absent from the result, not listed last.
  const std::vector<ScoredNode> scored = ScoreNodes(g, {"alpha", "beta"});
  std::vector<std::pair<double, std::string>> got;
  for (const ScoredNode& s : scored) got.emplace_back(s.score, g.NodeId(s.node));
  // 2 beats 1.5; 1 (label) ties 1.0 (path only) and the greater id comes first.
  EXPECT_EQ(got, (std::vector<std::pair<double, std::string>>{
                     {2.0, "a_two_in_label"}, {1.5, "b_label_and_path"}, {1.0, "d_two_in_path"}, {1.0, "c_one_in_label"}}));
  // Hangul compares letter by letter: the syllable 부 lies inside 분.
  ASSERT_EQ(ScoreNodes(g, {"부"}).size(), 1u);
  EXPECT_EQ(g.NodeId(ScoreNodes(g, {"부"})[0].node), "e_korean");
  // FindNodes takes the raw text and normalises it itself, so it must find the same node as the
  // scoring above.
  EXPECT_EQ(FindNodes(g, "부").size(), 1u);
  // The accent of é and the ring of Å are split off and dropped, and then the rest is lower-cased.
  EXPECT_EQ(NormalizeQueryText("Café ÅB"), "cafe ab");
}

// Nodes are numbered in row order, so start node 0 is a. Adjacency follows link order: b's
// neighbours are a, d, c and c's are a, d, b. Changing the order of the links changes the expected
// strings.
TEST(GraphLookup, BreadthAndDepthFirstOrders) {
  // a - b, a - c, b - d, c - d, d - e, b - c
  const Graph g = GraphOf({{"a", "A", ""}, {"b", "B", ""}, {"c", "C", ""}, {"d", "D", ""}, {"e", "E", ""}},
                          {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}, {"d", "e"}, {"b", "c"}});
  auto ids = [&](const std::vector<size_t>& nodes) {
    std::string out;
    for (size_t n : nodes) out += g.NodeId(n);
    return out;
  };
  auto edges = [&](const Traversal& t) {
    std::string out;
    for (const auto& [u, v] : t.edges) out += g.NodeId(u) + g.NodeId(v) + " ";
    return out;
  };
  // Depth counts edges from the start: e is three away (a, b, d, e) and stays out at depth 2,
  // while depth 0 leaves just the start node.
  const Traversal bfs = Bfs(g, {0}, 2);
  EXPECT_EQ(ids(bfs.visited), "abcd");
  // d is reached from b and from c: both edges; b-c lies within one level.
  EXPECT_EQ(edges(bfs), "ab ac bd cd ");
  EXPECT_EQ(ids(Bfs(g, {0}, 0).visited), "a");
  // From a, b and c are pushed and c is taken; c pushes d and b, and b is taken at depth 2. The d
  // that b pushes would be at depth 3 and is dropped, so d is visited through c's push, giving a,
  // c, b, d.
  const Traversal dfs = Dfs(g, {0}, 2);
  // The last neighbour pushed is taken first.
  EXPECT_EQ(ids(dfs.visited), "acbd");
  const Traversal dfs1 = Dfs(g, {0}, 1);
  EXPECT_EQ(ids(dfs1.visited), "acb");
  // Edges are noted when a neighbour is pushed, not when it is visited: cd and bd are listed
  // although d lies beyond depth 1. There is no bc, since c was already visited when b was
  // expanded.
  EXPECT_EQ(edges(dfs1), "ab ac cd cb bd ");
}

TEST(GraphLookup, RenderingBudget) {
  // The text around the path takes 12 + 17 characters, so 5971 more make exactly 6000, the default
  // budget of 2000 times 3. This is the longest output that must stay uncut.
  const std::string src(5971, 's');
  Graph g = GraphOf({{"n", "a", src}}, {});
  // A null attribute and an absent one must both render as empty text, which also fixes the length
  // counted above.
  g.NodeAttributes(0)["source_location"] = nullptr;
  g.NodeAttributes(0).erase("community");
  const std::string whole = SubgraphToText(g, {0}, {});
  EXPECT_EQ(whole.size(), 6000u);
  EXPECT_TRUE(whole == "NODE a [src=" + src + " loc= community=]");
  // One more character makes 6001, so just the closing bracket is lost and the truncation line
  // follows. That line comes on top of the 6000.
  Graph longer = GraphOf({{"n", "a", src + "s"}}, {});
  longer.NodeAttributes(0)["source_location"] = nullptr;
  longer.NodeAttributes(0).erase("community");
  const std::string cut = SubgraphToText(longer, {0}, {});
  EXPECT_TRUE(cut == "NODE a [src=" + src + "s loc= community=" + "\n... (truncated to ~2000 token budget)") << cut.size();
  EXPECT_EQ(SubgraphToText(g, {0}, {}, 0), "\n... (truncated to ~0 token budget)");
  EXPECT_EQ(SubgraphToText(g, {0}, {}, -5), "\n... (truncated to ~0 token budget)");

  // Lines by degree, labels cleaned, edges only between members.
  const Graph h = GraphOf({{"x", "X\tone", "f.py"}, {"y", "Y", "f.py"}, {"z", "Z", "g.py"}},
                          {{"x", "y", "imports", ""}, {"y", "z", "calls", "INFERRED"}});
  // Y leads because its degree is 2 in the whole graph; between the two chosen nodes alone both
  // would have 1. The link to Z is dropped as Z is not among the nodes, the tab vanishes from the
  // label, and the empty confidence leaves "[]".
  EXPECT_EQ(SubgraphToText(h, {0, 1}, {{0, 1}, {1, 2}}),
            "NODE Y [src=f.py loc=L1 community=0]\nNODE Xone [src=f.py loc=L1 community=0]\n"
            "EDGE Xone --imports []--> Y");
}

// The three commands end to end over files: usage lines, file checks,
// messages and exit statuses.
TEST(GraphLookup, CommandsTable) {
  LookupFiles files;
  std::vector<NodeRow> nodes = {{"hub", "Hub Service", "src/hub.py"},
                                {"doc", "문서 분석 도구", "docs/a.md"},
                                {"auth", "AuthService", "src/auth.py"},
                                {"island", "Lonely Island", "x.py"}};
  // The link without confidence shows a difference the table relies on: a path line leaves the
  // brackets out, while explain and query print "[]".
  std::vector<LinkRow> links = {{"hub", "auth", "calls", "EXTRACTED"}, {"auth", "doc", "documents", ""}};
  for (int i = 0; i < 24; ++i) {
    nodes.push_back({"leaf" + std::to_string(i), "Leaf " + std::to_string(i), "l.py"});
    // With the auth link these give the hub degree 25, enough to run past the 20 connections that
    // explain prints.
    links.push_back({"hub", "leaf" + std::to_string(i), "uses", "INFERRED"});
  }
  const std::string graph = files.Write("graph.json", Document(nodes, links));
  // Same content under another extension: query must refuse it by name, while path must read it.
  const std::string notes = files.Write("notes.txt", Document(nodes, links));
  const std::string missing = files.Join("none.json");
  struct Case {
    std::string name;
    // The three commands share one signature, so a single table can drive them all.
    LookupOutput (*command)(const std::vector<std::string>&);
    std::vector<std::string> args;
    int status;
    std::string out;  // exact, or a prefix when it ends with "*"
    std::string err;
  };
  // Wrong usage, bad options and unreadable graphs give status 1 and write to standard error. An
  // empty answer is status 0 on standard output, except that path treats an end it cannot match as
  // an error. In the Korean path row both links are walked against the direction in which they
  // were written, which an undirected graph allows.
  const std::vector<Case> cases = {
      {"query usage", QueryCommand, {}, 1, "",
       "Usage: weftmap query \"<question>\" [--dfs] [--budget N] [--graph path]\n"},
      {"path usage", PathCommand, {"a"}, 1, "", "Usage: weftmap path \"<source>\" \"<target>\" [--graph path]\n"},
      {"explain usage", ExplainCommand, {}, 1, "", "Usage: weftmap explain \"<node>\" [--graph path]\n"},
      {"bad budget", QueryCommand, {"hub", "--budget", "x", "--graph", graph}, 1, "",
       "error: --budget must be an integer\n"},
      {"missing graph", QueryCommand, {"hub", "--graph", missing}, 1, "", "error: graph file not found: " + missing + "\n"},
      {"not json name", QueryCommand, {"hub", "--graph", notes}, 1, "", "error: graph file must be a .json file\n"},
      {"two-letter Korean words give no terms", QueryCommand, {"문서 분석", "--graph", graph}, 0,
       "No matching nodes found.\n", ""},
      {"query budget=", QueryCommand, {"lonely island", "--budget=0", "--graph", graph}, 0,
       "\n... (truncated to ~0 token budget)\n", ""},
      {"path on a .txt graph, Korean words", PathCommand, {"문서", "hub service", "--graph", notes}, 0,
       "Shortest path (2 hops):\n  문서 분석 도구 --documents--> AuthService --calls [EXTRACTED]--> Hub Service\n", ""},
      {"path same node", PathCommand, {"hub", "service hub", "--graph", graph}, 0, "Shortest path (0 hops):\n  \n",
       ""},
      {"path no source", PathCommand, {"qqq", "hub", "--graph", graph}, 1, "", "No node matching 'qqq' found.\n"},
      {"path no target", PathCommand, {"hub", "qqq", "--graph", graph}, 1, "", "No node matching 'qqq' found.\n"},
      {"path none", PathCommand, {"Lonely", "Hub", "--graph", graph}, 0,
       "No path found between 'Lonely' and 'Hub'.\n", ""},
      {"explain none", ExplainCommand, {"qqq", "--graph", graph}, 0, "No node matching 'qqq' found.\n", ""},
      {"explain Korean", ExplainCommand, {"분석", "--graph", graph}, 0,
       "Node: 문서 분석 도구\n  ID:        doc\n  Source:    docs/a.md L1\n  Type:      code\n  Community: 0\n"
       "  Degree:    1\n\nConnections (1):\n  --> AuthService [documents] []\n",
       ""},
      {"explain missing graph", ExplainCommand, {"x", "--graph", missing}, 1, "",
       "error: graph file not found: " + missing + "\n"},
  };
  // Status and both output streams are compared in full, including the final newline; the row name
  // tells which case failed.
  for (const Case& c : cases) {
    const LookupOutput got = c.command(c.args);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.out, c.out) << c.name;
    EXPECT_EQ(got.err, c.err) << c.name;
  }

  // 25 neighbours of the hub: the auth node (degree 2) first, then 19
  // leaves in adjacency order, and the rest counted.
  const LookupOutput hub = ExplainCommand({"hub service", "--graph", graph});
  ASSERT_EQ(hub.status, 0);
  EXPECT_NE(hub.out.find("Connections (25):\n  --> AuthService [calls] [EXTRACTED]\n  --> Leaf 0 [uses] [INFERRED]\n"),
            std::string::npos)
      << hub.out;
  EXPECT_NE(hub.out.find("  --> Leaf 18 [uses] [INFERRED]\n  ... and 5 more\n"), std::string::npos) << hub.out;
  // Leaf 19 is the first of the five that are counted but not printed.
  EXPECT_EQ(hub.out.find("Leaf 19 "), std::string::npos);

  const LookupOutput query = QueryCommand({"authservice", "--graph", graph});
  ASSERT_EQ(query.status, 0);
  // The question matches AuthService, yet the hub comes first: the traversal reaches it and its
  // degree of 25 outranks the matched node's 2.
  EXPECT_TRUE(query.out.starts_with("NODE Hub Service [src=src/hub.py loc=L1 community=0]\n")) << query.out;
  EXPECT_NE(query.out.find("EDGE AuthService --documents []--> 문서 분석 도구"), std::string::npos);
}

TEST(GraphLookup, MultigraphKeepsTheFirstLinkAndBadFilesFail) {
  LookupFiles files;
  // The second link runs the other way, but in an undirected graph it joins the same pair and so
  // counts as parallel. One edge must remain, with the relation "first".
  OrderedJson doc = Document({{"a", "A", ""}, {"b", "B", ""}}, {{"a", "b", "first"}, {"b", "a", "second"}});
  doc["multigraph"] = true;
  base::Result<Graph> g = LoadLookupGraph(files.Write("multi.json", doc));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->EdgeCount(), 1u);
  EXPECT_EQ(PathText(*g, {0, 1}), "Shortest path (1 hops):\n  A --first [EXTRACTED]--> B");

  // Written directly because Write takes a parsed document and could not produce JSON that breaks
  // off inside an array.
  ASSERT_FALSE(base::WriteFileAtomic(files.Join("broken.json"), "{\"nodes\": [", 0644));
  const LookupOutput broken = QueryCommand({"abc", "--graph", files.Join("broken.json")});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with("error: could not load graph: ")) << broken.err;
  EXPECT_EQ(PathCommand({"a", "b", "--graph", files.Join("broken.json")}).status, 1);
}

}  // namespace
}  // namespace velmar::weftmap
