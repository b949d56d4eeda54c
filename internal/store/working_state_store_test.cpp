/*
 * Drives WorkingStateStore through the Store behind the fixture's db_: argument checks first, then
 * the merge of single fields, then racing writes. Each call goes through a new store object from
 * states(), so what one call wrote reaches the next only through that shared Store. Tests tell
 * their rows apart by workspace and agent id, the pair that keys a state.
 */
#include "store/working_state_store.h"

#include <gtest/gtest.h>

#include "store/table_store_test_fixture.h"

namespace velmar::store {
namespace {

using base::Context;

class WorkingStateStoreTest : public TableStoreTest {
 protected:
  // The returned object holds just a reference to *db_, so a temporary for each call is enough,
  // also inside the racing lambdas.
  WorkingStateStore states() { return NewWorkingStateStore(*db_); }
};

TEST_F(WorkingStateStoreTest, ChecksAndMissingState) {
  // With both ids empty the workspace message wins, which pins the order of the two checks.
  EXPECT_EQ(states().Get(Context(), "", "").error().Message(), "store: working state workspace_id required");
  EXPECT_EQ(states().Get(Context(), "/ws", "").error().Message(), "store: working state agent_id required");
  EXPECT_EQ(states().Upsert(Context(), {}).error().Message(), "store: working state workspace_id required");
  EXPECT_EQ(states().Upsert(Context(), {.workspace_id = "/ws"}).error().Message(),
            "store: working state agent_id required");
  auto missing = states().Get(Context(), "/ws", "a");
  EXPECT_TRUE(base::Is(missing.error(), kErrNoRows));
  EXPECT_EQ(missing.error().Message(), "sql: no rows in result set");  // passed on unwrapped
}

TEST_F(WorkingStateStoreTest, UpsertMergesFieldByField) {
  WorkingState first = states().Upsert(Context(), {.workspace_id = "/ws", .agent_id = "a", .current_goal = "ship"})
                           .value();
  EXPECT_EQ(first.current_goal, "ship");
  EXPECT_EQ(first.next_actions, "");
  EXPECT_EQ(first.source, "");

  states().Upsert(Context(), {.workspace_id = "/ws", .agent_id = "a", .current_work = "w", .next_actions = "n1",
                              .source = "tool"}).value();
  // Present and empty clears; absent keeps; an empty source keeps the last one.
  WorkingState merged =
      states().Upsert(Context(), {.workspace_id = "/ws", .agent_id = "a", .open_questions = "q", .next_actions = ""})
          .value();
  WorkingState got = states().Get(Context(), "/ws", "a").value();
  // merged is what Upsert returned and got is a separate read; running both through the same
  // checks shows that the returned state is the stored one.
  for (const WorkingState& s : {merged, got}) {
    EXPECT_EQ(s.current_goal, "ship");
    EXPECT_EQ(s.current_work, "w");
    EXPECT_EQ(s.open_questions, "q");
    EXPECT_EQ(s.next_actions, "");
    EXPECT_EQ(s.source, "tool");
  }
  EXPECT_EQ(got.updated_at, merged.updated_at);
  EXPECT_GT(got.updated_at, first.updated_at);
  // The same agent id in another workspace has no state: the key is the pair, not the agent alone.
  EXPECT_TRUE(base::Is(states().Get(Context(), "/other", "a").error(), kErrNoRows));
}

// Two upserts of different fields at once each keep their field, on a first
// write (both insert) as on a later one; of two writes of one field the
// later wins.
TEST_F(WorkingStateStoreTest, ConcurrencyUpsertsOfDifferentFieldsKeepBoth) {
  int lost = 0;
  std::string first_loss;
  for (int round = 0; round < kRaceRounds; ++round) {
    // Rounds 0 and 1 share "a0", rounds 2 and 3 share "a1": the even round races two first writes,
    // the odd one two updates of the row just made.
    const std::string agent = "a" + std::to_string(round / 2);  // odd rounds find the row of the even one
    // The round number in the texts exposes a lost write in an odd round: round 1 would still find
    // "goal 0" where it expects "goal 1".
    const std::string goal = "goal " + std::to_string(round), next = "next " + std::to_string(round);
    const Context ctx = RaceRoundContext();
    base::Error e1, e2;
    RunTogether({[&] { e1 = states().Upsert(ctx, {.workspace_id = "/ws", .agent_id = agent, .current_goal = goal}).error(); },
                 [&] {
                   e2 = states().Upsert(ctx, {.workspace_id = "/ws", .agent_id = agent, .next_actions = next,
                                              .source = "tool"}).error();
                 }});
    ASSERT_FALSE(e1) << e1.Message();
    ASSERT_FALSE(e2) << e2.Message();
    WorkingState got = states().Get(Context(), "/ws", agent).value();
    if (got.current_goal != goal || got.next_actions != next || got.source != "tool") {
      // Losses are counted rather than asserted here, so the final message can give how many
      // rounds failed along with the first bad pair.
      if (lost++ == 0) first_loss = "goal " + got.current_goal + ", next " + got.next_actions;
    }
  }
  EXPECT_EQ(lost, 0) << "of " << kRaceRounds << " rounds, first: " << first_loss;

  RunTogether({[&] { states().Upsert(Context(), {.workspace_id = "/ws", .agent_id = "b", .current_work = "x"}).value(); },
               [&] { states().Upsert(Context(), {.workspace_id = "/ws", .agent_id = "b", .current_work = "y"}).value(); }});
  // Either writer may come last, so both values are right; an empty or mixed text is not.
  const std::string work = states().Get(Context(), "/ws", "b").value().current_work;
  EXPECT_TRUE(work == "x" || work == "y") << work;
}

}  // namespace
}  // namespace velmar::store
