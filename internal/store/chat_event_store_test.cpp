/*
 * Checks against the fixture's database what Append refuses and fills in, how List pages around a
 * cursor, and how it bounds a page. The helpers append in workspace /ws and read back agent a's
 * entries as bare ids, so an expectation compares membership and order at once. Times are forced
 * by an UPDATE after the append, because Append takes its own clock reading and ties could not be
 * arranged otherwise.
 */
#include "store/chat_event_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/table_store_test_fixture.h"

namespace velmar::store {
namespace {

using base::Context;

class ChatEventStoreTest : public TableStoreTest {
 protected:
  ChatEvent Append(const std::string& agent, int64_t created_at = 0) {
    ChatEvent e = events().Append(Context(), {.workspace_id = "/ws", .agent_id = agent, .type = "turn.started"})
                      .value();
    // Zero keeps the time Append chose. Otherwise the row and the returned copy are changed
    // together so that they still agree.
    if (created_at != 0) {
      EXPECT_TRUE(db_->Exec(Context(), "UPDATE chat_events SET created_at = ? WHERE id = ?", created_at, e.id).ok());
      e.created_at = created_at;
    }
    return e;
  }

  std::vector<std::string> Page(ChatEventListOptions opts) {
    // Workspace and agent are overwritten here, so tests pass only a cursor and a limit.
    opts.workspace_id = "/ws";
    opts.agent_id = "a";
    auto r = events().List(Context(), opts);
    // A failed List also yields an empty vector, so this check keeps it from passing as an empty
    // page.
    EXPECT_TRUE(r.ok()) << r.error().Message();
    std::vector<std::string> ids;
    if (r.ok()) {
      for (const ChatEvent& e : *r) ids.push_back(e.id);
    }
    return ids;
  }

  ChatEventStore events() { return NewChatEventStore(*db_); }
};

TEST_F(ChatEventStoreTest, AppendChecksAndDefaults) {
  ChatEventStore s = events();
  struct Case {
    ChatEventAppendOptions opts;
    const char* want;
  } cases[] = {
      {{.agent_id = "a", .type = "t"}, "store: chat event workspace_id required"},
      {{.workspace_id = "/ws", .type = "t"}, "store: chat event agent_id required"},
      {{.workspace_id = "/ws", .agent_id = "a"}, "store: chat event type required"},
      {{.workspace_id = "/ws", .agent_id = "a", .type = "t", .payload = "{not json"},
       "store: chat event payload: invalid JSON"},
  };
  // Each case has a single fault, so the full message shows which check stopped it.
  for (const Case& c : cases) EXPECT_EQ(s.Append(Context(), c.opts).error().Message(), c.want);
  EXPECT_TRUE(Page({}).empty());  // nothing was written

  ChatEvent e = s.Append(Context(), {.workspace_id = "/ws", .agent_id = "a", .type = "turn.completed"}).value();
  EXPECT_EQ(e.payload, "{}");
  EXPECT_EQ(e.source, "system");
  ChatEvent raw = s.Append(Context(), {.workspace_id = "/ws", .agent_id = "a", .type = "turn.failed",
                                       .source = "user", .payload = R"({"b":1.50,"a":[2]})"}).value();
  std::vector<ChatEvent> listed = s.List(Context(), {.workspace_id = "/ws", .agent_id = "a"}).value();
  ASSERT_EQ(listed.size(), 2u);
  // The two appends may get the same time, and then their generated ids decide the order, so the
  // entry is found by id and not by position.
  const ChatEvent& back = listed[0].id == raw.id ? listed[0] : listed[1];
  EXPECT_EQ(back.payload, R"({"b":1.50,"a":[2]})");
  // Spliced as written: key order and number spelling kept.
  EXPECT_NE(ChatEventJson(back).find(R"("source":"user","payload":{"b":1.50,"a":[2]},"created_at":")"),
            std::string::npos)
      << ChatEventJson(back);
}

TEST_F(ChatEventStoreTest, PagesSplitEqualTimesByID) {
  const int64_t t = 1'700'000'000'000'000'000;
  ChatEvent e1 = Append("a", t);
  ChatEvent e2 = Append("a", t + 1);
  ChatEvent e3 = Append("a", t + 1);
  ChatEvent e4 = Append("a", t + 2);
  // Shares an instant with e2 and e3, so it would show up in the pages below if List ignored the
  // agent.
  Append("b", t + 1);
  // Generated ids have no known order, so the tied pair is sorted first. lo and hi refer to the
  // strings inside e2 and e3.
  const auto [lo, hi] = std::minmax(e2.id, e3.id);

  EXPECT_EQ(Page({}), (std::vector<std::string>{e4.id, hi, lo, e1.id}));
  // lo has the same time as the cursor and is admitted by its smaller id; comparing times alone
  // would lose it.
  EXPECT_EQ(Page({.before_id = hi}), (std::vector<std::string>{lo, e1.id}));
  EXPECT_EQ(Page({.since_id = lo}), (std::vector<std::string>{hi, e4.id}));
  EXPECT_EQ(Page({.since_id = e1.id, .limit = 2}), (std::vector<std::string>{lo, hi}));
  EXPECT_TRUE(Page({.before_id = e1.id}).empty());
  EXPECT_TRUE(Page({.since_id = "unknown"}).empty());
}

TEST_F(ChatEventStoreTest, ListChecksAndLimits) {
  ChatEventStore s = events();
  EXPECT_EQ(s.List(Context(), {.agent_id = "a"}).error().Message(), "store: chat event workspace_id required");
  EXPECT_EQ(s.List(Context(), {.workspace_id = "/ws"}).error().Message(), "store: chat event agent_id required");
  // Neither id exists, so getting this message and not an empty page shows that the refusal comes
  // before the cursor lookup.
  EXPECT_EQ(s.List(Context(), {.workspace_id = "/ws", .agent_id = "a", .before_id = "x", .since_id = "y"})
                .error()
                .Message(),
            "store: chat event before_id and since_id are mutually exclusive");

  // One row more than the cap of 200, so the last check cannot pass merely because the rows ran
  // out.
  ASSERT_TRUE(db_->Exec(Context(),
                        "INSERT INTO chat_events (id, workspace_id, agent_id, type, created_at) "
                        "SELECT 'e' || g, '/ws', 'a', 'x', g FROM generate_series(1, 201) AS g")
                  .ok());
  EXPECT_EQ(Page({}).size(), 50u);
  EXPECT_EQ(Page({.limit = 500}).size(), 200u);
}

}  // namespace
}  // namespace velmar::store
