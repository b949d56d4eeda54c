/*
 * Drives a Supervisor through its public methods with fake runners and checks answers, agent
 * states, slot counts, events and error texts. The gated runner reports each start through a
 * shared Arena and then blocks, so a test first waits for the start, inspects the supervisor while
 * the turn is held, and only then releases or cancels it. Callers run on threads of their own
 * because RunTurn blocks until the answer, and a held turn must be let go before its caller is
 * joined. Where a race allows several outcomes, the tests accept exactly those and nothing else.
 */
#include "runtime/supervisor.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <semaphore>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "runtime/session.h"
#include "testsupport/testsupport.h"
#include "runtime/turn_context.h"

namespace velmar::runtime {
namespace {

using namespace std::chrono_literals;

// What all fake runners of a test share: how many turns run at once and in
// which order they started.
struct Arena {
  // Turns that have entered a runner and not yet passed their gate.
  std::atomic<int> running{0};
  // The highest value running has reached; it is only ever raised, so it can be checked after all
  // turns are over.
  std::atomic<int> max_running{0};
  // One permit per started turn. Permits add up, so a start that comes before the test's acquire
  // is not lost.
  std::counting_semaphore<1 << 20> started{0};
  std::mutex mu;
  // Entries have the form name:input, such as old:running, in the order the turns entered their
  // runners.
  std::vector<std::string> start_order;
};

// A runner whose turns wait until the test releases them (or their context
// ends), so tests decide exactly when each turn finishes.
class GatedRunner : public Runner {
 public:
  // The arena is held by reference, so no turn may still be running when it is destroyed.
  GatedRunner(std::string name, Arena& arena) : name_(std::move(name)), arena_(arena) {}

  // Announces the turn, then waits for one token. An ended context gives an error without a
  // summary, a failing token gives an error together with a summary, and an ordinary token gives
  // the summary alone.
  base::Result<TurnSummary> RunTurn(const base::Context& ctx, const std::string& input) override {
    int now = arena_.running.fetch_add(1) + 1;
    int seen = arena_.max_running.load();
    // A failed exchange reloads seen, so the loop stops once this count is stored or a higher one
    // is found. With now 3 and seen 2, another turn storing 4 first makes seen 4 and ends the loop
    // without lowering the maximum.
    while (now > seen && !arena_.max_running.compare_exchange_weak(seen, now)) {
    }
    {
      std::lock_guard<std::mutex> l(arena_.mu);
      // Recorded before the permit is released, so a test that has acquired the permit finds this
      // turn in the list.
      arena_.start_order.push_back(name_ + ":" + input);
    }
    arena_.started.release();
    // Tokens pushed before the turn starts stay in the queue, so a test may release a turn first
    // and then run it on its own thread.
    auto go = release_.Pop(ctx);
    // Counts out before the result is looked at, so a cancelled turn does not stay in the running
    // count.
    arena_.running.fetch_sub(1);
    if (!go.ok()) return go.error();
    TurnSummary s;
    s.iterations = 2;
    s.stop_reason = "end_turn";
    // Carries both a summary and an error, which lets a test check that the supervisor passes on
    // both.
    if (*go == kFail) return base::Result<TurnSummary>(s, base::Error::New("provider: boom"));
    return s;
  }
  std::vector<Message> Messages() override {
    Message m;
    m.role = "assistant";
    return {m};
  }
  std::string SessionID() override { return "sess-" + name_; }

  // Each token ends one turn. A token left over is taken by the next turn of the same runner.
  void Release(int times = 1) {
    for (int i = 0; i < times; ++i) release_.TryPush(kOK);
  }
  void ReleaseFailing() { release_.TryPush(kFail); }

 private:
  static constexpr int kOK = 0;
  static constexpr int kFail = 1;
  std::string name_;
  Arena& arena_;
  base::BoundedQueue<int> release_{1024};
};

// Keeps no state, so a single instance can be registered again and again, as the race test does
// for a thousand rounds.
class InstantRunner : public Runner {
 public:
  base::Result<TurnSummary> RunTurn(const base::Context&, const std::string&) override {
    TurnSummary s;
    s.stop_reason = "end_turn";
    return s;
  }
};

// Spins (without sleeping) until the condition holds: for states the code
// under test reaches on its own thread with no event to wait on.
template <typename Pred>
void Eventually(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

// Notes whether two of its turns ever ran at once.
class OverlapRunner : public Runner {
 public:
  base::Result<TurnSummary> RunTurn(const base::Context&, const std::string&) override {
    // fetch_add returns the count before this turn, so anything but 0 means another turn is still
    // inside. The flag is never cleared, so one overlap is still visible at the end.
    if (running_.fetch_add(1) != 0) overlapped.store(true);
    // Gives another thread a chance to enter while the count is raised; without it an overlap
    // would be much harder to catch.
    std::this_thread::yield();
    running_.fetch_sub(1);
    TurnSummary s;
    s.stop_reason = "end_turn";
    return s;
  }
  std::atomic<bool> overlapped{false};

 private:
  std::atomic<int> running_{0};
};

// The id set here is the one the tests later pass to RunTurn, Unregister and the state queries.
TenantContext Tenant(std::string id) {
  TenantContext t;
  t.id = std::move(id);
  return t;
}

// The defaults pick the native pool and no events. The queue size stays 0, which counts as 1, and
// memory is let go only after the default 60 seconds.
RegisterOptions Opts(const char* execution_class = "", std::shared_ptr<events::EventBus> bus = nullptr) {
  RegisterOptions o;
  o.execution_class = execution_class;
  o.event_bus = std::move(bus);
  return o;
}

// Counts its releases and records whether a turn ever ran during one.
class ReleasingRunner : public Runner {
 public:
  base::Result<TurnSummary> RunTurn(const base::Context&, const std::string&) override {
    turns.fetch_add(1);
    TurnSummary s;
    s.stop_reason = "end_turn";
    return s;
  }
  void ReleaseMemory() override { releases.fetch_add(1); }
  std::atomic<int> turns{0};
  std::atomic<int> releases{0};
};

TEST(SupervisorConcurrency, IdleWorkersLetGoOfTheirMemoryAndTheLastOneSaysSo) {
  Supervisor sup;
  std::atomic<int> all_released{0};
  // The hook runs on a worker's thread, hence the atomic counter. It captures the counter by
  // reference, and the Close at the end waits for the workers before the counter goes out of
  // scope.
  sup.SetAllReleasedHook([&] { all_released.fetch_add(1); });
  auto a = std::make_shared<ReleasingRunner>();
  auto b = std::make_shared<ReleasingRunner>();
  auto never = std::make_shared<ReleasingRunner>();
  RegisterOptions quick;
  quick.release_memory_after = 50ms;
  // An Error reads as true when it holds an error, so ASSERT_FALSE here means the registration
  // succeeded.
  ASSERT_FALSE(sup.Register(Tenant("a"), a, quick));
  ASSERT_FALSE(sup.Register(Tenant("b"), b, quick));
  // Each lets go once, and only the second to do so completes the set.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return all_released.load() == 1; }, 20s, "the first full release"));
  EXPECT_EQ(a->releases.load(), 1);
  EXPECT_EQ(b->releases.load(), 1);
  // A turn holds it again; idle again, it lets go again.
  ASSERT_TRUE(sup.RunTurn(base::Context(), "a", "hi").ok());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return all_released.load() == 2; }, 20s, "the second full release"));
  EXPECT_EQ(a->releases.load(), 2);
  EXPECT_EQ(b->releases.load(), 1);
  // An agent that never lets go keeps the set from completing; turns keep
  // answering throughout.
  RegisterOptions off;
  // Zero turns the release off, so this worker counts as holding memory for as long as it is
  // registered.
  off.release_memory_after = 0ms;
  ASSERT_FALSE(sup.Register(Tenant("never"), never, off));
  ASSERT_TRUE(sup.RunTurn(base::Context(), "b", "hi").ok());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return b->releases.load() == 2; }, 20s, "b's second release"));
  // That a call does not come can only be checked by waiting. 200 ms is four times the release
  // delay, so a wrong third call would have had time to arrive.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(all_released.load(), 2);
  EXPECT_EQ(never->releases.load(), 0);
  EXPECT_EQ(a->turns.load() + b->turns.load(), 2);
  ASSERT_FALSE(sup.Close(base::Context()));
}

TEST(Supervisor, RegistrationErrorsAndStates) {
  Supervisor sup;
  Arena arena;
  auto runner = std::make_shared<GatedRunner>("a", arena);
  EXPECT_EQ(sup.Register(Tenant(""), runner, Opts()).Message(), "runtime: supervisor requires non-empty tenant.ID");
  // The refused registration leaves the id free, as the next line registers under it.
  EXPECT_EQ(sup.Register(Tenant("a"), nullptr, Opts()).Message(), "runtime: supervisor requires non-nil Runner");
  ASSERT_TRUE(sup.Register(Tenant("a"), runner, Opts()).ok());
  // A taken id is refused, not overwritten; changing the runner goes through Unregister or
  // Replace.
  EXPECT_EQ(sup.Register(Tenant("a"), runner, Opts()).Message(), "runtime: tenant \"a\" already registered");
  EXPECT_EQ(sup.RunTurn(base::Context(), "nobody", "x").error().Message(), "runtime: tenant \"nobody\" not registered");
  EXPECT_EQ(sup.Unregister(base::Context(), "nobody").Message(), "runtime: tenant \"nobody\" not registered");

  EXPECT_EQ(sup.GetAgentState("a"), "idle");
  EXPECT_EQ(sup.GetAgentState("nobody"), "unknown");
  EXPECT_EQ(sup.AgentStateInfos().at("a").busy_started_at_ms, 0);
  EXPECT_FALSE(sup.CancelTurn("a"));
  EXPECT_FALSE(sup.CancelTurn("nobody"));
  EXPECT_EQ(sup.Len(), 1u);
  EXPECT_EQ(sup.RunnerSessionID("a"), "sess-a");
  EXPECT_EQ(sup.RunnerMessages("a").size(), 1u);
  EXPECT_TRUE(sup.RunnerMessages("nobody").empty());

  // Busy while running; CancelTurn reaches the running turn.
  std::thread caller([&] {
    // The gate is never released for this turn, so only CancelTurn can end it, and the runner's
    // context error comes back unchanged.
    base::Result<TurnSummary> r = sup.RunTurn(base::Context(), "a", "work");
    EXPECT_EQ(r.error().Message(), "context canceled");
  });
  // Without this wait the state could be read before the worker has taken the job.
  arena.started.acquire();
  EXPECT_EQ(sup.GetAgentState("a"), "busy");
  EXPECT_GT(sup.AgentStateInfos().at("a").busy_started_at_ms, 0);
  EXPECT_TRUE(sup.CancelTurn("a"));
  caller.join();
  // The caller can have its answer before the worker has marked itself idle, so the state is
  // polled.
  Eventually([&] { return sup.GetAgentState("a") == "idle"; });

  EXPECT_TRUE(sup.Close(base::Context()).ok());
  // Closing again is allowed and reports no error.
  EXPECT_TRUE(sup.Close(base::Context()).ok());
  // The closed error takes precedence: the agent is gone by now too, yet the answer is not the one
  // for an unregistered id.
  EXPECT_TRUE(sup.RunTurn(base::Context(), "a", "x").error().Is(kErrSupervisorClosed));
  EXPECT_EQ(sup.RunTurn(base::Context(), "a", "x").error().Message(), "runtime: supervisor closed");
  EXPECT_TRUE(sup.Register(Tenant("b"), runner, Opts()).Is(kErrSupervisorClosed));
}

// A runner backed by a real session file, as the turn engine is.
class SessionRunner : public Runner {
 public:
  explicit SessionRunner(std::shared_ptr<runtime::Session> s) : session_(std::move(s)) {}
  base::Result<TurnSummary> RunTurn(const base::Context&, const std::string& input) override {
    // A failed append becomes the error of the turn, so a successful turn means its input is in
    // the session.
    if (base::Error err = session_->AppendTurn({Message::UserText(input)})) return err;
    return TurnSummary{};
  }
  // SessionMessages reads through this. The runner registered as plain does not override it and so
  // yields no messages.
  std::shared_ptr<runtime::Session> Session() override { return session_; }

 private:
  std::shared_ptr<runtime::Session> session_;
};

TEST(Supervisor, SessionMessagesAndSessionClosedWhenWorkerStops) {
  testsupport::TempDir dir;
  auto session = NewSession(dir.path());
  ASSERT_TRUE(session.ok()) << session.error().Message();
  Supervisor sup;
  ASSERT_TRUE(sup.Register(Tenant("a"), std::make_shared<SessionRunner>(*session), Opts()).ok());
  ASSERT_TRUE(sup.Register(Tenant("plain"), std::make_shared<InstantRunner>(), Opts()).ok());
  ASSERT_TRUE(sup.RunTurn(base::Context(), "a", "hello").ok());

  std::vector<Message> msgs = sup.SessionMessages("a");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].content.at(0).text, "hello");
  EXPECT_TRUE(sup.SessionMessages("plain").empty());
  EXPECT_TRUE(sup.SessionMessages("nobody").empty());

  // Unregister waits for the worker, which closes the session as it stops, so the append below is
  // certain to find it closed.
  ASSERT_TRUE(sup.Unregister(base::Context(), "a").ok());
  // The test holds its own reference to the session and can still use it after the worker has
  // stopped.
  EXPECT_EQ((*session)->AppendTurn({Message::UserText("late")}).Message(), "session: closed");
  EXPECT_EQ((*session)->Messages().size(), 1u);
}

TEST(SupervisorConcurrency, PoolsCapRunningTurns) {
  Supervisor sup;
  // One arena for each pool, so the running counts and maxima of the two pools do not mix.
  Arena cli_arena, native_arena;
  std::vector<std::shared_ptr<GatedRunner>> cli, native;
  for (int i = 0; i < 5; ++i) {
    cli.push_back(std::make_shared<GatedRunner>("cli" + std::to_string(i), cli_arena));
    ASSERT_TRUE(sup.Register(Tenant("cli" + std::to_string(i)), cli.back(), Opts("cli")).ok());
  }
  for (int i = 0; i < 7; ++i) {
    native.push_back(std::make_shared<GatedRunner>("nat" + std::to_string(i), native_arena));
    // The text native has no special meaning; every class other than cli goes to the native pool.
    ASSERT_TRUE(sup.Register(Tenant("nat" + std::to_string(i)), native.back(), Opts("native")).ok());
  }
  std::vector<std::thread> callers;
  for (int i = 0; i < 5; ++i) callers.emplace_back([&, i] { sup.RunTurn(base::Context(), "cli" + std::to_string(i), "t"); });
  for (int i = 0; i < 7; ++i) callers.emplace_back([&, i] { sup.RunTurn(base::Context(), "nat" + std::to_string(i), "t"); });

  // Exactly as many starts as there are slots. A further acquire would block, since no turn has
  // been released yet.
  for (int i = 0; i < 2; ++i) cli_arena.started.acquire();
  for (int i = 0; i < 4; ++i) native_arena.started.acquire();
  // With 5 cli turns on 2 slots and 7 native turns on 4, three are left waiting in each pool. The
  // caps are checked only once all have arrived, or a low count might just mean late callers.
  Eventually([&] { return sup.CLISlots().Waiting() == 3 && sup.NativeSlots().Waiting() == 3; });
  EXPECT_EQ(cli_arena.running.load(), 2);
  EXPECT_EQ(native_arena.running.load(), 4);
  // Waiting for a slot already reads busy.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sup.GetAgentState("cli" + std::to_string(i)), "busy");

  // Runners still waiting for a slot get their token now as well, so each passes its gate as soon
  // as a slot reaches it.
  for (auto& r : cli) r->Release();
  for (auto& r : native) r->Release();
  for (auto& t : callers) t.join();
  // Read after every turn is over, so the maxima also cover the moments when slots changed hands.
  EXPECT_EQ(cli_arena.max_running.load(), 2);
  EXPECT_EQ(native_arena.max_running.load(), 4);
  EXPECT_TRUE(sup.Close(base::Context()).ok());
}

TEST(SupervisorConcurrency, SlotsGrantedInArrivalOrder) {
  Supervisor sup;
  Arena arena;
  std::vector<std::shared_ptr<GatedRunner>> holders, waiters;
  std::vector<std::thread> callers;
  // Four held turns fill the native pool, so every later agent has to stand in line.
  for (int i = 0; i < 4; ++i) {
    holders.push_back(std::make_shared<GatedRunner>("h" + std::to_string(i), arena));
    ASSERT_TRUE(sup.Register(Tenant("h" + std::to_string(i)), holders.back(), Opts()).ok());
    callers.emplace_back([&, i] { sup.RunTurn(base::Context(), "h" + std::to_string(i), "t"); });
  }
  for (int i = 0; i < 4; ++i) arena.started.acquire();
  for (int i = 0; i < 3; ++i) {
    std::string id = "w" + std::to_string(i);
    waiters.push_back(std::make_shared<GatedRunner>(id, arena));
    ASSERT_TRUE(sup.Register(Tenant(id), waiters.back(), Opts()).ok());
    // The id is captured by value because the string ends with this pass of the loop while the
    // thread runs on.
    callers.emplace_back([&sup, id] { sup.RunTurn(base::Context(), id, "t"); });
    Eventually([&] { return sup.NativeSlots().Waiting() == i + 1; });  // in line before the next arrives
  }
  for (int i = 0; i < 3; ++i) {
    // Frees a single slot. The waiters already started stay at their gates, so exactly one new
    // turn starts in each pass: w0 first, then w1, then w2.
    holders[i]->Release();
    arena.started.acquire();
    std::lock_guard<std::mutex> l(arena.mu);
    EXPECT_EQ(arena.start_order.back(), "w" + std::to_string(i) + ":t");
  }
  holders[3]->Release();
  for (auto& w : waiters) w->Release();
  for (auto& t : callers) t.join();
  EXPECT_TRUE(sup.Close(base::Context()).ok());
}

TEST(SupervisorConcurrency, ContextEndingWhileWaitingForSlot) {
  Supervisor sup;
  auto bus = std::make_shared<events::EventBus>();
  Arena arena;
  auto a = std::make_shared<GatedRunner>("a", arena);
  auto b = std::make_shared<GatedRunner>("b", arena);
  auto c = std::make_shared<GatedRunner>("c", arena);
  ASSERT_TRUE(sup.Register(Tenant("a"), a, Opts("cli")).ok());
  ASSERT_TRUE(sup.Register(Tenant("b"), b, Opts("cli")).ok());
  ASSERT_TRUE(sup.Register(Tenant("c"), c, Opts("cli", bus)).ok());
  // Subscribed before any turn is sent, and only c was given the bus, so nothing but c's events
  // can appear.
  auto events = bus->Subscribe(8);
  std::thread ta([&] { sup.RunTurn(base::Context(), "a", "t"); });
  std::thread tb([&] { sup.RunTurn(base::Context(), "b", "t"); });
  arena.started.acquire();
  arena.started.acquire();

  // Both cli slots are held until the releases further down, so the deadline is sure to pass while
  // c is still in line.
  auto deadline = base::WithTimeout(base::Context(), 20ms);
  base::Result<TurnSummary> r = sup.RunTurn(deadline.ctx, "c", "late");
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  EXPECT_FALSE(r.has_value());
  auto ev = events->Receive(base::Context());
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->type, "turn.completed");
  // A turn that got no slot still publishes its completion, with the error, zero iterations and no
  // summary.
  EXPECT_EQ(ev->payload.view(), R"({"tenant_id":"c","input":"late","error":"context deadline exceeded","iterations":0})");
  EXPECT_FALSE(events->TryReceive().has_value());  // no turn.started

  a->Release();
  b->Release();
  ta.join();
  tb.join();
  EXPECT_TRUE(sup.Close(base::Context()).ok());
}

TEST(Supervisor, TurnEventsAndPayloads) {
  Supervisor sup;
  auto bus = std::make_shared<events::EventBus>();
  Arena arena;
  auto runner = std::make_shared<GatedRunner>("a", arena);
  ASSERT_TRUE(sup.Register(Tenant("a"), runner, Opts("", bus)).ok());
  auto events = bus->Subscribe(8);

  // The token is in place before the turn starts, so RunTurn can be called on the test's own
  // thread without blocking for good.
  runner->Release();
  // The run id travels in the context. The input has non-ASCII text and quotes, so the payload
  // check below also covers escaping: quotes are escaped, the Korean text stays as it is.
  base::Result<TurnSummary> ok = sup.RunTurn(WithRunID(base::Context(), "run-1"), "a", "안녕 \"you\"");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->iterations, 2);
  runner->ReleaseFailing();
  base::Result<TurnSummary> failed = sup.RunTurn(base::Context(), "a", "again");
  EXPECT_EQ(failed.error().Message(), "provider: boom");
  ASSERT_TRUE(failed.has_value());

  std::vector<events::Event> seen;
  // Two turns give two events each. Turns of one agent never overlap, so the pairs arrive one
  // after the other.
  for (int i = 0; i < 4; ++i) seen.push_back(*events->Receive(base::Context()));
  EXPECT_EQ(seen[0].type, "turn.started");
  EXPECT_EQ(seen[0].tenant_id, "a");
  EXPECT_EQ(seen[0].actor_id, "a");
  EXPECT_EQ(seen[0].payload.view(), R"({"tenant_id":"a","run_id":"run-1","input":"안녕 \"you\""})");
  EXPECT_EQ(seen[1].type, "turn.completed");
  // Parsed with the order kept because the sequence of the keys is checked; the failed payload
  // further down needs only a lookup.
  auto completed = base::ParseOrderedJson(seen[1].payload.view());
  ASSERT_TRUE(completed.ok());
  std::vector<std::string> keys;
  for (auto& [k, v] : completed->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"tenant_id", "run_id", "input", "summary", "iterations", "stop_reason"}));
  EXPECT_EQ((*completed)["iterations"], 2);
  EXPECT_EQ((*completed)["stop_reason"], "end_turn");
  // This turn had no run id, and the field is left out rather than sent empty.
  EXPECT_EQ(seen[2].payload.view(), R"({"tenant_id":"a","input":"again"})");
  auto failed_payload = base::ParseJson(seen[3].payload.view());
  EXPECT_EQ((*failed_payload)["error"], "provider: boom");
  EXPECT_TRUE(sup.Close(base::Context()).ok());
}

TEST(SupervisorConcurrency, UnregisterDuringTurnCompletesItAndFailsQueued) {
  Supervisor sup;
  Arena arena;
  auto runner = std::make_shared<GatedRunner>("a", arena);
  RegisterOptions opts;
  // Room for all three later turns, so none of them has to wait for a place in the queue.
  opts.queue_size = 4;
  ASSERT_TRUE(sup.Register(Tenant("a"), runner, opts).ok());
  std::promise<base::Result<TurnSummary>> first;
  std::thread running([&] { first.set_value(sup.RunTurn(base::Context(), "a", "first")); });
  arena.started.acquire();
  std::vector<std::future<base::Result<TurnSummary>>> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(std::async(std::launch::async, [&] { return sup.RunTurn(base::Context(), "a", "queued"); }));
  }
  // An ended context makes Unregister return once the stop is raised, so the
  // test knows the worker will not take another job.
  auto gone = base::WithCancel(base::Context());
  gone.cancel();
  EXPECT_EQ(sup.Unregister(gone.ctx, "a").Message(), "context canceled");
  // The agent is removed although Unregister returned an error; the error only says that the wait
  // was cut short.
  EXPECT_EQ(sup.GetAgentState("a"), "unknown");

  // Removing the agent does not cancel the running turn, so it still needs its token and then
  // succeeds.
  runner->Release();
  base::Result<TurnSummary> r = first.get_future().get();
  EXPECT_TRUE(r.ok());
  // A job that got in before the stop is refused with the closed error; one
  // that came after the removal finds no agent.
  for (auto& q : queued) {
    base::Result<TurnSummary> res = q.get();
    EXPECT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().Is(kErrSupervisorClosed) || res.error().Message() == "runtime: tenant \"a\" not registered")
        << res.error().Message();
  }
  running.join();
  EXPECT_TRUE(sup.Close(base::Context()).ok());  // joins the removed worker

  // Waiting Unregister returns once the running turn is over; the id can be
  // registered again at once.
  Supervisor sup2;
  Arena arena2;
  auto runner2 = std::make_shared<GatedRunner>("b", arena2);
  ASSERT_TRUE(sup2.Register(Tenant("b"), runner2, Opts()).ok());
  std::thread caller([&] { EXPECT_TRUE(sup2.RunTurn(base::Context(), "b", "t").ok()); });
  arena2.started.acquire();
  std::thread unregister([&] { EXPECT_TRUE(sup2.Unregister(base::Context(), "b").ok()); });
  // The agent leaves the map before its worker has ended, so the length drops to 0 while the old
  // turn is still held.
  Eventually([&] { return sup2.Len() == 0; });
  // The old turn has not been released yet, so this shows that a new worker can take the id while
  // the old one is still finishing.
  EXPECT_TRUE(sup2.Register(Tenant("b"), std::make_shared<InstantRunner>(), Opts()).ok());
  runner2->Release();
  unregister.join();
  caller.join();
  // Runs on the new instant runner. The old gated one has no token left and would never answer.
  EXPECT_TRUE(sup2.RunTurn(base::Context(), "b", "new").ok());
}

TEST(SupervisorConcurrency, RunTurnRacingUnregisterNeverHangs) {
  std::promise<void> finished;
  // A hang would block the joins below for ever, so a separate thread aborts the process after 120
  // seconds. The future is moved in, since it cannot be copied.
  std::thread watchdog([f = finished.get_future()]() mutable {
    if (f.wait_for(120s) == std::future_status::timeout) {
      ADD_FAILURE() << "RunTurn racing Unregister hung";
      std::abort();
    }
  });
  Supervisor sup;
  auto runner = std::make_shared<InstantRunner>();
  for (int round = 0; round < 1000; ++round) {
    // Works in every round because the Unregister of the round before has waited for the worker to
    // end.
    ASSERT_TRUE(sup.Register(Tenant("r"), runner, Opts()).ok());
    // Lines up both threads so that RunTurn and Unregister start together. A latch can be used
    // only once, so each round makes its own.
    std::latch go(2);
    std::thread caller([&] {
      go.arrive_and_wait();
      base::Result<TurnSummary> r = sup.RunTurn(base::Context(), "r", "x");
      // Three outcomes are right: the turn ran, it was refused while queued, or it found no agent.
      bool expected = r.ok() || r.error().Is(kErrSupervisorClosed) ||
                      r.error().Message() == "runtime: tenant \"r\" not registered";
      EXPECT_TRUE(expected) << r.error().Message();
    });
    go.arrive_and_wait();
    EXPECT_TRUE(sup.Unregister(base::Context(), "r").ok());
    caller.join();
  }
  EXPECT_TRUE(sup.Close(base::Context()).ok());
  finished.set_value();
  watchdog.join();
}

// Linux lists one directory entry per thread of the process here, so the count also includes
// threads the test did not start itself.
size_t ProcessThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Workers are tasks: a thousand agents, each having run turns from several
// callers at once, leave a few threads, not one each; and every agent's
// turns still never overlap.
TEST(SupervisorConcurrency, AThousandAgentsShareAFewThreads) {
  // Taken before the supervisor exists, so its own threads count against the limits below.
  const size_t before = ProcessThreads();
  Supervisor sup;
  constexpr int kAgents = 1000;
  std::vector<std::shared_ptr<OverlapRunner>> runners;
  for (int i = 0; i < kAgents; ++i) {
    runners.push_back(std::make_shared<OverlapRunner>());
    ASSERT_FALSE(sup.Register(Tenant("a" + std::to_string(i)), runners.back(), Opts()));
  }
  // Registration alone must not cost a thread per agent: a thousand agents may add at most 4.
  EXPECT_LE(ProcessThreads(), before + 4);
  std::vector<std::thread> callers;
  for (int c = 0; c < 8; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kAgents; ++i) {
        // Each caller visits every agent once, starting 7 further on than the one before: caller 1
        // starts at a7 and reaches a0 at i = 993, as (993 + 7) % 1000 is 0. Each agent thus gets 8
        // turns from different callers.
        EXPECT_TRUE(sup.RunTurn(base::Context(), "a" + std::to_string((i + c * 7) % kAgents), "x").ok());
      }
    });
  }
  for (std::thread& t : callers) t.join();
  for (const auto& r : runners) EXPECT_FALSE(r->overlapped.load());
  // Eight callers at once keep about two threads each busy (the worker that
  // answered one still finishing while the next starts); idle threads end
  // after a while, but never grow with the number of agents.
  EXPECT_LE(ProcessThreads(), before + 40);
  ASSERT_FALSE(sup.Close(base::Context()));
}

// Replacing an agent's runner is one step for its callers: turns queued at
// the old worker and turns sent while it is away all run, once, on a worker
// of the agent (never "not registered"), and no two turns of it overlap.
TEST(SupervisorConcurrency, ReplaceKeepsEveryTurnOfItsCallers) {
  Supervisor sup;
  Arena arena;
  auto old_runner = std::make_shared<GatedRunner>("old", arena);
  auto new_runner = std::make_shared<GatedRunner>("new", arena);
  RegisterOptions opts;
  opts.queue_size = 4;
  ASSERT_TRUE(sup.Register(Tenant("a"), old_runner, opts).ok());
  auto running = std::async(std::launch::async, [&] { return sup.RunTurn(base::Context(), "a", "running"); });
  arena.started.acquire();
  auto queued = std::async(std::launch::async, [&] { return sup.RunTurn(base::Context(), "a", "queued"); });

  std::latch registering(1);
  // Holds the callback open, so the agent stays away until the test has looked at its state.
  std::binary_semaphore finish_registering(0);
  auto replaced = std::async(std::launch::async, [&] {
    return sup.Replace(base::Context(), "a", [&] {
      registering.count_down();
      finish_registering.acquire();  // the agent is away now
      RegisterOptions again;
      again.queue_size = 4;
      return sup.Register(Tenant("a"), new_runner, again);
    });
  });
  // The old worker ends after its running turn. Should it have taken the
  // queued turn before the stop reached it, that turn runs there: release
  // enough for either path.
  Eventually([&] { return sup.Len() == 0; });
  old_runner->Release(2);
  // The callback runs only after the old worker was unregistered, so from here on the id has no
  // worker until the semaphore is released.
  registering.wait();
  EXPECT_EQ(sup.GetAgentState("a"), "unknown");
  auto while_away = std::async(std::launch::async, [&] { return sup.RunTurn(base::Context(), "a", "away"); });
  finish_registering.release();
  EXPECT_TRUE(replaced.get().ok());
  EXPECT_TRUE(running.get().ok());
  // One token each for the queued turn and the one sent meanwhile. If the old worker took the
  // queued turn, one token simply stays unused.
  new_runner->Release(2);
  base::Result<TurnSummary> q = queued.get();
  base::Result<TurnSummary> w = while_away.get();
  EXPECT_TRUE(q.ok()) << q.error().Message();
  EXPECT_TRUE(w.ok()) << w.error().Message();
  // Both runners report to the same arena, so a turn on the old worker overlapping one on the new
  // would show here too.
  EXPECT_EQ(arena.max_running.load(), 1);
  {
    std::lock_guard<std::mutex> l(arena.mu);
    // Three starts for three turns: none was lost and none ran twice. Only the first entry is
    // fixed, as the other two may start in either order.
    EXPECT_EQ(arena.start_order.size(), 3u);
    EXPECT_EQ(arena.start_order.front(), "old:running");
  }

  // A registration that fails ends the wait: the caller hears "not registered".
  std::binary_semaphore fail_now(0);
  auto failing = std::async(std::launch::async, [&] {
    return sup.Replace(base::Context(), "a", [&] {
      fail_now.acquire();
      return base::Error::New("factory: boom");
    });
  });
  // Waits until the agent is gone, so the turn sent next cannot still run on the working runner.
  Eventually([&] { return sup.Len() == 0; });
  // May arrive during the replacement or just after it has failed; both ways end in the same
  // error.
  auto lost = std::async(std::launch::async, [&] { return sup.RunTurn(base::Context(), "a", "lost"); });
  fail_now.release();
  EXPECT_EQ(failing.get().Message(), "factory: boom");
  base::Result<TurnSummary> l = lost.get();
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(l.error().Is(kErrAgentNotRegistered)) << l.error().Message();
  EXPECT_TRUE(sup.Close(base::Context()).ok());
}

TEST(SupervisorConcurrency, DestructionCancelsRunningTurns) {
  // Arena, runner and future are declared outside the block, so they outlive the supervisor and
  // the result can be read after its destruction.
  Arena arena;
  auto runner = std::make_shared<GatedRunner>("a", arena);
  std::future<base::Result<TurnSummary>> result;
  {
    Supervisor sup;
    ASSERT_TRUE(sup.Register(Tenant("a"), runner, Opts()).ok());
    result = std::async(std::launch::async, [&] { return sup.RunTurn(base::Context(), "a", "t"); });
    // Makes sure the turn is inside the runner when the closing brace destroys the supervisor.
    arena.started.acquire();
  }
  // No token was ever pushed, so only the cancellation by the destructor can have ended this turn.
  EXPECT_EQ(result.get().error().Message(), "context canceled");
}

// An escalation that targets the agent whose worker runs the turn must not
// wait on that worker.
TEST(SupervisorConcurrency, EscalationToTheRunningAgentDoesNotDeadlock) {
  testsupport::TempDir dir;
  // The stream is a temporary that ends with this statement, so the file is written and closed
  // before the wrapper gets its path.
  std::ofstream(dir.Join("settings.json"))
      << R"({"task_reliability":{"enabled":true,"policies":{"normal":{"max_retries":0,"cost_ceiling_usd":0}}}})";
  class OpenIssue : public IssueOps {
   public:
    base::Result<std::string> GetIssuePriority(const base::Context&, const std::string&) override { return std::string(""); }
    // The issue stays in progress whatever the turn does, and the policy allows no retries, so the
    // first turn already ends with its retries exhausted.
    base::Result<std::string> GetIssueStatus(const base::Context&, const std::string&) override { return std::string("in_progress"); }
  };
  auto wrapper = std::make_shared<ReliabilityWrapper>(dir.Join("settings.json"), std::make_shared<OpenIssue>());
  Supervisor sup;
  std::promise<base::Result<TurnSummary>> escalated;
  wrapper->SetEscalateFn([&](const base::Context& ctx, const EscalateInfo&) {
    // The daemon's escalation starts a turn on the target synchronously here.
    (void)ctx;
    // Targets the same agent. If this ran before that agent's worker was free again, the call
    // would wait for a worker that is itself waiting here. The fresh context carries no expected
    // issue, unlike the first turn's.
    escalated.set_value(sup.RunTurn(base::Context(), "ceo", "escalation"));
  });
  RegisterOptions opts;
  opts.reliability = wrapper;
  ASSERT_TRUE(sup.Register(Tenant("ceo"), std::make_shared<InstantRunner>(), opts).ok());
  base::Result<TurnSummary> r = sup.RunTurn(WithExpectedIssue(base::Context(), "ISS-1"), "ceo", "work");
  EXPECT_EQ(r->stop_reason, "escalate_pending:signal_a_retries_exhausted");
  // Waits for the escalated turn to finish. A deadlock would show as a hang here or in the RunTurn
  // above, not as a failed check.
  base::Result<TurnSummary> second = escalated.get_future().get();
  EXPECT_TRUE(second.ok());
  EXPECT_TRUE(sup.Close(base::Context()).ok());
}

}  // namespace
}  // namespace velmar::runtime
