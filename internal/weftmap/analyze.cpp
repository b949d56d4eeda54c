/*
 * Analyses a graph of labelled nodes and edges: it ranks the best connected nodes, finds
 * surprising links, suggests questions and compares two graphs. Small predicates on labels, source
 * files and relations decide what the rankings leave out, and stable sorts keep ties in the
 * graph's own order. Betweenness comes from igraph: the graph is copied into a temporary igraph
 * one with the same node and edge order while a shared mutex is held, so results can be indexed
 * like the original. The surprise and question searches build on those values and carry on without
 * them when igraph fails.
 */
#include "weftmap/analyze.h"

#include <algorithm>
#include <igraph.h>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "weftmap/detect.h"

namespace velmar::weftmap {
namespace {

// Edges with these relations are left out of the surprising connections. An edge without a
// relation reads as "" and is therefore not structural.
constexpr std::array<std::string_view, 4> kStructuralRelations = {"imports", "imports_from", "contains", "method"};

// A missing key and a value that is not a string both give "". Code that must tell absent from
// empty has to ask contains as well, as SurpriseOf does for the confidence.
std::string AnalysisText(const base::OrderedJson& attrs, const char* key) {
  auto it = attrs.find(key);
  return (it != attrs.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Falls back to the node id for display. IsFileNode reads the label attribute itself, so an id
// shown here is not tested as a label there.
std::string AnalysisLabel(const Graph& graph, size_t node) {
  std::string label = AnalysisText(graph.NodeAttributes(node), "label");
  return label.empty() ? graph.NodeId(node) : label;
}

bool IsStructuralRelation(std::string_view relation) {
  return std::find(kStructuralRelations.begin(), kStructuralRelations.end(), relation) != kStructuralRelations.end();
}

// The result is a view into path and must not outlive the string behind it. A path that ends in a
// slash gives an empty component.
std::string_view LastComponent(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The ends an extractor stated (_src, _tgt), else the enumerated ones.
std::pair<size_t, size_t> StatedEnds(const Graph& graph, const Graph::EdgeRef& e) {
  // An undirected edge has no direction of its own, so _src and _tgt carry the one that was meant.
  // Both ids must name nodes of this graph; if either does not, both are dropped, so a stated end
  // is never mixed with an enumerated one.
  const base::OrderedJson& attrs = graph.EdgeAttributes(e.edge);
  auto src = graph.FindNode(AnalysisText(attrs, "_src"));
  auto tgt = graph.FindNode(AnalysisText(attrs, "_tgt"));
  if (src && tgt) return {*src, *tgt};
  return {e.u, e.v};
}

// Fills the fields both searches share, and the callers add why or note. Only an absent confidence
// becomes EXTRACTED: one that is present but empty or not a string stays "", which ConfidenceRank
// sorts last.
Surprise SurpriseOf(const Graph& graph, size_t a, size_t b, const base::OrderedJson& attrs) {
  Surprise s;
  s.source = AnalysisLabel(graph, a);
  s.target = AnalysisLabel(graph, b);
  s.source_files = {AnalysisText(graph.NodeAttributes(a), "source_file"),
                    AnalysisText(graph.NodeAttributes(b), "source_file")};
  s.confidence = AnalysisText(attrs, "confidence");
  if (s.confidence.empty() && !attrs.contains("confidence")) s.confidence = "EXTRACTED";
  s.relation = AnalysisText(attrs, "relation");
  return s;
}

// Owns an igraph graph. made is set only after igraph_create has succeeded, because destroying a
// graph that was never built would free pointers that were never set. Pass it by reference: a copy
// would destroy the same graph a second time.
struct AnalysisIgraph {
  igraph_t g;
  bool made = false;
  ~AnalysisIgraph() {
    if (made) igraph_destroy(&g);
  }
};
// Starts with length 0; the betweenness calls resize it to one value per node or per edge.
struct AnalysisRealVector {
  igraph_vector_t v;
  AnalysisRealVector() { igraph_vector_init(&v, 0); }
  ~AnalysisRealVector() { igraph_vector_destroy(&v); }
};
struct AnalysisIntVector {
  igraph_vector_int_t v;
  explicit AnalysisIntVector(igraph_integer_t n) { igraph_vector_int_init(&v, n); }
  ~AnalysisIntVector() { igraph_vector_int_destroy(&v); }
};

// igraph's error handler is a plain function without a context argument, so the text travels from
// it to Fail through this variable. Each thread has its own, and it holds the failure of the
// igraph call made on that thread.
thread_local std::string analysis_igraph_failure;
// Because this handler returns, the failing igraph function hands its error code back to the
// caller, where igraph's default handler would abort the program. A handler that returns must call
// IGRAPH_FINALLY_FREE, which releases the temporaries igraph had registered up to the failure.
void KeepAnalysisIgraphFailure(const char* reason, const char* /*file*/, int /*line*/, igraph_error_t error) {
  analysis_igraph_failure = fmt::format("{} ({})", reason != nullptr ? reason : "", igraph_strerror(error));
  IGRAPH_FINALLY_FREE();
}
void IgnoreAnalysisIgraphWarning(const char* /*reason*/, const char* /*file*/, int /*line*/) {}

// Holds the package's igraph mutex and this file's handlers while it lives.
class AnalysisIgraphScope {
 public:
  // The lock is taken before the handlers are swapped and, as a member, released only after the
  // destructor body has put the old ones back. std::mutex is not recursive, so while a scope is
  // alive its thread must not open another or call BetweennessSources.
  AnalysisIgraphScope() : lock_(detail::IgraphMutex()) {
    previous_error_ = igraph_set_error_handler(KeepAnalysisIgraphFailure);
    previous_warning_ = igraph_set_warning_handler(IgnoreAnalysisIgraphWarning);
    analysis_igraph_failure.clear();
  }
  ~AnalysisIgraphScope() {
    igraph_set_error_handler(previous_error_);
    igraph_set_warning_handler(previous_warning_);
  }
  base::Error Fail(std::string_view step) const {
    return base::Error::New(fmt::format("betweenness: {}: {}", step, analysis_igraph_failure));
  }

 private:
  std::lock_guard<std::mutex> lock_;
  igraph_error_handler_t* previous_error_;
  igraph_warning_handler_t* previous_warning_;
};

// Writes the ends as flat pairs, as igraph_create expects: edges (0,1) and (1,2) become 0, 1, 1,
// 2. Node i becomes vertex i and position i in Edges() becomes igraph edge i, which callers rely
// on when they index results. Passing the node count keeps nodes without edges. A directed graph
// is treated as undirected too. The scope parameter makes sure the mutex and the handlers are
// already in place.
base::Error MakeAnalysisIgraph(const Graph& graph, AnalysisIgraph& out, const AnalysisIgraphScope& scope) {
  std::vector<Graph::EdgeRef> edges = graph.Edges();
  AnalysisIntVector ends(static_cast<igraph_integer_t>(2 * edges.size()));
  for (size_t i = 0; i < edges.size(); ++i) {
    VECTOR(ends.v)[2 * i] = static_cast<igraph_integer_t>(edges[i].u);
    VECTOR(ends.v)[2 * i + 1] = static_cast<igraph_integer_t>(edges[i].v);
  }
  if (igraph_create(&out.g, &ends.v, static_cast<igraph_integer_t>(graph.NodeCount()), IGRAPH_UNDIRECTED) !=
      IGRAPH_SUCCESS) {
    return scope.Fail("graph");
  }
  out.made = true;
  return {};
}

// Copies the values out, since the igraph vector is destroyed when the caller returns.
std::vector<double> ToDoubles(const igraph_vector_t& v, double scale) {
  std::vector<double> out(static_cast<size_t>(igraph_vector_size(&v)));
  for (size_t i = 0; i < out.size(); ++i) out[i] = VECTOR(v)[static_cast<igraph_integer_t>(i)] * scale;
  return out;
}

// igraph counts each unordered pair once; the normalised value divides by
// the (n-1)(n-2)/2 pairs that could pass through a node.
double NodeBetweennessScale(size_t n) {
  // With n = 5 there are 4 * 3 / 2 = 6 pairs and the factor is 2 / 12 = 1/6. Up to n = 2 no node
  // can lie between two others; leaving early avoids a division by zero for 2 and a wrapped n - 2
  // below that.
  if (n <= 2) return 1.0;
  return 2.0 / (static_cast<double>(n - 1) * static_cast<double>(n - 2));
}

std::string Backticked(const std::string& label) { return "`" + label + "`"; }

}  // namespace

// True for three kinds of label: the file name of the node's own source_file, a ".name()" form,
// and a "name()" form on a node of degree 0 or 1. With source_file "src/a.cpp" the label "a.cpp"
// counts, while "run()" stops counting once the node has degree 2. A node without a label never
// counts.
bool IsFileNode(const Graph& graph, size_t node) {
  const base::OrderedJson& attrs = graph.NodeAttributes(node);
  std::string label = AnalysisText(attrs, "label");
  if (label.empty()) return false;
  std::string source = AnalysisText(attrs, "source_file");
  if (!source.empty() && label == LastComponent(source)) return true;
  if (label.starts_with(".") && label.ends_with("()")) return true;
  return label.ends_with("()") && graph.Degree(node) <= 1;
}

// True when source_file is empty or its last component has no dot: "src/Makefile" counts,
// "notes/a.md" does not. Dots in folder names play no part.
bool IsConceptNode(const Graph& graph, size_t node) {
  std::string source = AnalysisText(graph.NodeAttributes(node), "source_file");
  return source.empty() || LastComponent(source).find('.') == std::string_view::npos;
}

// The suffix keeps its dot and is lower-cased in ASCII, so "A.PNG" is looked up as ".png". The
// sets are tried in the order code, paper, image, and an extension found in two of them takes the
// earlier category. Anything unknown, or a path without a dot, is "doc".
std::string FileCategory(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "doc";
  std::string suffix(path.substr(dot));
  for (char& c : suffix) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto in = [&](const auto& set) { return std::find(set.begin(), set.end(), suffix) != set.end(); };
  if (in(kCodeExtensions)) return "code";
  if (in(kPaperExtensions)) return "paper";
  if (in(kImageExtensions)) return "image";
  return "doc";
}

// Gives "src" for "src/a/b.cpp", the whole path when it has no slash, and "" when it starts with
// one.
std::string TopLevelDir(std::string_view path) { return std::string(path.substr(0, path.find('/'))); }

// Turns the member lists round into a lookup by node id. If an id is listed in two communities,
// the one visited later wins.
std::map<std::string, int> NodeCommunityMap(const CommunityMap& communities) {
  std::map<std::string, int> out;
  for (const auto& [cid, members] : communities) {
    for (const std::string& m : members) out[m] = cid;
  }
  return out;
}

// fmt prints the shortest text that reads back as the same double, which for whole values has no
// decimal point: 0 gives "0" and then "0.0", while 0.125 stays as it is. Searching for 'e' and 'n'
// as well keeps ".0" off exponents, "inf" and "nan".
std::string ShortestDecimal(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// Estimates node betweenness from the shortest paths that start at the given nodes, with all nodes
// as targets. It takes the igraph mutex itself, so the caller must not hold it.
base::Result<std::vector<double>> NodeBetweennessFrom(const Graph& graph, const std::vector<size_t>& sources) {
  AnalysisIgraphScope scope;
  AnalysisIgraph g;
  VELMAR_RETURN_IF_ERROR(MakeAnalysisIgraph(graph, g, scope));
  AnalysisIntVector source_ids(static_cast<igraph_integer_t>(sources.size()));
  for (size_t i = 0; i < sources.size(); ++i) VECTOR(source_ids.v)[i] = static_cast<igraph_integer_t>(sources[i]);
  // The selector only refers to source_ids and does not copy it, so the vector has to live until
  // the igraph call is done.
  igraph_vs_t source_set;
  igraph_vs_vector(&source_set, &source_ids.v);
  AnalysisRealVector result;
  if (igraph_betweenness_subset(&g.g, &result.v, igraph_vss_all(), false, source_set, igraph_vss_all(), nullptr) !=
      IGRAPH_SUCCESS) {
    return scope.Fail("subset");
  }
  // igraph counts each pair once when every node is a source; k of n
  // sources see a k/n share of the pairs.
  size_t n = graph.NodeCount();
  double scale = NodeBetweennessScale(n);
  // With n = 5 and 2 sources the factor grows from 1/6 to 1/6 * 5/2 = 5/12. An empty list skips
  // this step, which would divide by zero.
  if (!sources.empty()) scale *= static_cast<double>(n) / static_cast<double>(sources.size());
  return ToDoubles(result.v, scale);
}

// Picks at most kBetweennessSamples distinct node indexes. The generator is seeded again on each
// call, so the same node count gives the same sources and the estimates can be repeated.
std::vector<size_t> BetweennessSources(size_t node_count) {
  std::vector<size_t> out;
  if (node_count == 0) return out;
  size_t k = std::min(kBetweennessSamples, node_count);
  // Held until this function returns, and so free again when NodeBetweennessFrom takes it for the
  // actual run.
  std::lock_guard<std::mutex> lock(detail::IgraphMutex());
  AnalysisIntVector sample(0);
  igraph_rng_seed(igraph_rng_default(), kBetweennessSeed);
  // The upper bound is inclusive, hence node_count - 1. The early return for 0 keeps that
  // subtraction from wrapping.
  if (igraph_random_sample(&sample.v, 0, static_cast<igraph_integer_t>(node_count - 1),
                           static_cast<igraph_integer_t>(k)) != IGRAPH_SUCCESS) {
    return out;
  }
  for (igraph_integer_t i = 0; i < igraph_vector_int_size(&sample.v); ++i) {
    out.push_back(static_cast<size_t>(VECTOR(sample.v)[i]));
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::vector<double>> NodeBetweenness(const Graph& graph) {
  // Above the limit a sampled estimate replaces the exact run. This branch has to stay ahead of
  // the scope below: both functions it calls lock the same mutex and would deadlock under it.
  if (graph.NodeCount() > kExactBetweennessLimit) {
    return NodeBetweennessFrom(graph, BetweennessSources(graph.NodeCount()));
  }
  AnalysisIgraphScope scope;
  AnalysisIgraph g;
  VELMAR_RETURN_IF_ERROR(MakeAnalysisIgraph(graph, g, scope));
  AnalysisRealVector result;
  if (igraph_betweenness(&g.g, &result.v, igraph_vss_all(), false, nullptr) != IGRAPH_SUCCESS) {
    return scope.Fail("exact");
  }
  return ToDoubles(result.v, NodeBetweennessScale(graph.NodeCount()));
}

// Value i belongs to position i of graph.Edges(), which CrossCommunitySurprises relies on. With n
// = 4 there are 6 pairs and each raw count is multiplied by 2 / 12 = 1/6.
base::Result<std::vector<double>> EdgeBetweenness(const Graph& graph) {
  AnalysisIgraphScope scope;
  AnalysisIgraph g;
  VELMAR_RETURN_IF_ERROR(MakeAnalysisIgraph(graph, g, scope));
  AnalysisRealVector result;
  if (igraph_edge_betweenness(&g.g, &result.v, false, nullptr) != IGRAPH_SUCCESS) return scope.Fail("edge");
  size_t n = graph.NodeCount();
  // Normalised over the n(n-1)/2 pairs.
  double scale = n <= 1 ? 1.0 : 2.0 / (static_cast<double>(n) * static_cast<double>(n - 1));
  return ToDoubles(result.v, scale);
}

// Ranks by degree, highest first, and filters while taking, so skipped nodes do not use up any of
// the top_n places. Nodes of equal degree stay in index order.
std::vector<GodNode> GodNodes(const Graph& graph, size_t top_n) {
  std::vector<size_t> order(graph.NodeCount());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return graph.Degree(a) > graph.Degree(b); });
  std::vector<GodNode> out;
  for (size_t node : order) {
    if (out.size() >= top_n) break;
    if (IsFileNode(graph, node) || IsConceptNode(graph, node)) continue;
    out.push_back({graph.NodeId(node), AnalysisLabel(graph, node), graph.Degree(node)});
  }
  return out;
}

namespace {

// Scores the non-structural edges between two different source files and returns the top_n
// highest, ties in edge order. Each edge starts at 1 and gains points for each trait, with the
// matching reasons joined into why. For example, an INFERRED edge (2) from code to a doc (+2) in
// another top folder (+2) and another community (+1) scores 7.
std::vector<Surprise> CrossFileSurprises(const Graph& graph, const std::map<std::string, int>& community_of,
                                         size_t top_n) {
  struct Scored {
    int score;
    Surprise surprise;
  };
  std::vector<Scored> scored;
  // Gives no value for a node outside the map. When no communities were passed the map is empty,
  // and the community point below is not awarded.
  auto community = [&](size_t node) -> std::optional<int> {
    auto it = community_of.find(graph.NodeId(node));
    if (it == community_of.end()) return std::nullopt;
    return it->second;
  };
  for (const Graph::EdgeRef& e : graph.Edges()) {
    const base::OrderedJson& attrs = graph.EdgeAttributes(e.edge);
    std::string relation = AnalysisText(attrs, "relation");
    if (IsStructuralRelation(relation)) continue;
    if (IsConceptNode(graph, e.u) || IsConceptNode(graph, e.v) || IsFileNode(graph, e.u) || IsFileNode(graph, e.v)) {
      continue;
    }
    std::string file_u = AnalysisText(graph.NodeAttributes(e.u), "source_file");
    std::string file_v = AnalysisText(graph.NodeAttributes(e.v), "source_file");
    if (file_u.empty() || file_v.empty() || file_u == file_v) continue;
    std::vector<std::string> reasons;
    std::string confidence = AnalysisText(attrs, "confidence");
    if (!attrs.contains("confidence")) confidence = "EXTRACTED";
    int score = 1;
    if (confidence == "AMBIGUOUS" || confidence == "INFERRED") {
      // The less certain the edge, the higher it starts: 3 for AMBIGUOUS, 2 for INFERRED, 1 for
      // the rest.
      score = confidence == "AMBIGUOUS" ? 3 : 2;
      std::string lower = confidence;
      // This arithmetic holds because both possible texts consist of upper-case ASCII letters
      // only.
      for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
      reasons.push_back(lower + " connection - not explicitly stated in source");
    }
    std::string cat_u = FileCategory(file_u);
    std::string cat_v = FileCategory(file_v);
    if (cat_u != cat_v) {
      score += 2;
      reasons.push_back(fmt::format("crosses file types ({} ↔ {})", cat_u, cat_v));
    }
    if (TopLevelDir(file_u) != TopLevelDir(file_v)) {
      score += 2;
      reasons.push_back("connects across different repos/directories");
    }
    auto cu = community(e.u);
    auto cv = community(e.v);
    if (cu && cv && *cu != *cv) {
      score += 1;
      reasons.push_back("bridges separate communities");
    }
    if (relation == "semantically_similar_to") {
      // Integer arithmetic that rounds down: 3 becomes 4 and 6 becomes 9. It scales the points
      // gathered so far and not the hub point added below, so moving this step would change the
      // ranking.
      score = score * 3 / 2;
      reasons.push_back("semantically similar concepts with no structural link");
    }
    size_t du = graph.Degree(e.u);
    size_t dv = graph.Degree(e.v);
    // One end needs a degree of at most 2 and the other at least 5. The ranges do not overlap, so
    // testing du alone is enough to tell which end is the peripheral one.
    if (std::min(du, dv) <= 2 && std::max(du, dv) >= 5) {
      score += 1;
      size_t peripheral = du <= 2 ? e.u : e.v;
      size_t hub = peripheral == e.u ? e.v : e.u;
      reasons.push_back(fmt::format("peripheral node `{}` unexpectedly reaches hub `{}`",
                                    AnalysisLabel(graph, peripheral), AnalysisLabel(graph, hub)));
    }
    // The scoring above used the enumerated ends; the stated ones decide which node is shown as
    // source and which as target.
    auto [a, b] = StatedEnds(graph, e);
    Surprise s = SurpriseOf(graph, a, b, attrs);
    std::string why;
    for (size_t i = 0; i < reasons.size(); ++i) why += (i ? "; " : "") + reasons[i];
    s.why = reasons.empty() ? "cross-file semantic connection" : why;
    scored.push_back({score, std::move(s)});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<Surprise> out;
  for (size_t i = 0; i < scored.size() && i < top_n; ++i) out.push_back(std::move(scored[i].surprise));
  return out;
}

// Lower ranks sort first, so the least certain edge is the one kept for a pair of communities. Any
// other text, "" included, goes last.
int ConfidenceRank(std::string_view confidence) {
  if (confidence == "AMBIGUOUS") return 0;
  if (confidence == "INFERRED") return 1;
  if (confidence == "EXTRACTED") return 2;
  return 3;
}

// Works in two ways. With communities it lists edges that cross between two of them, at most one
// per pair; without them it falls back to the edges with the highest betweenness. No error is
// reported in either case, only a shorter or empty list.
std::vector<Surprise> CrossCommunitySurprises(const Graph& graph, const CommunityMap* communities, size_t top_n) {
  std::vector<Surprise> out;
  if (communities == nullptr || communities->empty()) {
    // Exact edge betweenness needs a search from every node, so graphs above the limit get an
    // empty list instead of a long wait.
    if (graph.EdgeCount() == 0 || graph.NodeCount() > kEdgeBetweennessLimit) return out;
    auto values = EdgeBetweenness(graph);
    if (!values.ok()) return out;
    std::vector<Graph::EdgeRef> edges = graph.Edges();
    std::vector<size_t> order(edges.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts positions and not the edges themselves, because the same position has to index both
    // edges and values.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return (*values)[a] > (*values)[b]; });
    for (size_t i = 0; i < order.size() && i < top_n; ++i) {
      const Graph::EdgeRef& e = edges[order[i]];
      Surprise s = SurpriseOf(graph, e.u, e.v, graph.EdgeAttributes(e.edge));
      s.note = fmt::format("Bridges graph structure (betweenness={:.3f})", (*values)[order[i]]);
      out.push_back(std::move(s));
    }
    return out;
  }
  std::map<std::string, int> community_of = NodeCommunityMap(*communities);
  struct Found {
    int rank;
    std::pair<int, int> pair;
    Surprise surprise;
  };
  std::vector<Found> found;
  for (const Graph::EdgeRef& e : graph.Edges()) {
    auto cu = community_of.find(graph.NodeId(e.u));
    auto cv = community_of.find(graph.NodeId(e.v));
    if (cu == community_of.end() || cv == community_of.end() || cu->second == cv->second) continue;
    if (IsFileNode(graph, e.u) || IsFileNode(graph, e.v)) continue;
    const base::OrderedJson& attrs = graph.EdgeAttributes(e.edge);
    if (IsStructuralRelation(AnalysisText(attrs, "relation"))) continue;
    auto [a, b] = StatedEnds(graph, e);
    Surprise s = SurpriseOf(graph, a, b, attrs);
    s.note = fmt::format("Bridges community {} → community {}", cu->second, cv->second);
    int rank = ConfidenceRank(s.confidence);
    // minmax puts the smaller id first, so edges from 3 to 1 and from 1 to 3 share the key (1, 3).
    // It returns references, which are copied into ints here while the map entries they point at
    // are alive.
    found.push_back({rank, std::minmax(cu->second, cv->second), std::move(s)});
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.rank < b.rank; });
  std::set<std::pair<int, int>> seen;
  // The list is sorted by rank, so the first edge met for a pair is its least certain one, and
  // insert turns down the later ones.
  for (Found& f : found) {
    if (out.size() >= top_n) break;
    if (!seen.insert(f.pair).second) continue;
    out.push_back(std::move(f.surprise));
  }
  return out;
}

}  // namespace

// Searches across files when the nodes name at least two different source files, and across
// communities when they do not or when that first search finds nothing. communities may be null,
// which costs the first search its community point and switches the second to betweenness.
std::vector<Surprise> SurprisingConnections(const Graph& graph, const CommunityMap* communities, size_t top_n) {
  std::set<std::string> files;
  for (size_t n = 0; n < graph.NodeCount(); ++n) {
    std::string file = AnalysisText(graph.NodeAttributes(n), "source_file");
    if (!file.empty()) files.insert(file);
  }
  if (files.size() > 1) {
    std::map<std::string, int> community_of;
    if (communities != nullptr) community_of = NodeCommunityMap(*communities);
    std::vector<Surprise> out = CrossFileSurprises(graph, community_of, top_n);
    if (!out.empty()) return out;
  }
  return CrossCommunitySurprises(graph, communities, top_n);
}

// Collects questions in a fixed order: ambiguous edges, bridge nodes, inferred edges, weakly
// linked nodes, loose communities. The cut to top_n comes last and keeps the front, so a graph
// with many ambiguous edges can push out the later kinds.
std::vector<Question> SuggestQuestions(const Graph& graph, const CommunityMap& communities,
                                       const std::map<int, std::string>& community_labels, size_t top_n) {
  std::vector<Question> out;
  std::map<std::string, int> community_of = NodeCommunityMap(communities);
  std::vector<Graph::EdgeRef> edges = graph.Edges();
  for (const Graph::EdgeRef& e : edges) {
    const base::OrderedJson& attrs = graph.EdgeAttributes(e.edge);
    if (AnalysisText(attrs, "confidence") != "AMBIGUOUS") continue;
    std::string relation = AnalysisText(attrs, "relation");
    if (relation.empty()) relation = "related to";
    out.push_back({"ambiguous_edge",
                   fmt::format("What is the exact relationship between `{}` and `{}`?", AnalysisLabel(graph, e.u),
                               AnalysisLabel(graph, e.v)),
                   fmt::format("Edge tagged AMBIGUOUS (relation: {}) - confidence is low.", relation)});
  }
  if (!edges.empty()) {
    // If igraph fails, the bridge questions are left out and the other kinds are still produced.
    auto values = NodeBetweenness(graph);
    if (values.ok()) {
      std::vector<size_t> order;
      for (size_t n = 0; n < graph.NodeCount(); ++n) {
        if ((*values)[n] > 0 && !IsFileNode(graph, n) && !IsConceptNode(graph, n)) order.push_back(n);
      }
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return (*values)[a] > (*values)[b]; });
      // A node without a community is in the community "unknown".
      auto community_label = [&](const std::string& id) -> std::string {
        auto it = community_of.find(id);
        if (it == community_of.end()) return "unknown";
        auto label = community_labels.find(it->second);
        return label != community_labels.end() ? label->second : fmt::format("Community {}", it->second);
      };
      // Looks at the three highest nodes only. One whose neighbours all share its community label
      // is skipped without the fourth taking its place.
      for (size_t i = 0; i < order.size() && i < 3; ++i) {
        size_t node = order[i];
        std::string own = community_label(graph.NodeId(node));
        std::vector<std::string> others;
        for (const Graph::Adjacent& adj : graph.Adjacency(node)) {
          std::string other = community_label(graph.NodeId(adj.node));
          // Compares labels and not community ids, so two communities with the same label count as
          // one, and each other label is listed once.
          if (other != own && std::find(others.begin(), others.end(), other) == others.end()) {
            others.push_back(other);
          }
        }
        if (others.empty()) continue;
        std::string listed;
        for (size_t k = 0; k < others.size(); ++k) listed += (k ? ", " : "") + Backticked(others[k]);
        out.push_back({"bridge_node",
                       fmt::format("Why does `{}` connect `{}` to {}?", AnalysisLabel(graph, node), own, listed),
                       fmt::format("High betweenness centrality ({:.3f}) - this node is a cross-community bridge.",
                                   (*values)[node])});
      }
    }
  }
  {
    std::vector<size_t> order;
    for (size_t n = 0; n < graph.NodeCount(); ++n) {
      // Nodes without a source file stay in this list, unlike in the bridge and isolated-node
      // lists.
      if (!IsFileNode(graph, n)) order.push_back(n);
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return graph.Degree(a) > graph.Degree(b); });
    for (size_t i = 0; i < order.size() && i < 5; ++i) {
      size_t node = order[i];
      const std::string& id = graph.NodeId(node);
      std::vector<std::string> others;
      size_t inferred = 0;
      for (const Graph::Adjacent& adj : graph.Adjacency(node)) {
        const base::OrderedJson& attrs = graph.EdgeAttributes(adj.edge);
        if (AnalysisText(attrs, "confidence") != "INFERRED") continue;
        ++inferred;
        // Two names are enough for the example in the question, while inferred goes on counting.
        // The other end is _tgt when this node is _src, and _src otherwise; if that id is not in
        // the graph, the neighbour from the adjacency list is named instead.
        if (others.size() < 2) {
          std::string src = AnalysisText(attrs, "_src");
          std::string other_id = src == id ? AnalysisText(attrs, "_tgt") : src;
          auto other = graph.FindNode(other_id);
          others.push_back(AnalysisLabel(graph, other ? *other : adj.node));
        }
      }
      // This also protects others[0] and others[1] below: the first two inferred edges each add a
      // name, so both exist from a count of 2 on.
      if (inferred < 2) continue;
      std::string label = AnalysisLabel(graph, node);
      out.push_back({"verify_inferred",
                     fmt::format("Are the {} inferred relationships involving `{}` (e.g. with `{}` and `{}`) actually "
                                 "correct?",
                                 inferred, label, others[0], others[1]),
                     fmt::format("`{}` has {} INFERRED edges - model-reasoned connections that need verification.",
                                 label, inferred)});
    }
  }
  {
    std::vector<std::string> weak;
    for (size_t n = 0; n < graph.NodeCount(); ++n) {
      if (graph.Degree(n) <= 1 && !IsFileNode(graph, n) && !IsConceptNode(graph, n)) {
        weak.push_back(AnalysisLabel(graph, n));
      }
    }
    if (!weak.empty()) {
      std::string listed;
      // Names at most three nodes, while the reason below gives the count of all of them.
      for (size_t k = 0; k < weak.size() && k < 3; ++k) listed += (k ? ", " : "") + Backticked(weak[k]);
      out.push_back({"isolated_nodes", fmt::format("What connects {} to the rest of the system?", listed),
                     fmt::format("{} weakly-connected nodes found - possible documentation gaps or missing edges.",
                                 weak.size())});
    }
  }
  for (const auto& [cid, members] : communities) {
    // Communities of fewer than 5 members are passed over, and a cohesion of exactly 0.15 is no
    // longer reported.
    if (members.size() < 5) continue;
    double score = CohesionScore(graph, members);
    if (score >= 0.15) continue;
    auto label = community_labels.find(cid);
    std::string name = label != community_labels.end() ? label->second : fmt::format("Community {}", cid);
    out.push_back({"low_cohesion", fmt::format("Should `{}` be split into smaller, more focused modules?", name),
                   fmt::format("Cohesion score {} - nodes in this community are weakly interconnected.",
                               ShortestDecimal(score))});
  }
  // Tested before the cut, so this entry means that no question was found. A top_n of 0 with
  // questions present gives an empty list instead.
  if (out.empty()) {
    // This program has no deeper extraction mode to suggest.
    return {{"no_signal", std::nullopt,
             "Not enough signal to generate questions. This usually means the corpus has no AMBIGUOUS edges, no "
             "bridge nodes, no INFERRED relationships, and all communities are tightly cohesive. Add more files to "
             "extract richer edges."}};
  }
  if (out.size() > top_n) out.resize(top_n);
  return out;
}

namespace {

// Two edges are the same when their ends and relation match. The confidence is not part of the
// key, so a change in it alone is not reported. In an undirected graph the smaller id goes first,
// so a-b and b-a give one key.
std::string DiffEdgeKey(const Graph& graph, const Graph::EdgeRef& e) {
  const std::string& a = graph.NodeId(e.u);
  const std::string& b = graph.NodeId(e.v);
  std::string relation = AnalysisText(graph.EdgeAttributes(e.edge), "relation");
  // Ids and relations hold no NUL, so it separates the parts safely.
  if (graph.directed() || a <= b) return a + '\0' + b + '\0' + relation;
  return b + '\0' + a + '\0' + relation;
}

DiffEdge DiffEdgeOf(const Graph& graph, const Graph::EdgeRef& e) {
  const base::OrderedJson& attrs = graph.EdgeAttributes(e.edge);
  return {graph.NodeId(e.u), graph.NodeId(e.v), AnalysisText(attrs, "relation"), AnalysisText(attrs, "confidence")};
}

}  // namespace

// Compares nodes by id, so a node whose label alone changed is in neither list. New entries are
// described from the new graph and removed ones from the old graph, where they exist.
GraphDiffResult GraphDiff(const Graph& old_graph, const Graph& new_graph) {
  GraphDiffResult out;
  for (size_t n = 0; n < new_graph.NodeCount(); ++n) {
    if (!old_graph.FindNode(new_graph.NodeId(n)))
      out.new_nodes.push_back({new_graph.NodeId(n), AnalysisLabel(new_graph, n)});
  }
  for (size_t n = 0; n < old_graph.NodeCount(); ++n) {
    if (!new_graph.FindNode(old_graph.NodeId(n))) {
      out.removed_nodes.push_back({old_graph.NodeId(n), AnalysisLabel(old_graph, n)});
    }
  }
  // Each key follows the directedness of its own graph, so the two sets match reliably only when
  // both graphs are directed or both are undirected.
  std::unordered_set<std::string> old_keys;
  std::unordered_set<std::string> new_keys;
  std::vector<Graph::EdgeRef> old_edges = old_graph.Edges();
  std::vector<Graph::EdgeRef> new_edges = new_graph.Edges();
  for (const auto& e : old_edges) old_keys.insert(DiffEdgeKey(old_graph, e));
  for (const auto& e : new_edges) new_keys.insert(DiffEdgeKey(new_graph, e));
  for (const auto& e : new_edges) {
    if (!old_keys.contains(DiffEdgeKey(new_graph, e))) out.new_edges.push_back(DiffEdgeOf(new_graph, e));
  }
  for (const auto& e : old_edges) {
    if (!new_keys.contains(DiffEdgeKey(old_graph, e))) out.removed_edges.push_back(DiffEdgeOf(old_graph, e));
  }
  std::vector<std::string> parts;
  // A count of 0 adds no part, and 1 drops the plural s: one new node and two removed edges give
  // "1 new node, 2 edges removed".
  auto counted = [&](size_t n, const char* before, const char* noun, const char* after) {
    if (n == 0) return;
    parts.push_back(fmt::format("{} {}{}{}{}", n, before, noun, n == 1 ? "" : "s", after));
  };
  counted(out.new_nodes.size(), "new ", "node", "");
  counted(out.new_edges.size(), "new ", "edge", "");
  counted(out.removed_nodes.size(), "", "node", " removed");
  counted(out.removed_edges.size(), "", "edge", " removed");
  for (size_t i = 0; i < parts.size(); ++i) out.summary += (i ? ", " : "") + parts[i];
  if (out.summary.empty()) out.summary = "no changes";
  return out;
}

}  // namespace velmar::weftmap
