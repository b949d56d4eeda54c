/*
 * Answers lookups over a stored graph: query prints the surroundings of matching nodes, path the
 * shortest route between two nodes, explain one node with its neighbours. Each command parses its
 * arguments, checks and loads the graph file, matches text to nodes and returns a LookupOutput of
 * exit status, normal text and error text, printing nothing itself. Query and path rank nodes with
 * ScoreNodes, while explain takes the first hit of FindNodes; both compare normalised labels.
 * Nodes travel between the steps as indexes, which mean something only with the Graph they came
 * from.
 */
#include "weftmap/serve.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <limits>
#include <set>
#include <span>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "weftmap/export.h"
#include "weftmap/json_file.h"
#include "weftmap/sanitize.h"
#include "weftmap/validate.h"

namespace velmar::weftmap {

namespace fs = std::filesystem;

namespace {

// Counted in tokens, for which SubgraphToText allows three characters each: the default lets 6000
// characters through.
constexpr int64_t kDefaultQueryBudget = 2000;
constexpr size_t kQueryStartNodes = 5;
constexpr int64_t kQueryDepth = 2;
constexpr size_t kExplainNeighbours = 20;
constexpr std::string_view kDefaultLookupGraph = "weftmap-out/graph.json";

// The pointer refers into attributes and lasts only as long as that value does. Null stands for a
// missing key and for attributes that are not an object.
const base::OrderedJson* LookupMember(const base::OrderedJson& attributes, std::string_view key) {
  if (!attributes.is_object()) return nullptr;
  const auto it = attributes.find(key);
  return it == attributes.end() ? nullptr : &*it;
}

// The normalised label each node is matched by: the stored norm_label when
// present, else the label normalised here.
std::string NodeNormLabel(const Graph& graph, size_t node) {
  const base::OrderedJson& attributes = graph.NodeAttributes(node);
  // A norm_label that is empty or not a string is treated as absent.
  if (const base::OrderedJson* stored = LookupMember(attributes, "norm_label");
      stored != nullptr && stored->is_string() && !stored->get_ref<const std::string&>().empty()) {
    return stored->get<std::string>();
  }
  const base::OrderedJson* label = LookupMember(attributes, "label");
  if (label == nullptr || label->is_null()) return "";
  // A label that is not a string is matched by its JSON text, so the number 42 is found as "42".
  return NormalizeQueryText(label->is_string() ? label->get<std::string>() : base::Dump(*label));
}

// Degree first (highest first), node order among equals.
std::vector<size_t> ByDegree(const Graph& graph, std::vector<size_t> nodes) {
  // The index breaks ties, so the result does not depend on the order in which the nodes arrive.
  std::stable_sort(nodes.begin(), nodes.end(), [&](size_t a, size_t b) {
    const size_t da = graph.Degree(a);
    const size_t db = graph.Degree(b);
    return da != db ? da > db : a < b;
  });
  return nodes;
}

// A missing edge and a missing attribute both give "", which PathText relies on to leave out the
// confidence.
std::string EdgeAttribute(const Graph& graph, size_t from, size_t to, std::string_view key) {
  const std::optional<size_t> edge = graph.FindEdge(from, to);
  if (!edge) return "";
  return AttributeText(graph.EdgeAttributes(*edge), key);
}

// The options of all three commands. The budget stays text here because QueryCommand alone reads
// and checks it.
struct LookupArgs {
  std::vector<std::string> positional;
  std::string graph = std::string(kDefaultLookupGraph);
  std::optional<std::string> budget;
  bool budget_missing = false;
  bool dfs = false;
};

// Options may stand anywhere among the arguments, and the last of a repeated one wins. Unknown
// arguments starting with "--" are dropped without an error.
LookupArgs ParseLookupArgs(const std::vector<std::string>& args) {
  LookupArgs parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--graph") {
      // Stepping i consumes the value, so it is not taken as a positional argument too. A trailing
      // --graph without a value keeps the path set so far.
      if (i + 1 < args.size()) parsed.graph = args[++i];
    } else if (a.starts_with("--graph=")) {
      parsed.graph = a.substr(8);
    } else if (a == "--budget") {
      if (i + 1 < args.size()) {
        parsed.budget = args[++i];
      } else {
        // Recorded instead of ignored, so that QueryCommand can report the missing number.
        parsed.budget_missing = true;
      }
    } else if (a.starts_with("--budget=")) {
      parsed.budget = a.substr(9);
    } else if (a == "--dfs") {
      parsed.dfs = true;
    } else if (!a.starts_with("--")) {
      parsed.positional.push_back(a);
    }
  }
  return parsed;
}

// Takes an optional sign and ASCII digits, with space around them trimmed: " +15 " is 15, while
// "", "-", "1.5" and "12a" give no value.
std::optional<int64_t> ParseWholeNumber(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    // Tested before multiplying, so value * 10 + 9 cannot overflow. The price is a limit just
    // under the type's own: 9223372036854775799 is the largest number accepted.
    if (value > (std::numeric_limits<int64_t>::max() - 9) / 10) return std::nullopt;
    value = value * 10 + (t[i] - '0');
  }
  return negative ? -value : value;
}

// The file checks every lookup command makes before reading; json_only adds
// the suffix rule of query.
std::optional<LookupOutput> CheckLookupGraphFile(const std::string& absolute, bool json_only) {
  std::error_code ec;
  if (!fs::exists(absolute, ec)) return LookupOutput{1, "", "error: graph file not found: " + absolute + "\n"};
  if (json_only && !absolute.ends_with(".json")) {
    return LookupOutput{1, "", "error: graph file must be a .json file\n"};
  }
  return std::nullopt;
}

}  // namespace

std::string NormalizeQueryText(std::string_view text) { return NormLabel(text); }

// The root locale keeps the result independent of the user's language settings; under Turkish
// rules "I" would not become "i". The length is passed as an int32_t, so the text must stay below
// 2 GiB.
std::string LowerText(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Splits at Unicode white space, decoding one character at a time; runs of space, also at either
// end, produce no empty words.
std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (size_t i = 0; i < text.size();) {
    const base::DecodedRune r = base::DecodeRune(text, i);
    if (base::IsSpaceRune(r.rune)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before the next word
      // starts.
      current.clear();
    } else {
      current.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Null reads like a missing key, strings come without quotes, and other values as JSON text, so a
// community of 3 prints as "3".
std::string AttributeText(const base::OrderedJson& attributes, std::string_view key) {
  const base::OrderedJson* value = LookupMember(attributes, key);
  if (value == nullptr || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  return base::Dump(*value);
}

// The id steps in when the label is missing or null; a label that is an empty string is kept as it
// is.
std::string NodeLabelOrId(const Graph& graph, size_t node) {
  const base::OrderedJson* label = LookupMember(graph.NodeAttributes(node), "label");
  if (label == nullptr || label->is_null()) return graph.NodeId(node);
  return label->is_string() ? label->get<std::string>() : base::Dump(*label);
}

// Each term adds 1 when the normalised label contains it and 0.5 when the source path does. Two
// terms that are both in the label, one of them also in the path, score 2.5. Nodes scoring 0 are
// left out, so an empty result means no match.
std::vector<ScoredNode> ScoreNodes(const Graph& graph, const std::vector<std::string>& terms) {
  std::vector<std::string> normalised;
  normalised.reserve(terms.size());
  for (const std::string& t : terms) normalised.push_back(NormalizeQueryText(t));
  std::vector<ScoredNode> scored;
  for (size_t n = 0; n < graph.NodeCount(); ++n) {
    const std::string label = NodeNormLabel(graph, n);
    const std::string source = LowerText(AttributeText(graph.NodeAttributes(n), "source_file"));
    double score = 0;
    for (const std::string& t : normalised) {
      if (label.find(t) != std::string::npos) score += 1;
      if (source.find(t) != std::string::npos) score += 0.5;
    }
    if (score > 0) scored.push_back({score, n});
  }
  // Equal scores are ordered by id, greater first. PathCommand uses just the first entry, so this
  // rule decides which of several equal matches becomes an end of the path.
  std::stable_sort(scored.begin(), scored.end(), [&](const ScoredNode& a, const ScoredNode& b) {
    if (a.score != b.score) return a.score > b.score;
    return graph.NodeId(a.node) > graph.NodeId(b.node);
  });
  return scored;
}

// Walks level by level, so visited lists nearer nodes first; a depth of 2 reaches nodes up to two
// edges from a start. Starts that are repeated or out of range are skipped.
Traversal Bfs(const Graph& graph, const std::vector<size_t>& start, int64_t depth) {
  Traversal t;
  std::vector<char> visited(graph.NodeCount(), 0);
  std::vector<size_t> frontier;
  for (size_t s : start) {
    if (s < visited.size() && !visited[s]) {
      visited[s] = 1;
      frontier.push_back(s);
      t.visited.push_back(s);
    }
  }
  for (int64_t level = 0; level < depth && !frontier.empty(); ++level) {
    std::vector<size_t> next;
    // New nodes count as visited only once the level is finished. If A and B in the frontier both
    // lead to C, both edges are recorded while C is queued once. Marking C at once would lose the
    // second edge.
    std::vector<char> in_next(graph.NodeCount(), 0);
    for (size_t node : frontier) {
      for (const Graph::Adjacent& a : graph.Adjacency(node)) {
        if (visited[a.node]) continue;
        if (!in_next[a.node]) {
          in_next[a.node] = 1;
          next.push_back(a.node);
        }
        t.edges.emplace_back(node, a.node);
      }
    }
    for (size_t n : next) {
      visited[n] = 1;
      t.visited.push_back(n);
    }
    frontier = std::move(next);
  }
  return t;
}

// Uses its own stack instead of recursion, each entry carrying its distance from the start it came
// from.
Traversal Dfs(const Graph& graph, const std::vector<size_t>& start, int64_t depth) {
  Traversal t;
  std::vector<char> visited(graph.NodeCount(), 0);
  std::vector<std::pair<size_t, int64_t>> stack;
  // Pushed in reverse, so the first start is on top and is explored first.
  for (auto it = start.rbegin(); it != start.rend(); ++it) {
    if (*it < visited.size()) stack.emplace_back(*it, 0);
  }
  while (!stack.empty()) {
    const auto [node, d] = stack.back();
    stack.pop_back();
    // A node can be pushed several times before it is popped; the first pop wins and later copies
    // are dropped here, as are entries beyond the depth.
    if (visited[node] || d > depth) continue;
    visited[node] = 1;
    t.visited.push_back(node);
    for (const Graph::Adjacent& a : graph.Adjacency(node)) {
      if (visited[a.node]) continue;
      stack.emplace_back(a.node, d + 1);
      // Recorded when pushed, so an edge may lead to a node past the depth that is never visited.
      // SubgraphToText leaves such edges out.
      t.edges.emplace_back(node, a.node);
    }
  }
  return t;
}

// Writes the nodes by falling degree and then the edges, so cutting the text at its end costs
// edges first and the best connected nodes last.
std::string SubgraphToText(const Graph& graph, const std::vector<size_t>& nodes,
                           const std::vector<std::pair<size_t, size_t>>& edges, int64_t token_budget) {
  std::vector<char> member(graph.NodeCount(), 0);
  std::vector<size_t> unique;
  for (size_t n : nodes) {
    if (n < member.size() && !member[n]) {
      member[n] = 1;
      unique.push_back(n);
    }
  }
  std::vector<std::string> lines;
  for (size_t n : ByDegree(graph, std::move(unique))) {
    const base::OrderedJson& a = graph.NodeAttributes(n);
    lines.push_back(fmt::format("NODE {} [src={} loc={} community={}]", SanitizeLabel(NodeLabelOrId(graph, n)),
                                AttributeText(a, "source_file"), AttributeText(a, "source_location"),
                                AttributeText(a, "community")));
  }
  for (const auto& [from, to] : edges) {
    // The range tests come first because they protect the look-ups in member. An edge is printed
    // only if both its ends are among the nodes.
    if (from >= member.size() || to >= member.size() || !member[from] || !member[to]) continue;
    lines.push_back(fmt::format("EDGE {} --{} [{}]--> {}", SanitizeLabel(NodeLabelOrId(graph, from)),
                                EdgeAttribute(graph, from, to, "relation"), EdgeAttribute(graph, from, to, "confidence"),
                                SanitizeLabel(NodeLabelOrId(graph, to))));
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  // A negative budget counts as 0; converted to unsigned as it stands, it would become a huge
  // limit.
  const int64_t budget = std::max<int64_t>(token_budget, 0);
  const uint64_t char_budget = static_cast<uint64_t>(budget) * 3;
  // Both the test and the cut count characters, not bytes, so a multi-byte character is not split.
  // The notice is added on top of the budget.
  if (base::RuneCount(text) > char_budget) {
    text = base::TruncateRunes(text, static_cast<size_t>(char_budget));
    text += fmt::format("\n... (truncated to ~{} token budget)", budget);
  }
  return text;
}

// A label matches when it contains the text, an id only when it equals it. Hits come in node
// order, so the first one has the lowest index.
std::vector<size_t> FindNodes(const Graph& graph, std::string_view text) {
  const std::string wanted = NormalizeQueryText(text);
  std::vector<size_t> found;
  for (size_t n = 0; n < graph.NodeCount(); ++n) {
    if (NodeNormLabel(graph, n).find(wanted) != std::string::npos || LowerText(graph.NodeId(n)) == wanted) {
      found.push_back(n);
    }
  }
  return found;
}

// A breadth-first search in which parent also serves as the visited mark. Indexes out of range and
// unconnected nodes both give no value.
std::optional<std::vector<size_t>> ShortestPath(const Graph& graph, size_t from, size_t to) {
  if (from >= graph.NodeCount() || to >= graph.NodeCount()) return std::nullopt;
  if (from == to) return std::vector<size_t>{from};
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  std::vector<size_t> parent(graph.NodeCount(), kNone);
  // The start is its own parent, which marks it as seen so that no edge leads back into it.
  parent[from] = from;
  std::deque<size_t> queue{from};
  while (!queue.empty()) {
    const size_t node = queue.front();
    queue.pop_front();
    for (const Graph::Adjacent& a : graph.Adjacency(node)) {
      if (parent[a.node] != kNone) continue;
      parent[a.node] = node;
      // Nodes are discovered in order of distance, so the first time the target turns up the route
      // is already a shortest one and the search can stop.
      if (a.node == to) {
        std::vector<size_t> path{to};
        // Follows the parents from the target back to the start, which yields the path in reverse.
        for (size_t n = to; n != from;) {
          n = parent[n];
          path.push_back(n);
        }
        std::reverse(path.begin(), path.end());
        return path;
      }
      queue.push_back(a.node);
    }
  }
  return std::nullopt;
}

std::string PathText(const Graph& graph, const std::vector<size_t>& path) {
  // The steps are written edge by edge: a path of one node leaves the line
  // with its indent only.
  std::string steps = path.size() < 2 ? "" : NodeLabelOrId(graph, path.front());
  for (size_t i = 1; i < path.size(); ++i) {
    const std::string relation = EdgeAttribute(graph, path[i - 1], path[i], "relation");
    const std::string confidence = EdgeAttribute(graph, path[i - 1], path[i], "confidence");
    // One step reads "A --calls [high]--> B"; without a confidence it is "A --calls--> B".
    steps += " --" + relation + (confidence.empty() ? "" : " [" + confidence + "]") + "--> " +
             NodeLabelOrId(graph, path[i]);
  }
  // An empty path is handled apart because size() - 1 would wrap around to a huge number.
  const size_t hops = path.empty() ? 0 : path.size() - 1;
  return fmt::format("Shortest path ({} hops):\n  {}", hops, steps);
}

// For a file marked as a multigraph, repeated links are removed before NodeLinkGraph builds the
// graph. Other files are handed over as read.
base::Result<Graph> LoadLookupGraph(const std::string& path) {
  base::OrderedJson data = VELMAR_TRY(ReadJsonFile(path));
  if (data.is_object() && data.contains("multigraph") && data["multigraph"].is_boolean() &&
      data["multigraph"].get<bool>()) {
    const bool directed = data.contains("directed") && data["directed"].is_boolean() && data["directed"].get<bool>();
    // When both keys are present, "links" is used and "edges" is left alone.
    const char* key = data.contains("links") ? "links" : "edges";
    if (data.contains(key) && data[key].is_array()) {
      // The graph keeps one edge per pair; the first link of a pair stands.
      std::set<std::pair<std::string, std::string>> seen;
      base::OrderedJson kept = base::OrderedJson::array();
      for (auto& link : data[key]) {
        if (link.is_object() && link.contains("source") && link.contains("target")) {
          std::string u = IdText(link["source"]);
          std::string v = IdText(link["target"]);
          // Without direction, b-a is the same pair as a-b, so the ends are put in order before
          // the look-up. In a directed graph the two remain separate links.
          if (!directed && v < u) std::swap(u, v);
          if (!seen.emplace(std::move(u), std::move(v)).second) continue;
        }
        // Entries lacking a source or target also get here unfiltered, leaving it to NodeLinkGraph
        // to deal with them. The links are moved out, and the emptied array is replaced after the
        // loop.
        kept.push_back(std::move(link));
      }
      data[key] = std::move(kept);
    }
  }
  return VELMAR_TRY_WRAP(NodeLinkGraph(data), path);
}

// Works on the text of the path: dots are folded, links are not followed and the file need not
// exist. If the current folder cannot be read, the path comes back unchanged.
std::string AbsoluteGraphPath(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

LookupOutput QueryCommand(const std::vector<std::string>& args) {
  if (args.empty()) {
    return {1, "", "Usage: weftmap query \"<question>\" [--dfs] [--budget N] [--graph path]\n"};
  }
  // The first argument is taken as the question whatever it looks like; options are parsed from
  // the second on.
  const std::string& question = args.front();
  const LookupArgs parsed = ParseLookupArgs(std::vector<std::string>(args.begin() + 1, args.end()));
  // A leading --dfs is the question here and so never reaches ParseLookupArgs, which is why it is
  // tested separately.
  const bool dfs = parsed.dfs || question == "--dfs";
  int64_t budget = kDefaultQueryBudget;
  if (parsed.budget_missing) return {1, "", "error: --budget must be an integer\n"};
  if (parsed.budget) {
    const std::optional<int64_t> value = ParseWholeNumber(*parsed.budget);
    if (!value) return {1, "", "error: --budget must be an integer\n"};
    budget = *value;
  }
  const std::string graph_path = AbsoluteGraphPath(parsed.graph);
  if (std::optional<LookupOutput> refused = CheckLookupGraphFile(graph_path, true)) return *refused;
  base::Result<Graph> graph = LoadLookupGraph(graph_path);
  if (!graph.ok()) return {1, "", "error: could not load graph: " + graph.error().Message() + "\n"};

  std::vector<std::string> terms;
  for (const std::string& word : SplitWords(question)) {
    // Words of one or two characters are dropped: "how is it" leaves "how". Characters are
    // counted, not bytes, so accented letters do not lengthen a word.
    if (base::RuneCount(word) > 2) terms.push_back(LowerText(word));
  }
  const std::vector<ScoredNode> scored = ScoreNodes(*graph, terms);
  // A question made up of short words alone ends here too, since no terms means no scores. It
  // counts as an answer, with status 0.
  if (scored.empty()) return {0, "No matching nodes found.\n", ""};
  std::vector<size_t> start;
  // Up to five of the best matches become the starts, and the traversal goes two edges out from
  // them.
  for (size_t i = 0; i < scored.size() && i < kQueryStartNodes; ++i) start.push_back(scored[i].node);
  const Traversal t = dfs ? Dfs(*graph, start, kQueryDepth) : Bfs(*graph, start, kQueryDepth);
  return {0, SubgraphToText(*graph, t.visited, t.edges, budget) + "\n", ""};
}

namespace {

// Keeps short words, unlike QueryCommand, so a node called "db" can be named as an end of a path.
std::vector<std::string> LowerWords(std::string_view text) {
  std::vector<std::string> terms;
  for (const std::string& word : SplitWords(text)) terms.push_back(LowerText(word));
  return terms;
}

// The graph for path and explain: no suffix rule, and any load failure ends
// the command.
std::variant<Graph, LookupOutput> LoadForLookup(const std::string& graph) {
  const std::string graph_path = AbsoluteGraphPath(graph);
  if (std::optional<LookupOutput> refused = CheckLookupGraphFile(graph_path, false)) return *refused;
  base::Result<Graph> loaded = LoadLookupGraph(graph_path);
  if (!loaded.ok()) return LookupOutput{1, "", "error: could not load graph: " + loaded.error().Message() + "\n"};
  // Moved, so that the whole graph is not copied into the variant.
  return std::move(*loaded);
}

}  // namespace

// Each end is the best scoring node for its text. A text that matches nothing is an error with
// status 1, whereas two nodes without a connection are an ordinary answer with status 0.
LookupOutput PathCommand(const std::vector<std::string>& args) {
  const LookupArgs parsed = ParseLookupArgs(args);
  if (parsed.positional.size() < 2) {
    return {1, "", "Usage: weftmap path \"<source>\" \"<target>\" [--graph path]\n"};
  }
  const std::string& source = parsed.positional[0];
  const std::string& target = parsed.positional[1];
  std::variant<Graph, LookupOutput> loaded = LoadForLookup(parsed.graph);
  if (LookupOutput* failed = std::get_if<LookupOutput>(&loaded)) return *failed;
  // Refers into loaded, which therefore has to live until the output is built.
  const Graph& graph = std::get<Graph>(loaded);
  const std::vector<ScoredNode> from = ScoreNodes(graph, LowerWords(source));
  if (from.empty()) return {1, "", "No node matching '" + source + "' found.\n"};
  const std::vector<ScoredNode> to = ScoreNodes(graph, LowerWords(target));
  if (to.empty()) return {1, "", "No node matching '" + target + "' found.\n"};
  // Both texts may pick the same node; the path then has one node and prints as 0 hops.
  const std::optional<std::vector<size_t>> path = ShortestPath(graph, from.front().node, to.front().node);
  if (!path) return {0, "No path found between '" + source + "' and '" + target + "'.\n", ""};
  return {0, PathText(graph, *path) + "\n", ""};
}

LookupOutput ExplainCommand(const std::vector<std::string>& args) {
  const LookupArgs parsed = ParseLookupArgs(args);
  if (parsed.positional.empty()) return {1, "", "Usage: weftmap explain \"<node>\" [--graph path]\n"};
  const std::string& text = parsed.positional[0];
  std::variant<Graph, LookupOutput> loaded = LoadForLookup(parsed.graph);
  if (LookupOutput* failed = std::get_if<LookupOutput>(&loaded)) return *failed;
  const Graph& graph = std::get<Graph>(loaded);
  const std::vector<size_t> found = FindNodes(graph, text);
  // Status 0 here, whereas PathCommand reports an unmatched name as an error.
  if (found.empty()) return {0, "No node matching '" + text + "' found.\n", ""};
  const size_t node = found.front();
  const base::OrderedJson& a = graph.NodeAttributes(node);
  std::string source = AttributeText(a, "source_file") + " " + AttributeText(a, "source_location");
  while (!source.empty() && (source.back() == ' ' || source.back() == '\t')) source.pop_back();
  std::string out = fmt::format(
      "Node: {}\n  ID:        {}\n  Source:    {}\n  Type:      {}\n  Community: {}\n  Degree:    {}\n",
      NodeLabelOrId(graph, node), graph.NodeId(node), source, AttributeText(a, "file_type"),
      AttributeText(a, "community"), graph.Degree(node));
  const std::span<const Graph::Adjacent> adjacency = graph.Adjacency(node);
  if (!adjacency.empty()) {
    std::vector<size_t> order(adjacency.size());
    // The adjacency is a read-only view, so positions are sorted instead of entries. Neighbours of
    // equal degree keep their stored order.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      return graph.Degree(adjacency[x].node) > graph.Degree(adjacency[y].node);
    });
    out += fmt::format("\nConnections ({}):\n", adjacency.size());
    for (size_t i = 0; i < order.size() && i < kExplainNeighbours; ++i) {
      const Graph::Adjacent& n = adjacency[order[i]];
      const base::OrderedJson& e = graph.EdgeAttributes(n.edge);
      out += fmt::format("  --> {} [{}] [{}]\n", NodeLabelOrId(graph, n.node), AttributeText(e, "relation"),
                         AttributeText(e, "confidence"));
    }
    // The heading gives the full count while the list stops at twenty: with 23 neighbours the last
    // line says "... and 3 more".
    if (order.size() > kExplainNeighbours) out += fmt::format("  ... and {} more\n", order.size() - kExplainNeighbours);
  }
  return {0, out, ""};
}

}  // namespace velmar::weftmap
