/*
 * Checks the push triggers against a real Supervisor and EventBus, with a runner whose turns block
 * until the test releases them. PushFixture wires these parts to one server context; a test fires
 * a trigger and then reads back the push, refusal and delta events that reached its subscription.
 * Limits are tested on a clock the test moves by hand, while busy retries run on real time with a
 * short delay. The fixture's destructor ends things in the order PushTasks needs.
 */
#include "server/turns/push_trigger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "events/event_bus.h"
#include "runtime/stream.h"
#include "runtime/supervisor.h"
#include "runtime/turn_context.h"
#include "testsupport/testsupport.h"

namespace velmar::server::turns {
namespace {

using namespace std::chrono_literals;

// A runner whose turns wait until released; it streams one text event and
// records what its turn context carried.
class GatedPushRunner : public runtime::Runner {
 public:
  // The text event goes out before the gate, so it is already sent when WaitStarted returns.
  // Cancelling ctx does not notify cv_ by itself; Release is what wakes a waiting turn.
  base::Result<runtime::TurnSummary> RunTurn(const base::Context& ctx, const std::string& input) override {
    (void)runtime::StreamSend(ctx, runtime::SinkFromContext(ctx), {.type = "text.delta", .text = "hi " + input});
    std::unique_lock<std::mutex> l(mu_);
    ++started_;
    source_ = runtime::SourceFromContext(ctx);
    issue_ = runtime::ExpectedIssueFromContext(ctx);
    cv_.notify_all();
    cv_.wait(l, [&] { return released_ || ctx.Done(); });
    ++finished_;
    cv_.notify_all();
    return runtime::TurnSummary{};
  }
  // released_ stays true, so turns that start later pass straight through the gate.
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool WaitStarted(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 20s, [&] { return started_ >= n; });
  }
  bool WaitFinished(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 20s, [&] { return finished_ >= n; });
  }
  int started() {
    std::lock_guard<std::mutex> l(mu_);
    return started_;
  }
  std::string source() {
    std::lock_guard<std::mutex> l(mu_);
    return source_;
  }
  std::string issue() {
    std::lock_guard<std::mutex> l(mu_);
    return issue_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int started_ = 0, finished_ = 0;
  std::string source_, issue_;
};

struct PushFixture {
  base::CancellableContext srv = base::WithCancel(base::Context());
  std::shared_ptr<events::EventBus> bus = std::make_shared<events::EventBus>();
  std::shared_ptr<events::Subscription> sub = bus->Subscribe(4096);
  std::shared_ptr<runtime::Supervisor> sup = std::make_shared<runtime::Supervisor>();
  std::shared_ptr<PushTasks> tasks = std::make_shared<PushTasks>(srv.ctx);
  std::shared_ptr<GatedPushRunner> runner = std::make_shared<GatedPushRunner>();

  // Registers busy-agent alone; any other id is unknown to the supervisor, which the limit tests
  // use to get pushes admitted without a turn that blocks.
  PushFixture() {
    runtime::TenantContext t;
    t.id = "busy-agent";
    runtime::RegisterOptions reg;
    reg.queue_size = 4;
    EXPECT_FALSE(sup->Register(t, runner, reg));
  }
  ~PushFixture() {
    // The gate opens first, since Close and Join could otherwise wait on a turn that nothing
    // wakes. Then the context ends and the supervisor closes before Join, the order PushTasks asks
    // for.
    runner->Release();
    srv.cancel();
    (void)sup->Close(base::Context());
    tasks->Join();
  }
  // Events so far: "type reason attempt" or "type".
  std::vector<base::Json> Events(const std::string& type) {
    while (auto e = sub->TryReceive()) seen.push_back(*e);
    // What was received is kept in seen, so asking for one type does not lose events of another,
    // and each call returns the full list so far.
    std::vector<base::Json> out;
    for (const events::Event& e : seen) {
      if (e.type == type) out.push_back(base::ParseJson(e.payload.view()).value());
    }
    return out;
  }
  std::vector<events::Event> seen;
};

// A settable clock.
struct PushTestClock {
  // Shared by every copy of the clock and its function, so moving *t also moves the time that a
  // trigger already built reads. Starts one hour before midnight UTC.
  std::shared_ptr<std::chrono::system_clock::time_point> t =
      std::make_shared<std::chrono::system_clock::time_point>(std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} +
                                                              23h);
  PushClock fn() const {
    return [t = t] { return *t; };
  }
};

TEST(PushTrigger, PreviewCutsAt120Bytes) {
  EXPECT_EQ(PushInputPreview(std::string(120, 'a')), std::string(120, 'a'));
  EXPECT_EQ(PushInputPreview(std::string(121, 'a')), std::string(120, 'a') + "...");
  // The cut falls inside the three-byte character: its one byte that fits becomes U+FFFD, so the
  // result has 119 + 3 + 3 = 125 bytes.
  EXPECT_EQ(PushInputPreview(std::string(119, 'a') + "가"), std::string(119, 'a') + "\xEF\xBF\xBD...");
}

TEST(PushTriggerConcurrency, CooldownPerVariantAndDailyCapAcrossMidnight) {
  PushFixture f;
  PushTestClock clock;
  PushTriggerOptions base_opts = DefaultPushOptions(f.bus);
  base_opts.now = clock.fn();
  auto plain = SupervisorPushTrigger::New(f.tasks, f.sup, base_opts);
  auto completion = SupervisorPushTrigger::New(f.tasks, f.sup, CompletionPushOptions(base_opts));
  // Agents the supervisor does not know: admitted, their turns fail at once.
  plain->FireTurn({}, "p", "one");
  *clock.t += 4min;
  plain->FireTurn({}, "p", "two");
  *clock.t += 1min;
  // 23:05 is exactly 5 minutes after the push admitted at 23:00, and that is enough. The refusal
  // at 23:04 did not restart the cooldown.
  plain->FireTurn({}, "p", "three");
  completion->FireTurn({}, "c", "one");
  *clock.t += 4min;
  completion->FireTurn({}, "c", "two");
  std::vector<base::Json> blocked = f.Events("agent.push.blocked");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0]["reason"], "cooldown");
  EXPECT_EQ(blocked[0]["attempt"], 0);
  EXPECT_EQ(blocked[0]["input_preview"], "two");
  EXPECT_EQ(f.Events("agent.push").size(), 4u);

  // 50 a day: the clock stands at 23:09 UTC.
  auto capped = SupervisorPushTrigger::New(f.tasks, f.sup, CompletionPushOptions(base_opts));
  // All at the same instant, so the variant without a cooldown is needed to reach the cap. The new
  // trigger starts with its own count of zero.
  for (int i = 0; i < 50; ++i) capped->FireTurn({}, "d", "x");
  capped->FireTurn({}, "d", "x");
  blocked = f.Events("agent.push.blocked");
  ASSERT_EQ(blocked.size(), 2u);
  EXPECT_EQ(blocked[1]["reason"], "daily_cap");
  *clock.t = std::chrono::floor<std::chrono::days>(*clock.t) + 24h;  // 00:00 UTC
  capped->FireTurn({}, "d", "x");
  EXPECT_EQ(f.Events("agent.push.blocked").size(), 2u);
  // The 4 from above, 50 before midnight and 1 after it; the refused one publishes no agent.push.
  EXPECT_EQ(f.Events("agent.push").size(), 4u + 51u);
}

TEST(PushTriggerConcurrency, BusyAgentIsRetriedOnlyByTheCompletionVariant) {
  PushFixture f;
  std::thread user_turn([&] { (void)f.sup->RunTurn(base::Context(), "busy-agent", "user"); });
  // The user turn has to be inside the runner before the pushes, or the busy check could find the
  // agent idle.
  ASSERT_TRUE(f.runner->WaitStarted(1));

  auto plain = SupervisorPushTrigger::New(f.tasks, f.sup, DefaultPushOptions(f.bus));
  plain->FireTurn({}, "busy-agent", "wake");
  std::vector<base::Json> blocked = f.Events("agent.push.blocked");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0], base::ParseJson(R"({"agent_id":"busy-agent","attempt":0,"input_preview":"wake",)"
                                        R"("reason":"busy"})")
                            .value());

  PushTriggerOptions o = CompletionPushOptions(DefaultPushOptions(f.bus));
  // 24 retries take about 120 ms this way instead of two minutes.
  o.retry_delay = 5ms;
  auto completion = SupervisorPushTrigger::New(f.tasks, f.sup, o);
  completion->FireTurn({}, "busy-agent", "done");
  std::vector<int> attempts;
  // One refusal from plain, one from the first try of completion and 24 from its retries.
  testsupport::WaitUntil([&] { return (blocked = f.Events("agent.push.blocked")).size() >= 26; }, 30s,
                         "26 agent.push.blocked events");
  std::this_thread::sleep_for(50ms);  // nothing further comes
  blocked = f.Events("agent.push.blocked");
  for (size_t i = 1; i < blocked.size(); ++i) attempts.push_back(blocked[i]["attempt"].get<int>());
  std::vector<int> want;
  // A refusal with a retry to follow carries the coming attempt's number, so the first says 1. The
  // last has no retry after it and repeats 24.
  for (int i = 1; i <= 24; ++i) want.push_back(i);
  want.push_back(24);
  EXPECT_EQ(attempts, want);
  EXPECT_TRUE(f.Events("agent.push").empty());
  EXPECT_EQ(f.runner->started(), 1);
  f.runner->Release();
  user_turn.join();
}

TEST(PushTriggerConcurrency, AllowedPushRunsOnTheServerContextAndStreamsToTheBus) {
  PushFixture f;
  auto trigger = SupervisorPushTrigger::New(f.tasks, f.sup, CompletionPushOptions(DefaultPushOptions(f.bus)));
  base::CancellableContext caller = base::WithCancel(base::Context());
  base::Context ctx = runtime::WithExpectedIssue(runtime::WithSource(caller.ctx, "system_meeting_ready"), "iss-1");
  trigger->FireTurn(ctx, "busy-agent", "report ready");
  caller.cancel();  // the caller leaving does not end the pushed turn
  ASSERT_TRUE(f.runner->WaitStarted(1));
  // Both values were set on the caller's context, which is cancelled by now, so the trigger must
  // have carried them over to the context the turn runs on.
  EXPECT_EQ(f.runner->source(), "system_meeting_ready");
  EXPECT_EQ(f.runner->issue(), "iss-1");
  std::vector<base::Json> pushes = f.Events("agent.push");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0], base::ParseJson(R"({"agent_id":"busy-agent","input":"report ready",)"
                                       R"("input_preview":"report ready","issue_id":"iss-1",)"
                                       R"("source":"system_meeting_ready"})")
                           .value());
  ASSERT_FALSE(f.seen.empty());
  EXPECT_EQ(f.seen[0].tenant_id, "busy-agent");
  EXPECT_EQ(f.seen[0].actor_id, "system");
  f.runner->Release();
  ASSERT_TRUE(f.runner->WaitFinished(1));
  std::vector<base::Json> deltas;
  testsupport::WaitUntil([&] { return !(deltas = f.Events("workflow.chat.delta")).empty(); }, 20s,
                         "a workflow.chat.delta event");
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0], base::ParseJson(R"({"agent_id":"busy-agent","event":{"type":"text.delta",)"
                                       R"("text":"hi report ready"}})")
                           .value());

  // Nothing without an agent id or a supervisor.
  trigger->FireTurn({}, "", "x");
  SupervisorPushTrigger::New(f.tasks, nullptr, DefaultPushOptions(f.bus))->FireTurn({}, "busy-agent", "x");
  // After Join no started task is left that could still publish, so the counts below are final.
  // The destructor joins again, so Join must bear a second call.
  f.tasks->Join();
  EXPECT_EQ(f.Events("agent.push").size(), 1u);
  EXPECT_EQ(f.Events("agent.push.blocked").size(), 0u);
}

TEST(PushTriggerConcurrency, PickFollowsPushMode) {
  PushFixture f;
  testsupport::TempDir dir;
  const std::string path = dir.Join("settings.json");
  // The unnamed stream closes at the end of the statement, so the file is complete before it is
  // loaded.
  std::ofstream(path) << R"({"push_mode":false})";
  EXPECT_EQ(PickPushTriggerIfEnabled(f.tasks, f.sup, f.bus, path), nullptr);
  std::ofstream(path) << R"({"push_mode":true})";
  auto picked = PickPushTriggerIfEnabled(f.tasks, f.sup, f.bus, path);
  ASSERT_NE(picked, nullptr);
  EXPECT_TRUE(picked->options().stream_to_bus);
  EXPECT_EQ(picked->options().settings_path, path);
  EXPECT_EQ(picked->options().cooldown, std::chrono::minutes(5));
  EXPECT_EQ(PickPushTriggerIfEnabled(f.tasks, nullptr, f.bus, path), nullptr);
  std::ofstream(path) << "{broken";
  EXPECT_EQ(PickPushTriggerIfEnabled(f.tasks, f.sup, f.bus, path), nullptr);
}

}  // namespace
}  // namespace velmar::server::turns
