/*
 * Renders a graph and its communities as one HTML page. ViewerRecords turns them into four JSON
 * lists, ScriptSafeJson writes each list as text fit for a script element, and ViewerPage fills
 * the embedded template with those texts, the counts and the network script. ToHtml checks the
 * node limit before any of this work and then writes the page to disk.
 */
#include "weftmap/graph_html.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "embedded/velmar_weftmap_viewer.h"
#include "weftmap/sanitize.h"

namespace velmar::weftmap {
namespace {

constexpr mode_t kViewerFileMode = 0644;

// Strings come back without the quotes dump would add; other values become their JSON text.
// Invalid UTF-8 in dumped values is replaced, where dump's default would throw.
std::string ViewerText(const base::OrderedJson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The attribute as a text, "" when missing or null.
std::string ViewerAttribute(const base::OrderedJson& attributes, const char* key) {
  auto it = attributes.find(key);
  if (it == attributes.end()) return "";
  return ViewerText(*it);
}

// Rounded to one decimal the way the value's exact binary form rounds.
double ViewerRoundTenth(double value) { return std::strtod(fmt::format("{:.1f}", value).c_str(), nullptr); }

std::string ViewerColor(int community) {
  // The remainder of a negative number is negative in C++, so ten is added before the second one:
  // community -1 gives 9, and 12 gives 2.
  const size_t index = static_cast<size_t>(((community % 10) + 10) % 10);
  return std::string(kCommunityColors[index]);
}

// The search goes on behind the inserted text, so a replacement containing the searched text is
// not replaced again. The searched text must not be empty, as it would match at every position.
void ViewerReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// The network script as embedded: the licence in a comment ahead of it and
// the source-map pointer dropped, since the page has no map beside it.
std::string ViewerScript() {
  std::string script = "/*! vis-network 10.1.2, under the MIT licence:\n";
  script += embedded::VisNetworkLicense;
  script += "*/\n";
  std::string_view body = embedded::VisNetworkScript;
  const size_t map = body.rfind("\n//# sourceMappingURL=");
  // The + 1 keeps the newline before the pointer, so the script still ends with a line break.
  // Everything after that newline is dropped.
  if (map != std::string_view::npos) body = body.substr(0, map + 1);
  script += body;
  return script;
}

}  // namespace

base::OrderedJson ViewerRecords(const Graph& graph, const CommunityMap& communities,
                         const std::map<int, std::string>& community_labels) {
  // Turns the map around, from members to community. emplace keeps the first entry, so an id
  // listed in two communities stays with the one visited first.
  const std::map<std::string, int> node_community = [&] {
    std::map<std::string, int> out;
    for (const auto& [cid, members] : communities)
      for (const std::string& id : members) out.emplace(id, cid);
    return out;
  }();
  size_t max_degree = 0;
  for (size_t i = 0; i < graph.NodeCount(); ++i) max_degree = std::max(max_degree, graph.Degree(i));
  // At least 1, so a graph without edges doesn't divide by zero below.
  const double top = max_degree == 0 ? 1.0 : static_cast<double>(max_degree);

  base::OrderedJson nodes = base::OrderedJson::array();
  base::OrderedJson edges = base::OrderedJson::array();
  base::OrderedJson legend = base::OrderedJson::array();
  base::OrderedJson hyperedge_list = base::OrderedJson::array();
  for (size_t i = 0; i < graph.NodeCount(); ++i) {
    const std::string& id = graph.NodeId(i);
    const base::OrderedJson& attributes = graph.NodeAttributes(i);
    auto found = node_community.find(id);
    // A node that no community lists is shown as part of community 0.
    const int cid = found == node_community.end() ? 0 : found->second;
    const std::string color = ViewerColor(cid);
    auto label_it = attributes.find("label");
    // A missing or null label falls back to the id, but an empty string counts as a label.
    const bool has_label = label_it != attributes.end() && !label_it->is_null();
    const std::string label = SanitizeLabel(has_label ? ViewerText(*label_it) : id);
    const size_t degree = graph.Degree(i);
    auto named = community_labels.find(cid);
    const std::string community_name =
        SanitizeLabel(named != community_labels.end() ? named->second : fmt::format("Community {}", cid));

    base::OrderedJson record;
    record["id"] = id;
    record["label"] = label;
    record["color"] = {{"background", color},
                       {"border", color},
                       {"highlight", {{"background", "#ffffff"}, {"border", color}}}};
    // Ranges from 10 for no edges to 40 for the highest degree: degree 3 with a top of 12 gives 10
    // + 30 * 3 / 12 = 17.5.
    record["size"] = ViewerRoundTenth(10.0 + 30.0 * static_cast<double>(degree) / top);
    // Only nodes with at least 15% of the highest degree get a visible font size: with a top of
    // 20, degree 4 gets 12 and degree 2 gets 0.
    record["font"] = {{"size", static_cast<double>(degree) >= 0.15 * top ? 12 : 0}, {"color", "#ffffff"}};
    record["title"] = EscapeHtml(label);
    record["community"] = cid;
    record["community_name"] = community_name;
    record["source_file"] = SanitizeLabel(ViewerAttribute(attributes, "source_file"));
    auto file_type = attributes.find("file_type");
    // The value keeps its JSON type here, unlike source_file, which is turned into text.
    record["file_type"] = file_type != attributes.end() && !file_type->is_null() ? *file_type : base::OrderedJson("");
    auto type = attributes.find("type");
    record["type"] = type != attributes.end() && !type->is_null() ? *type : base::OrderedJson("");
    record["degree"] = degree;
    nodes.push_back(std::move(record));
  }

  for (const Graph::EdgeRef& edge : graph.Edges()) {
    const base::OrderedJson& attributes = graph.EdgeAttributes(edge.edge);
    const std::string relation = ViewerAttribute(attributes, "relation");
    std::string confidence = ViewerAttribute(attributes, "confidence");
    // Only a missing key means EXTRACTED. A null value has become "" above and is drawn like the
    // other confidences: dashed, thinner and fainter.
    if (attributes.find("confidence") == attributes.end()) confidence = "EXTRACTED";
    const bool extracted = confidence == "EXTRACTED";
    base::OrderedJson record;
    record["from"] = graph.NodeId(edge.u);
    record["to"] = graph.NodeId(edge.v);
    record["label"] = relation;
    record["title"] = EscapeHtml(fmt::format("{} [{}]", relation, confidence));
    record["dashes"] = !extracted;
    record["width"] = extracted ? 2 : 1;
    record["color"] = {{"opacity", extracted ? 0.7 : 0.35}};
    record["confidence"] = confidence;
    edges.push_back(std::move(record));
  }

  // The labels decide what the legend lists: a community without a label gets no entry, and a
  // label without a community gets a count of 0.
  for (const auto& [cid, label] : community_labels) {
    auto members = communities.find(cid);
    base::OrderedJson record;
    record["cid"] = cid;
    record["color"] = ViewerColor(cid);
    record["label"] = EscapeHtml(SanitizeLabel(label));
    record["count"] = members == communities.end() ? 0 : members->second.size();
    legend.push_back(std::move(record));
  }

  auto hyperedges = graph.Attributes().find("hyperedges");
  // Anything but an array is passed over, so the page gets a list in either case.
  if (hyperedges != graph.Attributes().end() && hyperedges->is_array()) hyperedge_list = *hyperedges;
  base::OrderedJson data = base::OrderedJson::object();
  data["nodes"] = std::move(nodes);
  data["edges"] = std::move(edges);
  data["legend"] = std::move(legend);
  data["hyperedges"] = std::move(hyperedge_list);
  return data;
}

std::string ScriptSafeJson(const base::OrderedJson& value) {
  // JSON's own syntax has no "<", so both replacements fall inside strings, where the escapes read
  // back as the same characters: "</b>" is written as "<\/b>" and still parses to "</b>".
  std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  ViewerReplaceAll(text, "<!--", "\\u003c!--");
  ViewerReplaceAll(text, "</", "<\\/");
  return text;
}

bool HasScriptBreakingText(std::string_view script) {
  std::string lower(script);
  // Tag names in HTML ignore case, so "</SCRIPT" has to be found too. Taking unsigned char matters
  // because tolower is undefined for negative values other than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("</script") != std::string::npos || lower.find("<script") != std::string::npos ||
         lower.find("<!--") != std::string::npos;
}

std::string ViewerPage(const Graph& graph, const CommunityMap& communities,
                       const std::map<int, std::string>& community_labels) {
  const base::OrderedJson data = ViewerRecords(graph, communities, community_labels);
  const std::string stats = fmt::format("{} 노드 &middot; {} 연결 &middot; {} 묶음", graph.NodeCount(),
                                        graph.EdgeCount(), communities.size());
  // Placeholders are looked up in the template only, never in what replaced
  // an earlier one, so no label or script text can act as a placeholder.
  const std::array<std::pair<std::string_view, std::string>, 6> fills = {{
      {"@STATS@", stats},
      {"@VIS_SCRIPT@", ViewerScript()},
      {"@NODES@", ScriptSafeJson(data["nodes"])},
      {"@EDGES@", ScriptSafeJson(data["edges"])},
      {"@LEGEND@", ScriptSafeJson(data["legend"])},
      {"@HYPEREDGES@", ScriptSafeJson(data["hyperedges"])},
  }};
  std::string_view page = embedded::GraphPageTemplate;
  std::string out;
  // Only an estimate to save reallocations. It takes the script's length from fills[1], so the
  // order of the list above matters here.
  out.reserve(page.size() + fills[1].second.size() + 256 * graph.NodeCount());
  size_t pos = 0;
  // pos marks the end of the template text already copied. In "a@b @STATS@" the first '@' matches
  // no name, so "a@" is copied and pos is 2; the next one matches, "b " and the counts are
  // appended, and pos becomes 11.
  while (pos < page.size()) {
    const size_t at = page.find('@', pos);
    if (at == std::string_view::npos) break;
    bool filled = false;
    for (const auto& [name, value] : fills) {
      if (page.substr(at, name.size()) == name) {
        out.append(page.substr(pos, at - pos));
        out += value;
        pos = at + name.size();
        filled = true;
        break;
      }
    }
    // An '@' that starts no placeholder is ordinary page text. It is copied along with what
    // precedes it, and moving past it keeps the loop from finding it again.
    if (!filled) {
      out.append(page.substr(pos, at + 1 - pos));
      pos = at + 1;
    }
  }
  // Adds what follows the last '@', which is empty when the template ends with a placeholder.
  out.append(page.substr(pos));
  return out;
}

base::Error ToHtml(const Graph& graph, const CommunityMap& communities, const std::string& path,
                   const std::map<int, std::string>& community_labels) {
  // A graph of exactly kMaxNodesForViz nodes is still drawn. A larger one returns before the
  // write, so a page already at path stays as it was.
  if (graph.NodeCount() > kMaxNodesForViz) {
    return base::Error::Of(kErrGraphTooLarge, fmt::format("Graph has {} nodes - too large for HTML viz. Reduce "
                                                          "input size.",
                                                          graph.NodeCount()));
  }
  return base::WriteFileAtomic(path, ViewerPage(graph, communities, community_labels), kViewerFileMode);
}

}  // namespace velmar::weftmap
