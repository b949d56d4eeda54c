// Community detection: the graph partitioned into groups of closely linked
// nodes, reproducibly for the same graph.
//
// Community ids run from 0 without gaps, largest community first (equal sizes
// keep the order in which they were found), members sorted by id text; every
// node is in exactly one community. Louvain (igraph's multilevel method) does
// the partitioning with a fixed seed; isolated nodes are set apart first, and
// a community larger than max(10, a quarter of the graph) is partitioned once
// more.
//
// Thread safety: Louvain draws from igraph's process-wide generator, which is
// seeded before every call; calls are serialised inside, so any thread may
// call these functions.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "weftmap/graph.h"

namespace velmar::weftmap {

namespace detail {
// igraph's default generator and error handlers are process-wide state: every
// igraph call of the package holds this mutex.
std::mutex& IgraphMutex();
}  // namespace detail

// Community id -> sorted member ids.
using CommunityMap = std::map<int, std::vector<std::string>>;

// A node's community number for every node of an undirected graph, in the
// graph's node order. Numbers need not be dense or ordered.
using PartitionFunction = std::function<base::Result<std::vector<int>>(const Graph&)>;

inline constexpr double kMaxCommunityFraction = 0.25;
inline constexpr size_t kMinSplitSize = 10;
inline constexpr unsigned kLouvainSeed = 42;
inline constexpr int kLouvainMaxLevels = 10;

// Louvain on the graph: edge weights from the attribute "weight" (1 when it is
// absent or not a number), resolution 1, seed kLouvainSeed, at most
// kLouvainMaxLevels levels.
base::Result<std::vector<int>> Partition(const Graph& graph);

// The community map of a graph (a directed graph is taken as undirected).
// Fails only when the partition of the whole graph fails.
base::Result<CommunityMap> Cluster(const Graph& graph, const PartitionFunction& partition = Partition);

// The parts of one oversized community (member ids): the subgraph of the
// members partitioned; every member alone when it has no edge; the whole
// community as one part when the partition finds one part or fails.
std::vector<std::vector<std::string>> SplitCommunity(const Graph& graph, std::span<const std::string> members,
                                                     const PartitionFunction& partition = Partition);

// Edges among the members over n(n-1)/2, two decimals (an exact half to the
// even digit); 1.0 for one member or none.
double CohesionScore(const Graph& graph, std::span<const std::string> members);

// Community id -> CohesionScore of its members.
std::map<int, double> ScoreAll(const Graph& graph, const CommunityMap& communities);

}  // namespace velmar::weftmap
