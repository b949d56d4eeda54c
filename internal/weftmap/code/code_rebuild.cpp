// The code branch of a rebuild: fresh extraction plus what an earlier graph
// knew beyond the code (documents, concepts, inferred links), so a code
// rebuild never loses it.
#include "weftmap/code/code_rebuild.h"

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "weftmap/code/code_extract.h"
#include "weftmap/code/syntax_node.h"
#include "weftmap/json_file.h"

namespace velmar::weftmap {

// Builds the fresh record first, then adds to it in two passes over the earlier graph: nodes, to
// learn which ids were code, then links, judged by those ids. Every early return hands back the
// fresh record alone, with an empty hyperedges list.
base::Result<base::OrderedJson> ExtractCodeRecord(const std::vector<std::string>& code_files,
                                                  const std::string& scan_root, const std::string& out_dir,
                                                  std::ostream* progress) {
  ExtractOptions options;
  options.cache_root = scan_root;
  options.progress = progress;
  base::OrderedJson extracted = VELMAR_TRY(Extract(code_files, options));
  // Moved into an object with room for the hyperedges: one that regrows
  // copies its lists whole.
  base::OrderedJson record = code_detail::ObjectWithRoom(extracted.size() + 1);
  for (auto& [key, value] : extracted.get_ref<base::OrderedJson::object_t&>()) record[key] = std::move(value);
  record["hyperedges"] = base::OrderedJson::array();

  std::string earlier_path = (std::filesystem::path(out_dir) / "graph.json").string();
  // With an error code, exists does not throw; a path that cannot be examined counts as no earlier
  // graph.
  std::error_code ec;
  if (!std::filesystem::exists(earlier_path, ec)) return record;
  auto earlier = ReadJsonFile(earlier_path);
  if (!earlier.ok() || !earlier->is_object()) return record;
  const base::OrderedJson& old = *earlier;
  auto nodes = old.find("nodes");
  if (nodes == old.end() || !nodes->is_array()) return record;
  auto links = old.find("links");
  // The edge list is accepted under either key, links being preferred when both are present.
  if (links == old.end()) links = old.find("edges");

  std::set<std::string> old_code_ids;
  base::OrderedJson kept_nodes = base::OrderedJson::array();
  for (const auto& node : *nodes) {
    if (!node.is_object()) continue;
    auto type = node.find("file_type");
    // A node whose file_type is missing or not a string counts as non-code and is carried over.
    bool is_code = type != node.end() && type->is_string() && *type == "code";
    if (is_code) {
      auto id = node.find("id");
      if (id != node.end() && id->is_string()) old_code_ids.insert(id->get<std::string>());
    } else {
      kept_nodes.push_back(node);
    }
  }
  // An endpoint that is missing or not a string counts as not being old code.
  auto is_old_code = [&old_code_ids](const base::OrderedJson& edge, const char* key) {
    auto end = edge.find(key);
    return end != edge.end() && end->is_string() && old_code_ids.count(end->get<std::string>()) != 0;
  };
  base::OrderedJson kept_edges = base::OrderedJson::array();
  if (links != old.end() && links->is_array()) {
    for (const auto& edge : *links) {
      if (!edge.is_object()) continue;
      auto confidence = edge.find("confidence");
      bool derived = confidence != edge.end() && confidence->is_string() &&
                     (*confidence == "INFERRED" || *confidence == "AMBIGUOUS");
      // A plain link touching an old code node is dropped, even if its other end is a document,
      // because code links come from the fresh extraction. An INFERRED link between the same two
      // nodes is kept.
      if (derived || (!is_old_code(edge, "source") && !is_old_code(edge, "target"))) kept_edges.push_back(edge);
    }
  }
  // Fresh items stay in front and carried ones follow in their earlier order.
  for (auto& node : kept_nodes) record["nodes"].push_back(std::move(node));
  for (auto& edge : kept_edges) record["edges"].push_back(std::move(edge));
  auto hyperedges = old.find("hyperedges");
  // Hyperedges are taken over whole, without checking their members against the new nodes.
  if (hyperedges != old.end() && hyperedges->is_array()) record["hyperedges"] = *hyperedges;
  // Keys in record order: nodes, edges, hyperedges, then the token counts.
  base::OrderedJson ordered = code_detail::ObjectWithRoom(5);
  ordered["nodes"] = std::move(record["nodes"]);
  ordered["edges"] = std::move(record["edges"]);
  ordered["hyperedges"] = std::move(record["hyperedges"]);
  ordered["input_tokens"] = 0;
  ordered["output_tokens"] = 0;
  return ordered;
}

// The label depends on the id alone, so community 3 becomes "Community 3" whatever its members
// are.
std::map<int, std::string> CodeCommunityLabels(const CommunityMap& communities) {
  std::map<int, std::string> labels;
  for (const auto& [id, members] : communities) labels[id] = "Community " + std::to_string(id);
  return labels;
}

}  // namespace velmar::weftmap
