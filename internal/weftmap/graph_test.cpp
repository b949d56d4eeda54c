/*
 * Checks that a graph keeps its nodes in insertion order, merges repeated undirected pairs and
 * keeps opposite directed edges apart. The tests build small graphs through the indexes AddNode
 * returns, then compare counts, degrees and a full text dump, so a change in order fails them just
 * as a change in content does.
 */
#include "weftmap/graph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "weftmap/test_graph_text.h"

namespace velmar::weftmap {
namespace {

using testing::GraphText;

base::OrderedJson Relation(const char* name) { return base::OrderedJson{{"relation", name}}; }

TEST(Graph, OrderDegreesAndSubgraphs) {
  Graph graph;
  const size_t c = graph.AddNode("c");
  const size_t a = graph.AddNode("a");
  const size_t b = graph.AddNode("b");
  graph.AddEdge(b, c, Relation("b-c"));
  graph.AddEdge(a, a, Relation("loop"));
  graph.AddEdge(b, a, Relation("b-a"));
  // The new attributes replace "b-c", but the edge keeps its place: c is still the first neighbour
  // of b below.
  graph.AddEdge(c, b, Relation("again"));  // the same pair: merged, one edge
  EXPECT_EQ(graph.EdgeCount(), 3u);
  // Node by node, each edge once from the end that comes first in node order.
  EXPECT_EQ(GraphText(graph),
            "node c {}\nnode a {}\nnode b {}\n"
            "edge c b {\"relation\":\"again\"}\n"
            "edge a a {\"relation\":\"loop\"}\n"
            "edge a b {\"relation\":\"b-a\"}\n");
  EXPECT_EQ(graph.Degree(a), 3u);  // the loop counts twice
  EXPECT_EQ(graph.Degree(b), 2u);
  std::vector<size_t> neighbours;
  for (const Graph::Adjacent& adj : graph.Adjacency(b)) neighbours.push_back(adj.node);
  EXPECT_EQ(neighbours, (std::vector<size_t>{c, a}));

  // A subgraph keeps this graph's node order whatever order it is asked in.
  const std::vector<size_t> picked = {b, a, b};
  // The duplicate b adds no second node, and b gets index 1 because a precedes it in the source
  // graph.
  const Graph sub = graph.Subgraph(picked);
  EXPECT_EQ(GraphText(sub),
            "node a {}\nnode b {}\nedge a a {\"relation\":\"loop\"}\nedge a b {\"relation\":\"b-a\"}\n");
  EXPECT_EQ(sub.FindNode("b"), 1u);
  EXPECT_FALSE(sub.FindNode("c").has_value());
}

TEST(Graph, DirectedEdgesAndTheirUndirectedForm) {
  Graph graph(true);
  const size_t x = graph.AddNode("x");
  const size_t y = graph.AddNode("y");
  graph.AddEdge(y, x, Relation("y->x"));
  graph.AddEdge(x, y, Relation("x->y"));
  EXPECT_EQ(graph.EdgeCount(), 2u);
  EXPECT_EQ(graph.Degree(x), 2u);
  EXPECT_EQ(GraphText(graph),
            "node x {}\nnode y {}\nedge x y {\"relation\":\"x->y\"}\nedge y x {\"relation\":\"y->x\"}\n");
  // Both directions fold into one edge with the attributes of y->x. It prints as x y because x is
  // the earlier node.
  const Graph undirected = graph.ToUndirected();
  EXPECT_FALSE(undirected.directed());
  EXPECT_EQ(GraphText(undirected), "node x {}\nnode y {}\nedge x y {\"relation\":\"y->x\"}\n");
}

}  // namespace
}  // namespace velmar::weftmap
