/*
 * Renders a graph and its communities as a Cypher script, a vault of linked Markdown notes, a
 * canvas and GraphML. The builders for Cypher, canvas and GraphML only produce text or JSON, and
 * thin wrappers pass the result to one shared file writer; the vault export writes note by note as
 * it goes. Community ids and note names are first computed into vectors indexed by node, so that
 * links, cards and file names agree. Communities list their members by node id, and ids the graph
 * does not have are skipped. The last two functions produce no output and only return an error.
 */
#include "weftmap/exporters.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "weftmap/analyze.h"
#include "weftmap/export.h"
#include "weftmap/graph_html.h"
#include "weftmap/note_text.h"
#include "weftmap/report.h"
#include "weftmap/serve.h"

namespace velmar::weftmap {

namespace {

namespace fs = std::filesystem;
using base::OrderedJson;

constexpr mode_t kExportFileMode = 0644;

// Headings, note names, card order and Cypher labels all go through this one lookup, so a node
// without a label appears under its id in each of them.
std::string ExportLabel(const Graph& graph, size_t node) { return NodeLabelOrId(graph, node); }

// Node index -> community id (-1 for none).
std::vector<int> CommunityIndex(const Graph& graph, const CommunityMap& communities) {
  // Nodes that no community lists keep -1, which later code tests for or turns into a name.
  std::vector<int> of(graph.NodeCount(), -1);
  for (const auto& [cid, members] : communities) {
    for (const std::string& id : members) {
      // A node listed by two communities ends up with the one visited last, since each hit
      // overwrites the slot.
      if (std::optional<size_t> n = graph.FindNode(id)) of[*n] = cid;
    }
  }
  return of;
}

// The fallback also covers -1, so a node outside all communities is named "Community -1" unless
// the labels have an entry for that id.
std::string CommunityName(const CommunityLabels* labels, int cid) {
  if (labels != nullptr) {
    if (auto it = labels->find(cid); it != labels->end()) return it->second;
  }
  return fmt::format("Community {}", cid);
}

// A space would end an Obsidian tag. The note tags, the Dataview query and the colour groups must
// all use this same form, or the queries would no longer match the notes.
std::string Underscored(std::string text) {
  std::replace(text.begin(), text.end(), ' ', '_');
  return text;
}

// Front-matter values between double quotes: a quote, backslash or line
// break in a label or path would otherwise end the value early.
std::string QuotedValue(std::string_view text) { return "\"" + FrontMatterEscape(text) + "\""; }

// Escapes text for a single-quoted Cypher literal. The backslash must be escaped as well as the
// quote, or a label ending in a backslash would swallow the closing quote. Going byte by byte is
// enough, as neither character occurs inside a multibyte UTF-8 sequence.
std::string CypherQuoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
  return out;
}

// Spelled out rather than using isalnum, whose answer depends on the locale. Bytes of multibyte
// UTF-8 characters all give false.
bool AsciiAlnumOrUnderscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "document" -> "Document"; anything that leaves no leading ASCII letter ->
// "Entity".
std::string CypherKind(const std::string& file_type) {
  // Lower-cases everything, raises the first character, then drops whatever is not an ASCII
  // letter, digit or underscore: "source code" becomes "Sourcecode".
  const std::string lower = LowerText(file_type);
  std::string capitalised;
  bool first = true;
  for (size_t i = 0; i < lower.size();) {
    const base::DecodedRune r = base::DecodeRune(lower, i);
    std::string piece(lower.substr(i, r.size));
    if (first) {
      // Upper-casing of the first character only (ASCII is all that survives).
      if (piece.size() == 1 && piece[0] >= 'a' && piece[0] <= 'z') piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
      // The capital is spent on the first character even if that one is dropped later, so "-code"
      // gives "code" and not "Code".
      first = false;
    }
    capitalised += piece;
    i += r.size;
  }
  std::string kind;
  for (char c : capitalised) {
    if (AsciiAlnumOrUnderscore(c)) kind += c;
  }
  // The result is written unquoted after "n:" in the script, where a name has to begin with a
  // letter. "3d" and "_x" therefore both become "Entity".
  if (kind.empty() || !((kind[0] >= 'a' && kind[0] <= 'z') || (kind[0] >= 'A' && kind[0] <= 'Z'))) return "Entity";
  return kind;
}

// Builds a relationship type. Unlike the node kind, unusable characters are replaced and not
// dropped, so word boundaries survive: "depends-on" becomes "DEPENDS_ON".
std::string CypherRelation(const std::string& relation) {
  std::string out;
  const std::string upper = [&] {
    std::string u = relation;
    for (char& c : u) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return u;
  }();
  for (size_t i = 0; i < upper.size();) {
    // Stepping by whole characters makes a two-byte letter one underscore instead of two.
    const base::DecodedRune r = base::DecodeRune(upper, i);
    out += (r.size == 1 && AsciiAlnumOrUnderscore(upper[i])) ? upper[i] : '_';
    i += r.size;
  }
  return out;
}

// Gives the default for edges without a confidence, so the Cypher, vault and canvas exports all
// show the same value for them.
std::string ConfidenceOf(const OrderedJson& attributes) {
  const std::string c = AttributeText(attributes, "confidence");
  return c.empty() ? "EXTRACTED" : c;
}

// Indices ordered by label, ties in the given order.
std::vector<size_t> ByLabel(const Graph& graph, std::vector<size_t> nodes) {
  // Labels compare by byte value, so "Zebra" sorts before "apple".
  std::stable_sort(nodes.begin(), nodes.end(),
                   [&](size_t a, size_t b) { return ExportLabel(graph, a) < ExportLabel(graph, b); });
  return nodes;
}

// All files of these exports are written through here and so get the same mode.
base::Error WriteExportFile(const std::string& path, std::string_view text) {
  return base::WriteFileAtomic(path, text, kExportFileMode);
}

// Drops the first character and reads the rest as hex: "#ff8000" gives 0xff8000, or 16744448. The
// text must not be empty, as substr(1) would then throw. The copy into a string supplies the
// terminating zero that strtoul needs and a string_view does not promise.
uint32_t ColourValue(std::string_view hex) {
  return static_cast<uint32_t>(std::strtoul(std::string(hex.substr(1)).c_str(), nullptr, 16));
}

std::string FileTypeTag(const std::string& file_type) {
  return "weftmap/" + (file_type.empty() ? std::string("document") : file_type);
}

}  // namespace

// Gives each node a distinct file name. The result depends on node order, so callers that need
// matching links must use the same graph in the same order.
std::vector<std::string> NoteNames(const Graph& graph) {
  std::vector<std::string> names(graph.NodeCount());
  std::unordered_set<std::string> taken;
  std::unordered_map<std::string, size_t> repeats;
  for (size_t n = 0; n < graph.NodeCount(); ++n) {
    // The cut comes before any suffix is added, so a suffixed name can be a little longer than the
    // limit.
    const std::string stem(base::TruncateBytes(SafeCommunityName(ExportLabel(graph, n)), kMaxNoteNameBytes));
    std::string name = stem;
    if (!taken.insert(name).second) {
      // The counter is kept per stem and by reference, so a later repeat goes on from the last
      // number used instead of trying "_1" again.
      size_t& k = repeats[stem];
      do {
        name = fmt::format("{}_{}", stem, ++k);
      } while (!taken.insert(name).second);
    }
    names[n] = std::move(name);
  }
  return names;
}

// Nodes come before edges because each edge line looks up its two ends with MATCH, which would
// find nothing and create nothing if the nodes did not exist yet. MERGE reuses what already
// matches, so running the script again on unchanged data adds no duplicates.
std::string CypherText(const Graph& graph) {
  std::vector<std::string> lines = {"// Neo4j Cypher import - generated by velmar-weftmap", ""};
  for (size_t n = 0; n < graph.NodeCount(); ++n) {
    const OrderedJson& a = graph.NodeAttributes(n);
    const std::string file_type = AttributeText(a, "file_type");
    // Doubled braces are fmt's escape for one literal brace. A missing file type goes in as
    // "unknown" and so becomes the kind "Unknown".
    lines.push_back(fmt::format("MERGE (n:{} {{id: '{}', label: '{}'}});", CypherKind(file_type.empty() ? "unknown" : file_type),
                                CypherQuoted(graph.NodeId(n)), CypherQuoted(ExportLabel(graph, n))));
  }
  lines.push_back("");
  for (const Graph::EdgeRef& e : graph.Edges()) {
    const OrderedJson& a = graph.EdgeAttributes(e.edge);
    const std::string relation = AttributeText(a, "relation");
    // The arrow runs from u to v even when the graph is undirected, since Cypher creates
    // relationships with a direction.
    lines.push_back(fmt::format("MATCH (a {{id: '{}'}}), (b {{id: '{}'}}) MERGE (a)-[:{} {{confidence: '{}'}}]->(b);",
                                CypherQuoted(graph.NodeId(e.u)), CypherQuoted(graph.NodeId(e.v)),
                                CypherRelation(relation.empty() ? "RELATES_TO" : relation),
                                CypherQuoted(ConfidenceOf(a))));
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The separator goes between lines only, so the text does not end in a line break.
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

base::Error ToCypher(const Graph& graph, const std::string& output_path) {
  return WriteExportFile(output_path, CypherText(graph));
}

// Writes node notes, then community notes, then the graph view settings. The first failed write
// returns at once and leaves the files written so far in place.
base::Result<size_t> ToObsidian(const Graph& graph, const CommunityMap& communities, const std::string& output_dir,
                                const CommunityLabels* community_labels, const std::map<int, double>* cohesion) {
  VELMAR_RETURN_IF_ERROR(base::MkdirAll(output_dir, 0755));
  const std::vector<std::string> notes = NoteNames(graph);
  const std::vector<int> community_of = CommunityIndex(graph, communities);
  auto community_name = [&](size_t n) { return CommunityName(community_labels, community_of[n]); };

  for (size_t n = 0; n < graph.NodeCount(); ++n) {
    const OrderedJson& a = graph.NodeAttributes(n);
    const std::span<const Graph::Adjacent> adjacency = graph.Adjacency(n);
    // The most frequent confidence among the node's edges, the first met on a tie.
    std::vector<std::pair<std::string, size_t>> counts;
    for (const Graph::Adjacent& adj : adjacency) {
      const std::string c = ConfidenceOf(graph.EdgeAttributes(adj.edge));
      // A plain list searched from the front keeps the order in which the values were met, which a
      // sorted map would lose.
      auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& p) { return p.first == c; });
      if (it == counts.end()) {
        counts.emplace_back(c, 1);
      } else {
        ++it->second;
      }
    }
    std::string confidence = "EXTRACTED";
    size_t best = 0;
    for (const auto& [c, k] : counts) {
      // Only a strictly higher count takes over. With one INFERRED edge followed by one EXTRACTED
      // edge, INFERRED stays. A node without edges keeps the initial "EXTRACTED".
      if (k > best) {
        best = k;
        confidence = c;
      }
    }
    // The order matters: the last line of the note picks the three tags by index and repeats them
    // with a "#" in front.
    const std::vector<std::string> tags = {FileTypeTag(AttributeText(a, "file_type")), "weftmap/" + confidence,
                                           "community/" + Underscored(community_name(n))};
    std::string text = "---\n";
    text += "source_file: " + QuotedValue(AttributeText(a, "source_file")) + "\n";
    text += "type: " + QuotedValue(AttributeText(a, "file_type")) + "\n";
    text += "community: " + QuotedValue(community_name(n)) + "\n";
    // An empty location leaves the line out, while the fields above are written as empty quoted
    // strings.
    if (const std::string location = AttributeText(a, "source_location"); !location.empty()) {
      text += "location: " + QuotedValue(location) + "\n";
    }
    text += "tags:\n";
    for (const std::string& t : tags) text += "  - " + t + "\n";
    text += "---\n\n# " + ExportLabel(graph, n) + "\n\n";
    if (!adjacency.empty()) {
      std::vector<size_t> order(adjacency.size());
      // Sorts positions instead of the adjacency entries, which are a read-only view. Each
      // position still leads to both the neighbour and the edge, and neighbours with equal labels
      // stay in adjacency order.
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        return ExportLabel(graph, adjacency[x].node) < ExportLabel(graph, adjacency[y].node);
      });
      text += "## Connections\n";
      for (size_t i : order) {
        const OrderedJson& e = graph.EdgeAttributes(adjacency[i].edge);
        // Links use the note name and not the label, so that they reach the right file when
        // several nodes share a label.
        text += fmt::format("- [[{}]] - `{}` [{}]\n", notes[adjacency[i].node], AttributeText(e, "relation"),
                            ConfidenceOf(e));
      }
      text += "\n";
    }
    text += "#" + tags[0] + " #" + tags[1] + " #" + tags[2] + "\n";
    VELMAR_RETURN_IF_ERROR(WriteExportFile((fs::path(output_dir) / (notes[n] + ".md")).string(), text));
  }

  size_t community_notes = 0;
  for (const auto& [cid, member_ids] : communities) {
    const std::string name = CommunityName(community_labels, cid);
    std::vector<size_t> members;
    for (const std::string& id : member_ids) {
      // Unknown ids drop out here, so the member counts below cover only nodes that have a note. A
      // community with none left still gets its note, with 0 members.
      if (std::optional<size_t> n = graph.FindNode(id)) members.push_back(*n);
    }
    members = ByLabel(graph, std::move(members));
    // Stays empty when there is no map or no entry for this community; both cohesion lines are
    // then left out rather than showing a zero.
    std::optional<double> score;
    if (cohesion != nullptr) {
      if (auto it = cohesion->find(cid); it != cohesion->end()) score = it->second;
    }
    std::string text = "---\ntype: community\n";
    if (score) text += fmt::format("cohesion: {:.2f}\n", *score);
    text += fmt::format("members: {}\n---\n\n# {}\n\n", members.size(), name);
    if (score) {
      // The limits are inclusive and tested on the unrounded score: 0.699 is printed as 0.70 but
      // still reads "moderately connected".
      const char* strength = *score >= 0.7 ? "tightly connected" : *score >= 0.4 ? "moderately connected"
                                                                                 : "loosely connected";
      text += fmt::format("**Cohesion:** {:.2f} - {}\n", *score, strength);
    }
    text += fmt::format("**Members:** {} nodes\n\n## Members\n", members.size());
    for (size_t n : members) {
      const OrderedJson& a = graph.NodeAttributes(n);
      std::string line = "- [[" + notes[n] + "]]";
      if (const std::string t = AttributeText(a, "file_type"); !t.empty()) line += " - " + t;
      if (const std::string s = AttributeText(a, "source_file"); !s.empty()) line += " - " + s;
      text += line + "\n";
    }
    // The tag is built exactly as in the node notes, which is what makes the query list them.
    text += "\n## Live Query (requires Dataview plugin)\n\n```dataview\nTABLE source_file, type FROM #community/" +
            Underscored(name) + "\nSORT file.name ASC\n```\n\n";
    // Edges to other communities, and the members that reach them.
    std::map<int, size_t> shared;
    // Here reach is the number of different communities a member touches, not its number of edges
    // to them.
    struct Bridge {
      size_t node;
      size_t reach;
      size_t degree;
    };
    std::vector<Bridge> bridges;
    for (size_t n : members) {
      std::set<int> reached;
      for (const Graph::Adjacent& adj : graph.Adjacency(n)) {
        const int other = community_of[adj.node];
        // Edges inside the community and edges to nodes without a community do not count as
        // bridges.
        if (other == cid || other < 0) continue;
        ++shared[other];
        // The set counts a community once however many edges lead to it. Two edges to community 3
        // and one to 5 add 2 and 1 to the totals above, but give a reach of 2.
        reached.insert(other);
      }
      if (!reached.empty()) bridges.push_back({n, reached.size(), graph.Degree(n)});
    }
    if (!shared.empty()) {
      std::vector<std::pair<int, size_t>> by_count(shared.begin(), shared.end());
      // The pairs arrive in order of id, so the stable sort puts the lower id first when counts
      // are equal.
      std::stable_sort(by_count.begin(), by_count.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
      text += "## Connections to other communities\n";
      for (const auto& [other, count] : by_count) {
        // Must be built the same way as the file name of the community notes below, or the link
        // would lead nowhere.
        text += fmt::format("- {} {} to [[_COMMUNITY_{}]]\n", count, count == 1 ? "edge" : "edges",
                            SafeCommunityName(CommunityName(community_labels, other)));
      }
      text += "\n";
    }
    if (!bridges.empty()) {
      // Reach decides first, then degree. Remaining ties stay in label order, because the members
      // were sorted by label before the bridges were collected.
      std::stable_sort(bridges.begin(), bridges.end(), [](const Bridge& x, const Bridge& y) {
        return x.reach != y.reach ? x.reach > y.reach : x.degree > y.degree;
      });
      text += "## Top bridge nodes\n";
      for (size_t i = 0; i < bridges.size() && i < 5; ++i) {
        text += fmt::format("- [[{}]] - degree {}, connects to {} {}\n", notes[bridges[i].node], bridges[i].degree,
                            bridges[i].reach, bridges[i].reach == 1 ? "community" : "communities");
      }
    }
    VELMAR_RETURN_IF_ERROR(
        WriteExportFile((fs::path(output_dir) / ("_COMMUNITY_" + SafeCommunityName(name) + ".md")).string(), text));
    ++community_notes;
  }

  // Only communities with an entry in the labels get a colour; without labels an empty list is
  // written.
  OrderedJson groups = OrderedJson::array();
  if (community_labels != nullptr) {
    for (const auto& [cid, label] : *community_labels) {
      OrderedJson group = OrderedJson::object();
      group["query"] = "tag:#community/" + Underscored(label);
      OrderedJson colour = OrderedJson::object();
      colour["a"] = 1;
      // Ids beyond the palette wrap round to its start. Negative ids take the first colour, since
      // casting them to size_t would give a huge number and an arbitrary index.
      colour["rgb"] = ColourValue(kCommunityColors[static_cast<size_t>(cid < 0 ? 0 : cid) % kCommunityColors.size()]);
      group["color"] = std::move(colour);
      groups.push_back(std::move(group));
    }
  }
  OrderedJson settings = OrderedJson::object();
  settings["colorGroups"] = std::move(groups);
  const fs::path obsidian = fs::path(output_dir) / ".obsidian";
  VELMAR_RETURN_IF_ERROR(base::MkdirAll(obsidian.string(), 0755));
  VELMAR_RETURN_IF_ERROR(
      WriteExportFile((obsidian / "graph.json").string(), GraphJsonText(settings, JsonCharacters::kAsciiEscapes)));
  // The settings file is not part of the count.
  return graph.NodeCount() + community_notes;
}

// Lays the communities out as boxes in a roughly square grid, with their members as cards in three
// columns, then adds the heaviest edges between cards.
OrderedJson CanvasDocument(const Graph& graph, const CommunityMap& communities,
                           const CommunityLabels* community_labels,
                           const std::map<std::string, std::string>* node_filenames) {
  std::vector<std::string> notes = NoteNames(graph);
  if (node_filenames != nullptr) {
    for (size_t n = 0; n < graph.NodeCount(); ++n) {
      // A supplied name is taken as it is, without a check for duplicates. It must not end in
      // ".md", which is added when the card is made.
      if (auto it = node_filenames->find(graph.NodeId(n)); it != node_filenames->end()) notes[n] = it->second;
    }
  }
  struct Group {
    int cid;
    std::vector<size_t> members;
    int64_t width;
    int64_t height;
  };
  std::vector<Group> groups;
  for (const auto& [cid, member_ids] : communities) {
    std::vector<size_t> members;
    for (const std::string& id : member_ids) {
      if (std::optional<size_t> n = graph.FindNode(id)) members.push_back(*n);
    }
    const auto count = static_cast<double>(members.size());
    // The minimum of 600 just holds three card columns: 20 + 2 * 200 + 180. For 10 members the
    // width is 4 * 220 = 880 and the height 4 * 100 + 120 = 520.
    const int64_t width = std::max<int64_t>(600, static_cast<int64_t>(std::ceil(std::sqrt(count))) * 220);
    const int64_t height = std::max<int64_t>(400, static_cast<int64_t>(std::ceil(count / 3.0)) * 100 + 120);
    groups.push_back({cid, ByLabel(graph, std::move(members)), width, height});
  }
  const size_t k = groups.size();
  // At least one column, as the row count divides by it. Five groups give 3 columns and (5 + 2) /
  // 3 = 2 rows.
  const size_t columns = k == 0 ? 1 : static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(k))));
  const size_t rows = (k + columns - 1) / columns;
  std::vector<int64_t> column_width(columns, 0);
  std::vector<int64_t> row_height(rows, 0);
  for (size_t i = 0; i < k; ++i) {
    // Each column is as wide as its widest group and each row as tall as its tallest, so that
    // groups of different sizes do not overlap.
    column_width[i % columns] = std::max(column_width[i % columns], groups[i].width);
    row_height[i / columns] = std::max(row_height[i / columns], groups[i].height);
  }
  constexpr int64_t kGap = 80;
  OrderedJson nodes = OrderedJson::array();
  std::vector<char> placed(graph.NodeCount(), 0);
  for (size_t i = 0; i < k; ++i) {
    int64_t x = 0;
    // Adds up the columns to the left. With 3 columns, group 4 sits in column 1 and row 1, so it
    // starts one column width plus 80 across and one row height plus 80 down.
    for (size_t c = 0; c < i % columns; ++c) x += column_width[c] + kGap;
    int64_t y = 0;
    for (size_t r = 0; r < i / columns; ++r) y += row_height[r] + kGap;
    const Group& g = groups[i];
    OrderedJson group = OrderedJson::object();
    // The "g" and "n_" prefixes keep group ids apart from card ids, as both share one list.
    group["id"] = fmt::format("g{}", g.cid);
    group["type"] = "group";
    group["label"] = CommunityName(community_labels, g.cid);
    group["x"] = x;
    group["y"] = y;
    group["width"] = g.width;
    group["height"] = g.height;
    // The canvas format names its preset colours "1" to "6" as strings; the seventh group starts
    // again at "1".
    group["color"] = std::to_string(i % 6 + 1);
    // The group goes in ahead of its cards because canvas nodes are stacked in list order, with
    // later ones on top.
    nodes.push_back(std::move(group));
    for (size_t j = 0; j < g.members.size(); ++j) {
      const size_t n = g.members[j];
      placed[n] = 1;
      OrderedJson card = OrderedJson::object();
      card["id"] = "n_" + graph.NodeId(n);
      card["type"] = "file";
      card["file"] = notes[n] + ".md";
      // The card with j = 4 lands in column 1 and row 1, at x + 220 and y + 160. The 80 at the top
      // leaves room for the group's label.
      card["x"] = x + 20 + static_cast<int64_t>(j % 3) * 200;
      card["y"] = y + 80 + static_cast<int64_t>(j / 3) * 80;
      card["width"] = 180;
      card["height"] = 60;
      nodes.push_back(std::move(card));
    }
  }
  struct Weighted {
    double weight;
    Graph::EdgeRef edge;
  };
  std::vector<Weighted> candidates;
  for (const Graph::EdgeRef& e : graph.Edges()) {
    // A canvas edge must name two existing nodes, so edges with an end outside all communities are
    // left out.
    if (!placed[e.u] || !placed[e.v]) continue;
    const OrderedJson& a = graph.EdgeAttributes(e.edge);
    // An edge with no weight, or one that is not a number, counts as 1.
    double weight = 1.0;
    if (a.is_object()) {
      if (auto it = a.find("weight"); it != a.end() && it->is_number()) weight = it->get<double>();
    }
    candidates.push_back({weight, e});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Weighted& x, const Weighted& y) { return x.weight > y.weight; });
  // Cutting after the sort keeps the heaviest edges; among equal weights those that come first in
  // the graph survive.
  if (candidates.size() > kMaxCanvasEdges) candidates.resize(kMaxCanvasEdges);
  OrderedJson edges = OrderedJson::array();
  for (const Weighted& w : candidates) {
    const OrderedJson& a = graph.EdgeAttributes(w.edge.edge);
    const std::string u = graph.NodeId(w.edge.u);
    const std::string v = graph.NodeId(w.edge.v);
    const std::string relation = AttributeText(a, "relation");
    OrderedJson edge = OrderedJson::object();
    edge["id"] = "e_" + u + "_" + v;
    edge["fromNode"] = "n_" + u;
    edge["toNode"] = "n_" + v;
    edge["label"] = relation.empty() ? "[" + ConfidenceOf(a) + "]" : relation + " [" + ConfidenceOf(a) + "]";
    edges.push_back(std::move(edge));
  }
  OrderedJson doc = OrderedJson::object();
  doc["nodes"] = std::move(nodes);
  doc["edges"] = std::move(edges);
  return doc;
}

base::Error ToCanvas(const Graph& graph, const CommunityMap& communities, const std::string& output_path,
                     const CommunityLabels* community_labels,
                     const std::map<std::string, std::string>* node_filenames) {
  return WriteExportFile(output_path, GraphJsonText(CanvasDocument(graph, communities, community_labels, node_filenames),
                                                    JsonCharacters::kAsciiEscapes));
}

namespace {

// Characters XML 1.0 cannot carry are dropped; the rest escaped.
std::string XmlEscaped(std::string_view text) {
  // The GraphML header declares UTF-8, so broken sequences have to be repaired before the bytes
  // are copied.
  const std::string valid = base::ToValidUTF8(text);
  std::string out;
  // The bytes must be unsigned: as signed chars, those of multibyte characters would be negative
  // and fall under the control character test below.
  for (unsigned char c : valid) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // This break leaves the switch and not the loop, so only the one character is skipped.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
        out += static_cast<char>(c);
    }
  }
  return out;
}

enum class GraphMLType { kBoolean, kLong, kDouble, kString };

// Integers are tested before floats, and unsigned numbers count as integers too. Strings, lists
// and objects all end up as strings.
GraphMLType ValueType(const OrderedJson& v) {
  if (v.is_boolean()) return GraphMLType::kBoolean;
  if (v.is_number_integer()) return GraphMLType::kLong;
  if (v.is_number_float()) return GraphMLType::kDouble;
  return GraphMLType::kString;
}

// A key used by values of several types settles on the widest reading.
GraphMLType Widen(GraphMLType a, GraphMLType b) {
  // Long and double meet at double, any other mix becomes string. Nothing leads back from string,
  // so the order in which values are seen does not change the result.
  if (a == b) return a;
  if ((a == GraphMLType::kLong && b == GraphMLType::kDouble) || (a == GraphMLType::kDouble && b == GraphMLType::kLong)) {
    return GraphMLType::kDouble;
  }
  return GraphMLType::kString;
}

const char* TypeName(GraphMLType t) {
  switch (t) {
    case GraphMLType::kBoolean: return "boolean";
    case GraphMLType::kLong: return "long";
    case GraphMLType::kDouble: return "double";
    case GraphMLType::kString: break;
  }
  return "string";
}

std::string ValueText(const OrderedJson& v, GraphMLType as) {
  if (v.is_string()) return v.get<std::string>();
  // Lower case is the spelling a boolean key requires; under a key widened to string the value is
  // written as "True" or "False".
  if (v.is_boolean()) return as == GraphMLType::kBoolean ? (v.get<bool>() ? "true" : "false") : (v.get<bool>() ? "True" : "False");
  if (v.is_number_float()) return ShortestDecimal(v.get<double>());
  return base::Dump(v);
}

// Collects the attribute names of one domain, nodes or edges, and the type each must be declared
// with.
struct KeyTable {
  std::vector<std::string> names;  // first-seen order
  std::map<std::string, GraphMLType> types;
  void Note(const OrderedJson& attributes) {
    if (!attributes.is_object()) return;
    for (auto it = attributes.begin(); it != attributes.end(); ++it) {
      // An attribute that is null everywhere is never declared. The data lines skip nulls as well,
      // so they never ask for a key that is not there.
      if (it->is_null()) continue;
      const GraphMLType t = ValueType(*it);
      // For a known name emplace changes nothing and returns the existing entry, which is then
      // widened.
      auto [slot, inserted] = types.emplace(it.key(), t);
      if (inserted) {
        names.push_back(it.key());
      } else {
        slot->second = Widen(slot->second, t);
      }
    }
  }
};

}  // namespace

// Works in two passes: the key declarations stand ahead of the graph, so all attributes must be
// read and their types settled before the first data line is written.
std::string GraphMLText(const Graph& graph, const CommunityMap& communities) {
  const std::vector<int> community_of = CommunityIndex(graph, communities);
  std::vector<OrderedJson> node_attributes;
  node_attributes.reserve(graph.NodeCount());
  KeyTable node_keys;
  for (size_t n = 0; n < graph.NodeCount(); ++n) {
    // Works on a copy so that the community can be added without changing the graph. An attribute
    // already called "community" is replaced by the computed id.
    OrderedJson a = graph.NodeAttributes(n).is_object() ? graph.NodeAttributes(n) : OrderedJson::object();
    a["community"] = community_of[n];
    node_keys.Note(a);
    node_attributes.push_back(std::move(a));
  }
  const std::vector<Graph::EdgeRef> edges = graph.Edges();
  KeyTable edge_keys;
  for (const Graph::EdgeRef& e : edges) edge_keys.Note(graph.EdgeAttributes(e.edge));

  std::string out =
      "<?xml version='1.0' encoding='utf-8'?>\n"
      "<graphml xmlns=\"http://graphml.graphdrawing.org/xmlns\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:schemaLocation=\"http://graphml.graphdrawing.org/xmlns "
      "http://graphml.graphdrawing.org/xmlns/1.0/graphml.xsd\">\n";
  std::map<std::string, std::string> node_key_ids;
  std::map<std::string, std::string> edge_key_ids;
  // One counter serves both domains, so ids are unique in the whole document: three node keys take
  // d0 to d2 and the first edge key is d3. The id maps are separate because nodes and edges can
  // share a name.
  size_t next_key = 0;
  auto declare = [&](const KeyTable& keys, const char* domain, std::map<std::string, std::string>& ids) {
    for (const std::string& name : keys.names) {
      const std::string id = fmt::format("d{}", next_key++);
      ids[name] = id;
      out += fmt::format("  <key id=\"{}\" for=\"{}\" attr.name=\"{}\" attr.type=\"{}\" />\n", id, domain,
                         XmlEscaped(name), TypeName(keys.types.at(name)));
    }
  };
  declare(node_keys, "node", node_key_ids);
  declare(edge_keys, "edge", edge_key_ids);
  out += fmt::format("  <graph edgedefault=\"{}\">\n", graph.directed() ? "directed" : "undirected");
  auto data_lines = [&](const OrderedJson& attributes, const KeyTable& keys,
                        const std::map<std::string, std::string>& ids) {
    std::string lines;
    if (!attributes.is_object()) return lines;
    for (auto it = attributes.begin(); it != attributes.end(); ++it) {
      if (it->is_null()) continue;
      // Both lookups throw on an unknown name, so the attributes passed in must be the ones
      // already noted in this table.
      lines += fmt::format("      <data key=\"{}\">{}</data>\n", ids.at(it.key()),
                           XmlEscaped(ValueText(*it, keys.types.at(it.key()))));
    }
    return lines;
  };
  for (size_t n = 0; n < graph.NodeCount(); ++n) {
    out += fmt::format("    <node id=\"{}\">\n", XmlEscaped(graph.NodeId(n)));
    // Uses the copies from the first pass, as the graph's own attributes lack the added community.
    out += data_lines(node_attributes[n], node_keys, node_key_ids);
    out += "    </node>\n";
  }
  for (const Graph::EdgeRef& e : edges) {
    out += fmt::format("    <edge source=\"{}\" target=\"{}\">\n", XmlEscaped(graph.NodeId(e.u)),
                       XmlEscaped(graph.NodeId(e.v)));
    out += data_lines(graph.EdgeAttributes(e.edge), edge_keys, edge_key_ids);
    out += "    </edge>\n";
  }
  out += "  </graph>\n</graphml>\n";
  return out;
}

base::Error ToGraphML(const Graph& graph, const CommunityMap& communities, const std::string& output_path) {
  return WriteExportFile(output_path, GraphMLText(graph, communities));
}

base::Result<Neo4jPushCounts> PushToNeo4j(const Graph&, const std::string&, const std::string&, const std::string&,
                                          const CommunityMap*) {
  // The parameters are unnamed because none is read: no connection is tried, and the result holds
  // this error instead of counts.
  return base::Error::New("Neo4j driver is not installed");
}

base::Error ToSvg(const Graph&, const CommunityMap&, const std::string&, const CommunityLabels*, double, double) {
  // Returns before touching the output path, so no file is created.
  return base::Error::New("plotting library is not installed");
}

}  // namespace velmar::weftmap
