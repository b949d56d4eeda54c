/*
 * Turns extraction records, JSON objects with lists of nodes, edges and hyperedges, into a Graph.
 * BuildFromJson does the assembly and adds the nodes before the edges, because an edge end can be
 * resolved only against nodes already present. Build joins several records into one and passes it
 * on to BuildFromJson. BuildMerge turns an existing graph file back into a record, places it ahead
 * of the new ones, calls Build, and then either prunes the result or checks that it has not
 * shrunk. DeduplicateByLabel stands apart: it works on raw JSON lists that still carry ids, so it
 * belongs before assembly.
 */
#include "weftmap/build.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/files.h"
#include "weftmap/console.h"
#include "weftmap/export.h"
#include "weftmap/json_file.h"
#include "weftmap/validate.h"

namespace velmar::weftmap {

namespace {

// Spelled out because std::isalnum depends on the locale and is undefined for negative char
// values, which the bytes of non-ASCII UTF-8 text can be.
bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// An edge end that names something: present and not null.
const base::OrderedJson* EdgeEnd(const base::OrderedJson& edge, const char* key) {
  auto it = edge.find(key);
  if (it == edge.end() || it->is_null()) return nullptr;
  return &*it;
}

// Step 2 of the assembly: nodes that name their file under "source" would
// have their file taken for an edge end by anyone reading the record; the
// value moves to source_file, with a warning counting the edges involved.
void MoveNodeSourceFields(base::OrderedJson& record) {
  auto nodes = record.find("nodes");
  if (nodes == record.end() || !nodes->is_array()) return;
  const base::OrderedJson* edges = RecordEdges(record);
  for (auto& node : *nodes) {
    // A node that already has source_file is left alone, so the move cannot overwrite it.
    if (!node.is_object() || !node.contains("source") || node.contains("source_file")) continue;
    const std::string id = node.contains("id") ? IdText(node["id"]) : std::string();
    size_t count = 0;
    if (edges != nullptr && edges->is_array()) {
      for (const auto& edge : *edges) {
        if (!edge.is_object()) continue;
        const base::OrderedJson* source = EdgeEnd(edge, "source");
        const base::OrderedJson* target = EdgeEnd(edge, "target");
        // One test for both ends, so an edge from the node to itself counts once.
        if ((source != nullptr && IdText(*source) == id) || (target != nullptr && IdText(*target) == id)) ++count;
      }
    }
    PrintErrorLine(fmt::format(
        "[weftmap] WARNING: node {} uses field 'source' instead of 'source_file' \u2014 {} edge(s) may be misrouted. "
        "Rename the field to 'source_file' to silence this warning.",
        QuotedLiteral(id), count));
    node["source_file"] = std::move(node["source"]);
    node.erase("source");
  }
}

// Prints a single line with the number of remaining problems and the first of them. Messages about
// unmatched node ids are left out, since such edges are an expected case that the assembly drops.
// The filter relies on the wording ValidateExtraction uses, so the two texts must change together.
void PrintExtractionWarning(const base::OrderedJson& record) {
  std::vector<std::string> remaining;
  for (std::string& message : ValidateExtraction(record)) {
    if (message.find("does not match any node id") == std::string::npos) remaining.push_back(std::move(message));
  }
  if (remaining.empty()) return;
  PrintErrorLine(fmt::format("[weftmap] Extraction warning ({} issues): {}", remaining.size(), remaining.front()));
}

// The key under which deduplication compares nodes: the label (the id when
// there is none) lower-cased, only ASCII lower-case letters, digits and
// spaces kept, trimmed.
std::string DedupeLabelKey(const base::OrderedJson& node) {
  std::string label;
  if (node.contains("label") && !node["label"].is_null()) {
    label = IdText(node["label"]);
  } else if (node.contains("id")) {
    label = IdText(node["id"]);
  }
  // The root locale keeps the key the same on every machine. Under Turkish rules "I" would become
  // a dotless i, which the ASCII filter below would then remove.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(label);
  text.toLower(icu::Locale::getRoot());
  std::string lowered;
  text.toUTF8String(lowered);
  std::string key;
  // Works on bytes: those of a non-ASCII character fall outside the ranges, so the whole character
  // vanishes and "Café Menu" becomes "caf menu". Inner spaces are not collapsed, so "a - b" keeps
  // two.
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ') key += c;
  }
  const size_t first = key.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return key.substr(first, key.find_last_not_of(' ') - first + 1);
}

// Ids of chunked extractions end in "_c" and digits.
bool HasChunkSuffix(std::string_view id) {
  // Steps back over the trailing digits, then looks for "_c" just before them. "parser_c12"
  // matches; "parser_c" does not, because at least one digit is required.
  size_t end = id.size();
  while (end > 0 && id[end - 1] >= '0' && id[end - 1] <= '9') --end;
  return end < id.size() && end >= 2 && id.substr(end - 2, 2) == "_c";
}

}  // namespace

// Underscores in the input are treated like any other separator, so "a__b" and "a::b" both give
// "a_b". "Foo::Bar()" is "foo_bar_" after the loop and "foo_bar" after the trim. Text without an
// ASCII letter or digit gives an empty string.
std::string NormalizeId(std::string_view id) {
  std::string out;
  bool in_run = false;
  for (char c : id) {
    if (IsAsciiAlnum(c)) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  const size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('_') - first + 1);
}

base::Result<Graph> BuildFromJson(base::OrderedJson record, bool directed) {
  if (!record.is_object()) return base::Error::New("extraction record: not a JSON object");
  // When a record has both lists, "edges" is used and "links" is ignored.
  if (!record.contains("edges") && record.contains("links")) {
    record["edges"] = std::move(record["links"]);
    record.erase("links");
  }
  // Comes before validation so that the validator sees the nodes with their file already under
  // source_file.
  MoveNodeSourceFields(record);
  PrintExtractionWarning(record);

  Graph graph(directed);
  if (auto nodes = record.find("nodes"); nodes != record.end() && !nodes->is_null()) {
    if (!nodes->is_array()) return base::Error::New("extraction record: 'nodes' is not a list");
    for (size_t i = 0; i < nodes->size(); ++i) {
      base::OrderedJson& node = (*nodes)[i];
      if (!node.is_object()) return base::Error::New(fmt::format("extraction record: node {} is not an object", i));
      auto id = node.find("id");
      if (id == node.end() || id->is_null()) {
        return base::Error::New(fmt::format("extraction record: node {} has no 'id'", i));
      }
      // The record is ours: its fields become the node's attributes as they are.
      const std::string id_text = IdText(*id);
      // The id must be copied to id_text before this, as erasing destroys the value the iterator
      // refers to.
      node.erase("id");
      graph.AddNode(id_text, std::move(node));
    }
  }

  // The first node with a given normalised form keeps it, and resolve tries the exact id before
  // this map. With nodes "Foo.Bar" and "foo_bar" in that order, the end "foo_bar" reaches the
  // second, while "foo-bar" falls back to the first.
  std::unordered_map<std::string, size_t> normalized;
  for (size_t n = 0; n < graph.NodeCount(); ++n) normalized.try_emplace(NormalizeId(graph.NodeId(n)), n);
  const auto resolve = [&](const base::OrderedJson& end) -> std::optional<size_t> {
    const std::string text = IdText(end);
    if (auto n = graph.FindNode(text)) return n;
    auto it = normalized.find(NormalizeId(text));
    if (it == normalized.end()) return std::nullopt;
    return it->second;
  };

  if (auto edges = record.find("edges"); edges != record.end() && !edges->is_null()) {
    if (!edges->is_array()) return base::Error::New("extraction record: 'edges' is not a list");
    for (size_t i = 0; i < edges->size(); ++i) {
      base::OrderedJson& edge = (*edges)[i];
      if (!edge.is_object()) return base::Error::New(fmt::format("extraction record: edge {} is not an object", i));
      // "from" and "to" serve as substitutes only when the usual key is absent; a "source" that is
      // present but null is not replaced, and the edge is skipped below.
      if (!edge.contains("source") && edge.contains("from")) edge["source"] = edge["from"];
      if (!edge.contains("target") && edge.contains("to")) edge["target"] = edge["to"];
      const base::OrderedJson* source = EdgeEnd(edge, "source");
      const base::OrderedJson* target = EdgeEnd(edge, "target");
      if (source == nullptr || target == nullptr) continue;
      const std::optional<size_t> u = resolve(*source);
      const std::optional<size_t> v = resolve(*target);
      if (!u || !v) continue;
      // Both ends must be resolved before this point, because source and target point into the
      // object being changed.
      edge.erase("source");
      edge.erase("target");
      // Stores the ids of the nodes found, not the text of the record: an end written "Foo.Bar"
      // that resolved to "foo_bar" is kept as "foo_bar". Values already under these keys are
      // overwritten. BuildMerge reads them back to recover the direction.
      edge["_src"] = graph.NodeId(*u);
      edge["_tgt"] = graph.NodeId(*v);
      graph.AddEdge(*u, *v, std::move(edge));
    }
  }

  if (auto hyperedges = record.find("hyperedges");
      hyperedges != record.end() && hyperedges->is_array() && !hyperedges->empty()) {
    graph.Attributes()["hyperedges"] = *hyperedges;
  }
  return graph;
}

base::Result<Graph> Build(const std::vector<base::OrderedJson>& records, bool directed) {
  base::OrderedJson combined = {{"nodes", base::OrderedJson::array()},
                                {"edges", base::OrderedJson::array()},
                                {"hyperedges", base::OrderedJson::array()},
                                {"input_tokens", 0},
                                {"output_tokens", 0}};
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  const auto append = [](base::OrderedJson& into, const base::OrderedJson* list) {
    // A list of the wrong type is skipped here, whereas BuildFromJson called directly reports it
    // as an error.
    if (list == nullptr || !list->is_array()) return;
    for (const auto& item : *list) into.push_back(item);
  };
  for (const base::OrderedJson& record : records) {
    if (!record.is_object()) continue;
    // The record is const, and operator[] on a const JSON object requires the key to exist, hence
    // the contains check first.
    append(combined["nodes"], record.contains("nodes") ? &record["nodes"] : nullptr);
    append(combined["edges"], RecordEdges(record));
    append(combined["hyperedges"], record.contains("hyperedges") ? &record["hyperedges"] : nullptr);
    if (record.contains("input_tokens") && record["input_tokens"].is_number()) {
      input_tokens += record["input_tokens"].get<int64_t>();
    }
    if (record.contains("output_tokens") && record["output_tokens"].is_number()) {
      output_tokens += record["output_tokens"].get<int64_t>();
    }
  }
  combined["input_tokens"] = input_tokens;
  combined["output_tokens"] = output_tokens;
  return BuildFromJson(std::move(combined), directed);
}

void DeduplicateByLabel(base::OrderedJson& nodes, base::OrderedJson& edges) {
  if (!nodes.is_array()) return;
  // Remembers the labels in order of first appearance, since the iteration order of the unordered
  // map is unspecified.
  std::vector<std::string> key_order;
  std::unordered_map<std::string, size_t> canonical;  // key -> index into nodes
  // Nodes without a usable key are never merged; they end up after the others in the new list.
  std::vector<size_t> keyless;
  std::unordered_map<std::string, std::string> remap;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const base::OrderedJson& node = nodes[i];
    const std::string key = node.is_object() ? DedupeLabelKey(node) : std::string();
    if (key.empty()) {
      keyless.push_back(i);
      continue;
    }
    auto [it, first] = canonical.try_emplace(key, i);
    if (first) {
      key_order.push_back(key);
      continue;
    }
    const std::string mine = node.contains("id") ? IdText(node["id"]) : std::string();
    const base::OrderedJson& kept = nodes[it->second];
    const std::string theirs = kept.contains("id") ? IdText(kept["id"]) : std::string();
    const bool mine_chunk = HasChunkSuffix(mine);
    const bool theirs_chunk = HasChunkSuffix(theirs);
    // An id without a chunk suffix beats one with it; otherwise the shorter id wins, and on equal
    // length the earlier node stays. For "parser_c1", "parser_main" and "parser" under one label,
    // the second replaces the first and the third replaces the second, leaving the chain parser_c1
    // to parser_main to parser.
    if (mine_chunk && !theirs_chunk) {
      remap[mine] = theirs;
    } else if (theirs_chunk && !mine_chunk) {
      remap[theirs] = mine;
      it->second = i;
    } else if (mine.size() < theirs.size()) {
      remap[theirs] = mine;
      it->second = i;
    } else {
      remap[mine] = theirs;
    }
  }
  if (remap.empty()) return;
  PrintErrorLine(fmt::format("[weftmap] Deduplicated {} duplicate node(s) by label.", remap.size()));

  // A node mapped onto a canonical that later lost its place follows it to
  // the final one, so no edge is left pointing at a node that was merged away.
  const auto final_id = [&](const std::string& id) {
    std::string current = id;
    // Two nodes with the same id and label map the id onto itself, which the comparison below
    // catches. The step limit ends the walk if the map contains a cycle, which can arise when the
    // same ids occur under several labels.
    for (size_t steps = 0; steps <= remap.size(); ++steps) {
      auto it = remap.find(current);
      if (it == remap.end() || it->second == current) break;
      current = it->second;
    }
    return current;
  };

  base::OrderedJson kept_nodes = base::OrderedJson::array();
  // The surviving node takes the place of the first node with its label and keeps just its own
  // fields; those of the merged nodes are not carried over.
  for (const std::string& key : key_order) kept_nodes.push_back(std::move(nodes[canonical[key]]));
  for (size_t i : keyless) kept_nodes.push_back(std::move(nodes[i]));
  nodes = std::move(kept_nodes);

  if (!edges.is_array()) return;
  base::OrderedJson kept_edges = base::OrderedJson::array();
  for (base::OrderedJson& edge : edges) {
    if (!edge.is_object() || !edge.contains("source") || !edge.contains("target")) {
      kept_edges.push_back(std::move(edge));
      continue;
    }
    const std::string source = IdText(edge["source"]);
    const std::string target = IdText(edge["target"]);
    const std::string new_source = final_id(source);
    const std::string new_target = final_id(target);
    // An edge between two nodes that became one is dropped, but an edge that ran from a node to
    // itself from the start is kept.
    if (new_source == new_target && source != target) continue;
    if (new_source != source) edge["source"] = new_source;
    if (new_target != target) edge["target"] = new_target;
    kept_edges.push_back(std::move(edge));
  }
  edges = std::move(kept_edges);
}

base::Result<Graph> BuildMerge(const std::vector<base::OrderedJson>& new_records, const BuildMergeOptions& options) {
  std::vector<base::OrderedJson> records;
  std::optional<size_t> old_count;
  // A missing file is no error: the graph then comes from the new records alone, and the size
  // check at the end does not apply.
  if (base::FileExists(options.graph_path)) {
    base::OrderedJson data = VELMAR_TRY(ReadJsonFile(options.graph_path));
    Graph existing = VELMAR_TRY_WRAP(NodeLinkGraph(data), options.graph_path);
    // Counts the entries listed in the file, not the nodes of the loaded graph; the check at the
    // end compares against this number.
    old_count = data.contains("nodes") && data["nodes"].is_array() ? data["nodes"].size() : 0;
    base::OrderedJson record = {{"nodes", base::OrderedJson::array()}, {"edges", base::OrderedJson::array()}};
    for (size_t n = 0; n < existing.NodeCount(); ++n) {
      base::OrderedJson node = {{"id", existing.NodeId(n)}};
      const base::OrderedJson& attributes = existing.NodeAttributes(n);
      for (auto it = attributes.begin(); it != attributes.end(); ++it) node[it.key()] = it.value();
      record["nodes"].push_back(std::move(node));
    }
    for (const Graph::EdgeRef& e : existing.Edges()) {
      const base::OrderedJson& attributes = existing.EdgeAttributes(e.edge);
      // The stated direction, where the file kept it, so assembling again
      // does not turn every edge into its enumeration order.
      std::string source = existing.NodeId(e.u);
      std::string target = existing.NodeId(e.v);
      if (attributes.contains("_src") && attributes.contains("_tgt")) {
        const std::string src = IdText(attributes["_src"]);
        const std::string tgt = IdText(attributes["_tgt"]);
        // The stored pair is used only if it names exactly these two ends. An edge enumerated as
        // a, b with _src b and _tgt a gets source b and target a; a pair naming other nodes is
        // ignored, so it cannot move the edge.
        if ((src == source && tgt == target) || (src == target && tgt == source)) {
          source = src;
          target = tgt;
        }
      }
      base::OrderedJson edge = {{"source", source}, {"target", target}};
      for (auto it = attributes.begin(); it != attributes.end(); ++it) edge[it.key()] = it.value();
      record["edges"].push_back(std::move(edge));
    }
    // A list at the top level of the file takes precedence over the graph attribute, even when it
    // is empty.
    if (data.contains("hyperedges") && data["hyperedges"].is_array()) {
      record["hyperedges"] = data["hyperedges"];
    } else if (existing.Attributes().contains("hyperedges")) {
      record["hyperedges"] = existing.Attributes()["hyperedges"];
    }
    records.push_back(std::move(record));
  }
  // The new records must follow the existing one, because the later fields win for a repeated id.
  records.insert(records.end(), new_records.begin(), new_records.end());
  // The option alone decides whether the result is directed; the setting of the existing graph is
  // not consulted.
  Graph graph = VELMAR_TRY(Build(records, options.directed));

  // Runs on the merged graph, so nodes from the new records are pruned too if their file is
  // listed. An empty list removes nothing but still turns off the size check below.
  if (options.prune_sources) {
    const std::unordered_set<std::string> pruned(options.prune_sources->begin(), options.prune_sources->end());
    std::vector<size_t> kept;
    for (size_t n = 0; n < graph.NodeCount(); ++n) {
      const base::OrderedJson& attributes = graph.NodeAttributes(n);
      // The type test comes before get, which throws for a value that is not a string. Nodes
      // without a source_file are kept.
      const bool listed = attributes.contains("source_file") && attributes["source_file"].is_string() &&
                          pruned.contains(attributes["source_file"].get<std::string>());
      if (!listed) kept.push_back(n);
    }
    const size_t removed = graph.NodeCount() - kept.size();
    if (removed > 0) {
      graph = graph.Subgraph(kept);
      PrintErrorLine(fmt::format("[weftmap] Pruned {} node(s) from deleted sources.", removed));
    }
  } else if (old_count && graph.NodeCount() < *old_count) {
    // With 120 nodes listed in the file, a result of 118 is refused and one of 120 passes.
    return base::Error::New(fmt::format(
        "weftmap: build_merge would shrink graph from {} \u2192 {} nodes. Pass prune_sources explicitly if you intend "
        "to remove nodes.",
        *old_count, graph.NodeCount()));
  }
  return graph;
}

}  // namespace velmar::weftmap
