// Tests only: a graph as compact text lines, so a table row can state a
// whole expected graph. Nodes in node order, then edges in enumeration order:
//   node <id> <attributes as compact JSON>
//   edge <u> <v> <attributes as compact JSON>
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "weftmap/graph.h"

namespace velmar::weftmap::testing {

inline std::string GraphText(const Graph& graph) {
  std::string out;
  for (size_t n = 0; n < graph.NodeCount(); ++n) {
    out += "node " + graph.NodeId(n) + " " + base::Dump(graph.NodeAttributes(n)) + "\n";
  }
  for (const Graph::EdgeRef& e : graph.Edges()) {
    out +=
        "edge " + graph.NodeId(e.u) + " " + graph.NodeId(e.v) + " " + base::Dump(graph.EdgeAttributes(e.edge)) + "\n";
  }
  return out;
}

inline base::OrderedJson Record(std::string_view text) { return base::OrderedJson::parse(text); }

}  // namespace velmar::weftmap::testing
