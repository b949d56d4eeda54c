/*
 * Turns a graph into numbered communities and rates how tightly they are knit. Cluster sets
 * isolated nodes aside, hands the rest to a partition function, groups nodes by the numbers it
 * returns, gives oversized groups one second pass and numbers the result by size. Partition, the
 * default function, copies the edges into igraph and runs Louvain under a process-wide lock. The
 * grouping works on node indices; these are turned into sorted id lists at the end.
 */
#include "weftmap/cluster.h"

#include <igraph.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmar::weftmap {

// Created on first use, so it is ready even for a call made during static initialisation.
std::mutex& detail::IgraphMutex() {
  static std::mutex mu;
  return mu;
}

namespace {

// igraph reports failures through a handler; this one keeps the reason for
// the error value and frees what the failed call had allocated.
thread_local std::string igraph_failure_reason;
// igraph's default handler aborts the process. Returning from this one lets the failed call give
// its error code to Partition, which puts the kept reason into its own error.
void KeepIgraphFailure(const char* reason, const char* /*file*/, int /*line*/, igraph_error_t error) {
  igraph_failure_reason = fmt::format("{} ({})", reason != nullptr ? reason : "", igraph_strerror(error));
  IGRAPH_FINALLY_FREE();
}
void IgnoreIgraphWarning(const char* /*reason*/, const char* /*file*/, int /*line*/) {}

// Frees the vector on whichever path leaves Partition, including the early returns through fail.
struct IgraphIntVector {
  igraph_vector_int_t v;
  explicit IgraphIntVector(igraph_integer_t n) { igraph_vector_int_init(&v, n); }
  ~IgraphIntVector() { igraph_vector_int_destroy(&v); }
};
struct IgraphRealVector {
  igraph_vector_t v;
  explicit IgraphRealVector(igraph_integer_t n) { igraph_vector_init(&v, n); }
  ~IgraphRealVector() { igraph_vector_destroy(&v); }
};
struct IgraphIntMatrix {
  igraph_matrix_int_t m;
  IgraphIntMatrix() { igraph_matrix_int_init(&m, 0, 0); }
  ~IgraphIntMatrix() { igraph_matrix_int_destroy(&m); }
};
struct IgraphGraph {
  igraph_t g;
  // Set once igraph_create has succeeded; before that g holds nothing that igraph_destroy could
  // take apart.
  bool made = false;
  ~IgraphGraph() {
    if (made) igraph_destroy(&g);
  }
};

// A weight that is absent, text or null counts as 1. A negative number is passed on as it is, and
// igraph refuses it later.
double EdgeWeight(const base::OrderedJson& attributes) {
  auto it = attributes.find("weight");
  if (it == attributes.end() || !it->is_number()) return 1.0;
  return it->get<double>();
}

// Two decimals as printf rounds them (the exact binary value, halves to even).
double RoundToHundredths(double value) {
  // Reading the text back gives the same double as the literal: 15 / 120 is 0.125, prints as 0.12
  // and then equals 0.12.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return std::strtod(buf, nullptr);
}

// Groups come in order of first appearance, not by number: numbers {7, 3, 7} for nodes {0, 2, 5}
// give {{0, 5}, {2}}. Cluster relies on this order to rank communities of equal size.
std::vector<std::vector<size_t>> GroupByPartition(const std::vector<int>& membership, std::span<const size_t> nodes) {
  std::vector<std::vector<size_t>> groups;
  std::unordered_map<int, size_t> group_of;
  for (size_t i = 0; i < membership.size() && i < nodes.size(); ++i) {
    auto [it, added] = group_of.try_emplace(membership[i], groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(nodes[i]);
  }
  return groups;
}

std::vector<std::string> SortedIds(const Graph& graph, const std::vector<size_t>& nodes) {
  std::vector<std::string> ids;
  ids.reserve(nodes.size());
  for (size_t n : nodes) ids.push_back(graph.NodeId(n));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// SplitCommunity over node indices of an undirected graph.
std::vector<std::vector<size_t>> SplitCommunityNodes(const Graph& graph, const std::vector<size_t>& members,
                                                     const PartitionFunction& partition) {
  // Sorting and dropping repeats makes the partition depend on the set of members and not on how
  // they were listed. GroupByPartition later takes ordered[i] for node i of sub, so the two must
  // stay in step.
  std::vector<size_t> ordered = members;
  std::sort(ordered.begin(), ordered.end());
  ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
  const Graph sub = graph.Subgraph(ordered);
  if (sub.EdgeCount() == 0) {
    std::vector<size_t> by_id = ordered;
    std::sort(by_id.begin(), by_id.end(), [&](size_t a, size_t b) { return graph.NodeId(a) < graph.NodeId(b); });
    std::vector<std::vector<size_t>> parts;
    for (size_t n : by_id) parts.push_back({n});
    return parts;
  }
  base::Result<std::vector<int>> membership = partition(sub);
  // A failed second pass is not reported as an error: the community is usable as it is, so it
  // stays whole.
  if (!membership.ok() || membership->size() != ordered.size()) return {members};
  std::vector<std::vector<size_t>> parts = GroupByPartition(*membership, ordered);
  if (parts.size() <= 1) return {members};
  return parts;
}

}  // namespace

base::Result<std::vector<int>> Partition(const Graph& graph) {
  const size_t n = graph.NodeCount();
  if (n == 0) return std::vector<int>{};
  std::optional<Graph> converted;
  if (graph.directed()) converted = graph.ToUndirected();
  const Graph& undirected = converted ? *converted : graph;
  const std::vector<Graph::EdgeRef> edges = undirected.Edges();

  // Declared before the igraph objects below, so it is released after their destructors have run.
  std::lock_guard<std::mutex> lock(detail::IgraphMutex());
  igraph_error_handler_t* previous_error = igraph_set_error_handler(KeepIgraphFailure);
  igraph_warning_handler_t* previous_warning = igraph_set_warning_handler(IgnoreIgraphWarning);
  igraph_failure_reason.clear();
  const auto fail = [&](std::string_view step) -> base::Error {
    igraph_set_error_handler(previous_error);
    igraph_set_warning_handler(previous_warning);
    return base::Error::New(fmt::format("louvain: {}: {}", step, igraph_failure_reason));
  };

  // igraph takes a flat list of ends: edge i fills places 2i and 2i + 1, so edge 1 is at 2 and 3.
  // weights uses the same i, which is how a weight finds its edge.
  IgraphIntVector ends(static_cast<igraph_integer_t>(2 * edges.size()));
  IgraphRealVector weights(static_cast<igraph_integer_t>(edges.size()));
  for (size_t i = 0; i < edges.size(); ++i) {
    VECTOR(ends.v)[2 * i] = static_cast<igraph_integer_t>(edges[i].u);
    VECTOR(ends.v)[2 * i + 1] = static_cast<igraph_integer_t>(edges[i].v);
    VECTOR(weights.v)[i] = EdgeWeight(undirected.EdgeAttributes(edges[i].edge));
  }
  IgraphGraph g;
  if (igraph_create(&g.g, &ends.v, static_cast<igraph_integer_t>(n), IGRAPH_UNDIRECTED) != IGRAPH_SUCCESS) {
    return fail("graph");
  }
  g.made = true;

  IgraphIntVector membership(0);
  IgraphIntMatrix levels;
  IgraphRealVector modularity(0);
  // Seeding right before the call, with the lock held, makes the result independent of earlier
  // draws.
  igraph_rng_seed(igraph_rng_default(), kLouvainSeed);
  if (igraph_community_multilevel(&g.g, &weights.v, 1.0, &membership.v, &levels.m, &modularity.v) != IGRAPH_SUCCESS) {
    return fail("partition");
  }
  igraph_set_error_handler(previous_error);
  igraph_set_warning_handler(previous_warning);

  std::vector<int> out(n);
  const igraph_integer_t level_count = igraph_matrix_int_nrow(&levels.m);
  if (level_count > kLouvainMaxLevels) {
    // The best of the first levels only.
    igraph_integer_t best = 0;
    // Looks at levels 0 to 9. The strict comparison keeps the earlier level when two have the same
    // modularity.
    for (igraph_integer_t level = 1; level < kLouvainMaxLevels; ++level) {
      if (VECTOR(modularity.v)[level] > VECTOR(modularity.v)[best]) best = level;
    }
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<int>(MATRIX(levels.m, best, static_cast<igraph_integer_t>(i)));
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<int>(VECTOR(membership.v)[i]);
  }
  return out;
}

base::Result<CommunityMap> Cluster(const Graph& input, const PartitionFunction& partition) {
  CommunityMap out;
  if (input.NodeCount() == 0) return out;
  std::optional<Graph> converted;
  if (input.directed()) converted = input.ToUndirected();
  const Graph& graph = converted ? *converted : input;

  if (graph.EdgeCount() == 0) {
    std::vector<std::string> ids;
    for (size_t n = 0; n < graph.NodeCount(); ++n) ids.push_back(graph.NodeId(n));
    std::sort(ids.begin(), ids.end());
    for (size_t i = 0; i < ids.size(); ++i) out[static_cast<int>(i)] = {ids[i]};
    return out;
  }

  std::vector<size_t> connected;
  std::vector<size_t> isolates;
  for (size_t n = 0; n < graph.NodeCount(); ++n) (graph.Degree(n) == 0 ? isolates : connected).push_back(n);
  const Graph sub = graph.Subgraph(connected);
  std::vector<int> membership = VELMAR_TRY(partition(sub));
  if (membership.size() != connected.size()) {
    return base::Error::New(
        fmt::format("cluster: the partition numbered {} of {} nodes", membership.size(), connected.size()));
  }
  std::vector<std::vector<size_t>> raw = GroupByPartition(membership, connected);
  // Isolated nodes never reach the partition function; they join here as communities of one,
  // behind the partitioned groups.
  for (size_t n : isolates) raw.push_back({n});

  // For 100 nodes the limit is 25; for 20 it would be 5 and is raised to 10. A community of
  // exactly the limit is left whole.
  const size_t split_limit = std::max(
      kMinSplitSize, static_cast<size_t>(std::floor(static_cast<double>(graph.NodeCount()) * kMaxCommunityFraction)));
  std::vector<std::vector<size_t>> communities;
  for (std::vector<size_t>& community : raw) {
    if (community.size() > split_limit) {
      for (std::vector<size_t>& part : SplitCommunityNodes(graph, community, partition)) {
        communities.push_back(std::move(part));
      }
    } else {
      communities.push_back(std::move(community));
    }
  }
  // Has to be stable, or communities of equal size could swap ids.
  std::stable_sort(communities.begin(), communities.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (size_t i = 0; i < communities.size(); ++i) out[static_cast<int>(i)] = SortedIds(graph, communities[i]);
  return out;
}

std::vector<std::vector<std::string>> SplitCommunity(const Graph& input, std::span<const std::string> members,
                                                     const PartitionFunction& partition) {
  std::optional<Graph> converted;
  if (input.directed()) converted = input.ToUndirected();
  const Graph& graph = converted ? *converted : input;
  std::vector<size_t> nodes;
  for (const std::string& id : members) {
    // Ids that the graph does not have are skipped.
    if (auto n = graph.FindNode(id)) nodes.push_back(*n);
  }
  std::vector<std::vector<std::string>> parts;
  for (const std::vector<size_t>& part : SplitCommunityNodes(graph, nodes, partition)) {
    parts.push_back(SortedIds(graph, part));
  }
  return parts;
}

double CohesionScore(const Graph& graph, std::span<const std::string> members) {
  const size_t n = members.size();
  // Fewer than two members have no possible edge. Returning here avoids a division by zero for one
  // member and, for none, the wrap-around of n - 1.
  if (n <= 1) return 1.0;
  std::vector<size_t> nodes;
  for (const std::string& id : members) {
    if (auto node = graph.FindNode(id)) nodes.push_back(*node);
  }
  const size_t actual = graph.Subgraph(nodes).EdgeCount();
  const double possible = static_cast<double>(n) * static_cast<double>(n - 1) / 2.0;
  return RoundToHundredths(static_cast<double>(actual) / possible);
}

std::map<int, double> ScoreAll(const Graph& graph, const CommunityMap& communities) {
  std::map<int, double> scores;
  for (const auto& [id, members] : communities) scores[id] = CohesionScore(graph, members);
  return scores;
}

}  // namespace velmar::weftmap
