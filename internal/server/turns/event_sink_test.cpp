#include "server/turns/event_sink.h"

#include <cstdio>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "server/server_deps.h"
#include "store/store.h"
#include "store/test_database.h"
#include "testsupport/testsupport.h"

namespace velmar::server::turns {
namespace {

using namespace std::chrono_literals;

// The three stores over a private database and a sink writing its lines
// into a temporary file.
class EventSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::Open(base::Context::Background(), store::MigratedTestDatabaseURL(),
                                     {.lock_timeout = std::chrono::milliseconds(60'000)});
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    db_ = std::move(*opened);
    log_ = std::make_unique<store::EventLog>(*db_);
    chats_ = std::make_unique<store::ChatEventStore>(*db_);
    runs_ = std::make_unique<store::AgentRunStore>(*db_);
    err_path_ = tmp_.Join("stderr");
    err_ = std::fopen(err_path_.c_str(), "w+");
    ASSERT_NE(err_, nullptr);
  }
  void TearDown() override {
    if (err_) std::fclose(err_);
  }
  events::EventSink Sink(std::chrono::milliseconds limit = kEventSinkWriteTimeout) {
    EventSinkOptions o;
    o.event_log = log_.get();
    o.chat_events = chats_.get();
    o.agent_runs = runs_.get();
    o.workspace_id = "ws";
    o.err_out = err_;
    o.write_timeout = limit;
    return NewEventPersistenceSink(std::move(o));
  }
  std::string Lines() {
    std::fflush(err_);
    return base::ReadFile(err_path_).value_or("");
  }
  std::vector<store::ChatEvent> Timeline(const std::string& agent) {
    auto list = chats_->List(base::Context::Background(), {.workspace_id = "ws", .agent_id = agent});
    EXPECT_TRUE(list.ok());
    return list.value_or(std::vector<store::ChatEvent>{});
  }
  std::vector<store::LoggedEvent> Logged(const std::string& tenant) {
    auto got = log_->Since(store::WithTenantID(base::Context::Background(), tenant), 0, 100);
    EXPECT_TRUE(got.ok());
    return got.value_or(std::vector<store::LoggedEvent>{});
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<store::Store> db_;
  std::unique_ptr<store::EventLog> log_;
  std::unique_ptr<store::ChatEventStore> chats_;
  std::unique_ptr<store::AgentRunStore> runs_;
  std::string err_path_;
  std::FILE* err_ = nullptr;
};

events::Event Ev(std::string tenant, std::string type, std::string payload) {
  return events::NewEvent(std::move(tenant), "", std::move(type), events::Payload(std::move(payload)));
}

TEST_F(EventSinkTest, TimelineEventsGetAnEntryAndItsIDInThePayload) {
  events::EventSink sink = Sink();
  struct Case {
    std::string name, type, payload;
    std::string source;          // "" : no timeline entry
    std::string stored;          // the entry's payload
    std::string delivered_rest;  // delivered payload without event_id ("" : unchanged)
  };
  const std::vector<Case> cases = {
      {"completed, empty payload", "turn.completed", "", "supervisor", "{}", "{}"},
      {"started, array payload", "turn.started", "[1,2]", "user", "[1,2]", "{}"},
      {"cancel keeps members sorted", "turn.cancel_requested", R"({"z":1,"a":"x","event_id":"old"})", "user",
       R"({"z":1,"a":"x","event_id":"old"})", R"({"a":"x","z":1})"},
      {"failed", "turn.failed", R"({"error":"boom"})", "supervisor", R"({"error":"boom"})", R"({"error":"boom"})"},
      {"meeting assigned", "executive_meeting.assigned", R"({"m":1})", "system", R"({"m":1})", R"({"m":1})"},
      {"meeting ready", "executive_meeting.ready_to_synthesize", "{}", "system", "{}", "{}"},
      {"not a timeline event", "issue.created", R"({"k":1})", "", "", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string agent = "agent-" + std::to_string(i);
    events::Event out = sink(Ev(agent, c.type, c.payload));
    std::vector<store::ChatEvent> timeline = Timeline(agent);
    EXPECT_EQ(Logged(agent).size(), 1u);
    if (c.source.empty()) {
      EXPECT_TRUE(timeline.empty());
      EXPECT_EQ(out.payload.view(), c.payload);
      continue;
    }
    ASSERT_EQ(timeline.size(), 1u);
    EXPECT_EQ(timeline[0].source, c.source);
    EXPECT_EQ(timeline[0].type, c.type);
    EXPECT_EQ(base::ParseJson(timeline[0].payload).value(), base::ParseJson(c.stored).value());
    base::Json want = base::ParseJson(c.delivered_rest).value();
    want["event_id"] = timeline[0].id;
    EXPECT_EQ(out.payload.view(), base::Dump(want));
  }
  EXPECT_EQ(Lines(), "");
}

TEST_F(EventSinkTest, TurnStartedMarksItsRunRunning) {
  const base::Context ctx;
  auto run = runs_->Start(ctx, {.workspace_id = "ws", .agent_id = "a", .status = "queued"});
  ASSERT_TRUE(run.ok());
  events::EventSink sink = Sink();
  (void)sink(Ev("a", "turn.started", R"({"input":"x"})"));  // no run id: nothing, no line
  EXPECT_EQ(runs_->Get(ctx, run->id)->status, "queued");
  (void)sink(Ev("a", "turn.started", R"({"run_id":")" + run->id + R"("})"));
  EXPECT_EQ(runs_->Get(ctx, run->id)->status, "running");
  EXPECT_EQ(Lines(), "");
  (void)sink(Ev("a", "turn.started", R"({"run_id":7})"));
  EXPECT_NE(Lines().find("agent_runs started: json: cannot unmarshal number"), std::string::npos) << Lines();
}

TEST_F(EventSinkTest, EscalationEventsMoveTheirConsumerCursorAndEmptyTenantsStayOffTheTimeline) {
  const base::Context ctx;
  events::EventSink sink = Sink();
  (void)sink(Ev("t", "agent.escalated", R"({"issue":"i"})"));
  (void)sink(Ev("t", "escalation.dropped", R"({"issue":"j"})"));
  std::vector<store::LoggedEvent> logged = Logged("t");
  ASSERT_EQ(logged.size(), 2u);
  auto escalated = log_->GetConsumerCursor(store::WithTenantID(ctx, "t"), "activity.agent_escalated");
  ASSERT_TRUE(escalated.ok());
  EXPECT_TRUE(escalated->found);
  EXPECT_EQ(escalated->cursor.event_id, logged[0].id);
  auto dropped = log_->GetConsumerCursor(store::WithTenantID(ctx, "t"), "activity.escalation_dropped");
  EXPECT_EQ(dropped->cursor.event_id, logged[1].id);
  EXPECT_TRUE(Timeline("t").empty());

  // An event without tenant (the daemon's own) is logged under the daemon's
  // tenant, so it outlives a restart; it still gets no timeline entry.
  events::Event out = sink(Ev("", "turn.completed", "{}"));
  EXPECT_EQ(out.payload.view(), "{}");
  EXPECT_EQ(out.tenant_id, "");
  EXPECT_EQ(Lines().find("event_log persist"), std::string::npos) << Lines();
  const std::vector<store::LoggedEvent> daemon_own = Logged("default");
  ASSERT_EQ(daemon_own.size(), 1u);
  EXPECT_EQ(daemon_own[0].type, "turn.completed");
}

// A write that hangs (here: behind a table lock) costs the publisher the
// sink's limit, not forever; the event is delivered without event_id.
TEST_F(EventSinkTest, AHungWriteIsCutOffAndTheEventIsDeliveredAnyway) {
  const base::Context ctx;
  auto tx = db_->Begin(ctx);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Exec(ctx, "LOCK TABLE chat_events IN ACCESS EXCLUSIVE MODE").ok());
  // The limit ends the locked write; it is wide enough that the unlocked
  // event-log write before it lands on a loaded machine too.
  events::EventSink sink = Sink(std::chrono::milliseconds(5000));
  events::Event out;
  std::thread publisher([&] { out = sink(Ev("a", "turn.completed", R"({"k":1})")); });
  publisher.join();  // the lock is held for the whole test: only the limit ends the write
  EXPECT_EQ(out.payload.view(), R"({"k":1})");
  EXPECT_NE(Lines().find("chat_events persist: "), std::string::npos) << Lines();
  EXPECT_EQ(Logged("a").size(), 1u);
  (void)(*tx)->Rollback();
}

TEST(EventSinkWithoutDatabase, NoStoreNoSink) {
  ServerDeps deps;
  EXPECT_FALSE(static_cast<bool>(NewEventPersistenceSink(deps)));
}

}  // namespace
}  // namespace velmar::server::turns
