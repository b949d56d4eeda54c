#include "tools/self/working_state_tools.h"

#include <gtest/gtest.h>

#include <string>

#include "store/table_store_test_fixture.h"
#include "tools/test_time_zone.h"

namespace velmar::tools {
namespace {

using base::Context;

// Success text and error message come back the same way, so a test tells them apart by their
// wording alone. A name that matches no row gives "no tool <name>" instead of a null dereference.
std::string CallTool(std::vector<ToolRow> rows, const std::string& tool, const std::string& input) {
  std::shared_ptr<runtime::Tool> t = MakeToolNamed(std::move(rows), tool);
  if (!t) return "no tool " + tool;
  base::Result<std::string> r = t->Execute(Context(), input);
  return r.ok() ? *r : r.error().Message();
}

class WorkingStateToolsTest : public store::TableStoreTest {
 protected:
  // Workspace "/ws" must match the one Stored reads, or Stored would look at a different record.
  std::string Call(const std::string& agent, const std::string& tool, const std::string& input) {
    return CallTool(
        WorkingStateToolRows({.states = store::NewWorkingStateStore(*db_), .workspace_id = "/ws", .agent_id = agent}),
        tool, input);
  }
  store::WorkingState Stored(const std::string& agent) {
    return store::NewWorkingStateStore(*db_).Get(Context(), "/ws", agent).value();
  }
};

TEST_F(WorkingStateToolsTest, UpdatesPresentTextsTrimmedAndKeepsTheRest) {
  ScopedTimeZone zone("UTC");
  // The input "ignored" is not JSON, yet the call succeeds: get_working_state does not parse its
  // input.
  EXPECT_EQ(Call("cto", "get_working_state", "ignored"), R"({"empty":true})");

  // No input at all still writes: a row with source "manual".
  std::string first = Call("cto", "update_working_state", "");
  EXPECT_NE(first.find(R"("current_goal":"","current_work":"","empty":false)"), std::string::npos) << first;
  // The match stops at the opening quote of updated_at, because the time itself differs from run
  // to run.
  EXPECT_NE(first.find(R"("source":"manual","updated_at":")"), std::string::npos) << first;
  EXPECT_EQ(Stored("cto").source, "manual");

  Call("cto", "update_working_state", R"({"current_goal":"  x  ","next_actions":"a <b> & c","reason":"  why "})");
  store::WorkingState state = Stored("cto");
  EXPECT_EQ(state.current_goal, "x");
  EXPECT_EQ(state.next_actions, "a <b> & c");
  EXPECT_EQ(state.source, "manual: why");
  // rfind with position 0 tests for a prefix, so this fixes the key order and every value before
  // the changing time.
  std::string got = Call("cto", "get_working_state", "");
  EXPECT_EQ(got.rfind(R"({"agent_id":"cto","current_goal":"x","current_work":"","empty":false,)"
                      R"("next_actions":"a \u003cb\u003e \u0026 c","open_questions":"","recent_decisions":"",)"
                      R"("source":"manual: why","updated_at":")",
                      0),
            0u)
      << got;

  // Absent keys stay; "" clears; a blank reason is no reason.
  Call("cto", "update_working_state", R"({"current_goal":"","reason":"   "})");
  state = Stored("cto");
  EXPECT_EQ(state.current_goal, "");
  EXPECT_EQ(state.next_actions, "a <b> & c");
  // The source is worked out anew at each update: the earlier "manual: why" does not survive a
  // call without a usable reason.
  EXPECT_EQ(state.source, "manual");

  // Agents apart.
  EXPECT_EQ(Call("cpo", "get_working_state", ""), R"({"empty":true})");
}

TEST_F(WorkingStateToolsTest, ErrorsAreWordedPerTool) {
  EXPECT_EQ(
      Call("cto", "update_working_state", R"({"current_goal":3})"),
      R"(update_working_state: invalid input: json: cannot unmarshal number 3 into field "current_goal" of type string)");
  EXPECT_EQ(Call("cto", "update_working_state", "{"), Call("cto", "update_working_state", "{"));
  EXPECT_EQ(Call("cto", "update_working_state", "{").rfind("update_working_state: invalid input: ", 0), 0u);
  std::vector<ToolRow> no_store = WorkingStateToolRows({.agent_id = "cto"});
  // "{" is broken JSON, but the store error wins, so the store is checked before the input is
  // parsed.
  EXPECT_EQ(CallTool(no_store, "get_working_state", "{"), "get_working_state: store not initialised");
  EXPECT_EQ(CallTool(no_store, "update_working_state", "{}"), "update_working_state: store not initialised");
}

class TodoWriteTest : public ::testing::Test {
 protected:
  // The subscription must exist before the first Write, so that the events of the test's own
  // writes reach it.
  void SetUp() override { subscription_ = bus_.Subscribe(64); }
  std::string Write(const std::string& agent, const std::string& input) {
    return CallTool({TodoWriteToolRow({.todos = todos_, .bus = &bus_, .agent_id = agent})}, "TodoWrite", input);
  }
  // Takes one event off the queue without waiting, so the tool must have published by the time
  // Execute returns. An empty queue gives "no event", which the tests use to show that nothing was
  // published.
  std::string NextPayload() {
    std::optional<events::Event> event = subscription_->TryReceive();
    if (!event) return "no event";
    EXPECT_EQ(event->type, "todos.updated");
    EXPECT_EQ(event->tenant_id, event->actor_id);
    return std::string(event->payload.view());
  }

  std::shared_ptr<TodoStore> todos_ = std::make_shared<TodoStore>();
  // The row holds a plain pointer to the bus; the row lives just for one Write, well within the
  // fixture's lifetime.
  events::EventBus bus_;
  std::shared_ptr<events::Subscription> subscription_;
};

TEST_F(TodoWriteTest, ReplacesTheListAndPublishesIt) {
  const std::string two =
      R"({"todos":[{"content":" plan <it> ","status":"in_progress"},{"content":"ship","status":"pending"}]})";
  EXPECT_EQ(Write("a1", two),
            R"({"count":2,"status":"saved","todos":[{"content":" plan \u003cit\u003e ","status":"in_progress"},)"
            R"({"content":"ship","status":"pending"}]})");
  EXPECT_EQ(NextPayload(), R"({"agent_id":"a1","todos":[{"content":" plan \u003cit\u003e ","status":"in_progress"},)"
                           R"({"content":"ship","status":"pending"}]})");
  // ASSERT stops the test here on a wrong size, as the next line indexes element 0.
  ASSERT_EQ(todos_->Get("a1").size(), 2u);
  EXPECT_EQ(todos_->Get("a1")[0].content, " plan <it> ");  // untrimmed

  Write("a2", R"({"todos":[{"content":"other","status":"completed"}]})");
  // Drains the event of a2's write; otherwise the "no event" check further down would find it.
  NextPayload();
  EXPECT_EQ(todos_->Get("a1").size(), 2u);  // agents apart
  EXPECT_EQ(todos_->Get("a2").size(), 1u);

  // The first bad entry decides and nothing changes.
  EXPECT_EQ(
      Write(
          "a1",
          R"({"todos":[{"content":"x","status":"pending"},{"content":"y","status":"done"},{"content":" ","status":"pending"}]})"),
      R"(TodoWrite: todos[1].status "done" is invalid)");
  EXPECT_EQ(Write("a1", R"({"todos":[{"content":" \t","status":"pending"}]})"), "TodoWrite: todos[0].content is empty");
  EXPECT_EQ(Write("a1", R"({"todos":[{"content":"x","status":1}]})").rfind("TodoWrite: invalid input: ", 0), 0u);
  EXPECT_EQ(Write("a1", "").rfind("TodoWrite: invalid input: ", 0), 0u);
  // Four rejected writes came before this: a bad status, a blank content, a number as status and
  // an empty input. None may publish, and a1 must still have its two entries.
  EXPECT_EQ(NextPayload(), "no event");
  EXPECT_EQ(todos_->Get("a1").size(), 2u);

  // [] clears with an empty list; {} clears with none at all.
  EXPECT_EQ(Write("a1", R"({"todos":[]})"), R"({"count":0,"status":"saved","todos":[]})");
  EXPECT_EQ(NextPayload(), R"({"agent_id":"a1","todos":[]})");
  EXPECT_TRUE(todos_->Get("a1").empty());
  EXPECT_EQ(Write("a2", "{}"), R"({"count":0,"status":"saved","todos":null})");
  EXPECT_EQ(NextPayload(), R"({"agent_id":"a2","todos":null})");
  EXPECT_TRUE(todos_->Get("a2").empty());

  // Checks come before the missing agent id.
  EXPECT_EQ(Write("", R"({"todos":[{"content":"x","status":"nope"}]})"),
            R"(TodoWrite: todos[0].status "nope" is invalid)");
  EXPECT_EQ(Write("", R"({"todos":[]})"), "TodoWrite: tool was constructed without an agent ID");
}

// Changes the caller's vector after Set and the returned one after Get; if either shared storage
// with the store, the last Get would not give "a".
TEST(TodoStoreTest, GetHandsOutACopy) {
  TodoStore store;
  std::vector<TodoEntry> list{{.content = "a", .status = "pending"}};
  store.Set("x", list);
  list[0].content = "changed";
  std::vector<TodoEntry> got = store.Get("x");
  got[0].content = "also changed";
  EXPECT_EQ(store.Get("x")[0].content, "a");
}

}  // namespace
}  // namespace velmar::tools
