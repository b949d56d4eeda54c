// graph.html: one self-contained page that shows the graph - nodes coloured
// by community and sized by degree, search, a details panel and a legend
// that hides or shows communities. The page fetches nothing: the network
// script (vis-network, pinned in third_party/npm-packages.lock) and all graph
// data are inside it, the data as JSON that no label can break out of.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_text.h"
#include "weftmap/cluster.h"
#include "weftmap/graph.h"

namespace velmar::weftmap {

inline constexpr size_t kMaxNodesForViz = 5000;
inline constexpr std::array<std::string_view, 10> kCommunityColors = {
    "#4E79A7", "#F28E2B", "#E15759", "#76B7B2", "#59A14F", "#EDC948", "#B07AA1", "#FF9DA7", "#9C755F", "#BAB0AC"};

// The kind of the refusal of a graph too large for the page; the text is
// "Graph has <n> nodes - too large for HTML viz. Reduce input size."
inline const base::ErrorKind kErrGraphTooLarge{"graph too large for HTML viz"};

// The page's data sets as one object: "nodes" (one record per node, node
// order), "edges" (one per edge, enumeration order), "legend" (one per
// labelled community, id order) and "hyperedges" (the graph's attribute, []
// when none).
base::OrderedJson ViewerRecords(const Graph& graph, const CommunityMap& communities,
                         const std::map<int, std::string>& community_labels);

// JSON for inside a script element: non-ASCII kept, "</" as "<\/" and "<!--"
// as "\u003c!--" (both only ever inside JSON strings).
std::string ScriptSafeJson(const base::OrderedJson& value);

// Whether script text could end or confuse the element that holds it
// ("</script", "<script" or "<!--", any case).
bool HasScriptBreakingText(std::string_view script);

// The whole page.
std::string ViewerPage(const Graph& graph, const CommunityMap& communities,
                       const std::map<int, std::string>& community_labels);

// Writes the page to path (atomically, mode 0644). Above kMaxNodesForViz
// nodes the kErrGraphTooLarge refusal comes before anything is written.
base::Error ToHtml(const Graph& graph, const CommunityMap& communities, const std::string& path,
                   const std::map<int, std::string>& community_labels = {});

}  // namespace velmar::weftmap
