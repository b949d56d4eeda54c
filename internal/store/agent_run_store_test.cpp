/*
 * Runs the agent run ledger against the fixture's database and checks argument errors, defaults,
 * outcomes, paging, filters, queue places, and the stale, cancel and recovery calls. Tests start
 * runs through the store and read them back through it. Where order or age matters, the Start
 * helper then rewrites the times in agent_runs with plain SQL, because the start options carry no
 * time. The runs() helper builds a new store on db_ at every call, so the rows link the steps of a
 * test, not a store object. Expected orders are compared as lists of ids.
 */
#include "store/agent_run_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"
#include "store/table_store_test_fixture.h"

namespace velmar::store {
namespace {

using base::Context;

class AgentRunStoreTest : public TableStoreTest {
 protected:
  // Starts a run in workspace "/ws". A started_at of 0 keeps the time the store chose; an empty
  // status takes the store's default, "running".
  AgentRun Start(const std::string& agent, const std::string& status = "", int64_t started_at = 0) {
    AgentRun r = runs().Start(Context(), {.workspace_id = "/ws", .agent_id = agent, .status = status}).value();
    if (started_at != 0) {
      // Start time and heartbeat get the same value, so one number places a run both in the sorted
      // listings and against a staleness cut-off.
      EXPECT_TRUE(db_->Exec(Context(), "UPDATE agent_runs SET started_at = ?, heartbeat_at = ? WHERE id = ?",
                            started_at, started_at, r.id)
                      .ok());
      // r was returned before the UPDATE, so its times are patched to match the row.
      r.started_at = r.heartbeat_at = started_at;
    }
    return r;
  }

  // Keeps the order of the list, so comparing two results checks the order as well as the members.
  std::vector<std::string> Ids(const std::vector<AgentRun>& list) {
    std::vector<std::string> ids;
    for (const AgentRun& r : list) ids.push_back(r.id);
    return ids;
  }

  AgentRunStore runs() { return NewAgentRunStore(*db_); }
};

TEST_F(AgentRunStoreTest, RequiredArguments) {
  AgentRunStore s = runs();
  Context ctx;
  // The initialisers run in order, so every call has finished before the first comparison. The
  // last two cases pass an id that names no row and expect "not found", not "required".
  struct Case {
    base::Error err;
    const char* want;
  } cases[] = {
      {s.Start(ctx, {.agent_id = "a"}).error(), "store: agent run workspace_id required"},
      {s.Start(ctx, {.workspace_id = "/ws"}).error(), "store: agent run agent_id required"},
      {s.MarkRunning(ctx, ""), "store: agent run id required"},
      {s.SetUsage(ctx, "", 1, 2), "store: agent run id required"},
      {s.Finish(ctx, "", {}).error(), "store: agent run id required"},
      {s.RequestCancelActive(ctx, "", "a").error(), "store: agent run workspace_id required"},
      {s.RequestCancelActive(ctx, "/ws", "").error(), "store: agent run agent_id required"},
      {s.RecoverOrphanedActive(ctx, "", "").error(), "store: agent run workspace_id required"},
      {s.ListStaleActive(ctx, "", 1, 0).error(), "store: agent run workspace_id required"},
      {s.List(ctx, {}).error(), "store: agent run workspace_id required"},
      {s.Get(ctx, "missing").error(), "store: agent run not found"},
      {s.Finish(ctx, "missing", {}).error(), "store: agent run not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Message(), c.want);
}

TEST_F(AgentRunStoreTest, StartDefaultsFinishAndJson) {
  AgentRun started = runs().Start(Context(), {.workspace_id = "/ws", .agent_id = "a"}).value();
  EXPECT_EQ(started.source, "user");
  EXPECT_EQ(started.status, "running");
  // Start returns an empty breakdown, while the same run read back below holds "{}": the default
  // shows only on the stored side.
  EXPECT_EQ(started.context_breakdown, "");
  EXPECT_EQ(started.started_at, started.heartbeat_at);

  AgentRun got = runs().Get(Context(), started.id).value();
  EXPECT_EQ(got.context_breakdown, "{}");
  EXPECT_EQ(got.input_tokens, 0);
  EXPECT_FALSE(got.completed_at.has_value());
  EXPECT_FALSE(got.process_id.has_value());
  EXPECT_EQ(got.started_at, started.started_at);

  // An Error tests true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(runs().SetUsage(Context(), started.id, 10, 20));
  AgentRun done = runs().Finish(Context(), started.id, {.output = "ok", .input_tokens = 11, .output_tokens = 21}).value();
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.output, "ok");
  // Finish writes its own token counts over those of SetUsage: 11 replaces 10.
  EXPECT_EQ(done.input_tokens, 11);
  ASSERT_TRUE(done.completed_at.has_value());
  // Finishing also moves the heartbeat to the completion time.
  EXPECT_EQ(*done.completed_at, done.heartbeat_at);
  // A completed run is not marked running again.
  ASSERT_FALSE(runs().MarkRunning(Context(), started.id));
  EXPECT_EQ(runs().Get(Context(), started.id).value().status, "completed");

  // The parser must keep the key order, because that order is what the next check is about.
  base::OrderedJson j = base::ParseOrderedJson(AgentRunJson(done)).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Provider, model, input, session, process id, both error fields and the zero queue position are
  // left out, while a false cancel_requested stays.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "workspace_id", "agent_id", "source", "status", "output",
                                            "cancel_requested", "input_tokens", "output_tokens",
                                            "context_breakdown", "started_at", "heartbeat_at", "completed_at"}));
  EXPECT_EQ(j["context_breakdown"], "{}");

  AgentRun withPid =
      runs().Start(Context(), {.workspace_id = "/ws", .agent_id = "a", .process_id = int64_t{4242}}).value();
  EXPECT_EQ(runs().Get(Context(), withPid.id).value().process_id, std::optional<int64_t>(4242));
}

// Paging with every sort walks the whole ordering once, also across runs
// that started at the same instant.
TEST_F(AgentRunStoreTest, CursorPagingNeitherRepeatsNorSkips) {
  // Three runs share t and two share t + 1, so with pages of two the ties fall across page ends.
  // Newest first, the pages hold t+2 and t+1, t+1 and t, t and t, then t-1. A cursor that compared
  // times alone would skip or repeat a run there.
  const int64_t t = 1'700'000'000'000'000'000;
  Start("a", "completed", t);
  Start("a", "queued", t);
  Start("b", "failed", t);
  Start("a", "streaming", t + 1);
  Start("b", "running", t + 1);
  Start("a", "mystery", t - 1);
  Start("a", "running", t + 2);

  for (const char* sort : {"", "started_at_asc", "status"}) {
    SCOPED_TRACE(sort);
    std::vector<AgentRun> all = runs().List(Context(), {.workspace_id = "/ws", .sort = sort}).value();
    ASSERT_EQ(all.size(), 7u);
    std::vector<std::string> paged;
    std::string cursor;
    // Seven runs make four pages, and a fifth empty one ends the loop. The bound of 10 stops a
    // cursor that fails to advance from looping for ever.
    for (int pages = 0; pages < 10; ++pages) {
      auto page = runs().List(Context(), {.workspace_id = "/ws", .before_id = cursor, .sort = sort, .limit = 2}).value();
      if (page.empty()) break;
      for (const AgentRun& r : page) paged.push_back(r.id);
      cursor = page.back().id;
    }
    EXPECT_EQ(paged, Ids(all));
  }

  std::vector<AgentRun> by_status = runs().List(Context(), {.workspace_id = "/ws", .sort = "status"}).value();
  std::vector<std::string> statuses;
  for (const AgentRun& r : by_status) statuses.push_back(r.status);
  // The order is by rank, not by alphabet, and a status the store does not know sorts last.
  EXPECT_EQ(statuses, (std::vector<std::string>{"queued", "running", "running", "streaming", "failed", "completed",
                                                "mystery"}));
  // Within one rank the newer run comes first.
  EXPECT_EQ(by_status[1].started_at, t + 2);

  std::vector<AgentRun> desc = runs().List(Context(), {.workspace_id = "/ws"}).value();
  EXPECT_EQ(desc.front().started_at, t + 2);
  // Here "mystery" is last because it is the oldest run (t - 1), not because of its status.
  EXPECT_EQ(desc.back().status, "mystery");
  // A sort name in capitals is no sort name.
  EXPECT_EQ(Ids(runs().List(Context(), {.workspace_id = "/ws", .sort = "STATUS"}).value()), Ids(desc));
}

TEST_F(AgentRunStoreTest, ListFiltersCursorsAndLimits) {
  const int64_t t = 1'700'000'000'000'000'000;
  AgentRun old = Start("a", "completed", t);
  AgentRun mid = Start("a", "running", t + 10);
  Start("b", "running", t + 20);

  EXPECT_EQ(runs().List(Context(), {.workspace_id = "/ws", .agent_id = "a"}).value().size(), 2u);
  EXPECT_EQ(runs().List(Context(), {.workspace_id = "/ws", .statuses = {"completed", "failed"}}).value().size(), 1u);
  EXPECT_TRUE(runs().List(Context(), {.workspace_id = "/other"}).value().empty());

  // An unknown cursor id gives an empty page, not an error.
  auto unknown = runs().List(Context(), {.workspace_id = "/ws", .before_id = "nope"});
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(unknown->empty());
  // A cursor from another workspace names no run of this one.
  EXPECT_TRUE(runs().List(Context(), {.workspace_id = "/other", .before_id = mid.id}).value().empty());

  // The time cursor wins over the id cursor.
  auto by_time =
      runs().List(Context(), {.workspace_id = "/ws", .before_id = old.id, .before_time = t + 15}).value();
  // Newest first, the time cursor t + 15 leaves the runs at t + 10 and t. Paging from old.id, the
  // oldest run, would have left none.
  EXPECT_EQ(Ids(by_time), (std::vector<std::string>{mid.id, old.id}));
  // In ascending order the cursor moves forward: after t + 5 come the runs at t + 10 and t + 20.
  auto asc = runs().List(Context(), {.workspace_id = "/ws", .before_time = t + 5, .sort = "started_at_asc"}).value();
  EXPECT_EQ(asc.size(), 2u);

  // With the three runs above this makes 203, more than the cap of 200, so the limit and not the
  // number of rows decides the sizes below.
  for (int i = 0; i < 200; ++i) Start("c");
  EXPECT_EQ(runs().List(Context(), {.workspace_id = "/ws", .limit = 0}).value().size(), 50u);
  EXPECT_EQ(runs().List(Context(), {.workspace_id = "/ws", .limit = 1000}).value().size(), 200u);
}

TEST_F(AgentRunStoreTest, QueuePositionsCountEveryQueuedRunOfTheAgent) {
  const int64_t t = 1'700'000'000'000'000'000;
  AgentRun q1 = Start("a", "queued", t + 1);
  AgentRun q2 = Start("a", "queued", t + 2);
  AgentRun q3 = Start("a", "queued", t + 3);
  Start("a", "running", t + 4);
  AgentRun other = Start("b", "queued", t + 5);

  auto asc = runs().List(Context(), {.workspace_id = "/ws", .agent_id = "a", .sort = "started_at_asc"}).value();
  ASSERT_EQ(asc.size(), 4u);
  EXPECT_EQ((std::vector<int>{asc[0].queue_position, asc[1].queue_position, asc[2].queue_position,
                              asc[3].queue_position}),
            (std::vector<int>{1, 2, 3, 0}));

  // Newest first with a limit of 1 returns q3 alone, yet its place is 3: places are counted over
  // the agent's queued runs in the table, not over the page.
  auto only_third = runs().List(Context(), {.workspace_id = "/ws", .agent_id = "a", .statuses = {"queued"}, .limit = 1})
                        .value();
  ASSERT_EQ(only_third.size(), 1u);
  EXPECT_EQ(only_third[0].id, q3.id);
  EXPECT_EQ(only_third[0].queue_position, 3);
  EXPECT_EQ(runs().List(Context(), {.workspace_id = "/ws", .agent_id = "b"}).value()[0].queue_position, 1);
  // Get leaves the place at 0 even for a queued run.
  EXPECT_EQ(runs().Get(Context(), other.id).value().queue_position, 0);

  // Equal start times: the smaller id goes first.
  ASSERT_TRUE(db_->Exec(Context(), "UPDATE agent_runs SET started_at = ? WHERE id = ?", t + 1, q2.id).ok());
  auto tied = runs().List(Context(), {.workspace_id = "/ws", .agent_id = "a", .statuses = {"queued"}}).value();
  ASSERT_EQ(tied.size(), 3u);
  // Ids are generated, so the test cannot know beforehand which is smaller. The reference points
  // into q1 or q2, which outlive it.
  const std::string& first = std::min(q1.id, q2.id);
  auto found = std::find_if(tied.begin(), tied.end(), [&](const AgentRun& r) { return r.id == first; });
  ASSERT_NE(found, tied.end());
  EXPECT_EQ(found->queue_position, 1);
}

TEST_F(AgentRunStoreTest, StaleCancelAndRecovery) {
  const int64_t t = 1'700'000'000'000'000'000;
  AgentRun a = Start("a", "running", t);
  AgentRun b = Start("a", "queued", t - 5);
  AgentRun at_cutoff = Start("a", "streaming", t + 10);
  AgentRun done = Start("a", "running", t - 10);
  // This run has the oldest start, but a finished run must not appear in the active sets below.
  ASSERT_TRUE(runs().Finish(Context(), done.id, {.status = "failed"}).ok());

  EXPECT_TRUE(runs().ListStaleActive(Context(), "/ws", 0, 0).value().empty());
  auto stale = runs().ListStaleActive(Context(), "/ws", t + 10, 0).value();
  // The run at exactly t + 10 is left out since the cut-off is strict; b at t - 5 comes before a
  // at t.
  EXPECT_EQ(Ids(stale), (std::vector<std::string>{b.id, a.id}));
  EXPECT_EQ(stale[0].queue_position, 1);
  // The stale listing leaves the breakdown empty, whereas Get returns the stored text.
  EXPECT_EQ(stale[0].context_breakdown, "");
  EXPECT_EQ(runs().ListStaleActive(Context(), "/ws", t + 11, 1).value().size(), 1u);

  EXPECT_EQ(runs().RequestCancelActive(Context(), "/ws", "a").value(), 3);
  EXPECT_TRUE(runs().Get(Context(), a.id).value().cancel_requested);
  EXPECT_FALSE(runs().Get(Context(), done.id).value().cancel_requested);

  // The cancel request only set a flag, so the same three runs are still active here. The empty
  // reason selects the default text checked below.
  EXPECT_EQ(runs().RecoverOrphanedActive(Context(), "/ws", "").value(), 3);
  AgentRun recovered = runs().Get(Context(), at_cutoff.id).value();
  EXPECT_EQ(recovered.status, "failed");
  EXPECT_EQ(recovered.error, "server restarted while run was active");
  EXPECT_EQ(recovered.error_kind, "orphaned");
  EXPECT_EQ(recovered.completed_at, std::optional<int64_t>(recovered.heartbeat_at));
  EXPECT_EQ(runs().Get(Context(), done.id).value().error_kind, "");
}

}  // namespace
}  // namespace velmar::store
