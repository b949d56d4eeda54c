#include "store/working_state_store.h"

#include <gtest/gtest.h>

#include "testsupport/database.h"

namespace velmar::store {
namespace {

using base::Context;

class WorkingStateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = VELMAR_MUST(Store::Open(Context(), testsupport::FreshDatabaseURL())).value(); }
  WorkingStateStore states() { return NewWorkingStateStore(*db_); }
  std::unique_ptr<Store> db_;
};

TEST_F(WorkingStateStoreTest, ChecksAndMissingState) {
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
  for (const WorkingState& s : {merged, got}) {
    EXPECT_EQ(s.current_goal, "ship");
    EXPECT_EQ(s.current_work, "w");
    EXPECT_EQ(s.open_questions, "q");
    EXPECT_EQ(s.next_actions, "");
    EXPECT_EQ(s.source, "tool");
  }
  EXPECT_EQ(got.updated_at, merged.updated_at);
  EXPECT_GT(got.updated_at, first.updated_at);
  EXPECT_TRUE(base::Is(states().Get(Context(), "/other", "a").error(), kErrNoRows));
}

}  // namespace
}  // namespace velmar::store
