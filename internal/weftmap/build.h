// Graph assembly: extraction records (validate.h) into a Graph.
//
// Each node is keyed by its id and carries the record's other fields; each
// edge carries its record's fields but source and target, plus _src and _tgt,
// the resolved ends in the direction the extractor stated. An end that is no
// node id is looked up by its normalised form (NormalizeId), so "Foo.Bar"
// reaches the node "foo_bar"; an end that names no node drops the edge without
// a word, since extractors routinely name targets outside the scanned files.
// A non-empty hyperedge list becomes the graph attribute "hyperedges".
//
// Warnings go to standard error, one line each. Validation never stops the
// assembly; a node record without an id does (an error).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"
#include "weftmap/graph.h"

namespace velmar::weftmap {

// Each run of characters other than ASCII letters and digits becomes "_",
// then "_" is trimmed from both ends and the text lower-cased.
std::string NormalizeId(std::string_view id);

// One record into a graph, undirected unless asked otherwise.
base::Result<Graph> BuildFromJson(base::OrderedJson record, bool directed = false);

// Several records as one: nodes, edges and hyperedges concatenated in order,
// token counts summed; for a repeated node id the last record's fields win.
base::Result<Graph> Build(const std::vector<base::OrderedJson>& records, bool directed = false);

// Merges nodes of the same label in node and edge lists (JSON arrays), in
// place: one canonical node per label, edges moved onto it. Both lists stay
// as they are when nothing merges.
void DeduplicateByLabel(base::OrderedJson& nodes, base::OrderedJson& edges);

// The graph of an existing graph file grown by new records (not written).
// With prune_sources, nodes whose source_file is listed go, with their edges;
// without, a result with fewer nodes than the file listed is refused.
struct BuildMergeOptions {
  std::string graph_path = "weftmap-out/graph.json";
  std::optional<std::vector<std::string>> prune_sources;
  bool directed = false;
};
base::Result<Graph> BuildMerge(const std::vector<base::OrderedJson>& new_records,
                               const BuildMergeOptions& options = {});

}  // namespace velmar::weftmap
