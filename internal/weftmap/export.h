// graph.json: the durable node-link form of an assembled graph, and its
// reader.
//
// The file is one JSON object indented by two blanks, non-ASCII written as it
// is, no final line end:
//   {"directed", "multigraph", "graph": {graph attributes},
//    "nodes": [{attributes..., "id", "community", "norm_label"}],
//    "links": [{attributes..., "source", "target"[, "confidence_score"]}],
//    "hyperedges": [...]}
// Links are listed in the graph's edge enumeration order, so "source" is the
// end that comes first in node order; the stated direction stays in "_src"
// and "_tgt". The daemon serves this file while a rebuild may be replacing
// it: it is always written whole through a temporary sibling.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_text.h"
#include "weftmap/cluster.h"
#include "weftmap/graph.h"

namespace velmar::weftmap {

// The label decomposed by compatibility (NFKD), every character of non-zero
// canonical combining class removed, then lower-cased: "Café" -> "cafe".
std::string NormLabel(std::string_view label);

// confidence_score of a link that has none: 1.0 EXTRACTED, 0.5 INFERRED,
// 0.2 AMBIGUOUS, 1.0 for anything else.
double DefaultConfidenceScore(std::string_view confidence);

// The plain node-link form: directed, multigraph, graph, nodes, links.
base::OrderedJson NodeLinkData(const Graph& graph);

// The document graph.json holds: NodeLinkData with each node's community
// (null when in none) and norm_label, default confidence scores, and the
// top-level hyperedges list.
base::OrderedJson GraphJsonDocument(const Graph& graph, const CommunityMap& communities);

// Text of a node-link document: two-blank indent, no final line end; with
// kAsciiEscapes every non-ASCII character is written as a \u escape.
enum class JsonCharacters { kRaw, kAsciiEscapes };
std::string GraphJsonText(const base::OrderedJson& document, JsonCharacters characters = JsonCharacters::kRaw);

// Writes graph.json at path (mode 0644). Unless forced, an existing readable
// file with more nodes is kept: a warning on standard error and false.
base::Result<bool> ToJson(const Graph& graph, const CommunityMap& communities, const std::string& path,
                          bool force = false);

// A node-link document back into a graph: nodes and attributes in file
// order, links from "links" (or the older "edges"); a link end that lists no
// node adds one.
base::Result<Graph> NodeLinkGraph(const base::OrderedJson& data);
// The same from a file; errors name the file.
base::Result<Graph> ReadGraphJson(const std::string& path);

// Removes from a node-link object the links ("links", else "edges") whose
// source or target is no node id; returns how many were removed.
size_t PruneDanglingEdges(base::OrderedJson& data);

// Appends to the graph's hyperedge list each given hyperedge with a non-empty
// id not yet present.
void AttachHyperedges(Graph& graph, const base::OrderedJson& hyperedges);

}  // namespace velmar::weftmap
