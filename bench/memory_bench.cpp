// The brain-context block next to the store read under it, in the same run:
// RenderBrainContextForAgent over a workspace of 1,000 and of 10,000 pages
// (a mix of types, a tenth owned by other agents, bodies of about 300
// characters, three timeline lines) against the bare BrainPageStore::List of
// the same pages with the same options. The ratio is the cost of filtering,
// scoring, sorting and writing the block on top of reading the pages. Needs
// DATABASE_URL (scripts/with-postgres.sh sets one).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "memory/brain_context.h"
#include "ratio_main.h"
#include "store/brain_page_store.h"
#include "store/store.h"

namespace {

using velmar::base::Context;

constexpr const char* kBenchInput = "Deploy the payment API today, 결정 사항도 알려줘";

struct MemoryBenchShared {
  std::unique_ptr<velmar::store::Store> store;
  std::string prefix;
};

std::string WorkspaceFor(const MemoryBenchShared& s, int64_t pages) { return s.prefix + std::to_string(pages); }

// Fills one workspace with n pages in a single statement (our own text and
// numbers only).
void SeedBrainPages(MemoryBenchShared& s, int64_t n) {
  const std::string ws = WorkspaceFor(s, n);
  const std::string sql =
      "INSERT INTO brain_pages (id, workspace_id, slug, type, title, tags, body, timeline, source, owner_agent_id, "
      "confidence, created_at, updated_at) SELECT '" +
      ws + "-' || i, '" + ws +
      "', 'page-' || i, "
      "(ARRAY['decision','project','issue','person','lesson','workflow','agent'])[1 + i % 7], "
      "'Page ' || i || (CASE WHEN i % 5 = 0 THEN ' deploy payment api' ELSE ' quarterly planning notes' END), "
      "'[\"ops\",\"team-' || (i % 13) || '\"]', "
      "repeat('Body text of the page with decisions and context. ', 6) || (CASE WHEN i % 11 = 0 THEN 'todo' "
      "ELSE '' END), "
      "'- 2024-01-01: created' || chr(10) || '- 2024-02-01: reviewed' || chr(10) || '- 2024-03-01: shipped ' || i, "
      "'bench', (CASE WHEN i % 10 = 0 THEN 'other-agent' ELSE '' END), (i % 10) / 10.0, "
      "1700000000000000000 + i::bigint * 1000000000, 1700000000000000000 + i::bigint * 1000000000 FROM "
      "generate_series(1, " +
      std::to_string(n) + ") AS i";
  auto r = s.store->Exec(Context(), sql);
  if (!r.ok()) {
    std::fprintf(stderr, "memory_bench: seed: %s\n", r.error().Message().c_str());
    std::exit(1);
  }
}

MemoryBenchShared& Shared() {
  static MemoryBenchShared* shared = [] {
    auto* s = new MemoryBenchShared;
    const char* url = std::getenv("DATABASE_URL");
    if (!url || !*url) {
      std::fprintf(stderr, "memory_bench: DATABASE_URL is not set (run it through scripts/with-postgres.sh)\n");
      std::exit(1);
    }
    auto opened = velmar::store::Store::Open(Context(), url, {.max_connections = 4});
    if (!opened.ok()) {
      std::fprintf(stderr, "memory_bench: %s\n", opened.error().Message().c_str());
      std::exit(1);
    }
    s->store = std::move(*opened);
    s->prefix = "bench-memory-" + std::to_string(getpid()) + "-";
    SeedBrainPages(*s, 1000);
    SeedBrainPages(*s, 10000);
    std::atexit([] {
      MemoryBenchShared& sh = Shared();
      (void)sh.store->Exec(Context(), "DELETE FROM brain_pages WHERE workspace_id LIKE ?", sh.prefix + "%");
      sh.store->Close();
    });
    return s;
  }();
  return *shared;
}

void BM_RenderBrainContext(benchmark::State& state) {
  MemoryBenchShared& s = Shared();
  velmar::store::BrainPageStore pages(*s.store);
  const std::string ws = WorkspaceFor(s, state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    auto block = velmar::memory::RenderBrainContextForAgent(Context(), &pages, ws, "agent-1", kBenchInput, 6);
    if (!block.ok()) state.SkipWithError(block.error().Message().c_str());
    bytes = block.ok() ? block->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["block_bytes"] = static_cast<double>(bytes);
}

void BM_BrainPageList(benchmark::State& state) {
  MemoryBenchShared& s = Shared();
  velmar::store::BrainPageStore pages(*s.store);
  velmar::store::BrainPageListOptions opts;
  opts.workspace_id = WorkspaceFor(s, state.range(0));
  opts.limit = velmar::memory::kMaxBrainPagesRead;
  for (auto _ : state) {
    auto listed = pages.List(Context(), opts);
    if (!listed.ok()) state.SkipWithError(listed.error().Message().c_str());
    benchmark::DoNotOptimize(listed.ok() ? listed->size() : 0);
  }
}

BENCHMARK(BM_RenderBrainContext)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrainPageList)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

VELMAR_BENCH_MAIN({
    {"BM_RenderBrainContext/1000/real_time", "BM_BrainPageList/1000/real_time"},
    {"BM_RenderBrainContext/10000/real_time", "BM_BrainPageList/10000/real_time"},
})
