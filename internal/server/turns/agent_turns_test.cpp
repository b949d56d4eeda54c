/*
 * Drives the turn, cancel, queue and listing routes of one agent through a front door with a
 * database, and checks replies, stored items, runs and published events against each other. Most
 * tests hold the agent busy with a turn that waits at the runner's gate, queue items behind it,
 * then open the gate and wait until the drain passes have run them. The fixture shares the runner,
 * an event recorder and the thread of the blocked request between these steps. Background passes
 * finish at their own pace, so results are polled with a time limit before they are compared. The
 * timeout test stands apart and needs only a settings file and an agent store.
 */
#include "server/turns/agent_turns.h"

#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "server/domain_services.h"
#include "server/server_test_fixture.h"
#include "server/turns/agent_runs.h"
#include "server/turns/event_sink.h"
#include "server/turns/turn_path_test_fixture.h"

namespace velmar::server::turns {
namespace {

using namespace std::chrono_literals;
using testing::FrontDoor;
using testing::ParseSSEFrames;
using testing::RegisterScripted;
using testing::ScriptedRunner;

// An agent "A" whose turns wait at a gate, on a front door with a database,
// and a recorder of the agent's queue events.
class AgentTurnTest : public ::testing::Test {
 protected:
  // Subscribes the recorder before the front door starts, so no queue event of a test can be
  // published ahead of it. The runner sends no text deltas unless a test sets a count.
  void SetUp() override {
    door_ = std::make_unique<FrontDoor>(testing::FrontDoorOptions{.with_database = true});
    runner_ = RegisterScripted(*door_->deps().sup, "A", door_->deps().bus);
    runner_->deltas = 0;
    recorder_ = door_->deps().bus->Subscribe(4096, [](const events::Event& e) {
      return e.type.rfind("agent.turn_queue.", 0) == 0 || e.type == "workflow.chat.delta";
    });
    door_->Start();
  }
  // The gate opens first because a turn still waiting there would keep the posting thread, and so
  // the join, from ending. The thread uses door_, so it must be joined before door_ is reset, and
  // destroying a joinable std::thread would end the process.
  void TearDown() override {
    runner_->Open();
    if (busy_.joinable()) busy_.join();
    // A persistence sink stores what is left while the database is open.
    door_->deps().bus->SetSink(nullptr);
    door_.reset();
  }
  // Makes A busy with a gated streamed turn posted through the route.
  void MakeBusy(const std::string& input = "first") {
    // The gate must be closed before the request is sent, or the turn could finish before the test
    // sees the agent busy. The input is pasted into the JSON text unescaped, so it must hold no
    // quotes or backslashes.
    runner_->gated = true;
    const size_t before = runner_->Inputs().size();
    busy_ = std::thread([this, input] {
      testsupport::HttpTestHeaders h = door_->Auth();
      h.push_back({"Accept", "text/event-stream"});
      busy_reply_ = door_->Do("POST", "/v1/agents/A/turn", h, R"({"input":")" + input + R"("})");
    });
    ASSERT_TRUE(runner_->WaitStarted(before + 1));
    // A started runner is not enough: the tests that follow rely on the supervisor reporting the
    // agent as busy, since that is what makes the next post queue rather than run.
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return door_->deps().sup->GetAgentState("A") == "busy"; }, 20s, "agent A busy"));
  }
  base::Result<testsupport::HttpTestResponse> Post(const std::string& body,
                                                   const testsupport::HttpTestHeaders& extra = {}) {
    testsupport::HttpTestHeaders h = door_->Auth();
    for (const auto& kv : extra) h.push_back(kv);
    return door_->Do("POST", "/v1/agents/A/turn", h, body);
  }
  // Takes what has arrived without waiting and adds it to the history kept in recorded_. Each call
  // returns the whole history, so index 0 stays the first event however often this is called; a
  // test that expects later events has to poll.
  std::vector<events::Event> Recorded() {
    while (auto e = recorder_->TryReceive()) recorded_.push_back(*e);
    return recorded_;
  }
  std::vector<std::string> RecordedTypes(std::string_view prefix = "agent.turn_queue.") {
    std::vector<std::string> out;
    for (const auto& e : Recorded()) {
      if (e.type.rfind(prefix, 0) == 0) out.push_back(e.type);
    }
    return out;
  }
  // A failed listing answers 999, a length no test expects, so a wait for an empty queue cannot
  // succeed on a store error.
  size_t QueueLength() {
    auto items = door_->deps().turn_queue_store->ListAgent(base::Context(), "A");
    return items.ok() ? items->size() : 999;
  }

  std::unique_ptr<FrontDoor> door_;
  std::shared_ptr<ScriptedRunner> runner_;
  std::shared_ptr<events::Subscription> recorder_;
  std::vector<events::Event> recorded_;
  std::thread busy_;
  // Written by the busy_ thread without a lock, so read it only after busy_ has been joined. It
  // starts as an error, which makes a reply that never came fail the ok() check.
  base::Result<testsupport::HttpTestResponse> busy_reply_{base::Error::New("not yet")};
};

TEST_F(AgentTurnTest, ABusyAgentQueuesThenDrainsInOrderAfterItsTurn) {
  MakeBusy();
  auto first = Post(R"({"input":"second"})");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->Header("Content-Type"), "application/json");
  auto j1 = base::ParseOrderedJson(first->body).value();
  EXPECT_EQ(j1["queued"], true);
  EXPECT_EQ(j1["position"], 1);
  EXPECT_EQ(j1["status"], "queued");
  // Without a client id in the request, the receipt leaves both members out rather than sending
  // them empty or false.
  EXPECT_FALSE(j1.contains("already_exists"));
  EXPECT_FALSE(j1.contains("client_id"));
  // The ordered parser keeps the members as they stand in the body, so this comparison pins their
  // order as well as their names.
  std::vector<std::string> keys;
  for (auto it = j1.begin(); it != j1.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"queued", "queue_id", "agent_id", "position", "status", "queue_item"}));

  // The spaces around the id are trimmed before it is stored: " c1 " comes back as "c1", and the
  // next post, which sends "c1", finds this same item.
  auto second = Post(R"({"input":"third","client_id":" c1 "})");
  auto j2 = base::ParseJson(second->body).value();
  EXPECT_EQ(j2["position"], 2);
  EXPECT_EQ(j2["client_id"], "c1");
  auto again = Post(R"({"input":"third again","client_id":"c1"})");
  auto j3 = base::ParseJson(again->body).value();
  EXPECT_EQ(j3["queue_id"], j2["queue_id"]);
  EXPECT_EQ(j3["already_exists"], true);
  // Three posts but two events: the repeated client id answered the existing item and announced
  // nothing.
  EXPECT_EQ(RecordedTypes(), (std::vector<std::string>{"agent.turn_queue.enqueued", "agent.turn_queue.enqueued"}));
  auto payload = base::ParseOrderedJson(Recorded()[0].payload.view()).value();
  EXPECT_EQ(payload["position"], 1);
  // The item has not started yet, so its start time is written as the zero time instead of being
  // left out.
  EXPECT_EQ(payload["started_at"], "0001-01-01T00:00:00Z");
  std::vector<std::string> payload_keys;
  for (auto it = payload.begin(); it != payload.end(); ++it) payload_keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(payload_keys.begin(), payload_keys.end()));

  // The gate is switched off before it is opened, so the two queued turns pass straight through
  // once the first is released. The delta count is also set before the release, so that both
  // queued turns send two deltas each.
  runner_->gated = false;
  runner_->deltas = 2;
  runner_->Open();
  busy_.join();
  ASSERT_TRUE(busy_reply_.ok());
  EXPECT_EQ(ParseSSEFrames(busy_reply_->body).back().name, "turn.summary");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return QueueLength() == 0 && runner_->Inputs().size() == 3; }, 20s,
                                     "the queue drained after three turns"));
  EXPECT_EQ(runner_->Inputs(), (std::vector<std::string>{"first", "second", "third"}));
  // The last completed event may still be on its way when the queue is already empty, so the
  // events get a wait of their own. Six is two enqueued plus a started and a completed for each of
  // the two items.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return RecordedTypes().size() == 6; }, 20s, "six queue events"));
  EXPECT_EQ(RecordedTypes(), (std::vector<std::string>{"agent.turn_queue.enqueued", "agent.turn_queue.enqueued",
                                                       "agent.turn_queue.started", "agent.turn_queue.completed",
                                                       "agent.turn_queue.started", "agent.turn_queue.completed"}));
  // Each item's live output precedes its outcome, and started and
  // completed carry the same run id, that of a "user_queue" run.
  std::vector<events::Event> all = Recorded();
  // The walk follows the recorded order: started sets the run id and resets the count, each delta
  // adds one, and completed compares both. A delta published after its item's completed event
  // would leave the count at 1 instead of 2.
  std::string started_run;
  int deltas_since_start = 0;
  for (const events::Event& e : all) {
    auto p = base::ParseJson(e.payload.view()).value();
    if (e.type == "agent.turn_queue.started") {
      started_run = p["run_id"];
      deltas_since_start = 0;
    } else if (e.type == "workflow.chat.delta") {
      EXPECT_EQ(e.actor_id, "system");
      EXPECT_EQ(p["event"]["type"], "text.delta");
      ++deltas_since_start;
    } else if (e.type == "agent.turn_queue.completed") {
      EXPECT_EQ(p["run_id"], started_run);
      EXPECT_EQ(deltas_since_start, 2);
      auto run = door_->deps().agent_run_store->Get(base::Context(), started_run);
      ASSERT_TRUE(run.ok());
      EXPECT_EQ(run->source, "user_queue");
      EXPECT_EQ(run->status, "completed");
    }
  }
}

// A repeated client id answers the item it names, whatever its state; the
// receipt's "queued" is true on every row, and nothing is queued again.
TEST_F(AgentTurnTest, ARepeatedClientIdAnswersItsItemOnEveryState) {
  // The agent is idle, so this turn runs at once, yet its client id is kept with a stored item;
  // the repeat below finds that item as completed.
  ASSERT_EQ(Post(R"({"input":"done","client_id":"c-done"})")->status, 200);
  MakeBusy();
  ASSERT_EQ(Post(R"({"input":"waits","client_id":"c-queued"})")->status, 200);
  struct Case {
    std::string client_id, status;
  };
  const std::vector<Case> cases = {{"c-done", "completed"}, {"c-queued", "queued"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client_id);
    auto again = Post(R"({"input":"again","client_id":")" + c.client_id + R"("})");
    ASSERT_TRUE(again.ok());
    ASSERT_EQ(again->status, 200) << again->body;
    auto j = base::ParseJson(again->body).value();
    EXPECT_EQ(j["queued"], true);
    EXPECT_EQ(j["already_exists"], true);
    EXPECT_EQ(j["status"], c.status);
    EXPECT_EQ(j["client_id"], c.client_id);
  }
  // Only "waits" is left. Neither repeat added an item, and the input "again" is missing from the
  // runner's list below.
  EXPECT_EQ(QueueLength(), 1u);
  runner_->gated = false;
  runner_->Open();
  busy_.join();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return QueueLength() == 0; }, 20s, "the queue drained"));
  EXPECT_EQ(runner_->Inputs(), (std::vector<std::string>{"done", "first", "waits"}));
}

TEST_F(AgentTurnTest, CancelRoutes) {
  // Cancelling an idle agent is a success that reports nothing marked and nothing running, not an
  // error.
  auto idle = door_->Do("POST", "/v1/agents/A/turn/cancel", door_->Auth());
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(idle->body, R"({"agent_id":"A","cancel_requested":false,"marked_runs":0,"supervisor_was_running":false})"
                        "\n");
  MakeBusy();
  auto queued = base::ParseJson(Post(R"({"input":"q"})")->body).value();
  const std::string qid = queued["queue_id"];
  // Deleting an item twice gives the same answer both times, so a client may repeat the request
  // after losing a reply.
  for (int round = 0; round < 2; ++round) {
    auto cancelled = door_->Do("DELETE", "/v1/agents/A/turn-queue/" + qid, door_->Auth());
    ASSERT_TRUE(cancelled.ok());
    EXPECT_EQ(cancelled->status, 200);
    auto item = base::ParseJson(cancelled->body).value();
    EXPECT_EQ(item["status"], "cancelled");
    EXPECT_EQ(item["error"], "cancelled by user");
  }
  EXPECT_EQ(door_->Do("DELETE", "/v1/agents/A/turn-queue/nope", door_->Auth())->status, 404);
  auto list = door_->Do("GET", "/v1/agents/A/turn-queue", door_->Auth());
  EXPECT_EQ(list->body, "[]\n");

  // The gate is still closed here, so the join below returns only if the cancel itself ends the
  // waiting turn.
  auto cancel = door_->Do("POST", "/v1/agents/A/turn/cancel", door_->Auth());
  auto j = base::ParseJson(cancel->body).value();
  EXPECT_EQ(j["cancel_requested"], true);
  EXPECT_EQ(j["marked_runs"], 1);
  EXPECT_EQ(j["supervisor_was_running"], true);
  busy_.join();
  auto frames = ParseSSEFrames(busy_reply_->body);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().name, "turn.error");
  // The second cancel answers the same item and announces nothing again.
  EXPECT_EQ(RecordedTypes(), (std::vector<std::string>{"agent.turn_queue.enqueued", "agent.turn_queue.cancelled"}));
  // The run was closed as cancelled, with the turn.failed chat event's source.
  store::AgentRunListOptions list_opts;
  list_opts.workspace_id = door_->deps().CurrentWorkspaceID();
  list_opts.agent_id = "A";
  auto runs = door_->deps().agent_run_store->List(base::Context(), list_opts);
  ASSERT_TRUE(runs.ok());
  // The one run is the cancelled turn's. The queued item was cancelled before any pass took it, so
  // it never got a run.
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].status, "cancelled");
  EXPECT_EQ((*runs)[0].error_kind, "cancelled");
  EXPECT_TRUE((*runs)[0].cancel_requested);
}

TEST_F(AgentTurnTest, DepthHeaderReachesOnlyImmediateTurns) {
  struct Case {
    std::string header;
    int64_t want;
  };
  // Spaces are trimmed, so " 3 " gives 3. A negative, non-numeric or empty value counts as no
  // header: the turn still answers 200 and runs at depth 0.
  const std::vector<Case> cases = {{"2", 2}, {" 3 ", 3}, {"-1", 0}, {"x", 0}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = Post(R"({"input":"d"})", {{"X-Velmar-MCP-Depth", c.header}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200) << r->body;
    // The post to an idle agent returns after its turn has run, so the last recorded depth belongs
    // to this case without any wait.
    EXPECT_EQ(runner_->Depths().back(), c.want);
  }
  MakeBusy();
  ASSERT_EQ(Post(R"({"input":"queued"})", {{"X-Velmar-MCP-Depth", "2"}})->status, 200);
  runner_->gated = false;
  runner_->Open();
  // Seven inputs in all: five from the cases, the "first" of the busy turn and the queued one. The
  // queued turn then runs at depth 0 although its post carried 2.
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return runner_->Inputs().size() == cases.size() + 2; }, 20s, "the queued turn run"));
  EXPECT_EQ(runner_->Inputs().back(), "queued");
  EXPECT_EQ(runner_->Depths().back(), 0);
}

// An item queued behind a turn that did not come through the route (a
// routine, a push) is taken as soon as that turn ends.
TEST_F(AgentTurnTest, AnyEndingTurnStartsADrainPass) {
  // Being local, the trigger is destroyed when the test body ends, before TearDown resets the
  // front door it works on.
  TurnQueueDrainTrigger trigger(TurnServicesOf(door_->deps()));
  runner_->gated = true;
  // RunTurn blocks until the turn ends, and the turn waits at the gate, so it needs a thread of
  // its own. Calling the supervisor directly bypasses the route and whatever the route does after
  // its turn.
  std::thread routine([&] { (void)door_->deps().sup->RunTurn(base::Context(), "A", "routine"); });
  ASSERT_TRUE(runner_->WaitStarted(1));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return door_->deps().sup->GetAgentState("A") == "busy"; }, 20s,
                                     "agent A busy with the routine"));
  ASSERT_EQ(Post(R"({"input":"behind the routine"})")->status, 200);
  runner_->gated = false;
  runner_->Open();
  routine.join();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return runner_->Inputs().size() == 2 && QueueLength() == 0; }, 20s,
                                     "the item behind the routine run"));
  EXPECT_EQ(runner_->Inputs().back(), "behind the routine");
}

// No timer looks at the queue (no store watcher runs here): each way an
// agent becomes free with an item waiting starts that item by itself.
TEST_F(AgentTurnTest, AnItemNeverWaitsForAFreeAgent) {
  TurnQueueDrainTrigger trigger(TurnServicesOf(door_->deps()));
  ServerDeps& deps = door_->deps();
  struct Case {
    std::string name;
    // Returns void because the fatal assertions inside need it. Such a failure leaves only the
    // lambda, so the loop below still goes on to its wait.
    std::function<void(const std::string& input)> queue;
  };
  const std::vector<Case> cases = {
      // The agent freed between the route's busy check and the insert.
      {"queued to an agent already free",
       [&](const std::string& input) {
         // Calling the enqueue function directly skips the route's busy check, which would have
         // run the turn at once for this idle agent.
         ASSERT_TRUE(EnqueueAgentTurn(base::Context(), TurnServicesOf(deps), "A", input, "").ok());
       }},
      // The agent was between two registrations when the item came.
      {"queued while the agent was not registered",
       [&](const std::string& input) {
         ASSERT_FALSE(deps.sup->Unregister(base::Context(), "A"));
         ASSERT_TRUE(EnqueueAgentTurn(base::Context(), TurnServicesOf(deps), "A", input, "").ok());
         // Leaves time for a pass that would wrongly take the item while no agent is registered;
         // the item must still be queued afterwards.
         std::this_thread::sleep_for(50ms);
         EXPECT_EQ(QueueLength(), 1u);
         // This registration is what frees the agent and must start the item by itself.
         std::shared_ptr<ScriptedRunner> next = RegisterScripted(*deps.sup, "A", deps.bus);
         next->deltas = 0;
         runner_->Open();
         // Later waits and the next case look at runner_, so it has to point to the runner now
         // registered. The old one is opened first so that nothing stays blocked at its gate.
         runner_ = next;
       }},
      // Busy with a turn that did not come through the route.
      {"queued behind a turn of another source",
       [&](const std::string& input) {
         runner_->gated = true;
         // The runner may already have run turns in an earlier case, so the wait counts from what
         // is there now.
         const size_t before = runner_->Inputs().size();
         std::thread other([&] { (void)deps.sup->RunTurn(base::Context(), "A", "routine"); });
         ASSERT_TRUE(runner_->WaitStarted(before + 1));
         ASSERT_EQ(Post(R"({"input":")" + input + R"("})")->status, 200);
         runner_->gated = false;
         runner_->Open();
         other.join();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop variable refers into the vector, so the address difference is the case's index,
    // giving "item 0" to "item 2". Distinct inputs keep one case's result from satisfying the next
    // one's wait.
    const std::string input = "item " + std::to_string(&c - cases.data());
    c.queue(input);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          std::vector<std::string> in = runner_->Inputs();
          // A newly registered runner has no inputs yet, and back() on an empty vector is
          // undefined, hence the check before it.
          return QueueLength() == 0 && !in.empty() && in.back() == input;
        },
        20s, "the queued item run"));
  }
}

// The gate stays closed throughout, so no item leaves the queue while the posts race and the limit
// of 50 can be counted exactly: of 100 posts, 50 are queued and 50 are refused.
TEST_F(AgentTurnTest, ConcurrencyOfPostsToABusyAgentFillsTheQueueExactly) {
  MakeBusy();
  constexpr int kPosts = 100;
  std::vector<int> status(kPosts);
  std::vector<std::thread> posters;
  for (int i = 0; i < kPosts; ++i) {
    posters.emplace_back([&, i] {
      auto r = Post(R"({"input":"m)" + std::to_string(i) + R"(","client_id":"c)" + std::to_string(i) + R"("})");
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed. A request that got no reply is stored as -1 and makes both counts fall short.
      status[i] = r.ok() ? r->status : -1;
      if (r.ok() && r->status == 422) {
        EXPECT_EQ(r->body, "{\"error\":\"queue_full\",\"max\":50}\n");
      }
    });
  }
  for (auto& t : posters) t.join();
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), 50);
  EXPECT_EQ(std::count(status.begin(), status.end(), 422), 50);
  // Repeating the client ids of queued items, all at once, queues nothing.
  auto items = door_->deps().turn_queue_store->ListAgent(base::Context(), "A");
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 50u);
  std::vector<std::thread> repeats;
  std::atomic<int> existing{0};
  for (int i = 0; i < 20; ++i) {
    // Twenty threads share ten ids, two threads for each, so repeats of the same id also race each
    // other. The queue is full at this point, and a repeat must still answer 200 with its item,
    // not 422.
    const std::string client = (*items)[i % 10].client_id;
    repeats.emplace_back([&, client] {
      auto r = Post(R"({"input":"again","client_id":")" + client + R"("})");
      if (r.ok() && r->status == 200 && base::ParseJson(r->body).value().value("already_exists", false)) ++existing;
    });
  }
  for (auto& t : repeats) t.join();
  EXPECT_EQ(existing.load(), 20);
  EXPECT_EQ(QueueLength(), 50u);
  EXPECT_EQ(RecordedTypes().size(), 50u);  // one enqueued per new item
}

// Four passes on threads of this test compete with the one that follows the busy turn. The order
// of the inputs is not compared, only that none is missing or repeated.
TEST_F(AgentTurnTest, ConcurrencyOfDrainPassesRunsEachItemOnce) {
  MakeBusy();
  constexpr int kItems = 20;
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(Post(R"({"input":"i)" + std::to_string(i) + R"("})")->status, 200);
  runner_->gated = false;
  runner_->Open();
  std::vector<std::thread> passes;
  for (int i = 0; i < 4; ++i) passes.emplace_back([&] { DrainAgentTurnQueue(TurnServicesOf(door_->deps()), "A"); });
  for (auto& t : passes) t.join();
  // Joining the four threads does not cover a pass running in the background, which may still hold
  // an item. The total is the 20 items plus the busy turn's "first".
  ASSERT_TRUE(testsupport::WaitUntil([&] { return QueueLength() == 0 && runner_->Inputs().size() == kItems + 1; }, 20s,
                                     "every queued item run"));
  std::this_thread::sleep_for(100ms);  // a pass that ran an item twice would show it now
  std::vector<std::string> inputs = runner_->Inputs();
  ASSERT_EQ(inputs.size(), static_cast<size_t>(kItems + 1));
  // All 21 inputs differ by construction, so a set smaller than the list means some item ran
  // twice.
  std::set<std::string> unique(inputs.begin(), inputs.end());
  EXPECT_EQ(unique.size(), inputs.size());
}

TEST(AgentTurnTimeout, SettingsAndProviderPickTheLimit) {
  testsupport::TempDir tmp;
  ServerDeps deps;
  deps.settings_path = tmp.Join("settings.json");
  auto store = agents::NewStore(tmp.Join("agents"));
  ASSERT_TRUE(store.ok());
  deps.agent_store = store->get();
  agents::CreateOptions cli_opts, native_opts;
  cli_opts.provider = "claude-code";
  native_opts.provider = "anthropic";
  auto cli = deps.agent_store->Create(cli_opts);
  auto native = deps.agent_store->Create(native_opts);
  ASSERT_TRUE(cli.ok() && native.ok());
  struct Case {
    std::string name, settings, agent;
    int64_t want;
  };
  // The provider picks the settings key: 5000 under the cli key is capped to 1800 for the cli
  // agent and ignored for the native one, which keeps 600. A negative value falls back to 600, and
  // an unknown agent uses the general key, so 1801 becomes 1800.
  const std::vector<Case> cases = {
      {"no file", "", native->id, 600},
      {"cli capped", R"({"cli_turn_timeout_seconds":5000})", cli->id, 1800},
      {"cli key not for native", R"({"cli_turn_timeout_seconds":5000})", native->id, 600},
      {"native value", R"({"turn_timeout_seconds":90})", native->id, 90},
      {"negative", R"({"turn_timeout_seconds":-5})", native->id, 600},
      {"unknown agent", R"({"turn_timeout_seconds":1801})", "missing", 1800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.settings.empty()) {
      std::remove(deps.settings_path.c_str());
    } else {
      ASSERT_FALSE(base::WriteFileAtomic(deps.settings_path, c.settings, 0600));
    }
    // The same deps serve all cases because the limit is read from the settings file at each call,
    // not kept from an earlier one.
    EXPECT_EQ(AgentTurnTimeout(TurnServicesOf(deps), c.agent).count(), c.want);
  }
}

}  // namespace
}  // namespace velmar::server::turns

namespace velmar::server::turns {
namespace {

// With the persistence sink installed, the live turn events carry the id of
// their timeline entry, and the run listing has the run the events name.
TEST_F(AgentTurnTest, LiveEventIDsMatchTheTimelineAndTheLedger) {
  // Both the sink and the subscription are in place before the post, so the turn's first event is
  // already stored and seen.
  door_->deps().bus->SetSink(NewEventPersistenceSink(TurnServicesOf(door_->deps())));
  auto live = door_->deps().bus->Subscribe(64, [](const events::Event& e) { return e.type.rfind("turn.", 0) == 0; });
  auto r = Post(R"({"input":"tracked"})");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->status, 200) << r->body;
  std::vector<base::Json> payloads;
  // Each receive has its own limit of 10 seconds, so a missing event fails the test instead of
  // hanging it.
  while (payloads.size() < 2) {
    base::CancellableContext limit = base::WithTimeout(base::Context(), 10s);
    auto e = live->Receive(limit.ctx);
    ASSERT_TRUE(e.ok());
    payloads.push_back(base::ParseJson(e->payload.view()).value());
  }
  auto timeline = base::ParseJson(door_->Do("GET", "/v1/agents/A/chat-events", door_->Auth())->body).value();
  std::set<std::string> timeline_ids;
  for (const auto& e : timeline) timeline_ids.insert(e["id"].get<std::string>());
  const std::string run_id = payloads[0]["run_id"];
  // Exactly one timeline entry must carry each live event's id, so a client can match what it saw
  // live with what it later lists.
  for (const auto& p : payloads) EXPECT_EQ(timeline_ids.count(p["event_id"].get<std::string>()), 1u) << p.dump();
  auto runs = base::ParseJson(door_->Do("GET", "/v1/agents/A/runs?status=all", door_->Auth())->body).value();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["id"], run_id);
  EXPECT_EQ(runs[0]["status"], "completed");
  EXPECT_EQ(runs[0]["output"], "echo: tracked");
  EXPECT_EQ(runs[0]["input_tokens"], 10);
}

}  // namespace
}  // namespace velmar::server::turns

namespace velmar::server::turns {
namespace {

// A queued turn cut off by the daemon's stop is not lost nor cancelled: it
// goes back to the queue in its place, and its run says why it ended.
TEST_F(AgentTurnTest, StoppingTheDaemonPutsAQueuedTurnBack) {
  MakeBusy();
  ASSERT_EQ(Post(R"({"input":"long queued"})")->status, 200);
  door_->deps().sup->CancelTurn("A");  // the route's turn ends; its drain pass takes the item
  busy_.join();
  // The gate is still closed, so the queued turn stops there as the second start, and the shutdown
  // below meets it in the middle of its run.
  ASSERT_TRUE(runner_->WaitStarted(2));
  ASSERT_EQ(runner_->Inputs().back(), "long queued");
  door_->deps().shutdown_cancel();
  std::vector<store::TurnQueueItem> items;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto listed = door_->deps().turn_queue_store->ListAgent(base::Context(), "A");
        if (!listed.ok()) return false;
        items = *listed;
        return items.size() == 1 && items[0].status == "queued";
      },
      20s, "the cut-off item back in the queue"));
  EXPECT_EQ(items[0].input, "long queued");
  // The item is again the head of the queue and no longer names the run that was cut off, so a
  // later pass can start it afresh.
  EXPECT_EQ(items[0].position, 1);
  EXPECT_TRUE(items[0].run_id.empty());
  for (const auto& t : RecordedTypes()) EXPECT_NE(t, "agent.turn_queue.cancelled");
  store::AgentRunListOptions list;
  list.workspace_id = door_->deps().CurrentWorkspaceID();
  list.agent_id = "A";
  // The wait ends at the first failed user_queue run and records whether its error kind is
  // "shutdown". A wrong kind therefore fails the check below at once rather than showing up as a
  // timeout.
  bool put_back_run = false;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto runs = door_->deps().agent_run_store->List(base::Context(), list);
        if (!runs.ok()) return false;
        for (const store::AgentRun& run : *runs) {
          if (run.source == "user_queue" && run.status == "failed") {
            put_back_run = run.error_kind == "shutdown";
            return true;
          }
        }
        return false;
      },
      20s, "the cut-off item's failed user_queue run"));
  EXPECT_TRUE(put_back_run);
}

}  // namespace
}  // namespace velmar::server::turns
