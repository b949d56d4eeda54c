/*
 * Exercises TurnStore against the fixture's database: required ids, defaults and JSON form, then
 * limits and paging, then counts, sums and deletion per agent. The Append helper writes a minimal
 * turn, and the tests read the effect back through the store's own methods. They compare exact
 * counts, so each needs a table without leftover turns for its ids.
 */
#include "store/turn_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"
#include "store/table_store_test_fixture.h"

namespace velmar::store {
namespace {

using base::Context;

class TurnStoreTest : public TableStoreTest {
 protected:
  // Leaves created_at at 0, so the store stamps each turn from the clock.
  Turn Append(const std::string& ws, const std::string& agent, int64_t in = 0, int64_t out = 0) {
    return turns().Append(Context(), {.workspace_id = ws, .agent_id = agent, .input_tokens = in, .output_tokens = out})
        .value();
  }

  TurnStore turns() { return NewTurnStore(*db_); }
};

TEST_F(TurnStoreTest, AppendDefaultsAndJson) {
  EXPECT_EQ(turns().Append(Context(), {.agent_id = "a"}).error().Message(), "store: turn workspace_id required");
  EXPECT_EQ(turns().Append(Context(), {.workspace_id = "/ws"}).error().Message(), "store: turn agent_id required");

  Turn t = turns().Append(Context(), {.workspace_id = "/ws", .agent_id = "a", .input = "q", .output = "a",
                                      .stop_reason = "end_turn", .input_tokens = 3, .output_tokens = 4}).value();
  EXPECT_EQ(t.tool_calls, "[]");
  EXPECT_EQ(t.context_breakdown, "{}");
  // Reading the row back shows that the defaults reached the table, not just the returned Turn.
  auto listed = turns().List(Context(), {.workspace_id = "/ws", .agent_id = "a"}).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].tool_calls, "[]");
  EXPECT_EQ(listed[0].context_breakdown, "{}");
  EXPECT_EQ(listed[0].created_at, t.created_at);
  EXPECT_EQ(listed[0].stop_reason, "end_turn");

  // Parsed with order kept, because the sequence of keys is part of the check.
  base::OrderedJson j = base::ParseOrderedJson(TurnJson(t)).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "WorkspaceID", "AgentID", "Input", "Output", "ToolCalls",
                                            "StopReason", "InputTokens", "OutputTokens", "ContextBreakdown",
                                            "CreatedAt"}));
  // The value is a string holding the text [], not a nested array.
  EXPECT_EQ(j["ToolCalls"], "[]");
}

TEST_F(TurnStoreTest, ListLimitAndBefore) {
  // One more than the default limit of 100: the first list drops a turn, the limit of 500 shows
  // all 101.
  for (int i = 0; i < 101; ++i) Append("/ws", "a");
  auto all = turns().List(Context(), {.workspace_id = "/ws", .agent_id = "a"}).value();
  ASSERT_EQ(all.size(), 100u);
  // Equal times are accepted, since two quick appends may read the same clock value.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].created_at, all[i].created_at);
  EXPECT_EQ(turns().List(Context(), {.workspace_id = "/ws", .agent_id = "a", .limit = 500}).value().size(), 101u);

  const Turn& pivot = all[10];
  auto before = turns().List(Context(), {.workspace_id = "/ws", .agent_id = "a", .limit = 500, .before = pivot.created_at})
                    .value();
  for (const Turn& t : before) {
    EXPECT_NE(t.id, pivot.id);
    EXPECT_LT(t.created_at, pivot.created_at);
  }
  EXPECT_TRUE(turns().List(Context(), {.workspace_id = "/ws", .agent_id = "b"}).value().empty());
}

TEST_F(TurnStoreTest, CountDeleteAndAggregate) {
  Append("/ws", "a", 10, 1);
  Append("/ws", "a", 5, 2);
  Append("/ws", "b", 7, 3);
  // The same agent id in another workspace must stay out of the /ws figures.
  Append("/other", "a", 100, 100);

  EXPECT_EQ(turns().CountByAgent(Context(), "/ws", "a").value(), 2);
  auto usage = turns().AggregateByAgent(Context(), "/ws").value();
  ASSERT_EQ(usage.size(), 2u);
  // The aggregate has no fixed order, so it is sorted before indexing.
  std::sort(usage.begin(), usage.end(), [](auto& x, auto& y) { return x.agent_id < y.agent_id; });
  // Sums of the two /ws turns: 10 + 5 = 15 and 1 + 2 = 3.
  EXPECT_EQ(AgentUsageJson(usage[0]), R"({"AgentID":"a","TurnCount":2,"InputTokens":15,"OutputTokens":3})");
  EXPECT_EQ(usage[1].turn_count, 1);
  EXPECT_TRUE(turns().AggregateByAgent(Context(), "/empty").value().empty());

  // Two turns from /ws and one from /other, as deletion ignores the workspace.
  EXPECT_EQ(turns().DeleteByAgent(Context(), "a").value(), 3);
  EXPECT_EQ(turns().CountByAgent(Context(), "/ws", "a").value(), 0);
  EXPECT_EQ(turns().CountByAgent(Context(), "/other", "a").value(), 0);
  EXPECT_EQ(turns().CountByAgent(Context(), "/ws", "b").value(), 1);
}

}  // namespace
}  // namespace velmar::store
