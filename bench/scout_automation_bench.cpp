// One scout automation dry run of a queued task in a workspace holding 500
// scout tasks (a third finished with created issues, the rest queued, all on
// a handful of topics), next to the single List query of the 500 that the
// evaluation's guards share, in the same run. The ratio is the cost of the
// guard passes over that query: the task read, the policy read, the running
// runs by resource key and the walks over the list (about 2.1 times the
// List on a loaded 6-core machine: the guards share one listing instead of
// one each). Needs DATABASE_URL (scripts/with-postgres.sh).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/files.h"
#include "ratio_main.h"
#include "server/core/server_deps.h"
#include "server/domain_services.h"
#include "server/tasks/scout_automation_guards.h"
#include "store/agent_task_store.h"
#include "store/scout_automation_store.h"
#include "store/store.h"
#include "testsupport/database.h"
#include "testsupport/testsupport.h"

namespace {

using velmar::base::Context;
namespace server = velmar::server;
namespace store = velmar::store;

constexpr int kTasks = 500;

struct Fixture {
  velmar::testsupport::TempDir tmp;
  std::unique_ptr<store::Store> db;
  server::ServerDeps deps;
  std::string candidate_id;
};

void Fail(const std::string& what) {
  std::fprintf(stderr, "scout_automation_bench: %s\n", what.c_str());
  std::exit(1);
}

Fixture& Get() {
  static Fixture* f = [] {
    if (!std::getenv("DATABASE_URL")) Fail("DATABASE_URL is not set (run it through scripts/with-postgres.sh)");
    auto* fx = new Fixture;
    auto opened = store::Store::Open(Context(), velmar::testsupport::FreshDatabaseURL());
    if (!opened.ok()) Fail(opened.error().Message());
    fx->db = std::move(*opened);
    server::ServerDeps& d = fx->deps;
    d.database = fx->db.get();
    d.cfg.workspace = fx->tmp.Join("ws");
    d.agent_tasks = std::make_unique<store::AgentTaskStore>(*fx->db);
    d.scout_automation_policies = std::make_unique<store::ScoutAutomationPolicyStore>(*fx->db);
    d.scout_automation_decisions = std::make_unique<store::ScoutAutomationDecisionStore>(*fx->db);
    const std::string ws = d.CurrentWorkspaceID();
    for (int i = 0; i < kTasks; ++i) {
      store::AgentTaskCreateOptions o;
      o.workspace_id = ws;
      o.type = "scout";
      o.title = "task " + std::to_string(i);
      o.goal = "look";
      o.reason = "bench";
      o.mode = "read_only";
      o.runner_agent_id = "runner-" + std::to_string(i % 7);
      const std::string topic = "topic-" + std::to_string(i % 13);
      o.lock_keys = {"scout:topic:" + topic};
      o.resource_keys = {"agent:" + o.runner_agent_id, "provider:omlx"};
      o.input_payload = R"({"topic":")" + topic + R"(","provider":"omlx"})";
      auto made = d.agent_tasks->Create(Context(), o);
      if (!made.ok()) Fail(made.error().Message());
      if (i % 3 == 0) {
        store::AgentTaskStartOptions s{.workspace_id = ws, .id = made->id};
        if (auto started = d.agent_tasks->StartTask(Context(), s); !started.ok()) Fail(started.error().Message());
        store::AgentTaskCompleteOptions c{.workspace_id = ws, .id = made->id};
        c.result_payload = R"({"created_issue_ids":["a","b"]})";
        if (auto done = d.agent_tasks->CompleteTask(Context(), c); !done.ok()) Fail(done.error().Message());
      } else {
        fx->candidate_id = made->id;
      }
    }
    return fx;
  }();
  return *f;
}

void BM_DryRunEvaluation(benchmark::State& state) {
  Fixture& f = Get();
  server::tasks::ScoutAutomationDryRunRequest request;
  request.task_id = f.candidate_id;
  const server::tasks::TaskServices services = server::TaskServicesOf(f.deps);
  for (auto _ : state) {
    auto response = server::tasks::EvaluateScoutAutomationDryRun(Context(), services, request);
    if (!response.ok()) Fail(response.error().Message());
    benchmark::DoNotOptimize(response->guards.size());
  }
}
BENCHMARK(BM_DryRunEvaluation)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListScoutTasksReference(benchmark::State& state) {
  Fixture& f = Get();
  store::AgentTaskListOptions opts;
  opts.workspace_id = f.deps.CurrentWorkspaceID();
  opts.type = "scout";
  opts.limit = kTasks;
  for (auto _ : state) {
    auto tasks = f.deps.agent_tasks->List(Context(), opts);
    if (!tasks.ok() || tasks->size() != static_cast<size_t>(kTasks)) Fail("list");
    benchmark::DoNotOptimize(tasks->size());
  }
}
BENCHMARK(BM_ListScoutTasksReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

VELMAR_BENCH_MAIN({{"BM_DryRunEvaluation/real_time", "BM_ListScoutTasksReference/real_time"}})
