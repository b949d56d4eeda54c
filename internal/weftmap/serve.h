// Graph lookup over a finished graph.json: the query, path and explain
// commands, and the lookups the graph MCP server shares with them.
//
// Orders are fixed wherever several answers would do: breadth-first levels
// are expanded node by node in the order their nodes were reached, rendered
// NODE lines come by degree and then node order, and the shortest path is
// the first one a breadth-first search finds in adjacency order. Lengths and
// cuts count code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "weftmap/graph.h"

namespace velmar::weftmap {

// Compatibility decomposition, combining marks removed, full lower-casing:
// Hangul syllables fall apart into their letters, so Korean matches letter
// by letter.
std::string NormalizeQueryText(std::string_view text);
// Full Unicode lower-casing only.
std::string LowerText(std::string_view text);
// Splits at Unicode white space.
std::vector<std::string> SplitWords(std::string_view text);

// A node's label, or its id when it has none.
std::string NodeLabelOrId(const Graph& graph, size_t node);
// An attribute as text: strings as they are, numbers and booleans as JSON,
// absent or null as "".
std::string AttributeText(const base::OrderedJson& attributes, std::string_view key);

struct ScoredNode {
  double score = 0;
  size_t node = 0;
};
// Terms are lower-cased by the caller and normalised here. One point per
// term found in the normalised label, half a point per term in the
// lower-cased source path; best first, ties by the greater id.
std::vector<ScoredNode> ScoreNodes(const Graph& graph, const std::vector<std::string>& terms);

struct Traversal {
  std::vector<size_t> visited;  // in the order nodes were reached
  std::vector<std::pair<size_t, size_t>> edges;
};
Traversal Bfs(const Graph& graph, const std::vector<size_t>& start, int64_t depth);
Traversal Dfs(const Graph& graph, const std::vector<size_t>& start, int64_t depth);

// NODE and EDGE lines, cut to token_budget * 3 code points with a closing
// truncation line; a negative budget counts as 0.
std::string SubgraphToText(const Graph& graph, const std::vector<size_t>& nodes,
                           const std::vector<std::pair<size_t, size_t>>& edges, int64_t token_budget = 2000);

// Nodes whose normalised label contains the normalised text, or whose
// lower-cased id equals it, in node order.
std::vector<size_t> FindNodes(const Graph& graph, std::string_view text);

// The fewest-edge path from one node to another (along edge directions in a
// directed graph), or none.
std::optional<std::vector<size_t>> ShortestPath(const Graph& graph, size_t from, size_t to);
// "Shortest path (<hops> hops):\n  <label> --<relation> [<confidence>]--> ...".
std::string PathText(const Graph& graph, const std::vector<size_t>& path);

// Reads a node-link graph file. Of parallel links in a multigraph file the
// first one stands.
base::Result<Graph> LoadLookupGraph(const std::string& path);
// The path made absolute (not resolved through links).
std::string AbsoluteGraphPath(const std::string& path);

// A command's result: what it prints on standard output and standard error,
// and its exit status.
struct LookupOutput {
  int status = 0;
  std::string out;
  std::string err;
};
// Arguments after the command word.
LookupOutput QueryCommand(const std::vector<std::string>& args);
LookupOutput PathCommand(const std::vector<std::string>& args);
LookupOutput ExplainCommand(const std::vector<std::string>& args);

}  // namespace velmar::weftmap
