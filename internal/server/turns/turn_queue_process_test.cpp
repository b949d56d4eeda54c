// velmar -serve killed with SIGKILL in the middle of a turn, then started
// again on the same database: the run of the dead turn is closed as
// orphaned with a chat event, and what was queued behind it runs, in order,
// exactly once.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/server_test_fixture.h"
#include "store/test_database.h"
#include "testsupport/fake_model_server.h"

namespace velmar::server::turns {
namespace {

using namespace std::chrono_literals;
using testing::ServeProcess;

// The blank line ends a server-sent event, so frames can simply be concatenated into one body.
std::string AnthropicFrame(const std::string& type, const std::string& data) {
  return "event: " + type + "\ndata: " + data + "\n\n";
}

// The text is pasted into the JSON unescaped, so it must hold no quotes, backslashes or line
// breaks.
std::string AnthropicTextReply(const std::string& text) {
  return AnthropicFrame(
             "message_start",
             R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":9,"output_tokens":1}}})") +
         AnthropicFrame("content_block_start",
                        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
         AnthropicFrame(
             "content_block_delta",
             R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text + R"("}})") +
         AnthropicFrame("content_block_stop", R"({"type":"content_block_stop","index":0})") +
         AnthropicFrame("message_delta",
                        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":3}})") +
         AnthropicFrame("message_stop", R"({"type":"message_stop"})");
}

// A failed request, a status other than 200 or an unreadable body all give a null value. That
// differs from an empty array, so a failed request can't pass for an empty queue.
base::Json GetJson(const std::string& addr, const testsupport::HttpTestHeaders& auth, const std::string& target) {
  auto resp = testsupport::HttpDo(addr, "GET", target, auth);
  if (!resp.ok() || resp->status != 200) return base::Json();
  return base::ParseJson(resp->body).value_or(base::Json());
}

TEST(TurnQueueProcess, AKilledDaemonOrphansItsRunAndDrainsTheQueueAfterRestart) {
  testsupport::FakeModelServer model;
  testsupport::FakeReply slow = testsupport::FakeReply::Stream(AnthropicTextReply("never finished"));
  slow.hang_after = 40;  // the turn is in flight when the daemon dies
  // Replies are queued in the order the turns should call the model: the slow one for the first
  // turn, then "one" for q1 and "two" for q2.
  model.Enqueue(slow);
  model.Enqueue(testsupport::FakeReply::Stream(AnthropicTextReply("one")));
  model.Enqueue(testsupport::FakeReply::Stream(AnthropicTextReply("two")));
  ::setenv("ANTHROPIC_API_KEY", "sk-test-abcdefgh", 1);
  const std::vector<std::string> flags = {"-addr",     "127.0.0.1:0", "-provider",
                                          "anthropic", "-endpoint",   model.URL("/v1/messages")};
  const std::string dsn = store::MigratedTestDatabaseURL();

  ServeProcess daemon;
  daemon.Start(flags, dsn);
  std::string addr = daemon.WaitReady();
  ASSERT_FALSE(addr.empty()) << daemon.Stderr();
  // Read once and used with both daemon processes, so the test relies on the token staying the
  // same across the restart.
  const std::string token = base::ReadFile(daemon.TokenPath()).value_or("").substr(0, 64);
  const testsupport::HttpTestHeaders auth = {{"Authorization", "Bearer " + token}};

  // Runs on its own thread because the request stays open while the model hangs.
  std::thread first(
      [&] { (void)testsupport::HttpDo(addr, "POST", "/v1/agents/default/turn", auth, R"({"input":"slow"})"); });
  // Without this wait q1 could arrive before the slow turn holds the agent, and would then run at
  // once instead of being queued.
  ASSERT_TRUE(model.WaitForHang(20s));
  for (const std::string input : {"q1", "q2"}) {
    auto queued = testsupport::HttpDo(addr, "POST", "/v1/agents/default/turn", auth, R"({"input":")" + input + R"("})");
    ASSERT_TRUE(queued.ok());
    ASSERT_EQ(queued->status, 200) << queued->body;
    EXPECT_EQ(base::ParseJson(queued->body).value()["queued"], true);
  }
  // Only the slow turn is a run so far; q1 and q2 wait in the queue and are not listed. Its id is
  // kept to recognise the same run after the restart.
  base::Json active = GetJson(addr, auth, "/v1/agents/default/runs");
  ASSERT_EQ(active.size(), 1u) << active.dump();
  const std::string dead_run = active[0]["id"];
  EXPECT_EQ(active[0]["status"], "running");

  // The kill comes before the join, since the slow request has no finished reply to return with.
  daemon.Kill();
  first.join();

  daemon.Start(flags, dsn);
  // Port 0 lets the system pick a port, so the address has to be read again for the new process.
  addr = daemon.WaitReady();
  ASSERT_FALSE(addr.empty()) << daemon.Stderr();
  base::Json runs;
  testsupport::WaitUntil(
      [&] {
        // The queue empty first: a finishing turn may be listed twice until its
        // run closes, so the run count alone can hold too early.
        if (GetJson(addr, auth, "/v1/agents/default/turn-queue") != base::Json::array()) return false;
        // Oldest first puts the dead run at index 0, q1 at 1 and q2 at 2; the checks below index
        // by that order.
        runs = GetJson(addr, auth, "/v1/agents/default/runs?status=all&sort=started_at_asc");
        return runs.size() == 3 && runs[2]["status"] == "completed";
      },
      30s, "three runs, the last completed");
  // Stops the test before the indexing below if the wait ran out.
  ASSERT_EQ(runs.size(), 3u) << runs.dump() << daemon.Stderr();
  EXPECT_EQ(runs[0]["id"], dead_run);
  EXPECT_EQ(runs[0]["status"], "failed");
  EXPECT_EQ(runs[0]["error_kind"], "orphaned");
  // Input and output are checked as a pair: i = 1 expects q1 with "one", i = 2 expects q2 with
  // "two". A swapped order, or a replay of the slow turn that used up a reply, would break a pair.
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(runs[i]["status"], "completed");
    EXPECT_EQ(runs[i]["source"], "user_queue");
    EXPECT_EQ(runs[i]["input"], i == 1 ? "q1" : "q2");
    EXPECT_EQ(runs[i]["output"], i == 1 ? "one" : "two");
  }
  EXPECT_EQ(GetJson(addr, auth, "/v1/agents/default/turn-queue"), base::Json::array());
  EXPECT_NE(daemon.Stderr().find("agent_runs: recovered 1 orphaned active run(s)"), std::string::npos)
      << daemon.Stderr();

  // The dead run's chat event, and the live ids of the timeline.
  base::Json timeline = GetJson(addr, auth, "/v1/agents/default/chat-events?limit=200");
  bool orphan_event = false;
  for (const auto& e : timeline) {
    // The run id must match too, so a failed turn of another run would not count.
    if (e["type"] == "turn.failed" && e["payload"]["run_id"] == dead_run) {
      orphan_event = true;
      EXPECT_EQ(e["source"], "system");
      EXPECT_EQ(e["payload"]["error"], "server restarted while run was active");
    }
  }
  EXPECT_TRUE(orphan_event) << timeline.dump();
  // Three model calls in all: nothing ran twice.
  EXPECT_EQ(model.Requests().size(), 3u);
  daemon.Kill();
}

}  // namespace
}  // namespace velmar::server::turns
