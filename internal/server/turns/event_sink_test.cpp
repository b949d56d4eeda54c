#include "server/turns/event_sink.h"

#include <cstdio>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "server/core/server_deps.h"
#include "server/domain_services.h"
#include "store/store.h"
#include "store/test_database.h"
#include "testsupport/database_link.h"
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
    o.database = db_.get();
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

std::string EventIDOf(const events::Event& e) {
  base::Json payload = base::ParseJson(e.payload.view()).value_or(base::Json());
  return payload.is_object() ? payload.value("event_id", "") : "";
}

// A write that hangs (here: behind a table lock) holds no publisher: the
// event goes out at once with its timeline id, the writer says why it
// waits, and the event lands with that id once the lock is gone.
TEST_F(EventSinkTest, AHungWriteHoldsNoPublisherAndLandsOnceItCan) {
  const base::Context ctx;
  auto tx = db_->Begin(ctx);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Exec(ctx, "LOCK TABLE chat_events IN ACCESS EXCLUSIVE MODE").ok());
  events::EventSink sink = Sink(std::chrono::milliseconds(300));
  // Returns while the table is locked: only the writer waits.
  events::Event out = sink(Ev("a", "turn.completed", R"({"k":1})"));
  const std::string id = EventIDOf(out);
  EXPECT_FALSE(id.empty()) << out.payload.view();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Lines().find("event persistence: ") != std::string::npos; }, 30s,
                                     "the writer's word on its wait"))
      << Lines();
  ASSERT_TRUE((*tx)->Rollback().ok());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Timeline("a").size() == 1; }, 30s, "the event in a's timeline"))
      << Lines();
  EXPECT_EQ(Timeline("a")[0].id, id);
  EXPECT_EQ(Logged("a").size(), 1u);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Lines().find("stored again") != std::string::npos; }, 30s,
                                     "the writer's word that events are stored again"))
      << Lines();
}

// Many events of several tenants, published from several threads at once
// and written in batches: each tenant's log holds exactly its events, in
// the order its one publisher published them, with rising stamps; every
// delivered event_id names its own timeline entry.
TEST_F(EventSinkTest, ConcurrencyBatchesKeepEachTenantsOrder) {
  EventSinkOptions o;
  o.database = db_.get();
  o.event_log = log_.get();
  o.chat_events = chats_.get();
  o.agent_runs = runs_.get();
  o.workspace_id = "ws";
  o.err_out = err_;
  o.batch = 16;  // many batches, and batches holding several tenants
  std::shared_ptr<EventPersister> persister = EventPersister::Start(std::move(o));
  events::EventSink sink = persister->Sink();
  constexpr int kTenants = 4;
  constexpr int kEach = 60;
  std::vector<std::vector<std::string>> ids(kTenants);
  std::vector<std::thread> publishers;
  for (int t = 0; t < kTenants; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every third is a timeline event; the rest only go to the log.
        const std::string type = i % 3 == 0 ? "turn.completed" : "issue.updated";
        events::Event out = sink(Ev("t" + std::to_string(t), type, "{\"n\":" + std::to_string(i) + "}"));
        if (i % 3 == 0) ids[t].push_back(EventIDOf(out));
      }
    });
  }
  for (std::thread& p : publishers) p.join();
  persister->Flush(base::Context::Background());
  for (int t = 0; t < kTenants; ++t) {
    SCOPED_TRACE(t);
    const std::string tenant = "t" + std::to_string(t);
    auto logged = log_->Since(store::WithTenantID(base::Context::Background(), tenant), 0, 1000);
    ASSERT_TRUE(logged.ok());
    ASSERT_EQ(logged->size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ((*logged)[i].payload, "{\"n\":" + std::to_string(i) + "}");
      if (i > 0) {
        EXPECT_LT((*logged)[i - 1].created_at, (*logged)[i].created_at);
      }
    }
    std::vector<store::ChatEvent> timeline = Timeline(tenant);  // newest first
    ASSERT_EQ(timeline.size(), ids[t].size());
    for (size_t k = 0; k < ids[t].size(); ++k) EXPECT_EQ(timeline[timeline.size() - 1 - k].id, ids[t][k]);
  }
  EXPECT_EQ(persister->Lost(), 0u);
  EXPECT_EQ(Lines(), "");
}

// Close stores everything handed over before it, even a burst far larger
// than one batch published just before; nothing is reported lost.
TEST_F(EventSinkTest, CloseStoresEverythingPublishedBeforeIt) {
  EventSinkOptions o;
  o.database = db_.get();
  o.event_log = log_.get();
  o.err_out = err_;
  std::shared_ptr<EventPersister> persister = EventPersister::Start(std::move(o));
  constexpr int kBurst = 2000;
  for (int i = 0; i < kBurst; ++i) (void)persister->Persist(Ev("c", "issue.updated", std::to_string(i)));
  persister->Close();
  // After Close the publisher stores its own event.
  (void)persister->Persist(Ev("c", "issue.updated", std::to_string(kBurst)));
  auto logged = log_->Since(store::WithTenantID(base::Context::Background(), "c"), 0, 5000);
  ASSERT_TRUE(logged.ok());
  ASSERT_EQ(logged->size(), static_cast<size_t>(kBurst + 1));
  for (int i = 0; i <= kBurst; ++i) EXPECT_EQ((*logged)[i].payload, std::to_string(i));
  EXPECT_EQ(persister->Lost(), 0u);
}

// The database goes away while events are published: publishers are not
// held, the writer says so once, readers do not wait on the outage, and
// once the database is back every event is stored, in order, with the
// event ids that went out.
TEST_F(EventSinkTest, AnOutageThenRecoveryKeepsEveryEventInOrder) {
  const std::string dsn = store::MigratedTestDatabaseURL();
  testsupport::DatabaseLink link(testsupport::PortOf(dsn));
  ASSERT_TRUE(link.Up());
  auto opened = store::Store::Open(base::Context::Background(), testsupport::WithPort(dsn, link.port()));
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  std::unique_ptr<store::Store> linked = std::move(*opened);
  store::EventLog log(*linked);
  store::ChatEventStore chats(*linked);
  EventSinkOptions o;
  o.database = linked.get();
  o.event_log = &log;
  o.chat_events = &chats;
  o.workspace_id = "ws";
  o.err_out = err_;
  o.write_timeout = std::chrono::milliseconds(2000);
  std::shared_ptr<EventPersister> persister = EventPersister::Start(std::move(o));
  std::vector<std::string> ids;
  auto publish = [&](int i) {
    events::Event out = persister->Persist(Ev("o", "turn.completed", "{\"n\":" + std::to_string(i) + "}"));
    ids.push_back(EventIDOf(out));
  };
  for (int i = 0; i < 5; ++i) publish(i);
  persister->Flush(base::Context::Background());
  link.Down();
  const auto down_at = std::chrono::steady_clock::now();
  for (int i = 5; i < 40; ++i) publish(i);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Lines().find("events kept, retrying") != std::string::npos; }, 30s,
                                     "the writer's word that it keeps the events"))
      << Lines();
  // A read during the outage fails on its own; it is not held by the writer.
  base::CancellableContext limit = base::WithTimeout(base::Context::Background(), 5s);
  (void)log.Since(store::WithTenantID(limit.ctx, "o"), 0, 100);
  for (int i = 40; i < 50; ++i) publish(i);
  EXPECT_LT(std::chrono::steady_clock::now() - down_at, 20s);  // a hang bound only
  ASSERT_TRUE(link.Up());
  // Read through the same (linked) database.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto got = log.Since(store::WithTenantID(base::Context::Background(), "o"), 0, 100);
        return got.ok() && got->size() == 50;
      },
      30s, "all 50 events in o's log"))
      << Lines();
  auto logged = log.Since(store::WithTenantID(base::Context::Background(), "o"), 0, 100);
  ASSERT_TRUE(logged.ok());
  for (int i = 0; i < 50; ++i) EXPECT_EQ((*logged)[i].payload, "{\"n\":" + std::to_string(i) + "}") << i;
  auto timeline = chats.List(base::Context::Background(), {.workspace_id = "ws", .agent_id = "o"});
  ASSERT_TRUE(timeline.ok());
  ASSERT_EQ(timeline->size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ((*timeline)[49 - i].id, ids[i]) << i;
  EXPECT_EQ(persister->Lost(), 0u);
  EXPECT_NE(Lines().find("stored again"), std::string::npos) << Lines();
  persister->Close();
}

// A buffer that the outage fills costs a publisher the write limit at
// most; the loss is reported, never silent.
TEST_F(EventSinkTest, AFullBufferDropsWithAReportInsteadOfHoldingPublishers) {
  const std::string dsn = store::MigratedTestDatabaseURL();
  testsupport::DatabaseLink link(testsupport::PortOf(dsn));
  ASSERT_TRUE(link.Up());
  auto opened = store::Store::Open(base::Context::Background(), testsupport::WithPort(dsn, link.port()));
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  std::unique_ptr<store::Store> linked = std::move(*opened);
  store::EventLog log(*linked);
  EventSinkOptions o;
  o.database = linked.get();
  o.event_log = &log;
  o.err_out = err_;
  o.write_timeout = std::chrono::milliseconds(200);
  o.buffer = 4;
  o.batch = 1;
  std::shared_ptr<EventPersister> persister = EventPersister::Start(std::move(o));
  link.Down();
  for (int i = 0; i < 12; ++i) (void)persister->Persist(Ev("f", "issue.updated", std::to_string(i)));
  EXPECT_GT(persister->Lost(), 0u);
  EXPECT_NE(Lines().find("event persistence: buffer full"), std::string::npos) << Lines();
  ASSERT_TRUE(link.Up());
  persister->Close();
}

TEST(EventSinkWithoutDatabase, NoStoreNoSink) {
  ServerDeps deps;
  EXPECT_FALSE(static_cast<bool>(NewEventPersistenceSink(TurnServicesOf(deps))));
}

}  // namespace
}  // namespace velmar::server::turns
