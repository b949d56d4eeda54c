/*
 * Exercises creation, reading, listing and run lookup of agent tasks through the store's public
 * calls, against the test database held by the fixture. The tests start from one set of valid
 * options and change just the fields under study. Creation is checked for the order of its
 * validation, its defaults, its stored form and its idempotency keys, including eight threads
 * racing on one key. The later tests build tasks first, then start or complete runs, because run
 * lookup depends on both the task and its run.
 */
#include "store/agent_task_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include "base/json.h"
#include "store/table_store_test_fixture.h"

namespace velmar::store {
namespace {

using base::Context;

// Passes validation as it stands and carries no idempotency key, so creating it twice gives two
// separate tasks.
AgentTaskCreateOptions Valid() {
  return {.workspace_id = "/ws", .type = "qa", .title = "Check", .goal = "find bugs", .reason = "release",
          .mode = "qa"};
}

class AgentTaskStoreTest : public TableStoreTest {
 protected:
  // The failure is non-fatal: the test goes on with a default AgentTask, so later checks on its
  // fields may fail as well. Look at the first message.
  AgentTask Make(AgentTaskCreateOptions o = Valid()) {
    auto t = tasks().Create(Context(), o);
    EXPECT_TRUE(t.ok()) << t.error().Message();
    return t.ok() ? *t : AgentTask{};
  }
  // Builds a new store object per call over the same db_, so what one call sees of another has
  // passed through the database.
  AgentTaskStore tasks() { return NewAgentTaskStore(*db_); }
};

TEST_F(AgentTaskStoreTest, CreateValidatesInOrder) {
  using Edit = void (*)(AgentTaskCreateOptions&);
  // Captureless lambdas convert to the plain function pointer Edit. The cases also pin down the
  // empty mode: with type qa it is rejected as mode "", while scout turns it into read_only first
  // and so fails on write_scope {"x"}.
  struct Case {
    Edit edit;
    const char* want;
  } cases[] = {
      // Each case breaks everything after its own field too, so only the
      // order decides which message wins.
      {[](AgentTaskCreateOptions& o) { o = {.workspace_id = " ", .type = "", .title = ""}; },
       "store: agent task workspace_id required"},
      {[](AgentTaskCreateOptions& o) { o.type = "  "; o.title = ""; }, "store: agent task type required"},
      {[](AgentTaskCreateOptions& o) { o.title = " "; o.goal = ""; o.type = "bogus"; }, "store: agent task title required"},
      {[](AgentTaskCreateOptions& o) { o.goal = "\t"; o.reason = ""; }, "store: agent task goal required"},
      {[](AgentTaskCreateOptions& o) { o.reason = ""; o.type = "bogus"; }, "store: agent task reason required"},
      {[](AgentTaskCreateOptions& o) { o.type = "bogus"; o.mode = "x"; }, "store: invalid agent task type \"bogus\""},
      {[](AgentTaskCreateOptions& o) { o.mode = "Write"; o.status = "x"; }, "store: invalid agent task mode \"Write\""},
      {[](AgentTaskCreateOptions& o) { o.mode = ""; }, "store: invalid agent task mode \"\""},
      {[](AgentTaskCreateOptions& o) { o.status = "done"; o.scheduler_decision = "x"; },
       "store: invalid agent task status \"done\""},
      {[](AgentTaskCreateOptions& o) { o.scheduler_decision = "later"; o.timeout_seconds = -1; },
       "store: invalid agent task scheduler decision \"later\""},
      {[](AgentTaskCreateOptions& o) { o.mode = "read_only"; o.write_scope = {"src/"}; o.timeout_seconds = -1; },
       "store: read-only agent task cannot have write scope"},
      {[](AgentTaskCreateOptions& o) { o.timeout_seconds = -1; }, "store: agent task timeout_seconds cannot be negative"},
      {[](AgentTaskCreateOptions& o) { o.type = "scout"; o.mode = ""; o.write_scope = {"x"}; },
       "store: read-only agent task cannot have write scope"},
  };
  for (const Case& c : cases) {
    // Starts afresh for each case; edits piling up on one object would let an earlier field's
    // error hide the one under test.
    AgentTaskCreateOptions o = Valid();
    c.edit(o);
    EXPECT_EQ(tasks().Create(Context(), o).error().Message(), c.want);
  }
  AgentTaskCreateOptions bad_payload = Valid();
  // Cut off in the middle of an object, so parsing fails; the expected text is the store's prefix
  // followed by the parser's error.
  bad_payload.input_payload = "{\"a\":";
  auto err = tasks().Create(Context(), bad_payload).error();
  EXPECT_EQ(err.Message(), "store: invalid agent task input payload: invalid JSON");
  // None of the rejected creates above may leave a row behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_tasks"), 0);
}

TEST_F(AgentTaskStoreTest, CreateDefaultsAndStoredForm) {
  AgentTaskCreateOptions o = Valid();
  o.type = " scout ";
  o.mode = "";
  o.title = "  Look around ";
  // Unlike type and title, lock keys are stored as given: the duplicate "b" and the blank entry
  // both come back.
  o.lock_keys = {"b", "b", " "};
  // The space after "z": and the trailing zero in 1.50 would be lost if the payload were parsed
  // and written out again, so they reveal any rewriting.
  o.input_payload = R"({"z": 1, "a": [1.50]})";
  AgentTask t = Make(o);
  // rfind with position 0 can match at the start only, which makes this a prefix test.
  EXPECT_EQ(t.id.rfind("agt-", 0), 0u);
  EXPECT_EQ(t.type, "scout");
  EXPECT_EQ(t.mode, "read_only");
  EXPECT_EQ(t.title, "Look around");
  EXPECT_EQ(t.status, "queued");
  EXPECT_EQ(t.priority, "normal");
  EXPECT_EQ(t.version, 1);
  EXPECT_EQ(t.lock_keys, (std::vector<std::string>{"b", "b", " "}));
  EXPECT_EQ(t.input_payload, R"({"z": 1, "a": [1.50]})");  // byte for byte
  EXPECT_EQ(t.result_payload, "{}");
  EXPECT_EQ(t.created_at, t.updated_at);
  EXPECT_FALSE(t.started_at || t.completed_at || t.cancelled_at || t.cleaned_at);

  // A scout task may still ask for write mode; any status is accepted.
  AgentTaskCreateOptions w = Valid();
  w.type = "scout";
  w.mode = "write";
  w.status = "completed";
  // JSON null is a valid payload of its own and must not be replaced by a default.
  w.input_payload = "null";
  AgentTask written = Make(w);
  EXPECT_EQ(written.status, "completed");
  EXPECT_EQ(written.input_payload, "null");

  // The ordered parser keeps members as written, so the comparison below checks their order as
  // well as their names. Fields without a value are left out: idempotency_key is empty here and
  // started_at is unset, and neither appears.
  base::OrderedJson j = base::ParseOrderedJson(AgentTaskJson(t)).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "workspace_id", "version", "type", "title", "goal", "reason", "mode",
                                            "status", "priority", "lock_keys", "input_payload", "result_payload",
                                            "created_at", "updated_at"}));
  // Payloads are embedded as values with their own key order and numbers.
  EXPECT_NE(AgentTaskJson(t).find(R"("input_payload":{"z":1,"a":[1.50]})"), std::string::npos);
}

TEST_F(AgentTaskStoreTest, IdempotencyKeyReturnsTheStoredTask) {
  AgentTaskCreateOptions o = Valid();
  o.idempotency_key = " key-1 ";
  AgentTask first = Make(o);
  EXPECT_EQ(first.idempotency_key, "key-1");
  // Title, goal and reason are absent and the type is invalid, yet the call succeeds. The key
  // lookup must therefore come before those checks, and the stored task wins over the new options.
  AgentTaskCreateOptions again = {.workspace_id = "/ws", .idempotency_key = "key-1", .type = "nonsense"};
  auto second = tasks().Create(Context(), again);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->id, first.id);
  EXPECT_EQ(second->type, "qa");
  AgentTaskCreateOptions other_ws = Valid();
  // The same key in another workspace names a different task.
  other_ws.workspace_id = "/other";
  other_ws.idempotency_key = "key-1";
  EXPECT_NE(Make(other_ws).id, first.id);
  // Empty keys are outside the unique index.
  Make();
  Make();
  // Four rows: the first task, the one in /other and the two without a key. The repeated create
  // added none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_tasks"), 4);
  // A taken id is still an error.
  AgentTaskCreateOptions dup = Valid();
  // No idempotency key is set, so nothing turns the clash on id into a lookup of the stored task.
  dup.id = first.id;
  EXPECT_EQ(tasks().Create(Context(), dup).error().Message().rfind("store: create agent task: ", 0), 0u);
}

// Eight threads create a task with the same key at once; each must succeed and get the same id,
// whichever insert wins.
TEST_F(AgentTaskStoreTest, RacingIdempotentCreatesReturnTheFirstTask) {
  WarmPool(8);
  for (int round = 0; round < 5; ++round) {
    const std::string key = "race-" + std::to_string(round);
    // The count must equal the number of threads: with fewer arrivals, arrive_and_wait would block
    // for good.
    std::latch go(8);
    // Each thread writes just its own index and the main thread reads after join, so no lock is
    // needed.
    std::vector<std::string> ids(8);
    std::vector<std::string> errors(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // The index is captured by value because i moves on while the threads run. The captured
      // references stay valid since the threads are joined within the round.
      threads.emplace_back([&, i] {
        AgentTaskCreateOptions o = Valid();
        o.idempotency_key = key;
        o.title = "attempt " + std::to_string(i);
        go.arrive_and_wait();
        auto t = tasks().Create(Context(), o);
        if (t.ok()) ids[i] = t->id;
        else errors[i] = t.error().Message();
      });
    }
    for (auto& th : threads) th.join();
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(errors[i], "");
      EXPECT_EQ(ids[i], ids[0]);
    }
  }
  // Five rounds with one key each leave five rows, so losing attempts stored nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_tasks"), 5);
}

TEST_F(AgentTaskStoreTest, ReadsAndListing) {
  AgentTaskCreateOptions linked = Valid();
  linked.linked_pr_task_id = "wpr-1";
  linked.runner_agent_id = "dev";
  // Both tasks link to the same PR task; the lookup below must pick the older, and it ignores
  // blanks around its arguments.
  AgentTask older = Make(linked);
  AgentTask newer = Make(linked);
  EXPECT_EQ(tasks().GetByLinkedPRTaskID(Context(), " /ws ", " wpr-1 ")->id, older.id);
  EXPECT_EQ(tasks().GetByLinkedPRTaskID(Context(), "/ws", "wpr-2").error().Message(), "store: agent task not found");
  EXPECT_EQ(tasks().GetByLinkedPRTaskID(Context(), "/ws", " ").error().Message(),
            "store: agent task linked_pr_task_id required");
  EXPECT_EQ(tasks().Get(Context(), "/ws", "agt-none").error().Message(), "store: agent task not found");
  EXPECT_EQ(tasks().Get(Context(), "/ws", "").error().Message(), "store: agent task id required");
  // An empty run id counts as not found, whereas Get above reports an empty task id as a required
  // argument.
  EXPECT_EQ(tasks().GetRun(Context(), "/ws", "").error().Message(), "store: agent task run not found");

  AgentTaskCreateOptions other = Valid();
  other.type = "research";
  other.title = "Read the docs";
  other.goal = "Learn";
  Make(other);
  auto list = [&](AgentTaskListOptions o) {
    o.workspace_id = "/ws";
    return tasks().List(Context(), o).value();
  };
  EXPECT_EQ(list({}).size(), 3u);
  // The oldest task comes last, so the list runs from newest to oldest.
  EXPECT_EQ(list({}).back().id, older.id);
  EXPECT_EQ(list({.type = "research"}).size(), 1u);
  EXPECT_EQ(list({.runner_agent_id = "dev"}).size(), 2u);
  EXPECT_EQ(list({.query = " R_ad "}).size(), 1u);  // "_" matches one character
  EXPECT_EQ(list({.query = "read"}).size(), 0u);    // case-sensitive as stored
  EXPECT_EQ(list({.limit = 1}).size(), 1u);
  EXPECT_TRUE(list({.status = "running"}).empty());
  for (int i = 0; i < 50; ++i) Make();
  // 3 tasks plus 50 make 53. A limit of 0 falls back to 50, and a limit of 100 returns them all.
  EXPECT_EQ(list({.limit = 0}).size(), 50u);
  EXPECT_EQ(list({.limit = 100}).size(), 53u);
  (void)newer;
}

TEST_F(AgentTaskStoreTest, ActiveRunsByResource) {
  AgentTaskCreateOptions a = Valid();
  // The padded key is found below as "repo:x", so surrounding blanks do not count. The second task
  // has no resource keys and must stay out of the results.
  a.resource_keys = {" repo:x ", "db"};
  AgentTask ta = Make(a);
  AgentTask tb = Make();
  auto ra = tasks().StartTask(Context(), {.workspace_id = "/ws", .id = ta.id});
  auto rb = tasks().StartTask(Context(), {.workspace_id = "/ws", .id = tb.id});
  ASSERT_TRUE(ra.ok() && rb.ok());

  // Two runs are active here, so blank keys mean "match nothing" and not "no filter".
  EXPECT_TRUE(tasks().ActiveRunsByResource(Context(), "/ws", {" ", ""})->empty());
  auto found = tasks().ActiveRunsByResource(Context(), "/ws", {"repo:x"}).value();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, ra->run.id);
  EXPECT_TRUE(tasks().ActiveRunsByResource(Context(), "/ws", {"other"})->empty());

  auto active = tasks().ActiveRunForTask(Context(), "/ws", tb.id).value();
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->id, rb->run.id);
  ASSERT_TRUE(tasks().CompleteTask(Context(), {.workspace_id = "/ws", .id = tb.id}).ok());
  // A task without an active run is a success holding an empty optional, not an error.
  EXPECT_FALSE(tasks().ActiveRunForTask(Context(), "/ws", tb.id)->has_value());

  // Removing the task row behind the store's back leaves its run active. The lookup must then fail
  // and name the task instead of skipping the run.
  Sql("DELETE FROM agent_tasks WHERE id = '" + ta.id + "'");  // the id is ours, no quotes in it
  auto vanished = tasks().ActiveRunsByResource(Context(), "/ws", {"db"});
  EXPECT_EQ(vanished.error().Message(), "store: get active run task " + ta.id + ": store: agent task not found");
}

}  // namespace
}  // namespace velmar::store
