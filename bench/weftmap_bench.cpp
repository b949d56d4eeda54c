// The graph builder's three costs that grow with the corpus, each beside the
// bare work it wraps, measured in the same run:
// - BuildFromJson + ToJson of a 50k-node, 150k-edge record, next to parsing
//   and dumping the same text with nlohmann and writing it the same way;
// - Cluster of a hub-heavy graph of 100k edges, next to one bare
//   igraph_community_multilevel call on a prebuilt igraph_t of the same edges;
// - Detect over 10k files, next to a bare walk reading the same bytes;
// - ExtractDocuments over 10k exported brain pages, next to reading them whole;
// - SuggestQuestions on the graph of those pages, next to the bare sampled
//   igraph_betweenness_subset call with the same sources on a prebuilt igraph_t.
//
// --dump-louvain=DIR writes the clustered graph's edges (edges.txt) and our
// communities (communities.txt) and exits; bench/weftmap_louvain_check.py
// compares their modularity with networkx's Louvain.
#include <benchmark/benchmark.h>
#include <igraph.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "ratio_main.h"
#include "testsupport/brain_corpus.h"
#include "weftmap/analyze.h"
#include "weftmap/build.h"
#include "weftmap/cluster.h"
#include "weftmap/detect.h"
#include "weftmap/export.h"
#include "weftmap/watch.h"

namespace {

using velmar::weftmap::Graph;

// The benchmarks take their inputs from functions that build them on first call and keep them in a
// static, ahead of the timed loop, so both sides of a pair work on the same data. The page inputs
// form a chain: files are written, extracted into a record, built into a graph, clustered and
// labelled, and each stage can be measured apart. What the benchmarks write goes under one
// temporary folder created here. main either dumps the hub graph with its communities or hands the
// pairs of names to the ratio runner.
std::string BenchFolder() {
  static const std::string folder = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmar-weftmap-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place and creates the folder, so it needs the writable buffer of
    // tmpl; afterwards tmpl holds the real path.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(BenchFolder(), ec);
    });
    return tmpl;
  }();
  return folder;
}

// A record like a large code extraction: 50k nodes, 150k distinct edges.
const std::string& RecordText() {
  // Google Benchmark may call a benchmark function several times while it settles the iteration
  // count; the static keeps the text from being built again each time. The fixed seed gives the
  // same record in every run of the program.
  static const std::string text = [] {
    std::mt19937 rng(7);
    const size_t nodes = 50000;
    nlohmann::ordered_json record = {{"nodes", nlohmann::ordered_json::array()},
                                     {"edges", nlohmann::ordered_json::array()},
                                     {"input_tokens", 0},
                                     {"output_tokens", 0}};
    for (size_t i = 0; i < nodes; ++i) {
      // Fifty functions share a module. Node 1234 falls in module 1234 / 50 = 24, so its id is
      // pkg_mod24_func1234, its file pkg/mod24.py and its location L35 (1234 % 400 + 1).
      record["nodes"].push_back({{"id", fmt::format("pkg_mod{}_func{}", i / 50, i)},
                                 {"label", fmt::format("func{}()", i)},
                                 {"file_type", "code"},
                                 {"source_file", fmt::format("pkg/mod{}.py", i / 50)},
                                 {"source_location", fmt::format("L{}", i % 400 + 1)}});
    }
    // Holds each edge with its smaller end first, so 5 to 9 and 9 to 5 count as one edge.
    std::set<std::pair<size_t, size_t>> pairs;
    const char* relations[] = {"calls", "imports", "contains", "method"};
    while (pairs.size() < 150000) {
      size_t a = rng() % nodes;
      size_t b = rng() % nodes;
      // Self-links and repeats are drawn again and not counted. The loop therefore ends with
      // exactly 150,000 edges in the record, one for each entry in pairs.
      if (a == b || !pairs.insert({std::min(a, b), std::max(a, b)}).second) continue;
      // The ends are named by the same formula as the node ids above. If one of the two changed
      // alone, the edges would point at nodes that do not exist.
      record["edges"].push_back({{"source", fmt::format("pkg_mod{}_func{}", a / 50, a)},
                                 {"target", fmt::format("pkg_mod{}_func{}", b / 50, b)},
                                 {"relation", relations[rng() % 4]},
                                 {"confidence", rng() % 3 == 0 ? "INFERRED" : "EXTRACTED"},
                                 {"source_file", fmt::format("pkg/mod{}.py", a / 50)},
                                 {"weight", 1.0}});
    }
    return record.dump();
  }();
  return text;
}

void BM_BuildFromJsonAndToJson(benchmark::State& state) {
  const std::string& text = RecordText();
  const std::string path = BenchFolder() + "/graph.json";
  for (auto _ : state) {
    // The text is parsed anew in each iteration because the plain nlohmann benchmark parses it
    // too; the ratio then shows what building and exporting the graph add.
    auto graph = velmar::weftmap::BuildFromJson(nlohmann::ordered_json::parse(text));
    if (!graph.ok()) state.SkipWithError(graph.error().Message().c_str());
    velmar::weftmap::CommunityMap communities;
    // ToJson needs a community map, and this one is made by counting instead of clustering: node
    // 1234 goes to community 34, and each of the 100 communities gets 500 of the 50,000 nodes.
    // Filling it is part of the timed work.
    for (size_t n = 0; n < graph->NodeCount(); ++n) communities[static_cast<int>(n % 100)].push_back(graph->NodeId(n));
    auto written = velmar::weftmap::ToJson(*graph, communities, path, true);
    if (!written.ok()) state.SkipWithError(written.error().Message().c_str());
  }
  // Throughput is counted over the input text, here and in the plain benchmark, so the two rates
  // can be compared although their output differs.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BuildFromJsonAndToJson)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NlohmannParseAndDump(benchmark::State& state) {
  const std::string& text = RecordText();
  const std::string path = BenchFolder() + "/plain.json";
  for (auto _ : state) {
    const std::string out = nlohmann::ordered_json::parse(text).dump(2);
    if (auto err = velmar::base::WriteFileAtomic(path, out, 0644)) state.SkipWithError(err.Message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseAndDump)->UseRealTime()->Unit(benchmark::kMillisecond);

// Preferential attachment: each new node links to 5 earlier ones chosen in
// proportion to their degree, so a few hubs gather most edges (100k edges).
const Graph& HubGraph() {
  static const Graph graph = [] {
    std::mt19937 rng(11);
    Graph g;
    std::vector<size_t> ends;  // every edge end once: a degree-weighted urn
    for (size_t i = 0; i < 6; ++i) g.AddNode(fmt::format("n{}", i));
    // The first six nodes are all linked to one another, which gives 15 edges and 30 entries in
    // ends. The urn must not be empty at the first draw below, where its size is the divisor.
    for (size_t i = 0; i < 6; ++i) {
      for (size_t j = i + 1; j < 6; ++j) {
        g.AddEdge(i, j, nlohmann::ordered_json::object());
        ends.push_back(i);
        ends.push_back(j);
      }
    }
    while (g.EdgeCount() < 100000) {
      const size_t n = g.AddNode(fmt::format("n{}", g.NodeCount()));
      // The edge count is checked here as well as in the outer loop, so the graph stops at exactly
      // 100,000 edges even in the middle of a node.
      for (int k = 0; k < 5 && g.EdgeCount() < 100000; ++k) {
        // A node with 40 edges fills 40 places in ends, so it is eight times as likely to be drawn
        // as a node with 5.
        const size_t target = ends[rng() % ends.size()];
        // A draw that hits n itself or a node it is already linked to is dropped, not repeated, so
        // a node can end with fewer than 5 links. Its first draw cannot fail this test, because n
        // enters ends only with its first edge; no node is left without one.
        if (target == n || g.FindEdge(n, target)) continue;
        g.AddEdge(n, target, nlohmann::ordered_json::object());
        ends.push_back(n);
        ends.push_back(target);
      }
    }
    return g;
  }();
  return graph;
}

void BM_Cluster(benchmark::State& state) {
  const Graph& graph = HubGraph();
  for (auto _ : state) {
    auto communities = velmar::weftmap::Cluster(graph);
    if (!communities.ok()) state.SkipWithError(communities.error().Message().c_str());
    benchmark::DoNotOptimize(communities);
    // Shown next to the timing, so that a change in speed that comes with a different clustering
    // can be noticed.
    state.counters["communities"] = static_cast<double>(communities->size());
  }
  state.counters["nodes"] = static_cast<double>(graph.NodeCount());
}
BENCHMARK(BM_Cluster)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareMultilevel(benchmark::State& state) {
  const Graph& graph = HubGraph();
  const std::vector<Graph::EdgeRef> edges = graph.Edges();
  // igraph takes the edges as one flat list of ends: edge 3 fills places 6 and 7. The list and the
  // graph are made before the loop, so the conversion from Graph is not part of the bare figure.
  igraph_vector_int_t ends;
  igraph_vector_int_init(&ends, static_cast<igraph_integer_t>(2 * edges.size()));
  for (size_t i = 0; i < edges.size(); ++i) {
    VECTOR(ends)[2 * i] = static_cast<igraph_integer_t>(edges[i].u);
    VECTOR(ends)[2 * i + 1] = static_cast<igraph_integer_t>(edges[i].v);
  }
  igraph_t g;
  // The node count is passed in, not left to the highest end in the list, so nodes without edges
  // would be kept too.
  igraph_create(&g, &ends, static_cast<igraph_integer_t>(graph.NodeCount()), IGRAPH_UNDIRECTED);
  igraph_vector_t weights;
  igraph_vector_init(&weights, static_cast<igraph_integer_t>(edges.size()));
  igraph_vector_fill(&weights, 1.0);
  igraph_vector_int_t membership;
  // The vector starts empty; igraph resizes it to one entry per node.
  igraph_vector_int_init(&membership, 0);
  for (auto _ : state) {
    // The multilevel method visits nodes in a random order. Seeding again before each call gives
    // every iteration the same order, and so the same work.
    igraph_rng_seed(igraph_rng_default(), 42);
    igraph_community_multilevel(&g, &weights, 1.0, &membership, nullptr, nullptr);
    benchmark::DoNotOptimize(VECTOR(membership)[0]);
  }
  igraph_vector_int_destroy(&membership);
  igraph_vector_destroy(&weights);
  igraph_destroy(&g);
  igraph_vector_int_destroy(&ends);
}
BENCHMARK(BM_BareMultilevel)->UseRealTime()->Unit(benchmark::kMillisecond);

// 10k Markdown and Python files of about 120 words in 100 folders.
const std::string& CorpusFolder() {
  static const std::string root = [] {
    const std::string folder = BenchFolder() + "/corpus";
    // One generator runs on through all the files, so their texts differ, while the fixed seed
    // makes the corpus the same in each run.
    std::mt19937 rng(3);
    for (int d = 0; d < 100; ++d) {
      const std::string sub = fmt::format("{}/area{:02}/notes", folder, d);
      std::filesystem::create_directories(sub);
      for (int f = 0; f < 100; ++f) {
        std::string text;
        for (int w = 0; w < 120; ++w) text += fmt::format("word{} ", rng() % 5000);
        // Every fourth file is Python: pages 000, 004 and so on, 25 in each folder and 2500 in
        // all, against 7500 Markdown files.
        std::ofstream(fmt::format("{}/page{:03}.{}", sub, f, f % 4 == 0 ? "py" : "md")) << text;
      }
    }
    return folder;
  }();
  return root;
}

void BM_Detect(benchmark::State& state) {
  const std::string& root = CorpusFolder();
  for (auto _ : state) {
    velmar::weftmap::DetectResult result = velmar::weftmap::Detect(root);
    benchmark::DoNotOptimize(result);
    state.counters["files"] = static_cast<double>(result.total_files);
  }
}
BENCHMARK(BM_Detect)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareWalkAndRead(benchmark::State& state) {
  const std::string& root = CorpusFolder();
  // One 64 KiB buffer, allocated outside the loop, serves all the files, which keeps allocation
  // out of the bare figure.
  std::vector<char> buffer(64 * 1024);
  for (auto _ : state) {
    size_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      // The walk also yields the folders themselves, which have no bytes to read.
      if (!entry.is_regular_file()) continue;
      std::FILE* f = std::fopen(entry.path().c_str(), "rb");
      if (f == nullptr) continue;
      while (size_t n = std::fread(buffer.data(), 1, buffer.size(), f)) bytes += n;
      std::fclose(f);
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BareWalkAndRead)->UseRealTime()->Unit(benchmark::kMillisecond);

// 10k brain pages in the daemon's export layout.
const std::vector<std::string>& PageFiles() {
  // The pages are generated and written once; extraction, the plain read and the page graph all
  // use this list of paths.
  static const std::vector<std::string> files =
      velmar::testsupport::WriteBrainCorpus(BenchFolder() + "/pages", velmar::testsupport::GenerateBrainPages(10000));
  return files;
}

void BM_ExtractDocuments(benchmark::State& state) {
  const std::vector<std::string>& files = PageFiles();
  for (auto _ : state) {
    velmar::base::OrderedJson record = velmar::weftmap::ExtractDocuments(files, BenchFolder());
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_ExtractDocuments)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadPagesWhole(benchmark::State& state) {
  const std::vector<std::string>& files = PageFiles();
  for (auto _ : state) {
    size_t bytes = 0;
    for (const std::string& f : files) bytes += velmar::base::ReadFile(f)->size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadPagesWhole)->UseRealTime()->Unit(benchmark::kMillisecond);

// The document graph of the 10k pages and its communities.
struct PageGraph {
  Graph graph;
  velmar::weftmap::CommunityMap communities;
  std::map<int, std::string> labels;
};
const PageGraph& Pages() {
  // Each step needs the result of the one before: the record gives the graph, the graph its
  // communities, and both together the labels. None of this is timed, since the benchmarks call
  // Pages before their loops.
  static const PageGraph pages = [] {
    PageGraph p;
    p.graph = *velmar::weftmap::BuildFromJson(velmar::weftmap::ExtractDocuments(PageFiles(), BenchFolder()));
    p.communities = *velmar::weftmap::Cluster(p.graph);
    p.labels = velmar::weftmap::LabelDocumentCommunities(p.graph, p.communities);
    return p;
  }();
  return pages;
}

void BM_SuggestQuestions(benchmark::State& state) {
  const PageGraph& p = Pages();
  for (auto _ : state) {
    auto questions = velmar::weftmap::SuggestQuestions(p.graph, p.communities, p.labels);
    benchmark::DoNotOptimize(questions);
  }
}
BENCHMARK(BM_SuggestQuestions)->UseRealTime()->Unit(benchmark::kMillisecond);

// The bare sampled betweenness the questions wrap: same sources, same igraph_t.
void BM_BareBetweennessSubset(benchmark::State& state) {
  const Graph& graph = Pages().graph;
  // The sources come from the library's own choice for this node count, not from a second sample
  // drawn here; with other sources the two sides would do different amounts of work.
  std::vector<size_t> sources = velmar::weftmap::BetweennessSources(graph.NodeCount());
  std::vector<Graph::EdgeRef> edges = graph.Edges();
  igraph_vector_int_t ends;
  igraph_vector_int_init(&ends, static_cast<igraph_integer_t>(2 * edges.size()));
  for (size_t i = 0; i < edges.size(); ++i) {
    VECTOR(ends)[2 * i] = static_cast<igraph_integer_t>(edges[i].u);
    VECTOR(ends)[2 * i + 1] = static_cast<igraph_integer_t>(edges[i].v);
  }
  igraph_t g;
  igraph_create(&g, &ends, static_cast<igraph_integer_t>(graph.NodeCount()), IGRAPH_UNDIRECTED);
  igraph_vector_int_t source_ids;
  igraph_vector_int_init(&source_ids, static_cast<igraph_integer_t>(sources.size()));
  for (size_t i = 0; i < sources.size(); ++i) VECTOR(source_ids)[i] = static_cast<igraph_integer_t>(sources[i]);
  igraph_vs_t source_set;
  // The selector is only a view of source_ids and copies nothing, so the vector must stay alive
  // and unchanged until the last call in the loop; it is destroyed after that.
  igraph_vs_vector(&source_set, &source_ids);
  igraph_vector_t result;
  igraph_vector_init(&result, 0);
  for (auto _ : state) {
    // Scores are asked for all nodes, counting shortest paths from the sampled sources to every
    // node. Edges are taken as undirected, and the null weights make each edge one step long.
    igraph_betweenness_subset(&g, &result, igraph_vss_all(), false, source_set, igraph_vss_all(), nullptr);
    benchmark::DoNotOptimize(VECTOR(result));
  }
  igraph_vector_destroy(&result);
  igraph_vector_int_destroy(&source_ids);
  igraph_destroy(&g);
  igraph_vector_int_destroy(&ends);
}
BENCHMARK(BM_BareBetweennessSubset)->UseRealTime()->Unit(benchmark::kMillisecond);

// Both files name nodes by their id, not their index, so a reader can match them: edges.txt has
// two ids on a line, communities.txt all the members of one community. If clustering fails, the
// result is 1 and only the edges have been written.
int DumpLouvain(const std::string& folder) {
  const Graph& graph = HubGraph();
  std::ofstream edges(folder + "/edges.txt");
  for (const Graph::EdgeRef& e : graph.Edges()) edges << graph.NodeId(e.u) << ' ' << graph.NodeId(e.v) << '\n';
  auto communities = velmar::weftmap::Cluster(graph);
  if (!communities.ok()) {
    std::fprintf(stderr, "%s\n", communities.error().Message().c_str());
    return 1;
  }
  std::ofstream out(folder + "/communities.txt");
  for (const auto& [id, members] : *communities) out << fmt::format("{}\n", fmt::join(members, " "));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // 15 is the length of "--dump-louvain=", so the folder is the rest of the argument. The check
    // comes before the benchmark runner sees the arguments, and no benchmark runs in this mode.
    if (std::strncmp(argv[i], "--dump-louvain=", 15) == 0) return DumpLouvain(argv[i] + 15);
  }
  // UseRealTime adds "/real_time" to a benchmark's name, so the pairs must carry that ending to
  // match the results.
  return velmar::bench::RunWithRatios(argc, argv,
                                      {{"BM_BuildFromJsonAndToJson/real_time", "BM_NlohmannParseAndDump/real_time"},
                                       {"BM_Cluster/real_time", "BM_BareMultilevel/real_time"},
                                       {"BM_Detect/real_time", "BM_BareWalkAndRead/real_time"},
                                       {"BM_ExtractDocuments/real_time", "BM_ReadPagesWhole/real_time"},
                                       {"BM_SuggestQuestions/real_time", "BM_BareBetweennessSubset/real_time"}});
}
