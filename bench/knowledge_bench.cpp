// The knowledge tools' two costs that grow with the knowledge base:
// - inspect_knowledge (mode all) over 1,000 and 5,000 pages held in memory,
//   next to a bare loop over the same pairs comparing two integers, so the
//   ratio is the cost of one pair in units of the cheapest possible pair;
// - search_knowledge through the tool, next to the store List it wraps
//   (needs DATABASE_URL; scripts/with-postgres.sh sets one).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ratio_main.h"
#include "store/brain_page_store.h"
#include "store/store.h"
#include "tools/knowledge/knowledge_inspect.h"
#include "tools/knowledge/knowledge_tools.h"

namespace {

using velmar::base::Context;
using velmar::store::BrainPage;

// Pages like a grown knowledge base: titles of a few words, a handful of
// tags from a small set, bodies of about 80 words, some decisions.
std::vector<BrainPage> MakeBenchPages(int n) {
  // The fixed seed gives the same pages for the same n on every run. The draws run in page order,
  // so a smaller set is the start of a larger one: the 1,000 pages are the first 1,000 of the
  // 5,000. Adding, removing or moving a draw changes every page after it.
  std::mt19937 rng(7);
  std::vector<std::string> words;
  for (int i = 0; i < 600; ++i) words.push_back("w" + std::to_string(i));
  const std::vector<std::string> types = {"project", "decision", "lesson", "issue", "workflow"};
  std::vector<BrainPage> pages;
  for (int i = 0; i < n; ++i) {
    BrainPage p;
    // The slug comes from the index and not from the generator, so it is unique within the set;
    // the search benchmark stores these pages under one workspace.
    p.slug = "page-" + std::to_string(i);
    p.type = types[rng() % types.size()];
    for (int w = 0; w < 4; ++w) p.title += words[rng() % words.size()] + " ";
    // Three independent draws from 40 tags, so a page can carry the same tag twice.
    for (int t = 0; t < 3; ++t) p.tags.push_back("tag" + std::to_string(rng() % 40));
    // The Hangul word follows words 0, 13, 26, 39, 52, 65 and 78, seven times per body, so the
    // text is not pure ASCII.
    for (int w = 0; w < 80; ++w) p.body += words[rng() % words.size()] + (w % 13 == 0 ? " 현재 " : " ");
    p.timeline = "- 2024-05-31: saved";
    p.confidence = 1;
    // The same instant that BM_InspectKnowledgeAll passes as now, so each page has an age of zero
    // there. Change both together.
    p.updated_at = p.created_at = 1717000000000000000;
    pages.push_back(std::move(p));
  }
  return pages;
}

void BM_InspectKnowledgeAll(benchmark::State& state) {
  // Built before the timed loop, so generating the pages is not part of the measured time.
  const std::vector<BrainPage> pages = MakeBenchPages(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto suggestions =
        velmar::tools::detail::InspectKnowledgePages(pages, {.mode = "all", .limit = 10, .now = 1717000000000000000});
    benchmark::DoNotOptimize(suggestions);
  }
  // Unordered pairs, n(n-1)/2: 499,500 for 1,000 pages and 12,497,500 for 5,000. Both factors are
  // converted to double first, so the product is not computed in integers.
  const double pairs = static_cast<double>(pages.size()) * static_cast<double>(pages.size() - 1) / 2;
  state.counters["pairs"] = pairs;
  // The flags multiply pairs by the iterations and divide by the elapsed time, then invert the
  // rate. The stored value is therefore seconds per pair, and a cost in nanoseconds appears as a
  // small fraction of a second.
  state.counters["ns_per_pair"] =
      benchmark::Counter(pairs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_InspectKnowledgeAll)->Arg(1000)->Arg(5000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BarePairLoop(benchmark::State& state) {
  std::mt19937 rng(7);
  std::vector<int> values(static_cast<size_t>(state.range(0)));
  // Values from 0 to 39, so roughly one pair in forty is equal and the comparison has no constant
  // result.
  for (int& v : values) v = static_cast<int>(rng() % 40);
  for (auto _ : state) {
    int64_t equal = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      // Starting j at i + 1 visits each unordered pair once, the same n(n-1)/2 pairs that
      // BM_InspectKnowledgeAll reports.
      for (size_t j = i + 1; j < values.size(); ++j) equal += values[i] == values[j] ? 1 : 0;
      // Exposing the running count after each row keeps the compiler from removing the loop whose
      // result nobody reads.
      benchmark::DoNotOptimize(equal);
    }
  }
}
BENCHMARK(BM_BarePairLoop)->Arg(1000)->Arg(5000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The page store is built on the store, which is declared first so that it would be destroyed
// last.
struct SearchBench {
  std::unique_ptr<velmar::store::Store> store;
  std::unique_ptr<velmar::store::BrainPageStore> pages;
  std::string workspace;
};

// Opens and fills the database on the first call, so the two in-memory benchmarks do not need
// DATABASE_URL themselves. The object is never deleted, which keeps it usable in the exit handler.
SearchBench& Search() {
  static SearchBench* shared = [] {
    auto* s = new SearchBench;
    const char* url = std::getenv("DATABASE_URL");
    if (!url || !*url) {
      std::fprintf(stderr, "knowledge_bench: DATABASE_URL is not set (run it through scripts/with-postgres.sh)\n");
      std::exit(1);
    }
    auto opened = velmar::store::Store::Open(Context(), url);
    if (!opened.ok()) {
      std::fprintf(stderr, "knowledge_bench: %s\n", opened.error().Message().c_str());
      std::exit(1);
    }
    s->store = std::move(*opened);
    s->pages = std::make_unique<velmar::store::BrainPageStore>(*s->store);
    // The process id separates the rows of runs that share a database, and the cleanup deletes by
    // this exact name.
    s->workspace = "/bench-knowledge-" + std::to_string(getpid());
    std::vector<BrainPage> pages = MakeBenchPages(500);
    for (BrainPage& p : pages) {
      auto made = s->pages->Create(Context(), {.workspace_id = s->workspace,
                                               .slug = p.slug,
                                               .type = p.type,
                                               .title = p.title,
                                               .tags = p.tags,
                                               .body = p.body,
                                               .timeline = p.timeline});
      if (!made.ok()) {
        std::fprintf(stderr, "knowledge_bench: %s\n", made.error().Message().c_str());
        std::exit(1);
      }
    }
    // Registered only after the seeding: the handler calls Search() again, which must not happen
    // while its static is still being initialized. The rows are deleted before the store is
    // closed.
    std::atexit([] {
      SearchBench& sh = Search();
      (void)sh.store->Exec(Context(), "DELETE FROM brain_pages WHERE workspace_id = ?", sh.workspace);
      sh.store->Close();
    });
    return s;
  }();
  return *shared;
}

void BM_SearchKnowledge(benchmark::State& state) {
  SearchBench& s = Search();
  auto tool = velmar::tools::NewSearchKnowledge(s.pages.get(), s.workspace, "bench-agent");
  for (auto _ : state) {
    // Both query words belong to the w0 to w599 vocabulary of the pages. Query, limit, workspace
    // and agent id must stay equal to those in BM_BrainPageList, or the ratio compares different
    // searches.
    auto r = tool->Execute(Context(), R"({"query":"w17 w230","limit":20})");
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SearchKnowledge)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BrainPageList(benchmark::State& state) {
  SearchBench& s = Search();
  for (auto _ : state) {
    auto r = s.pages->List(Context(), {.workspace_id = s.workspace,
                                       .query = "w17 w230",
                                       .owner_agent_id = "bench-agent",
                                       .include_global = true,
                                       .limit = 20});
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BrainPageList)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// Each pair is a benchmark and its reference. The names include the suffixes from Arg and
// UseRealTime, so a change to a registration has to be made here as well.
VELMAR_BENCH_MAIN({{"BM_InspectKnowledgeAll/1000/real_time", "BM_BarePairLoop/1000/real_time"},
                   {"BM_InspectKnowledgeAll/5000/real_time", "BM_BarePairLoop/5000/real_time"},
                   {"BM_SearchKnowledge/real_time", "BM_BrainPageList/real_time"}})
