/*
 * Posts JSON bodies to the start-scout-round route through a test front door with a database, then
 * checks the answer, the stored task count and the agent-task events on the bus. The fixture
 * installs the task store and subscribes to the bus before the door starts. The tests cover a full
 * round and its repeat under one idempotency key, the refusals with the rows each leaves behind,
 * and two topics that normalize to one key. Reading events consumes them, so a check sees only
 * what was published since the previous read.
 */
#include "server/tasks/scout_round.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "server/server_test_fixture.h"

namespace velmar::server::tasks {
namespace {

using testing::FrontDoor;

constexpr const char* kRoundTarget = "/v1/agent-tasks/actions/start-scout-round";

class ScoutRoundTest : public ::testing::Test {
 protected:
  ScoutRoundTest() : door_({.with_database = true}) {
    // Without a database the store stays unset, so this check keeps the constructor from
    // dereferencing null.
    if (door_.deps().database != nullptr) {
      door_.deps().agent_tasks = std::make_unique<store::AgentTaskStore>(*door_.deps().database);
    }
  }
  void SetUp() override {
    // Subscribed before the door starts, so no event of a request can come before the
    // subscription. The test drains it between requests.
    events_ = door_.deps().bus->Subscribe(64);
    door_.Start();
  }
  // The agent.task.* events so far, as "type id" lines.
  std::vector<std::string> TaskEvents() {
    // Drains the subscription without waiting: a second call returns only the events published
    // after the first one.
    std::vector<std::string> out;
    while (auto e = events_->TryReceive()) {
      if (e->type.rfind("agent.task.", 0) != 0) continue;
      base::Json payload = base::ParseJson(e->payload.view()).value_or(base::Json());
      // The id comes from the payload's id field, or from task_id where there is no id, so both
      // payload shapes give the same kind of line.
      out.push_back(e->type + " " + payload.value("id", payload.value("task_id", "")));
    }
    return out;
  }

  testsupport::HttpTestResponse Post(const std::string& body) {
    auto r = door_.Do("POST", kRoundTarget, door_.Auth(), body);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    // A transport failure is reported above and then answered with a default response, so the
    // caller's own checks still run.
    return r.value_or(testsupport::HttpTestResponse{});
  }
  base::Json PostJson(const std::string& body) {
    auto r = Post(body);
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    return base::ParseJson(r.body).value_or(base::Json());
  }
  size_t StoredTasks() {
    // Parents and children are counted alike. The limit of 100 is far above the few rows a test
    // here creates.
    store::AgentTaskListOptions opts;
    opts.workspace_id = door_.deps().CurrentWorkspaceID();
    opts.limit = 100;
    auto tasks = door_.deps().agent_tasks->List(base::Context::Background(), opts);
    EXPECT_TRUE(tasks.ok());
    return tasks.ok() ? tasks->size() : 0;
  }
  static std::vector<std::string> Ids(const base::Json& tasks) {
    std::vector<std::string> out;
    for (const base::Json& t : tasks) out.push_back(t["id"].get<std::string>());
    // Sorted, so that two answers compare equal whatever order their tasks come in.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declared before events_, so the subscription is released first when the fixture is destroyed.
  FrontDoor door_;
  std::shared_ptr<events::Subscription> events_;
};

TEST_F(ScoutRoundTest, TwoTopicsPlanACompletedParentAndQueuedChildrenOnce) {
  // The first topic sets nothing but its text and must inherit runner, provider, read scope and
  // issue limit from the round. The second overrides all four and its title.
  const std::string body = R"({"idempotency_key":"round-1","title":"Weekly look","goal":"find rot",)"
                           R"("reason":"hygiene","created_by_agent_id":" ceo ","runner_agent_id":"scout-a",)"
                           R"("provider":"Gemini CLI","read_scope":["internal/"," internal/ ",""],"max_issue_count":2,)"
                           R"("topics":[{"topic":"  Flaky Tests! "},)"
                           R"({"topic":"Memory leaks","title":"Leaks","runner_agent_id":"scout-b",)"
                           R"("read_scope":["internal/base"],"max_issue_count":5,"provider":"omlx"}]})";
  base::Json first = PostJson(body);
  const base::Json& round = first["round"];
  EXPECT_EQ(round["type"], "research");
  EXPECT_EQ(round["status"], "completed");
  // Made from the title: "Weekly look" is lower-cased and its space becomes a hyphen, giving
  // weekly-look.
  EXPECT_EQ(round["dedupe_key"], "scout-round:weekly-look");
  EXPECT_EQ(round["created_by_agent_id"], "ceo");
  // The task's own read scope is compacted: "internal/" and " internal/ " are one entry once
  // trimmed, and the blank one is dropped. The input payload checked next keeps the three entries
  // as they were sent.
  EXPECT_EQ(round["read_scope"], base::Json::parse(R"(["internal/"])"));
  EXPECT_EQ(round["input_payload"], base::Json::parse(
                                        R"({"auto_start":false,"provider":"Gemini CLI",)"
                                        R"("read_scope":["internal/"," internal/ ",""],"round_type":"scout_round_v1",)"
                                        R"("runner_agent_id":"scout-a","topic_count":2})"));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(round["id"].get<std::string>().rfind("agt-round-", 0), 0u);

  ASSERT_EQ(first["tasks"].size(), 2u);
  const base::Json& flaky = first["tasks"][0];
  const base::Json& leaks = first["tasks"][1];
  const std::string parent = round["id"];
  // The child ids are only known at run time, so they are spliced into the expected text, in topic
  // order.
  EXPECT_EQ(round["result_payload"],
            base::Json::parse(R"({"auto_run":false,"next_step":"Call run_agent_task for selected child scout tasks.",)"
                              R"("round_v1":true,"summary":"Scout round planned 2 queued scout task(s). Run each )"
                              R"(child task explicitly.","task_ids":[")" +
                              flaky["id"].get<std::string>() + R"(",")" + leaks["id"].get<std::string>() + R"("]})"));
  struct ChildCase {
    const base::Json& child;
    std::string title, runner, key;
    base::Json resource_keys, read_scope, payload;
  };
  // "Flaky Tests!" gives the key flaky-tests: the space becomes a hyphen, and the one made from
  // "!" is trimmed off the end. The provider is normalized in the resource keys (gemini-cli) but
  // stays as sent in the payload.
  const std::vector<ChildCase> children = {
      {flaky, "Scout: Flaky Tests!", "scout-a", "flaky-tests",
       base::Json::parse(R"(["agent:scout-a","scout:topic:flaky-tests","provider:gemini-cli"])"),
       base::Json::parse(R"(["internal/"])"),
       base::Json::parse(R"({"max_issue_count":2,"provider":"Gemini CLI","read_scope":["internal/"," internal/ ",""],)"
                         R"("round_task_id":")" + parent + R"(","topic":"Flaky Tests!"})")},
      {leaks, "Leaks", "scout-b", "memory-leaks",
       base::Json::parse(R"(["agent:scout-b","scout:topic:memory-leaks","provider:omlx"])"),
       base::Json::parse(R"(["internal/base"])"),
       base::Json::parse(R"({"max_issue_count":5,"provider":"omlx","read_scope":["internal/base"],)"
                         R"("round_task_id":")" + parent + R"(","topic":"Memory leaks"})")},
  };
  for (const ChildCase& c : children) {
    EXPECT_EQ(c.child["type"], "scout") << c.key;
    EXPECT_EQ(c.child["status"], "queued") << c.key;
    EXPECT_EQ(c.child["mode"], "read_only") << c.key;
    EXPECT_EQ(c.child["title"], c.title) << c.key;
    EXPECT_EQ(c.child["runner_agent_id"], c.runner) << c.key;
    EXPECT_EQ(c.child["created_by_agent_id"], "ceo") << c.key;
    EXPECT_EQ(c.child["parent_task_id"], parent) << c.key;
    // The parent's id is part of the key, so the same topic in another round gets a different
    // idempotency key.
    EXPECT_EQ(c.child["idempotency_key"], "scout-round:" + parent + ":topic:" + c.key);
    EXPECT_EQ(c.child["dedupe_key"], "scout:" + c.key);
    EXPECT_EQ(c.child["lock_keys"], base::Json::array({"scout:topic:" + c.key}));
    EXPECT_EQ(c.child["resource_keys"], c.resource_keys) << c.key;
    EXPECT_EQ(c.child["read_scope"], c.read_scope) << c.key;
    // The request names no time-out, so 900 seconds is what the round itself gives a child.
    EXPECT_EQ(c.child["timeout_seconds"], 900) << c.key;
    EXPECT_EQ(c.child["input_payload"], c.payload) << c.key;
  }

  const std::string flaky_id = flaky["id"], leaks_id = leaks["id"];
  // The parent completes only after both children are created, and its completed event is expected
  // twice. This call also empties the subscription for the repeat below.
  EXPECT_EQ(TaskEvents(), (std::vector<std::string>{
                              "agent.task.created " + parent, "agent.task.created " + flaky_id,
                              "agent.task.created " + leaks_id, "agent.task.status_changed " + parent,
                              "agent.task.completed " + parent, "agent.task.completed " + parent}));

  // The same key answers the round as it stands and creates nothing.
  const size_t stored = StoredTasks();
  // PostJson expects status 201 here too, so a repeat is answered like a first creation.
  base::Json again = PostJson(body);
  // The repeat still announces the parent as created, though no row is added; the children are not
  // announced again.
  EXPECT_EQ(TaskEvents(), (std::vector<std::string>{"agent.task.created " + parent}));
  EXPECT_EQ(again["round"]["id"], parent);
  EXPECT_EQ(again["round"]["status"], "completed");
  EXPECT_EQ(Ids(again["tasks"]), Ids(first["tasks"]));
  EXPECT_EQ(StoredTasks(), stored);
}

TEST_F(ScoutRoundTest, RefusalsBeforeAndAfterTheParent) {
  std::string eleven = R"({"title":"t","goal":"g","reason":"r","runner_agent_id":"a","topics":[)";
  // Topics t0 to t10, one more than the limit of 10.
  for (int i = 0; i < 11; ++i) eleven += std::string(i ? "," : "") + R"({"topic":"t)" + std::to_string(i) + R"("})";
  eleven += "]}";
  struct Case {
    std::string body;
    std::string want;
    size_t tasks_after;  // stored tasks once the request is answered
  };
  // The cases share one database, so tasks_after is cumulative and their order matters. The first
  // six store nothing; t1 leaves a parent and the child "ok" (2), t2 adds a parent (3) and t3
  // another (4).
  const std::vector<Case> cases = {
      {"", "invalid JSON\n", 0},
      {R"({"topics":{}})", "invalid JSON\n", 0},
      {R"({"title":"t","goal":"g","reason":"r","auto_start":true,"topics":[{"topic":"x"}]})",
       "start_scout_round: auto_start is not available in V1; run child scout tasks explicitly\n", 0},
      {R"({"title":"t","goal":" ","reason":"r","topics":[{"topic":"x"}]})",
       "start_scout_round: title, goal, and reason required\n", 0},
      {R"({"title":"t","goal":"g","reason":"r","topics":[]})", "start_scout_round: at least one topic required\n", 0},
      {eleven, "start_scout_round: at most 10 topics are allowed in V1\n", 0},
      // Per-topic refusals leave the parent (queued) and the children before.
      {R"({"title":"t1","goal":"g","reason":"r","runner_agent_id":"a","topics":[{"topic":"ok"},{"topic":"한국어"}]})",
       "start_scout_round: topic[1].topic must contain at least one alphanumeric character\n", 2},
      {R"({"title":"t2","goal":"g","reason":"r","topics":[{"topic":"  "}]})",
       "start_scout_round: topic[0].topic required\n", 3},
      {R"({"title":"t3","goal":"g","reason":"r","topics":[{"topic":"x","runner_agent_id":" "}]})",
       "start_scout_round: topic[0] runner_agent_id required\n", 4},
  };
  for (const Case& c : cases) {
    auto r = Post(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
    EXPECT_EQ(StoredTasks(), c.tasks_after) << c.body;
  }
}

TEST_F(ScoutRoundTest, TopicsWithOneKeyShareTheirChild) {
  base::Json r = PostJson(R"({"title":"t","goal":"g","reason":"r","runner_agent_id":"a",)"
                          R"("topics":[{"topic":"Flaky tests"},{"topic":"flaky  TESTS"}]})");
  // Both topics normalize to flaky-tests, the double space becoming a single hyphen, so the second
  // gets the first one's child. The answer still has one entry per topic.
  ASSERT_EQ(r["tasks"].size(), 2u);
  EXPECT_EQ(r["tasks"][0]["id"], r["tasks"][1]["id"]);
  // Neither the topic nor the round sets a limit, so the child gets 1.
  EXPECT_EQ(r["tasks"][0]["input_payload"]["max_issue_count"], 1);
  EXPECT_EQ(r["tasks"][0]["input_payload"]["read_scope"], nullptr);
}

}  // namespace
}  // namespace velmar::server::tasks
