// Exports of an assembled graph beside graph.json and graph.html: a Cypher
// script, an Obsidian vault and canvas, GraphML, and the two outputs that
// need components this program does not carry (a Neo4j client, a plotting
// library), which fail saying so. No command calls them.
//
// Note names agree with the report's links: a node's note is its label (the
// id when unlabelled) made file-safe as community names are, cut to 200
// bytes; of several nodes with one name the first keeps it and the later
// ones, in node order, get "_1", "_2", ...
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "weftmap/cluster.h"
#include "weftmap/graph.h"

namespace velmar::weftmap {

inline constexpr size_t kMaxNoteNameBytes = 200;
inline constexpr size_t kMaxCanvasEdges = 200;

using CommunityLabels = std::map<int, std::string>;

// Node index -> note name (without ".md"), for every node.
std::vector<std::string> NoteNames(const Graph& graph);

// The Cypher text (lines joined with LF) and the file written with it.
std::string CypherText(const Graph& graph);
base::Error ToCypher(const Graph& graph, const std::string& output_path);

// Writes the vault into output_dir (created when missing): one note per node,
// one per community, .obsidian/graph.json. Returns nodes + community notes.
base::Result<size_t> ToObsidian(const Graph& graph, const CommunityMap& communities, const std::string& output_dir,
                                const CommunityLabels* community_labels = nullptr,
                                const std::map<int, double>* cohesion = nullptr);

// The canvas document and the file written with it. node_filenames (node id
// -> note name) replaces the computed note names where it has an entry.
base::OrderedJson CanvasDocument(const Graph& graph, const CommunityMap& communities,
                                 const CommunityLabels* community_labels = nullptr,
                                 const std::map<std::string, std::string>* node_filenames = nullptr);
base::Error ToCanvas(const Graph& graph, const CommunityMap& communities, const std::string& output_path,
                     const CommunityLabels* community_labels = nullptr,
                     const std::map<std::string, std::string>* node_filenames = nullptr);

// GraphML of the graph with every node's community (-1 for none): typed keys
// per attribute name (boolean, long, double, else string; lists and objects as
// their JSON text).
std::string GraphMLText(const Graph& graph, const CommunityMap& communities);
base::Error ToGraphML(const Graph& graph, const CommunityMap& communities, const std::string& output_path);

struct Neo4jPushCounts {
  size_t nodes = 0;
  size_t edges = 0;
};
// Fails: "Neo4j driver is not installed".
base::Result<Neo4jPushCounts> PushToNeo4j(const Graph& graph, const std::string& uri, const std::string& user,
                                          const std::string& password, const CommunityMap* communities = nullptr);
// Fails: "plotting library is not installed".
base::Error ToSvg(const Graph& graph, const CommunityMap& communities, const std::string& output_path,
                  const CommunityLabels* community_labels = nullptr, double width_inches = 20,
                  double height_inches = 14);

}  // namespace velmar::weftmap
