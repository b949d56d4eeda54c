// One watchdog tick over 1,000 in-progress issues (all stuck), 50 idle agents
// with push mode on and 100 running workflows, next to the bare store
// queries the tick issues (ListStale, then the open and in-progress List of
// every agent), in the same run. The workflow engine is an in-memory stand-in
// whose Reconcile dispatches nothing, so the figure is the watchdog's own
// cost over the database. Needs DATABASE_URL (scripts/with-postgres.sh).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "events/event_bus.h"
#include "ratio_main.h"
#include "runtime/supervisor.h"
#include "server/core/server_deps.h"
#include "server/domain_services.h"
#include "server/org/watchdog.h"
#include "store/issue_store.h"
#include "store/store.h"
#include "testsupport/database.h"
#include "testsupport/testsupport.h"

namespace {

using velmar::base::Context;
namespace server = velmar::server;
namespace store = velmar::store;

// Both benchmarks work on one Fixture that Get builds on first use: a fresh database, a settings
// file, 50 agents and 1000 issues moved into the past. The tick benchmark passes the fixture's
// deps and options to DoWatchdogTick and checks the counts that come back. The bare one calls the
// same issue store directly, with 1 + 2 * 50 = 101 reads an iteration. Since they share the
// database, whatever one of them changed in the issues would be seen by the other.
constexpr int kIssues = 1000;
constexpr int kAgents = 50;
constexpr int kWorkflows = 100;

// Only the status "running" yields ids, wf-0 to wf-99; for other statuses the list is empty, so no
// workflow is reported under two statuses.
class IdleWorkflows final : public server::org::WatchdogWorkflows {
 public:
  velmar::base::Result<std::vector<std::string>> ListIDs(const Context&, const std::string& status) override {
    if (status != "running") return std::vector<std::string>{};
    std::vector<std::string> ids;
    for (int i = 0; i < kWorkflows; ++i) ids.push_back("wf-" + std::to_string(i));
    return ids;
  }
  velmar::base::Result<int64_t> Reconcile(const Context&, const std::string&) override { return int64_t{0}; }
};

// deps holds plain pointers into db and agent_store. Both are declared before it, so they would
// outlive it if a Fixture were destroyed.
struct Fixture {
  velmar::testsupport::TempDir tmp;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<velmar::agents::Store> agent_store;  // deps points at it
  server::ServerDeps deps;
  server::org::WatchdogOptions options;
  std::vector<std::string> agent_ids;
  std::map<std::string, velmar::runtime::AgentState> states;
};

// Ends the process, because figures taken over a half-filled database would mean nothing.
void Fail(const char* what) {
  std::fprintf(stderr, "watchdog_bench: %s\n", what);
  std::exit(1);
}

Fixture& Get() {
  // The static pointer makes the setup run once, in whichever benchmark calls first and ahead of
  // its timed loop. The fixture is never deleted, so the pointers in deps and the fx captured by
  // agent_states below stay valid until the process ends.
  static Fixture* f = [] {
    if (!std::getenv("DATABASE_URL")) Fail("DATABASE_URL is not set (run it through scripts/with-postgres.sh)");
    auto* fx = new Fixture;
    auto opened = store::Store::Open(Context(), velmar::testsupport::FreshDatabaseURL());
    if (!opened.ok()) Fail(opened.error().Message().c_str());
    fx->db = std::move(*opened);
    server::ServerDeps& d = fx->deps;
    d.database = fx->db.get();
    d.issue_store = std::make_unique<store::IssueStore>(*fx->db);
    d.cfg.workspace = fx->tmp.Join("ws");
    d.settings_path = fx->tmp.Join("settings.json");
    d.default_tid = "default";
    d.bus = std::make_shared<velmar::events::EventBus>();
    d.sup = std::make_shared<velmar::runtime::Supervisor>();
    if (velmar::base::WriteFileAtomic(d.settings_path, R"({"push_mode":true})")) Fail("settings");
    auto agent_store = velmar::agents::NewStore(velmar::agents::AgentsDir(d.cfg.workspace));
    if (!agent_store.ok()) Fail("agent store");
    fx->agent_store = std::move(*agent_store);
    d.agent_store = fx->agent_store.get();
    for (int i = 0; i < kAgents; ++i) {
      velmar::agents::CreateOptions opts;
      opts.name = "agent-" + std::to_string(i);
      std::string id = d.agent_store->Create(opts).value().id;
      fx->agent_ids.push_back(id);
      fx->states[id] = "idle";
    }
    for (int i = 0; i < kIssues; ++i) {
      store::IssueCreateOptions opts;
      opts.workspace_id = d.cfg.workspace;
      opts.title = "issue " + std::to_string(i);
      // Issues are dealt out in turn: 0, 50, 100 and so on go to the first agent, which gives each
      // agent 1000 / 50 = 20 of them.
      opts.assignee_id = fx->agent_ids[i % kAgents];
      opts.initial_status = "in_progress";
      if (!d.issue_store->Create(Context(), opts).ok()) Fail("create issue");
    }
    // Every issue last touched a day ago: all of them are stuck.
    if (!fx->db->Exec(Context(), "UPDATE issues SET updated_at = updated_at - ?", int64_t{86400} * 1'000'000'000)
             .ok()) {
      Fail("age issues");
    }
    fx->options.workflows = std::make_shared<IdleWorkflows>();
    // The turn callback does nothing, so no agent work is started or timed.
    fx->options.fire_turn = [](const Context&, const std::string&, const std::string&) {};
    fx->options.agent_states = [fx] { return fx->states; };
    return fx;
  }();
  return *f;
}

void BM_WatchdogTick(benchmark::State& state) {
  Fixture& f = Get();
  const server::org::OrgServices services = server::OrgServicesOf(f.deps);
  for (auto _ : state) {
    server::org::WatchdogTickCounts counts = server::org::DoWatchdogTick(Context(), services, f.options);
    // The counts must hold on every tick, not just the first. A tick that left fewer issues stuck
    // or fewer agents to push would show up here on the next one, instead of quietly making the
    // benchmark faster.
    if (counts.stuck_count != kIssues || counts.heartbeat_pushed != kAgents) state.SkipWithError("unexpected counts");
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_WatchdogTick)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same store reads without the watchdog around them.
void BM_BareQueries(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) {
    // Get moved updated_at back by 86400 * 1,000,000,000 nanoseconds, one day, which is well past
    // this six-hour limit, so the query returns all the issues and not an empty list.
    auto stale = f.deps.issue_store->ListStale(Context(), "", "in_progress", std::chrono::hours(6));
    benchmark::DoNotOptimize(stale);
    for (const std::string& id : f.agent_ids) {
      store::IssueListOptions list{.workspace_id = f.deps.cfg.workspace, .status = "open", .assignee_id = id};
      benchmark::DoNotOptimize(f.deps.issue_store->List(Context(), list));
      // The same options are used again with only the status changed, so each agent costs two
      // queries.
      list.status = "in_progress";
      benchmark::DoNotOptimize(f.deps.issue_store->List(Context(), list));
    }
  }
}
BENCHMARK(BM_BareQueries)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

VELMAR_BENCH_MAIN({{"BM_WatchdogTick/real_time", "BM_BareQueries/real_time"}})
