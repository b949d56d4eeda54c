/*
 * Answers questions about one graph over a line-based JSON-RPC connection, as an MCP server. Serve
 * loads the graph once, then reads one request per line and writes at most one reply line for
 * each. Answer checks the envelope and picks the method; tool calls go on to GraphTools, which
 * reads its arguments through ToolArguments and returns plain text. Problems with the envelope
 * become JSON-RPC errors, while bad tool arguments are thrown as ToolFailure and turned into
 * result text. The graph, its community index and the tool list stay unchanged while requests are
 * served.
 */
#include "weftmap/graph_mcp_server.h"

#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/utf8.h"
#include "weftmap/analyze.h"
#include "weftmap/json_file.h"
#include "weftmap/report.h"
#include "weftmap/serve.h"

namespace velmar::weftmap {

namespace {

namespace fs = std::filesystem;
using base::OrderedJson;

constexpr std::string_view kMcpProtocolVersion = "2025-03-26";
// Checked on the raw text before parsing, so a deeply nested line never reaches the parser.
constexpr int kMaxRequestDepth = 64;
constexpr int64_t kMaxTraversalDepth = 6;
constexpr size_t kQueryGraphStartNodes = 3;

// A tool's failure, answered as "Error executing <tool>: <detail>".
struct ToolFailure {
  // Thrown by ToolArguments and caught in GraphTools::Call, which adds the tool's name.
  std::string detail;
};

// Callers that also set a default leave the description out here and add it afterwards, which puts
// it after the default in the output.
OrderedJson Property(std::string_view type, std::optional<std::string_view> description = std::nullopt) {
  OrderedJson p = OrderedJson::object();
  p["type"] = type;
  if (description) p["description"] = *description;
  return p;
}

OrderedJson ToolEntry(std::string_view name, std::string_view description, OrderedJson properties,
                      std::vector<std::string> required) {
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // Tools without mandatory arguments get no "required" key at all, rather than an empty list.
  if (!required.empty()) schema["required"] = required;
  OrderedJson tool = OrderedJson::object();
  tool["name"] = name;
  tool["description"] = description;
  tool["inputSchema"] = std::move(schema);
  return tool;
}

// These schemas only tell the client what to send; nothing here checks a call. The defaults (bfs,
// 3, 2000, 10, 8) are repeated where GraphTools reads the arguments, so a change to one must be
// made in both places. The names must likewise match those in GraphTools::Call.
OrderedJson GraphToolList() {
  OrderedJson tools = OrderedJson::array();
  {
    OrderedJson p = OrderedJson::object();
    p["question"] = Property("string", "Natural language question or keyword search");
    OrderedJson mode = OrderedJson::object();
    mode["type"] = "string";
    mode["enum"] = {"bfs", "dfs"};
    mode["default"] = "bfs";
    mode["description"] = "bfs=broad context, dfs=trace a specific path";
    p["mode"] = std::move(mode);
    OrderedJson depth = Property("integer");
    depth["default"] = 3;
    depth["description"] = "Traversal depth (1-6)";
    p["depth"] = std::move(depth);
    OrderedJson budget = Property("integer");
    budget["default"] = 2000;
    budget["description"] = "Max output tokens";
    p["token_budget"] = std::move(budget);
    tools.push_back(ToolEntry("query_graph",
                              "Search the knowledge graph using BFS or DFS. Returns relevant nodes and edges as text "
                              "context.",
                              std::move(p), {"question"}));
  }
  {
    OrderedJson p = OrderedJson::object();
    p["label"] = Property("string", "Node label or ID to look up");
    tools.push_back(ToolEntry("get_node", "Get full details for a specific node by label or ID.", std::move(p),
                              {"label"}));
  }
  {
    OrderedJson p = OrderedJson::object();
    p["label"] = Property("string");
    p["relation_filter"] = Property("string", "Optional: filter by relation type");
    tools.push_back(
        ToolEntry("get_neighbors", "Get all direct neighbors of a node with edge details.", std::move(p), {"label"}));
  }
  {
    OrderedJson p = OrderedJson::object();
    p["community_id"] = Property("integer", "Community ID (0-indexed by size)");
    tools.push_back(ToolEntry("get_community", "Get all nodes in a community by community ID.", std::move(p),
                              {"community_id"}));
  }
  {
    OrderedJson p = OrderedJson::object();
    OrderedJson top = Property("integer");
    top["default"] = 10;
    p["top_n"] = std::move(top);
    tools.push_back(ToolEntry("god_nodes",
                              "Return the most connected nodes - the core abstractions of the knowledge graph.",
                              std::move(p), {}));
  }
  tools.push_back(ToolEntry("graph_stats",
                            "Return summary statistics: node count, edge count, communities, confidence breakdown.",
                            OrderedJson::object(), {}));
  {
    OrderedJson p = OrderedJson::object();
    p["source"] = Property("string", "Source concept label or keyword");
    p["target"] = Property("string", "Target concept label or keyword");
    OrderedJson hops = Property("integer");
    hops["default"] = 8;
    hops["description"] = "Maximum hops to consider";
    p["max_hops"] = std::move(hops);
    tools.push_back(ToolEntry("shortest_path", "Find the shortest path between two concepts in the knowledge graph.",
                              std::move(p), {"source", "target"}));
  }
  return tools;
}

// Integer read of a JSON value the way a lenient client may send it: a whole
// number, a float without a fraction, or digits in a string.
std::optional<int64_t> IntegerValue(const OrderedJson& v) {
  if (v.is_number_integer()) {
    // An unsigned value too large for int64_t is clamped to the maximum instead of wrapping to a
    // negative number.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 3.0 passes and 3.5 does not. The bound of 9.0e18 lies just below 2^63, about 9.22e18, so the
    // cast that follows cannot overflow.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    const std::string_view s = base::TrimSpace(v.get_ref<const std::string&>());
    if (s.empty()) return std::nullopt;
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    // Refuses a lone sign. At most 18 characters are accepted, and 18 digits always fit in
    // int64_t, so stoll below cannot throw for range.
    if (i == s.size() || s.size() > 18) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k) {
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    }
    return std::stoll(std::string(s));
  }
  return std::nullopt;
}

// Typed reading of one call's arguments. It keeps a reference to the JSON, which must outlive it;
// Call creates it on the stack for the length of one call.
class ToolArguments {
 public:
  explicit ToolArguments(const OrderedJson& args) : args_(args) {}

  // The fallback covers only an absent argument. A value of the wrong type fails even when there
  // is a fallback, so a client's mistake is reported and not hidden.
  std::string String(std::string_view key, std::optional<std::string> fallback = std::nullopt) const {
    const OrderedJson* v = Find(key);
    if (v == nullptr) {
      if (fallback) return *fallback;
      throw ToolFailure{fmt::format("missing required argument '{}'", key)};
    }
    if (!v->is_string()) throw ToolFailure{fmt::format("argument '{}' must be a string", key)};
    return v->get<std::string>();
  }

  // Follows the same rules as String, but accepts every form IntegerValue does, so "3" and 3.0
  // both read as 3.
  int64_t Integer(std::string_view key, std::optional<int64_t> fallback = std::nullopt) const {
    const OrderedJson* v = Find(key);
    if (v == nullptr) {
      if (fallback) return *fallback;
      throw ToolFailure{fmt::format("missing required argument '{}'", key)};
    }
    const std::optional<int64_t> n = IntegerValue(*v);
    if (!n) throw ToolFailure{fmt::format("argument '{}' must be an integer", key)};
    return *n;
  }

 private:
  // An explicit null counts as absent, and so does everything when the arguments are not an
  // object. The pointer refers into args_.
  const OrderedJson* Find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    const auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  const OrderedJson& args_;
};

// Goes through IntegerValue, so 2, 2.0 and "2" in the graph file all mean the same community.
// Nodes without a usable value belong to none.
std::optional<int64_t> CommunityOf(const Graph& graph, size_t node) {
  const OrderedJson& a = graph.NodeAttributes(node);
  if (!a.is_object()) return std::nullopt;
  const auto it = a.find("community");
  if (it == a.end() || it->is_null() || it->is_boolean()) return std::nullopt;
  return IntegerValue(*it);
}

// Owns the graph and answers each tool with text. The methods are const and keep nothing between
// calls, so the order of calls does not matter.
class GraphTools {
 public:
  explicit GraphTools(Graph graph) : graph_(std::move(graph)) {
    // Nodes are visited in index order, so each community lists its members in that order too.
    for (size_t n = 0; n < graph_.NodeCount(); ++n) {
      if (std::optional<int64_t> c = CommunityOf(graph_, n)) communities_[*c].push_back(n);
    }
  }

  // Always returns text: an unknown name or a ToolFailure becomes a message in the same string,
  // and Answer wraps it like any other result.
  std::string Call(std::string_view name, const OrderedJson& arguments) const {
    const ToolArguments args(arguments);
    try {
      if (name == "query_graph") return QueryGraph(args);
      if (name == "get_node") return GetNode(args);
      if (name == "get_neighbors") return GetNeighbors(args);
      if (name == "get_community") return GetCommunity(args);
      if (name == "god_nodes") return GodNodesText(args);
      if (name == "graph_stats") return GraphStats();
      if (name == "shortest_path") return ShortestPathText(args);
    } catch (const ToolFailure& failure) {
      return fmt::format("Error executing {}: {}", name, failure.detail);
    }
    return fmt::format("Unknown tool: {}", name);
  }

 private:
  // Scores the nodes against the words of the question, takes the best-placed few as starting
  // points, walks outwards from them and prints what was reached.
  std::string QueryGraph(const ToolArguments& args) const {
    const std::string question = args.String("question");
    const std::string mode = args.String("mode", "bfs");
    // A depth above the cap is lowered, not refused: 9 runs as 6, and the reply shows the lowered
    // value.
    const int64_t depth = std::min(args.Integer("depth", 3), kMaxTraversalDepth);
    const int64_t budget = args.Integer("token_budget", 2000);
    std::vector<std::string> terms;
    for (const std::string& w : SplitWords(question)) {
      // Drops words of one or two characters, such as "of" and "is". The length is counted in
      // characters, so a short non-ASCII word is not kept merely for its many bytes.
      if (base::RuneCount(w) > 2) terms.push_back(LowerText(w));
    }
    const std::vector<ScoredNode> scored = ScoreNodes(graph_, terms);
    if (scored.empty()) return "No matching nodes found.";
    std::vector<size_t> start;
    std::string labels;
    // Takes the first entries in the order ScoreNodes returned them, at most three. The labels
    // collected here go into the reply's heading.
    for (size_t i = 0; i < scored.size() && i < kQueryGraphStartNodes; ++i) {
      start.push_back(scored[i].node);
      if (i > 0) labels += ", ";
      labels += "'" + NodeLabelOrId(graph_, scored[i].node) + "'";
    }
    // Only the exact text "dfs" selects depth first; everything else runs breadth first.
    const Traversal t = mode == "dfs" ? Dfs(graph_, start, depth) : Bfs(graph_, start, depth);
    std::string upper = mode;
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // The number of nodes found is that of the whole traversal; the token budget is handed only to
    // the text below the heading.
    return fmt::format("Traversal: {} depth={} | Start: [{}] | {} nodes found\n\n{}", upper, depth, labels,
                       t.visited.size(), SubgraphToText(graph_, t.visited, t.edges, budget));
  }

  // Returns the first match in node order. Part of a label is enough, but an ID must match whole;
  // both comparisons ignore case.
  std::string GetNode(const ToolArguments& args) const {
    const std::string text = LowerText(args.String("label"));
    for (size_t n = 0; n < graph_.NodeCount(); ++n) {
      const std::string label = LowerText(AttributeText(graph_.NodeAttributes(n), "label"));
      if (label.find(text) != std::string::npos || LowerText(graph_.NodeId(n)) == text) {
        const OrderedJson& a = graph_.NodeAttributes(n);
        return fmt::format("Node: {}\n  ID: {}\n  Source: {} {}\n  Type: {}\n  Community: {}\n  Degree: {}",
                           NodeLabelOrId(graph_, n), graph_.NodeId(n), AttributeText(a, "source_file"),
                           AttributeText(a, "source_location"), AttributeText(a, "file_type"),
                           AttributeText(a, "community"), graph_.Degree(n));
      }
    }
    return fmt::format("No node matching '{}' found.", text);
  }

  // When several nodes match, only the first one FindNodes returns is described.
  std::string GetNeighbors(const ToolArguments& args) const {
    const std::string text = LowerText(args.String("label"));
    const std::string filter = LowerText(args.String("relation_filter", ""));
    const std::vector<size_t> found = FindNodes(graph_, text);
    if (found.empty()) return fmt::format("No node matching '{}' found.", text);
    const size_t node = found.front();
    std::string out = fmt::format("Neighbors of {}:", NodeLabelOrId(graph_, node));
    for (const Graph::Adjacent& a : graph_.Adjacency(node)) {
      const OrderedJson& e = graph_.EdgeAttributes(a.edge);
      const std::string relation = AttributeText(e, "relation");
      // The filter matches part of the relation, ignoring case: "contain" keeps "contains". An
      // empty filter keeps every edge.
      if (!filter.empty() && LowerText(relation).find(filter) == std::string::npos) continue;
      out += fmt::format("\n  --> {} [{}] [{}]", NodeLabelOrId(graph_, a.node), relation,
                         AttributeText(e, "confidence"));
    }
    return out;
  }

  std::string GetCommunity(const ToolArguments& args) const {
    // There is no fallback, so a missing ID ends the call with a ToolFailure.
    const int64_t id = args.Integer("community_id");
    const auto it = communities_.find(id);
    if (it == communities_.end() || it->second.empty()) return fmt::format("Community {} not found.", id);
    std::string out = fmt::format("Community {} ({} nodes):", id, it->second.size());
    for (size_t n : it->second) {
      out += fmt::format("\n  {} [{}]", NodeLabelOrId(graph_, n), AttributeText(graph_.NodeAttributes(n), "source_file"));
    }
    return out;
  }

  std::string GodNodesText(const ToolArguments& args) const {
    const int64_t top = args.Integer("top_n", 10);
    std::string out = "God nodes (most connected):";
    size_t rank = 0;
    // A negative count is turned into 0 first, because converting -1 to size_t would ask for an
    // enormous number of nodes.
    for (const GodNode& g : GodNodes(graph_, top < 0 ? 0 : static_cast<size_t>(top))) {
      out += fmt::format("\n  {}. {} - {} edges", ++rank, g.label, g.degree);
    }
    return out;
  }

  // An edge whose confidence is missing or not a string counts as EXTRACTED. Other strings count
  // in none of the three groups, so the percentages need not add up to 100.
  std::string GraphStats() const {
    size_t extracted = 0;
    size_t inferred = 0;
    size_t ambiguous = 0;
    for (const Graph::EdgeRef& e : graph_.Edges()) {
      const OrderedJson& a = graph_.EdgeAttributes(e.edge);
      const auto c = a.is_object() ? a.find("confidence") : a.end();
      const std::string confidence = (a.is_object() && c != a.end() && c->is_string()) ? c->get<std::string>()
                                                                                        : std::string("EXTRACTED");
      if (confidence == "EXTRACTED") ++extracted;
      if (confidence == "INFERRED") ++inferred;
      if (confidence == "AMBIGUOUS") ++ambiguous;
    }
    // With no edges the total is set to 1 to avoid dividing by zero; the three counts are then 0.
    const double total = graph_.EdgeCount() == 0 ? 1.0 : static_cast<double>(graph_.EdgeCount());
    auto share = [&](size_t count) { return WholePercent(static_cast<double>(count), total); };
    return fmt::format("Nodes: {}\nEdges: {}\nCommunities: {}\nEXTRACTED: {}%\nINFERRED: {}%\nAMBIGUOUS: {}%\n",
                       graph_.NodeCount(), graph_.EdgeCount(), communities_.size(), share(extracted),
                       share(inferred), share(ambiguous));
  }

  std::string ShortestPathText(const ToolArguments& args) const {
    const std::string source = args.String("source");
    const std::string target = args.String("target");
    const int64_t max_hops = args.Integer("max_hops", 8);
    // Unlike QueryGraph this keeps short words, so a concept named with one or two letters can
    // still be looked up.
    auto words = [](const std::string& text) {
      std::vector<std::string> terms;
      for (const std::string& w : SplitWords(text)) terms.push_back(LowerText(w));
      return terms;
    };
    const std::vector<ScoredNode> from = ScoreNodes(graph_, words(source));
    if (from.empty()) return fmt::format("No node matching source '{}' found.", source);
    const std::vector<ScoredNode> to = ScoreNodes(graph_, words(target));
    if (to.empty()) return fmt::format("No node matching target '{}' found.", target);
    // Uses only the first-placed match on each side; other candidates are not tried when these two
    // are unconnected.
    const std::optional<std::vector<size_t>> path = ShortestPath(graph_, from.front().node, to.front().node);
    if (!path) {
      return fmt::format("No path found between '{}' and '{}'.", NodeLabelOrId(graph_, from.front().node),
                         NodeLabelOrId(graph_, to.front().node));
    }
    // The path lists nodes, so four nodes make three hops. The limit is applied after the search,
    // which lets the reply say how long the path is; a path of exactly max_hops is accepted.
    const int64_t hops = static_cast<int64_t>(path->size()) - 1;
    if (hops > max_hops) return fmt::format("Path exceeds max_hops={} ({} hops found).", max_hops, hops);
    return PathText(graph_, *path);
  }

  Graph graph_;
  // Node indices by community ID, filled once in the constructor. They are valid only as long as
  // graph_ keeps its nodes and their order.
  std::map<int64_t, std::vector<size_t>> communities_;
};

// Messages are separated by newlines, so each must take exactly one line. The flush matters
// because a client waits for the reply before going on, and a buffered stream could hold it back.
void WriteMessage(std::FILE* out, const OrderedJson& message) {
  std::string line = base::Dump(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

// The id is null when the request's own id could not be read.
OrderedJson ErrorReply(const OrderedJson& id, int code, std::string_view message) {
  OrderedJson reply = OrderedJson::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["error"] = {{"code", code}, {"message", message}};
  return reply;
}

OrderedJson ResultReply(const OrderedJson& id, OrderedJson result) {
  OrderedJson reply = OrderedJson::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["result"] = std::move(result);
  return reply;
}

// One request line; nullopt for notifications and anything that needs no
// answer.
std::optional<OrderedJson> Answer(const GraphTools& tools, const OrderedJson& tool_list, std::string_view line) {
  // The checks run from the outside in: nesting, syntax, envelope, then method. Until the envelope
  // is known to be an object there is no id to echo, so these early errors carry null.
  if (JsonNestedDeeperThan(line, kMaxRequestDepth)) return ErrorReply(nullptr, -32700, "Parse error");
  base::Result<OrderedJson> parsed = base::ParseOrderedJson(line);
  if (!parsed.ok()) return ErrorReply(nullptr, -32700, "Parse error");
  const OrderedJson& request = *parsed;
  // An array is refused here as well, so batches of requests are not supported.
  if (!request.is_object()) return ErrorReply(nullptr, -32600, "Invalid Request");
  // Only a string or a number counts as an id. A request with a null id is therefore treated as a
  // notification.
  const bool has_id = request.contains("id") && (request["id"].is_string() || request["id"].is_number());
  const OrderedJson id = has_id ? request["id"] : OrderedJson(nullptr);
  // Comes before the notification check, so an object with neither a method nor an id still gets
  // an error, with a null id.
  if (!request.contains("method") || !request["method"].is_string()) {
    // A reply from the client, or garbage: answer only what asked for one.
    if (request.contains("result") || request.contains("error")) return std::nullopt;
    return ErrorReply(id, -32600, "Invalid Request");
  }
  const std::string& method = request["method"].get_ref<const std::string&>();
  if (!has_id) return std::nullopt;  // notifications (initialized, cancelled) need no answer
  if (method == "initialize") {
    OrderedJson result = OrderedJson::object();
    // The same version is sent whatever version the client asked for.
    result["protocolVersion"] = kMcpProtocolVersion;
    // The empty object announces that tools are offered, without further options.
    result["capabilities"] = {{"tools", OrderedJson::object()}};
    result["serverInfo"] = {{"name", "weftmap"}, {"version", "1.0.0"}};
    return ResultReply(id, std::move(result));
  }
  if (method == "ping") return ResultReply(id, OrderedJson::object());
  if (method == "tools/list") return ResultReply(id, {{"tools", tool_list}});
  if (method == "tools/call") {
    // Missing params are read as an empty object, which then fails the name check below with
    // -32602.
    const OrderedJson params = request.contains("params") ? request["params"] : OrderedJson::object();
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
      return ErrorReply(id, -32602, "Invalid params: tool name required");
    }
    // A call without arguments gets an empty object, so tools whose arguments are all optional
    // still work.
    const OrderedJson arguments = params.contains("arguments") ? params["arguments"] : OrderedJson::object();
    OrderedJson item = OrderedJson::object();
    item["type"] = "text";
    item["text"] = tools.Call(params["name"].get_ref<const std::string&>(), arguments);
    OrderedJson result = OrderedJson::object();
    result["content"] = OrderedJson::array({std::move(item)});
    result["isError"] = false;
    return ResultReply(id, std::move(result));
  }
  return ErrorReply(id, -32601, "Method not found");
}

// An empty line is blank too. Accepting '\r' covers clients that end lines with CRLF; '\n' never
// gets here because the reading loop takes it as the separator.
bool BlankLine(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

}  // namespace

// Runs until the input ends and then returns 0. Start-up problems go to err and return 1 before
// anything is written to out, which carries only protocol messages.
int Serve(const std::string& graph_path, std::FILE* in, std::FILE* out, std::FILE* err) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(graph_path, ec);
  // If the absolute path cannot be worked out, the path as given is used for both the messages and
  // the loading.
  const std::string shown = ec ? graph_path : absolute.lexically_normal().string();
  // Tests the text as given, before the file is looked for; the match is case-sensitive.
  if (!graph_path.ends_with(".json")) {
    fmt::print(err, "error: Graph path must be a .json file, got: '{}'\n", graph_path);
    return 1;
  }
  if (!fs::exists(shown, ec)) {
    fmt::print(err, "error: Graph file not found: {}\n", shown);
    return 1;
  }
  base::Result<Graph> graph = LoadLookupGraph(shown);
  if (!graph.ok()) {
    fmt::print(err, "error: graph.json is corrupted ({}). Re-run velmar-weftmap update to rebuild.\n",
               graph.error().Message());
    return 1;
  }
  const GraphTools tools(std::move(*graph));
  // Built once and copied into each tools/list reply.
  const OrderedJson tool_list = GraphToolList();

  std::string line;
  bool overlong = false;
  // The loop has no end condition because the end of input must first pass through the body: a
  // last line without a newline is still answered before the break.
  for (int c = std::fgetc(in);; c = std::fgetc(in)) {
    if (c != EOF && c != '\n') {
      // Bytes beyond the limit are read but dropped. Memory stays bounded, and the next request
      // still starts at the right place.
      if (line.size() < kMaxMcpLineBytes) {
        line.push_back(static_cast<char>(c));
      } else {
        overlong = true;
      }
      continue;
    }
    // Checked first, because line then holds only the beginning of the request and must not be
    // parsed.
    if (overlong) {
      WriteMessage(out, ErrorReply(nullptr, -32700, "Parse error: request line too long"));
    } else if (!BlankLine(line)) {
      if (std::optional<OrderedJson> reply = Answer(tools, tool_list, line)) WriteMessage(out, *reply);
    }
    // Both must be reset for every line, or one overlong request would cause all later ones to be
    // refused.
    line.clear();
    overlong = false;
    if (c == EOF) break;
  }
  return 0;
}

}  // namespace velmar::weftmap
