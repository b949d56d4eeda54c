// Graph: the simple attributed graph the builder assembles and analyses.
//
// Undirected or directed, at most one edge per pair of nodes (in a directed
// graph one per ordered pair), loops allowed. Nodes are keyed by their id
// text and numbered 0, 1, 2, ... in the order they were first added; that
// number is the node's index everywhere (igraph's vertex ids inside the
// algorithms are the same numbers). Each node's adjacency keeps the order in
// which its edges were first added, so every enumeration below is fixed by
// the order of additions alone.
//
// Edge enumeration (Edges()): node by node in node order, each node's
// adjacency in order; an undirected edge is listed once, from the end that
// comes first in node order, so the direction in which it was added survives
// only in its attributes. A directed edge is listed from its source.
//
// Attributes are JSON objects that keep their key order (the order of the
// record that gave them). The graph's own attributes are one more object.
//
// Not thread-safe: const methods may be called from many threads; anything
// else needs external synchronisation.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"

namespace velmar::weftmap {

class Graph {
 public:
  // One entry of a node's adjacency: the node at the other end and the edge.
  struct Adjacent {
    size_t node;
    size_t edge;
  };
  // One edge in enumeration order: its ends as listed and its index.
  struct EdgeRef {
    size_t u;
    size_t v;
    size_t edge;
  };

  explicit Graph(bool directed = false);
  ~Graph();
  Graph(const Graph& other);
  Graph& operator=(const Graph& other);
  Graph(Graph&& other) noexcept;
  Graph& operator=(Graph&& other) noexcept;

  bool directed() const;
  size_t NodeCount() const;
  size_t EdgeCount() const;

  // Adds the node, or for an id already present merges into it: members of
  // `attributes` (an object; anything else adds none) replace those of the
  // same name, the others stay. Returns the node's index.
  size_t AddNode(const std::string& id, const base::OrderedJson& attributes);
  size_t AddNode(const std::string& id, base::OrderedJson&& attributes);
  size_t AddNode(const std::string& id);
  std::optional<size_t> FindNode(std::string_view id) const;
  const std::string& NodeId(size_t node) const;
  base::OrderedJson& NodeAttributes(size_t node);
  const base::OrderedJson& NodeAttributes(size_t node) const;

  // Adds the edge u-v (u->v when directed), or when the pair already has one
  // merges `attributes` into it the way AddNode does. Returns the edge index
  // (edges are numbered in the order they were first added).
  size_t AddEdge(size_t u, size_t v, const base::OrderedJson& attributes);
  size_t AddEdge(size_t u, size_t v, base::OrderedJson&& attributes);
  std::optional<size_t> FindEdge(size_t u, size_t v) const;
  base::OrderedJson& EdgeAttributes(size_t edge);
  const base::OrderedJson& EdgeAttributes(size_t edge) const;

  // Every edge once, in enumeration order (above).
  std::vector<EdgeRef> Edges() const;
  // Neighbours (successors when directed) in the order their edges were added.
  std::span<const Adjacent> Adjacency(size_t node) const;
  // Edges at the node; a loop counts twice. Directed: in- plus out-degree.
  size_t Degree(size_t node) const;

  // The graph on the given nodes (indices of this graph, any order, repeats
  // ignored): nodes in this graph's order, adjacency orders and attributes
  // kept, the graph's own attributes copied.
  Graph Subgraph(std::span<const size_t> nodes) const;
  // An undirected copy: of two opposite edges the one enumerated later wins
  // the attributes it names. An undirected graph is copied as it is.
  Graph ToUndirected() const;

  base::OrderedJson& Attributes();
  const base::OrderedJson& Attributes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmar::weftmap
