/*
 * Turns a Graph into graph.json text and back. Two writers give the same content: one builds a
 * whole JSON document, the other appends text straight from the graph's own attributes. ToJson
 * uses the second, so a change to keys, their order or the layout has to be made in both. In the
 * other direction ReadGraphJson parses the text and NodeLinkGraph rebuilds nodes before links.
 * Pruning works on the JSON before it becomes a graph, while attaching hyperedges changes the
 * graph attributes from which both writers fill the top-level list.
 */
#include "weftmap/export.h"

#include <sys/stat.h>

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/files.h"
#include "weftmap/console.h"
#include "weftmap/json_file.h"
#include "weftmap/validate.h"

namespace velmar::weftmap {

namespace {

constexpr mode_t kGraphFileMode = 0644;

// A missing label and a null one both give empty text, so a node without a label still gets a
// norm_label. Other values go through IdText, as ids do.
std::string LabelText(const base::OrderedJson& attributes) {
  auto it = attributes.find("label");
  if (it == attributes.end() || it->is_null()) return {};
  return IdText(*it);
}

// One JSON value as the document's dump writes it at a given depth: indented
// text whose inner lines carry the prefix of that depth (strings never hold a
// raw line feed, so every line feed is indentation).
void AppendJsonAtDepth(std::string& out, const base::OrderedJson& value, std::string_view prefix, bool ascii) {
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD instead of making dump
  // throw. Indent and handler must stay equal to those in GraphJsonText, or the two writers drift
  // apart.
  const std::string text = value.dump(2, ' ', ascii, nlohmann::ordered_json::error_handler_t::replace);
  if (text.find('\n') == std::string::npos) {
    out += text;
    return;
  }
  // The prefix follows each line feed but does not precede the first line, which continues after
  // its key. With a prefix of two blanks, the inner line of {"a": 1} goes from two blanks to four
  // and the closing brace from none to two.
  for (char c : text) {
    out += c;
    if (c == '\n') out += prefix;
  }
}

// The key is dumped as a JSON string, so quotes and escapes in it come out as they do in a
// whole-document dump.
void AppendJsonKey(std::string& out, std::string_view key, std::string_view prefix, bool ascii) {
  out += prefix;
  AppendJsonAtDepth(out, base::OrderedJson(key), "", ascii);
  out += ": ";
}

// The objects of a list at depth 2, each member at depth 3, written by
// `members(i, append)` where append(key, value) writes one member.
template <typename Members>
void AppendObjectList(std::string& out, std::string_view name, size_t count, bool ascii, Members&& members) {
  // Three levels of two blanks, matching the indent of 2 passed to dump.
  constexpr std::string_view kMemberPrefix = "      ";
  AppendJsonKey(out, name, "  ", ascii);
  // dump writes an empty array as "[]" with no line break inside, so this case cannot go through
  // the loop's layout.
  if (count == 0) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < count; ++i) {
    out += i == 0 ? "    {\n" : ",\n    {\n";
    bool first = true;
    // The flag is reset for each object, and the comma is written before a member rather than
    // after it, since the callback does not say which member is its last. Members go straight to
    // the text: a key appended twice would appear twice, unlike in a JSON object.
    members(i, [&](std::string_view key, const base::OrderedJson& value) {
      if (!first) out += ",\n";
      first = false;
      AppendJsonKey(out, key, kMemberPrefix, ascii);
      AppendJsonAtDepth(out, value, kMemberPrefix, ascii);
    });
    out += first ? "}" : "\n    }";
  }
  out += "\n  ]";
}

// GraphJsonText(GraphJsonDocument(...)) without the document: the graph's
// attributes are written where they are instead of being copied first.
std::string GraphJsonStreamText(const Graph& graph, const CommunityMap& communities, bool ascii) {
  // The keys are views into the strings of `communities`, which must outlive this map. emplace
  // keeps the first entry, so a node listed in two communities gets the one met first.
  std::unordered_map<std::string_view, int> community_of;
  for (const auto& [id, members] : communities) {
    for (const std::string& member : members) community_of.emplace(member, id);
  }
  std::string out = "{\n";
  AppendJsonKey(out, "directed", "  ", ascii);
  out += graph.directed() ? "true,\n" : "false,\n";
  AppendJsonKey(out, "multigraph", "  ", ascii);
  out += "false,\n";
  AppendJsonKey(out, "graph", "  ", ascii);
  AppendJsonAtDepth(out, graph.Attributes(), "  ", ascii);
  out += ",\n";

  AppendObjectList(out, "nodes", graph.NodeCount(), ascii, [&](size_t n, auto&& append) {
    const base::OrderedJson& attributes = graph.NodeAttributes(n);
    auto it = community_of.find(graph.NodeId(n));
    const base::OrderedJson community = it == community_of.end() ? base::OrderedJson() : base::OrderedJson(it->second);
    // Computed afresh from the label, so a norm_label stored among the attributes is not carried
    // over when the label has changed.
    const base::OrderedJson norm_label = NormLabel(LabelText(attributes));
    // A graph read back already has the two keys: they are replaced in place.
    for (auto a = attributes.begin(); a != attributes.end(); ++a) {
      if (a.key() == "community") {
        append(a.key(), community);
      } else if (a.key() == "norm_label") {
        append(a.key(), norm_label);
      } else {
        append(a.key(), a.value());
      }
    }
    // Order matters for equal bytes: GraphJsonDocument assigns id, community and norm_label in
    // this sequence, and an ordered object puts a new key at its end.
    append("id", base::OrderedJson(graph.NodeId(n)));
    if (!attributes.contains("community")) append("community", community);
    if (!attributes.contains("norm_label")) append("norm_label", norm_label);
  });
  out += ",\n";

  const std::vector<Graph::EdgeRef> edges = graph.Edges();
  AppendObjectList(out, "links", edges.size(), ascii, [&](size_t i, auto&& append) {
    const base::OrderedJson& attributes = graph.EdgeAttributes(edges[i].edge);
    for (auto a = attributes.begin(); a != attributes.end(); ++a) append(a.key(), a.value());
    append("source", base::OrderedJson(graph.NodeId(edges[i].u)));
    append("target", base::OrderedJson(graph.NodeId(edges[i].v)));
    // A score already present is kept as it is, whatever the confidence says.
    if (!attributes.contains("confidence_score")) {
      const auto confidence = attributes.find("confidence");
      // get_ref throws on a value that is not a string, so the type is tested first.
      const bool named = confidence != attributes.end() && confidence->is_string();
      append("confidence_score",
             base::OrderedJson(DefaultConfidenceScore(named ? confidence->get_ref<const std::string&>() : "")));
    }
  });
  out += ",\n";

  AppendJsonKey(out, "hyperedges", "  ", ascii);
  // The list also stands inside "graph" when the attributes hold one. NodeLinkGraph restores it
  // from there and does not read this top-level copy.
  auto hyperedges = graph.Attributes().find("hyperedges");
  AppendJsonAtDepth(out, hyperedges != graph.Attributes().end() ? *hyperedges : base::OrderedJson::array(), "  ",
                    ascii);
  out += "\n}";
  return out;
}

}  // namespace

// Decomposing first splits a letter from its accent: é becomes e plus U+0301, whose combining
// class is 230, so the loop drops the accent and keeps the e.
std::string NormLabel(std::string_view label) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(label.data(), static_cast<int32_t>(label.size())));
  // If ICU cannot supply or run the normalizer, the undecomposed text goes through the same filter
  // and lower-casing, so the caller still gets a label.
  icu::UnicodeString decomposed = U_SUCCESS(status) ? nfkd->normalize(text, status) : text;
  if (U_FAILURE(status)) decomposed = text;
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    if (u_getCombiningClass(c) == 0) kept.append(c);
    // UnicodeString holds UTF-16, so a character beyond U+FFFF takes two units and the index has
    // to step over both.
    i += U16_LENGTH(c);
  }
  kept.toLower(icu::Locale::getRoot());
  std::string out;
  kept.toUTF8String(out);
  return out;
}

// The match is exact and case-sensitive: "INFERRED" gives 0.5, but "inferred" falls through to
// 1.0.
double DefaultConfidenceScore(std::string_view confidence) {
  if (confidence == "EXTRACTED") return 1.0;
  if (confidence == "INFERRED") return 0.5;
  if (confidence == "AMBIGUOUS") return 0.2;
  return 1.0;
}

base::OrderedJson NodeLinkData(const Graph& graph) {
  base::OrderedJson nodes = base::OrderedJson::array();
  for (size_t n = 0; n < graph.NodeCount(); ++n) {
    // A copy, since the id is added to it and the graph must stay unchanged.
    base::OrderedJson node = graph.NodeAttributes(n);
    node["id"] = graph.NodeId(n);
    nodes.push_back(std::move(node));
  }
  base::OrderedJson links = base::OrderedJson::array();
  for (const Graph::EdgeRef& e : graph.Edges()) {
    base::OrderedJson link = graph.EdgeAttributes(e.edge);
    link["source"] = graph.NodeId(e.u);
    link["target"] = graph.NodeId(e.v);
    links.push_back(std::move(link));
  }
  base::OrderedJson data = base::OrderedJson::object();
  data["directed"] = graph.directed();
  data["multigraph"] = false;
  data["graph"] = graph.Attributes();
  data["nodes"] = std::move(nodes);
  data["links"] = std::move(links);
  return data;
}

// Builds in memory what GraphJsonStreamText writes directly. Assigning to a key that is already
// there replaces its value in place, which the streaming writer imitates for community and
// norm_label.
base::OrderedJson GraphJsonDocument(const Graph& graph, const CommunityMap& communities) {
  std::unordered_map<std::string, int> community_of;
  for (const auto& [id, members] : communities) {
    for (const std::string& member : members) community_of.emplace(member, id);
  }
  base::OrderedJson data = NodeLinkData(graph);
  for (base::OrderedJson& node : data["nodes"]) {
    auto it = community_of.find(node["id"].get_ref<const std::string&>());
    node["community"] = it == community_of.end() ? base::OrderedJson() : base::OrderedJson(it->second);
    node["norm_label"] = NormLabel(LabelText(node));
  }
  for (base::OrderedJson& link : data["links"]) {
    if (link.contains("confidence_score")) continue;
    const auto confidence = link.find("confidence");
    const bool named = confidence != link.end() && confidence->is_string();
    link["confidence_score"] = DefaultConfidenceScore(named ? confidence->get_ref<const std::string&>() : "");
  }
  const base::OrderedJson& attributes = graph.Attributes();
  auto hyperedges = attributes.find("hyperedges");
  data["hyperedges"] = hyperedges != attributes.end() ? *hyperedges : base::OrderedJson::array();
  return data;
}

std::string GraphJsonText(const base::OrderedJson& document, JsonCharacters characters) {
  return document.dump(2, ' ', characters == JsonCharacters::kAsciiEscapes,
                       nlohmann::ordered_json::error_handler_t::replace);
}

// There are three outcomes: true when written, false when refused, and an error when the write
// fails. A refusal is still ok(), so callers have to look at the value too.
base::Result<bool> ToJson(const Graph& graph, const CommunityMap& communities, const std::string& path, bool force) {
  if (!force) {
    // Only a file that reads as a graph can be shrunk; anything else is replaced.
    base::Result<base::OrderedJson> existing = ReadJsonFile(path);
    if (existing.ok() && existing->is_object() && existing->contains("nodes") && (*existing)["nodes"].is_array()) {
      const size_t old_count = (*existing)["nodes"].size();
      // Strictly fewer: against a file of 120 nodes, 80 are refused while 120 are written.
      if (graph.NodeCount() < old_count) {
        PrintErrorLine(fmt::format(
            "[weftmap] WARNING: new graph has {} nodes but existing graph.json has {}. Refusing to overwrite \u2014 "
            "you may be missing chunk files from a previous session. Pass --force to override.",
            graph.NodeCount(), old_count));
        return false;
      }
    }
  }
  const std::string text = GraphJsonStreamText(graph, communities, false);
  VELMAR_RETURN_IF_ERROR(base::WriteFileAtomic(path, text, kGraphFileMode));
  return true;
}

// `data` is const, and operator[] on a const object with a missing key is undefined, so lookups by
// key come after a contains test.
base::Result<Graph> NodeLinkGraph(const base::OrderedJson& data) {
  if (!data.is_object()) return base::Error::New("node-link: not a JSON object");
  const bool directed = data.contains("directed") && data["directed"].is_boolean() && data["directed"].get<bool>();
  Graph graph(directed);
  if (data.contains("graph") && data["graph"].is_object()) graph.Attributes() = data["graph"];
  if (!data.contains("nodes") || !data["nodes"].is_array()) return base::Error::New("node-link: no 'nodes' list");
  const base::OrderedJson& nodes = data["nodes"];
  for (size_t i = 0; i < nodes.size(); ++i) {
    const base::OrderedJson& node = nodes[i];
    if (!node.is_object() || !node.contains("id") || node["id"].is_null()) {
      return base::Error::New(fmt::format("node-link: node {} has no id", i));
    }
    base::OrderedJson attributes = base::OrderedJson::object();
    for (auto it = node.begin(); it != node.end(); ++it) {
      // The id becomes the node's identity instead of an attribute. The writers add it back, and
      // the streaming one does not look for an existing "id", so one kept here would be written
      // twice.
      if (it.key() != "id") attributes[it.key()] = it.value();
    }
    graph.AddNode(IdText(node["id"]), attributes);
  }
  // The presence of "links" decides, not its content: if it is null, the graph is returned without
  // links and "edges" is not looked at.
  const char* key = data.contains("links") ? "links" : "edges";
  if (!data.contains(key) || data[key].is_null()) return graph;
  if (!data[key].is_array()) return base::Error::New(fmt::format("node-link: '{}' is not a list", key));
  const base::OrderedJson& links = data[key];
  for (size_t i = 0; i < links.size(); ++i) {
    const base::OrderedJson& link = links[i];
    if (!link.is_object() || !link.contains("source") || !link.contains("target")) {
      return base::Error::New(fmt::format("node-link: link {} has no source or target", i));
    }
    // Runs after the listed nodes are in, so an end that none of them names gets its node behind
    // them in node order.
    const size_t u = graph.AddNode(IdText(link["source"]));
    const size_t v = graph.AddNode(IdText(link["target"]));
    base::OrderedJson attributes = base::OrderedJson::object();
    for (auto it = link.begin(); it != link.end(); ++it) {
      if (it.key() != "source" && it.key() != "target") attributes[it.key()] = it.value();
    }
    graph.AddEdge(u, v, attributes);
  }
  return graph;
}

base::Result<Graph> ReadGraphJson(const std::string& path) {
  base::OrderedJson data = VELMAR_TRY(ReadJsonFile(path));
  // Errors from ReadJsonFile already name the path, so the path is added just to those of the
  // conversion.
  return VELMAR_TRY_WRAP(NodeLinkGraph(data), path);
}

// Has to run on the JSON before NodeLinkGraph, which would create a node for an unknown end
// instead of dropping the link. Without a nodes list no id is known, so the whole link list is
// removed.
size_t PruneDanglingEdges(base::OrderedJson& data) {
  size_t removed = 0;
  if (!data.is_object()) return removed;
  std::unordered_set<std::string> ids;
  if (data.contains("nodes") && data["nodes"].is_array()) {
    for (const auto& node : data["nodes"]) {
      if (node.is_object() && node.contains("id")) ids.insert(IdText(node["id"]));
    }
  }
  const char* key = data.contains("links") ? "links" : "edges";
  if (data.contains(key) && data[key].is_array()) {
    base::OrderedJson kept = base::OrderedJson::array();
    for (auto& link : data[key]) {
      // Both ends are compared as IdText, the form in which the ids were collected. An entry that
      // is no object or lacks an end counts as removed.
      const bool joined = link.is_object() && link.contains("source") && link.contains("target") &&
                          ids.contains(IdText(link["source"])) && ids.contains(IdText(link["target"]));
      if (joined) {
        kept.push_back(std::move(link));
      } else {
        ++removed;
      }
    }
    data[key] = std::move(kept);
  }
  return removed;
}

void AttachHyperedges(Graph& graph, const base::OrderedJson& hyperedges) {
  if (!hyperedges.is_array()) return;
  base::OrderedJson& attributes = graph.Attributes();
  const bool has_list = attributes.contains("hyperedges") && attributes["hyperedges"].is_array();
  // Work goes on in a copy that is stored back only when something was added, so a call that adds
  // nothing leaves the attributes untouched and creates no empty list.
  base::OrderedJson list = has_list ? attributes["hyperedges"] : base::OrderedJson::array();
  std::unordered_set<std::string> present;
  for (const auto& h : list) {
    if (h.is_object() && h.contains("id")) present.insert(IdText(h["id"]));
  }
  bool added = false;
  for (const auto& h : hyperedges) {
    if (!h.is_object() || !h.contains("id") || h["id"].is_null()) continue;
    const std::string id = IdText(h["id"]);
    // insert reports whether the id was new, which also catches repeats within the given list; the
    // first one wins and later ones are not merged into it.
    if (id.empty() || !present.insert(id).second) continue;
    list.push_back(h);
    added = true;
  }
  if (added) attributes["hyperedges"] = std::move(list);
}

}  // namespace velmar::weftmap
