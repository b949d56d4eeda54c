/*
 * Checks communities and scores on small graphs whose answer can be worked out by hand. Cliques
 * and rings are built edge by edge with Connect, and CommunityText flattens a community map into
 * lines, so one string comparison covers numbering, grouping and member order. Where the handling
 * of a partition matters and not Louvain itself, a scripted or failing function takes its place.
 */
#include "weftmap/cluster.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "weftmap/test_graph_text.h"

namespace velmar::weftmap {
namespace {

using Ids = std::vector<std::string>;

std::string CommunityText(const CommunityMap& communities) {
  std::string out;
  for (const auto& [id, members] : communities) out += fmt::format("{}: {}\n", id, fmt::join(members, " "));
  return out;
}

// Naming a node again has to yield its existing index, since a clique passes the same ids several
// times.
void Connect(Graph& graph, const std::string& a, const std::string& b, double weight = 1.0) {
  const size_t u = graph.AddNode(a);
  const size_t v = graph.AddNode(b);
  graph.AddEdge(u, v, base::OrderedJson{{"weight", weight}});
}

// Two 6-cliques joined by one edge, then an isolated node.
Graph TwoCliques(bool directed = false) {
  Graph graph(directed);
  for (const char* side : {"a", "b"}) {
    for (int i = 0; i < 6; ++i) {
      for (int j = i + 1; j < 6; ++j) Connect(graph, fmt::format("{}{}", side, i), fmt::format("{}{}", side, j));
    }
  }
  Connect(graph, "a0", "b0");
  graph.AddNode("zz_isolate");
  return graph;
}

// n nodes named n000 ... in a ring, so none is isolated.
Graph Ring(size_t n) {
  Graph graph;
  // The modulo links the last node back to n000. A stretch of the ring has edges inside, so a
  // large community cut from it reaches the second pass.
  for (size_t i = 0; i < n; ++i) Connect(graph, fmt::format("n{:03}", i), fmt::format("n{:03}", (i + 1) % n));
  return graph;
}

TEST(Cluster, WithoutEdgesEachNodeAloneInIdOrder) {
  Graph graph;
  // Added out of order, so the expected a, b, c must come from sorting by id and not from
  // insertion.
  for (const char* id : {"b", "a", "c"}) graph.AddNode(id);
  base::Result<CommunityMap> communities = Cluster(graph);
  ASSERT_TRUE(communities.ok());
  EXPECT_EQ(CommunityText(*communities), "0: a\n1: b\n2: c\n");
  EXPECT_TRUE(Cluster(Graph()).value().empty());
}

TEST(Cluster, LouvainFindsTheTwoCliquesAndTheIsolateComesLast) {
  // Both cliques have six members; the a side is community 0 because its nodes were added first.
  const std::string want = "0: a0 a1 a2 a3 a4 a5\n1: b0 b1 b2 b3 b4 b5\n2: zz_isolate\n";
  base::Result<CommunityMap> first = Cluster(TwoCliques());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(CommunityText(*first), want);
  // The same input gives the same result, and a directed graph is taken as undirected.
  EXPECT_EQ(CommunityText(Cluster(TwoCliques()).value()), want);
  EXPECT_EQ(CommunityText(Cluster(TwoCliques(true)).value()), want);
}

// igraph's generator is process-wide: calls from several threads must each
// see it seeded for themselves.
TEST(ClusterConcurrency, ThreadsGetTheSameCommunities) {
  const Graph graph = Ring(300);
  const std::string want = CommunityText(Cluster(graph).value());
  std::vector<std::string> got(4);
  {
    // The block ends by joining the jthreads, so got is read only after they have finished. A
    // thread appends to its own string, and got must not be resized meanwhile, as the threads hold
    // references into it.
    std::vector<std::jthread> threads;
    for (std::string& result : got) {
      threads.emplace_back([&] {
        for (int round = 0; round < 5; ++round) result += CommunityText(Cluster(graph).value());
      });
    }
  }
  for (const std::string& result : got) {
    EXPECT_EQ(result, want + want + want + want + want);
  }
}

// In the first case the ring of 40 is cut into 30 and 10. The limit is 10, so the second call gets
// the 30 nodes and returns 20 and 10, and sorting by size gives 20, 10, 10. With 200 nodes the
// limit is 50, so of the four communities the one of 51 is partitioned again.
TEST(Cluster, OversizedCommunitiesArePartitionedOnceMore) {
  struct Case {
    const char* name;
    size_t nodes;
    std::vector<size_t> first_sizes;   // the partition of the whole graph, in node order
    std::vector<size_t> second_sizes;  // what a second pass returns
    std::vector<size_t> want_calls;    // node counts of the graphs partitioned
    std::vector<size_t> want_sizes;    // community sizes in id order
  };
  const Case cases[] = {
      {"40 nodes: 30 is over the limit of 10 and splits", 40, {30, 10}, {20, 10}, {40, 30}, {20, 10, 10}},
      {"40 nodes: a second pass of one part keeps it whole", 40, {30, 10}, {30}, {40, 30}, {30, 10}},
      {"200 nodes: 50 stays, 51 splits", 200, {50, 51, 50, 49}, {26, 25}, {200, 51}, {50, 50, 49, 26, 25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> calls;
    // Multiplying by 7 leaves gaps, as in 0, 7, 14, 21, so code that took the numbers for dense
    // indices would be caught.
    const auto numbered = [](const std::vector<size_t>& sizes) {
      std::vector<int> membership;
      for (size_t part = 0; part < sizes.size(); ++part)
        membership.insert(membership.end(), sizes[part], int(part) * 7);
      return membership;
    };
    PartitionFunction scripted = [&](const Graph& graph) -> base::Result<std::vector<int>> {
      calls.push_back(graph.NodeCount());
      // The first call is for the whole graph, a later one for an oversized community.
      return numbered(calls.size() == 1 ? c.first_sizes : c.second_sizes);
    };
    base::Result<CommunityMap> communities = Cluster(Ring(c.nodes), scripted);
    ASSERT_TRUE(communities.ok()) << communities.error().Message();
    EXPECT_EQ(calls, c.want_calls);
    std::vector<size_t> sizes;
    for (const auto& [id, members] : *communities) sizes.push_back(members.size());
    EXPECT_EQ(sizes, c.want_sizes);
  }
}

TEST(Cluster, PartitionFailures) {
  PartitionFunction failing = [](const Graph&) -> base::Result<std::vector<int>> {
    return base::Error::New("louvain: partition: no");
  };
  base::Result<CommunityMap> communities = Cluster(TwoCliques(), failing);
  ASSERT_FALSE(communities.ok());
  EXPECT_EQ(communities.error().Message(), "louvain: partition: no");

  // A second pass that fails, or a community without edges inside.
  const Graph graph = TwoCliques();
  // Given out of order and expected sorted, even though the failed pass leaves the community
  // whole.
  const Ids clique = {"a3", "a1", "a0", "a2", "a4", "a5"};
  EXPECT_EQ(SplitCommunity(graph, clique, failing), (std::vector<Ids>{{"a0", "a1", "a2", "a3", "a4", "a5"}}));
  // These three share no edge, so they come back singly and in id order, without Louvain being
  // run.
  EXPECT_EQ(SplitCommunity(graph, Ids{"zz_isolate", "b1", "a4"}), (std::vector<Ids>{{"a4"}, {"b1"}, {"zz_isolate"}}));

  // igraph refuses negative weights; the error says so.
  Graph negative;
  Connect(negative, "x", "y", -1.0);
  base::Result<std::vector<int>> partition = Partition(negative);
  ASSERT_FALSE(partition.ok());
  EXPECT_TRUE(partition.error().Message().starts_with("louvain: partition: ")) << partition.error().Message();
}

TEST(Cluster, CohesionScores) {
  Graph graph;
  for (auto [a, b] : std::vector<std::pair<const char*, const char*>>{{"p", "q"}, {"q", "r"}, {"r", "s"}, {"t", "u"}}) {
    Connect(graph, a, b);
  }
  graph.AddNode("v");
  // A star: m0 touches the 15 others, out of 16 * 15 / 2 = 120 possible edges.
  Graph sixteen;
  for (int i = 0; i < 16; ++i) sixteen.AddNode(fmt::format("m{}", i));
  for (int i = 1; i < 16; ++i) Connect(sixteen, "m0", fmt::format("m{}", i));  // 15 edges
  struct Case {
    const Graph* graph;
    Ids members;
    double want;
  };
  const Case cases[] = {
      {&graph, {"p", "q", "r", "s"}, 0.5},  // 3 of 6
      {&graph, {"t", "u", "v"}, 0.33},      // 1 of 3
      {&graph, {"v"}, 1.0},
      {&graph, {}, 1.0},
      {&sixteen,
       {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9", "m10", "m11", "m12", "m13", "m14", "m15"},
       0.12},  // 15 / 120 = 0.125, the half to the even digit
  };
  for (const Case& c : cases) {
    // Doubles can be compared exactly because the score is read back from its two-decimal text and
    // so equals the literal.
    EXPECT_EQ(CohesionScore(*c.graph, c.members), c.want) << fmt::format("{}", fmt::join(c.members, " "));
  }
  const std::map<int, double> scores = ScoreAll(graph, {{0, {"p", "q", "r", "s"}}, {1, {"t", "u", "v"}}});
  EXPECT_EQ(scores, (std::map<int, double>{{0, 0.5}, {1, 0.33}}));
}

}  // namespace
}  // namespace velmar::weftmap
