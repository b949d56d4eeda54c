/*
 * Keeps a graph in vectors addressed by node and edge number, with two hash maps leading from an
 * id or a node pair to its number. AddNode and AddEdge look in those maps first and either append
 * a new entry or merge attributes into the one found. No method removes a node or an edge, so
 * numbers stay valid while the graph grows. Edges reads the adjacency lists, and ToUndirected
 * builds its copy from that enumeration, while Subgraph filters the stored vectors directly to
 * keep their order.
 */
#include "weftmap/graph.h"

#include <cstdint>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace velmar::weftmap {

namespace {

// Pairs as one 64-bit key; node counts stay far below 2^32.
uint64_t GraphPairKey(size_t u, size_t v) { return (static_cast<uint64_t>(u) << 32) | static_cast<uint64_t>(v); }

// Existing keys keep their place and new ones go to the end: {a:1, b:2} merged with {b:3, c:4}
// gives {a:1, b:3, c:4}.
void MergeAttributes(base::OrderedJson& into, const base::OrderedJson& from) {
  if (!from.is_object()) return;
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

// The same for attributes the caller gives up: a fresh object takes them whole.
void MergeAttributes(base::OrderedJson& into, base::OrderedJson&& from) {
  if (!from.is_object()) return;
  if (into.empty()) {
    into = std::move(from);
    return;
  }
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = std::move(it.value());
}

}  // namespace

// ids, node_attributes, adjacency and in_degree have one entry per node and must grow together.
// index maps ids[n] back to n, and edge_index maps the key of edges[e] back to e.
struct Graph::Impl {
  bool directed = false;
  std::vector<std::string> ids;
  std::unordered_map<std::string, size_t> index;
  std::vector<base::OrderedJson> node_attributes;
  std::vector<std::vector<Adjacent>> adjacency;  // successors when directed
  std::vector<size_t> in_degree;                 // directed only
  // Keeps the ends in the order of the first AddEdge, even where the key sorts them.
  struct Edge {
    size_t u;
    size_t v;
    base::OrderedJson attributes;
  };
  std::vector<Edge> edges;
  std::unordered_map<uint64_t, size_t> edge_index;
  base::OrderedJson attributes = base::OrderedJson::object();

  // Undirected pairs are sorted, so (5, 2) and (2, 5) share the key 2 << 32 | 5; in a directed
  // graph they are two edges.
  uint64_t Key(size_t u, size_t v) const {
    if (!directed && v < u) std::swap(u, v);
    return GraphPairKey(u, v);
  }
};

Graph::Graph(bool directed) : impl_(std::make_unique<Impl>()) { impl_->directed = directed; }
Graph::~Graph() = default;
Graph::Graph(const Graph& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
Graph& Graph::operator=(const Graph& other) {
  // The copy is complete before the old Impl is released, so a copy that throws leaves this graph
  // as it was.
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}
// The graph moved from is left without an Impl: it can be assigned to or destroyed, but other
// calls on it would dereference null.
Graph::Graph(Graph&& other) noexcept = default;
Graph& Graph::operator=(Graph&& other) noexcept = default;

bool Graph::directed() const { return impl_->directed; }
size_t Graph::NodeCount() const { return impl_->ids.size(); }
size_t Graph::EdgeCount() const { return impl_->edges.size(); }

size_t Graph::AddNode(const std::string& id, const base::OrderedJson& attributes) {
  const size_t node = AddNode(id);
  MergeAttributes(impl_->node_attributes[node], attributes);
  return node;
}

size_t Graph::AddNode(const std::string& id, base::OrderedJson&& attributes) {
  const size_t node = AddNode(id);
  MergeAttributes(impl_->node_attributes[node], std::move(attributes));
  return node;
}

size_t Graph::AddNode(const std::string& id) {
  Impl& g = *impl_;
  // The next free number is offered as the value; for a known id try_emplace ignores it and
  // returns the stored one.
  auto [it, added] = g.index.try_emplace(id, g.ids.size());
  if (added) {
    g.ids.push_back(id);
    g.node_attributes.push_back(base::OrderedJson::object());
    g.adjacency.emplace_back();
    g.in_degree.push_back(0);
  }
  return it->second;
}

std::optional<size_t> Graph::FindNode(std::string_view id) const {
  // The map is keyed by std::string and has no lookup by view, so a temporary string is made.
  auto it = impl_->index.find(std::string(id));
  if (it == impl_->index.end()) return std::nullopt;
  return it->second;
}

const std::string& Graph::NodeId(size_t node) const { return impl_->ids.at(node); }
// The reference points into a vector, so adding another node may invalidate it. An index out of
// range throws std::out_of_range.
base::OrderedJson& Graph::NodeAttributes(size_t node) { return impl_->node_attributes.at(node); }
const base::OrderedJson& Graph::NodeAttributes(size_t node) const { return impl_->node_attributes.at(node); }

size_t Graph::AddEdge(size_t u, size_t v, const base::OrderedJson& attributes) {
  // The temporary object selects the overload below, which creates or finds the edge; merging an
  // empty object changes nothing, and the real attributes are copied in afterwards.
  const size_t edge = AddEdge(u, v, base::OrderedJson::object());
  MergeAttributes(impl_->edges[edge].attributes, attributes);
  return edge;
}

// Both ends must already be nodes of this graph, as no node is created here.
size_t Graph::AddEdge(size_t u, size_t v, base::OrderedJson&& attributes) {
  Impl& g = *impl_;
  auto [it, added] = g.edge_index.try_emplace(g.Key(u, v), g.edges.size());
  if (added) {
    g.edges.push_back({u, v, base::OrderedJson::object()});
    // An undirected edge goes into both ends' lists, but a loop only once, so Edges lists it once
    // and Degree has to count it double.
    g.adjacency.at(u).push_back({v, it->second});
    if (g.directed) {
      g.in_degree.at(v) += 1;
    } else if (u != v) {
      g.adjacency.at(v).push_back({u, it->second});
    }
  }
  MergeAttributes(g.edges[it->second].attributes, std::move(attributes));
  return it->second;
}

std::optional<size_t> Graph::FindEdge(size_t u, size_t v) const {
  auto it = impl_->edge_index.find(impl_->Key(u, v));
  if (it == impl_->edge_index.end()) return std::nullopt;
  return it->second;
}

base::OrderedJson& Graph::EdgeAttributes(size_t edge) { return impl_->edges.at(edge).attributes; }
const base::OrderedJson& Graph::EdgeAttributes(size_t edge) const { return impl_->edges.at(edge).attributes; }

std::vector<Graph::EdgeRef> Graph::Edges() const {
  const Impl& g = *impl_;
  std::vector<EdgeRef> out;
  out.reserve(g.edges.size());
  for (size_t n = 0; n < g.adjacency.size(); ++n) {
    // An undirected edge added as (5, 2) is found at node 2 and listed as u = 2, v = 5.
    for (const Adjacent& a : g.adjacency[n]) {
      // Undirected: an edge to an earlier node was listed from that node.
      if (g.directed || a.node >= n) out.push_back({n, a.node, a.edge});
    }
  }
  return out;
}

std::span<const Graph::Adjacent> Graph::Adjacency(size_t node) const { return impl_->adjacency.at(node); }

size_t Graph::Degree(size_t node) const {
  const Impl& g = *impl_;
  size_t degree = 0;
  // A directed loop needs no special case: it gives one successor entry and one in-degree, again
  // two.
  for (const Adjacent& a : g.adjacency.at(node)) degree += (!g.directed && a.node == node) ? 2 : 1;
  if (g.directed) degree += g.in_degree[node];
  return degree;
}

Graph Graph::Subgraph(std::span<const size_t> nodes) const {
  const Impl& g = *impl_;
  // SIZE_MAX marks a node left out. Wanted nodes are first marked 0 and get their real number in
  // the loop over all nodes, so {4, 1, 4} maps 1 to 0 and 4 to 1.
  std::vector<size_t> new_index(g.ids.size(), SIZE_MAX);
  for (size_t n : nodes) {
    // Indices beyond the graph are ignored.
    if (n < g.ids.size()) new_index[n] = 0;
  }
  Graph sub(g.directed);
  Impl& s = *sub.impl_;
  for (size_t n = 0; n < g.ids.size(); ++n) {
    if (new_index[n] == SIZE_MAX) continue;
    new_index[n] = s.ids.size();
    s.index.emplace(g.ids[n], s.ids.size());
    s.ids.push_back(g.ids[n]);
    s.node_attributes.push_back(g.node_attributes[n]);
    s.adjacency.emplace_back();
    s.in_degree.push_back(0);
  }
  // Edges keep their relative numbering; adjacencies are filtered, not rebuilt,
  // so each kept node sees its neighbours in the original order.
  std::vector<size_t> new_edge(g.edges.size(), SIZE_MAX);
  for (size_t e = 0; e < g.edges.size(); ++e) {
    const Impl::Edge& edge = g.edges[e];
    // An edge stays only when both ends do. If edge 1 of 0, 1, 2 goes, edge 2 becomes 1.
    if (new_index[edge.u] == SIZE_MAX || new_index[edge.v] == SIZE_MAX) continue;
    new_edge[e] = s.edges.size();
    s.edge_index.emplace(s.Key(new_index[edge.u], new_index[edge.v]), s.edges.size());
    s.edges.push_back({new_index[edge.u], new_index[edge.v], edge.attributes});
    if (g.directed) s.in_degree[new_index[edge.v]] += 1;
  }
  for (size_t n = 0; n < g.ids.size(); ++n) {
    if (new_index[n] == SIZE_MAX) continue;
    for (const Adjacent& a : g.adjacency[n]) {
      // A kept neighbour means that both ends are kept, so new_edge holds a real number here.
      if (new_index[a.node] != SIZE_MAX) s.adjacency[new_index[n]].push_back({new_index[a.node], new_edge[a.edge]});
    }
  }
  s.attributes = g.attributes;
  return sub;
}

Graph Graph::ToUndirected() const {
  if (!impl_->directed) return *this;
  const Impl& g = *impl_;
  Graph out(false);
  for (size_t n = 0; n < g.ids.size(); ++n) out.AddNode(g.ids[n], g.node_attributes[n]);
  // Nodes were added in number order, so u and v mean the same nodes in the copy. Edges 1->2 and
  // 2->1 merge into one, and edge numbers follow the enumeration, not the source graph.
  for (const EdgeRef& e : Edges()) out.AddEdge(e.u, e.v, g.edges[e.edge].attributes);
  out.impl_->attributes = g.attributes;
  return out;
}

base::OrderedJson& Graph::Attributes() { return impl_->attributes; }
const base::OrderedJson& Graph::Attributes() const { return impl_->attributes; }

}  // namespace velmar::weftmap
