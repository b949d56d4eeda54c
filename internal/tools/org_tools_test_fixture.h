// The organisation tools' tests: a private database (TableStoreTest), an
// agent store over a temp folder, a bus whose sink logs every event the way
// the daemon's does (so an event written twice shows), a recording push
// trigger, a real Supervisor and runners that answer scripted summaries and
// can be held inside a turn.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "agents/agent_store.h"
#include "base/context.h"
#include "base/json.h"
#include "events/event_bus.h"
#include "runtime/supervisor.h"
#include "runtime/turn_context.h"
#include "store/event_log.h"
#include "store/executive_meeting_store.h"
#include "store/table_store_test_fixture.h"
#include "testsupport/testsupport.h"
#include "tools/recording_push_trigger.h"
#include "tools/tool_table.h"

namespace velmar::tools::testing {

// A runner that records each input (with the run id its context carries)
// and answers one scripted summary or error. Hold() makes the next turns
// wait inside RunTurn until Release(), so the agent stays busy.
class ScriptedRunner : public runtime::Runner {
 public:
  struct Seen {
    std::string input;
    std::string run_id;  // runtime::RunIDFromContext of the turn's context
  };

  explicit ScriptedRunner(base::Result<runtime::TurnSummary> reply = runtime::TurnSummary{}) : reply_(reply) {}

  base::Result<runtime::TurnSummary> RunTurn(const base::Context& ctx, const std::string& input) override {
    std::unique_lock lock(mu_);
    seen_.push_back({input, runtime::RunIDFromContext(ctx)});
    started_.release();
    // Bounded, so a test that fails before releasing cannot hang.
    cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !held_; });
    return reply_;
  }

  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits (at most 30 s) until a turn has entered RunTurn.
  bool WaitStarted() { return started_.try_acquire_for(std::chrono::seconds(30)); }
  std::vector<Seen> Inputs() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  const base::Result<runtime::TurnSummary> reply_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<Seen> seen_;
  std::counting_semaphore<> started_{0};
};

class OrgToolsTest : public store::TableStoreTest {
 protected:
  void SetUp() override {
    store::TableStoreTest::SetUp();
    agents_ = std::move(*agents::NewStore(agents::AgentsDir(workspace_.path())));
    subscription_ = bus_.Subscribe(256);
    bus_.SetSink([this](events::Event e) {
      (void)event_log().Append(store::WithTenantID(base::Context(), e.tenant_id), e.actor_id, e.type,
                               std::string(e.payload.view()));
      return e;
    });
  }

  store::EventLog event_log() { return store::NewEventLog(*db_); }
  store::ExecutiveMeetingStore meetings() { return store::NewExecutiveMeetingStore(*db_); }

  // A new agent; each one is created 1 s after the one before, so "oldest
  // first" is the order of hiring.
  agents::Agent Hire(const std::string& class_id, const std::string& department_id = "", bool archived = false) {
    agents::CreateOptions options;
    options.name = class_id;
    options.class_id = class_id;
    options.department_id = department_id;
    agents::Agent a = *agents_->Create(options);
    a.created_at = kFirstHire + hired_++ * int64_t{1'000'000'000};
    EXPECT_TRUE(agents_->Update(a).ok());
    if (archived) a = *agents_->Archive(a.id);
    return a;
  }

  // Registers a runner for the agent with the supervisor.
  std::shared_ptr<ScriptedRunner> Register(const std::string& agent_id,
                                           base::Result<runtime::TurnSummary> reply = runtime::TurnSummary{}) {
    auto runner = std::make_shared<ScriptedRunner>(std::move(reply));
    runtime::TenantContext tenant;
    tenant.id = agent_id;
    EXPECT_TRUE(supervisor_.Register(tenant, runner, {}).ok());
    return runner;
  }

  // The answer, or the error's message.
  static std::string Call(std::vector<ToolRow> rows, const std::string& tool, const std::string& input,
                          const base::Context& ctx = base::Context()) {
    std::shared_ptr<runtime::Tool> t = MakeToolNamed(std::move(rows), tool);
    if (!t) return "no tool " + tool;
    base::Result<std::string> r = t->Execute(ctx, input);
    return r.ok() ? *r : r.error().Message();
  }

  std::vector<events::Event> Events(const std::string& type) {
    while (auto e = subscription_->TryReceive()) received_.push_back(std::move(*e));
    std::vector<events::Event> out;
    for (const events::Event& e : received_) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }

  // Rows of the event log of a type, whatever the tenant.
  int64_t Logged(const std::string& type) {
    return Count("SELECT COUNT(*) FROM event_log WHERE type = '" + type + "'");
  }
  int64_t LoggedFor(const std::string& type, const std::string& tenant_id, const std::string& actor_id) {
    return Count("SELECT COUNT(*) FROM event_log WHERE type = '" + type + "' AND tenant_id = '" + tenant_id +
                 "' AND actor_id = '" + actor_id + "'");
  }

  static base::Json Parse(const std::string& text) {
    base::Result<base::Json> j = base::ParseJson(text);
    EXPECT_TRUE(j.ok()) << text;
    return j.ok() ? *j : base::Json();
  }

  static constexpr int64_t kFirstHire = int64_t{1'767'225'600} * 1'000'000'000;  // 2026-01-01

  testsupport::TempDir workspace_;
  std::unique_ptr<agents::Store> agents_;
  events::EventBus bus_;
  std::shared_ptr<events::Subscription> subscription_;
  std::vector<events::Event> received_;
  std::shared_ptr<RecordingPushTrigger> push_ = std::make_shared<RecordingPushTrigger>();
  runtime::Supervisor supervisor_;

 private:
  int64_t hired_ = 0;
};

}  // namespace velmar::tools::testing
