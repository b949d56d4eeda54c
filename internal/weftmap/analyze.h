// Graph analysis: what a reader of the report should look at first - the
// most connected nodes, the edges that link distant parts of the graph and the
// questions the graph raises - and a comparison of two graphs.
//
// Betweenness goes through igraph (calls serialised by detail::IgraphMutex):
// exact up to kExactBetweennessLimit nodes, above that estimated from
// kBetweennessSamples sources drawn with kBetweennessSeed.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "weftmap/cluster.h"
#include "weftmap/graph.h"

namespace velmar::weftmap {

inline constexpr size_t kExactBetweennessLimit = 1000;
inline constexpr size_t kBetweennessSamples = 100;
inline constexpr unsigned kBetweennessSeed = 42;
inline constexpr size_t kEdgeBetweennessLimit = 5000;

// File hubs and method stubs of the code extractors: a non-empty label equal
// to the source file's last component, or ".x()"-like, or "x()" with at most
// one edge.
bool IsFileNode(const Graph& graph, size_t node);
// No source file, or one whose last component has no ".".
bool IsConceptNode(const Graph& graph, size_t node);
// "code", "paper", "image" by the path's suffix, else "doc".
std::string FileCategory(std::string_view path);
// The text before the first "/", else the whole path.
std::string TopLevelDir(std::string_view path);
// Node id -> community id.
std::map<std::string, int> NodeCommunityMap(const CommunityMap& communities);

// The shortest text that reads back as the value, with one decimal at least
// ("1.0", "0.33", "0.07").
std::string ShortestDecimal(double value);

// Normalised, unweighted node betweenness in node order (the graph taken as
// undirected): exact up to the limit, else from the sampled sources, scaled
// so that sampling every node would give the exact value.
base::Result<std::vector<double>> NodeBetweenness(const Graph& graph);
// The same from the given sources (node indices); tests and benchmarks.
base::Result<std::vector<double>> NodeBetweennessFrom(const Graph& graph, const std::vector<size_t>& sources);
// The sources the estimate uses: kBetweennessSamples nodes in node order.
std::vector<size_t> BetweennessSources(size_t node_count);
// Normalised, unweighted edge betweenness in edge enumeration order.
base::Result<std::vector<double>> EdgeBetweenness(const Graph& graph);

struct GodNode {
  std::string id;
  std::string label;
  size_t degree = 0;
  bool operator==(const GodNode&) const = default;
};
std::vector<GodNode> GodNodes(const Graph& graph, size_t top_n = 10);

struct Surprise {
  std::string source;
  std::string target;
  std::array<std::string, 2> source_files;
  std::string confidence;
  std::string relation;
  std::optional<std::string> why;   // cross-file surprises
  std::optional<std::string> note;  // cross-community surprises
  bool operator==(const Surprise&) const = default;
};
// communities may be null (or empty): the cross-community method then falls
// back to edge betweenness.
std::vector<Surprise> SurprisingConnections(const Graph& graph, const CommunityMap* communities = nullptr,
                                            size_t top_n = 5);

struct Question {
  std::string type;
  std::optional<std::string> question;  // none for "no_signal"
  std::string why;
  bool operator==(const Question&) const = default;
};
std::vector<Question> SuggestQuestions(const Graph& graph, const CommunityMap& communities,
                                       const std::map<int, std::string>& community_labels, size_t top_n = 7);

struct DiffNode {
  std::string id;
  std::string label;
  bool operator==(const DiffNode&) const = default;
};
struct DiffEdge {
  std::string source;
  std::string target;
  std::string relation;
  std::string confidence;
  bool operator==(const DiffEdge&) const = default;
};
struct GraphDiffResult {
  std::vector<DiffNode> new_nodes;
  std::vector<DiffNode> removed_nodes;
  std::vector<DiffEdge> new_edges;
  std::vector<DiffEdge> removed_edges;
  std::string summary;
};
GraphDiffResult GraphDiff(const Graph& old_graph, const Graph& new_graph);

}  // namespace velmar::weftmap
