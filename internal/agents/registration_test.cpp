/*
 * Drives registration against a real Supervisor with runners whose turns block on a gate, so a
 * test decides how long an agent stays busy. FakeFactory builds these runners, can fail for chosen
 * names, and counts clean-ups for each agent id. The tests look at slot use, bus events, agent
 * states and error texts to see what a registration did. Each FakeFactory is declared before its
 * supervisor, because clean-ups that run while the supervisor goes away still write to the
 * factory.
 */
#include "agents/registration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/event_bus.h"
#include "runtime/supervisor.h"
#include "testsupport/testsupport.h"

namespace velmar::agents {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// Upper limit for waits that should end quickly; it turns a hang into a failed check. Passing runs
// do not wait this long.
constexpr auto kHangBound = 10s;

// A runner whose turns wait until the test opens the gate.
class GateRunner : public runtime::Runner {
 public:
  // Ignores the context and the text, so nothing but Open ends a turn.
  base::Result<runtime::TurnSummary> RunTurn(const base::Context&, const std::string&) override {
    std::unique_lock l(mu_);
    ++entered_;
    cv_.notify_all();
    // The wait releases the lock, which lets WaitEntered and Open get in while the turn is held.
    cv_.wait(l, [&] { return open_; });
    return runtime::TurnSummary{};
  }
  // Also succeeds when the turn started before this call, since it tests the count and not the
  // signal. False means that no turn arrived in time.
  bool WaitEntered() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kHangBound, [&] { return entered_ > 0; });
  }
  void Open() {
    std::lock_guard l(mu_);
    // The gate is never closed again, so later turns on this runner pass straight through.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// A factory that hands out gate runners, counts its calls and clean-ups, and
// fails for the names it is told to.
struct FakeFactory {
  // Guards the runners and the counts, as clean-ups may run on a thread of the supervisor.
  std::mutex mu;
  std::vector<std::shared_ptr<GateRunner>> runners;
  std::map<std::string, int> cleaned;  // agent id -> clean-ups run
  std::vector<std::string> fail_names;

  // The returned function and the clean-ups it hands out keep a pointer to this object, so it must
  // outlive both.
  RuntimeFactory Get() {
    return [this](const base::Context&, const Agent& a) -> base::Result<AgentRuntime> {
      std::lock_guard l(mu);
      // Checked before a runner is made, so a failed build leaves nothing in runners and needs no
      // clean-up.
      for (const std::string& n : fail_names) {
        if (n == a.name) return base::Error::New("no provider for " + a.name);
      }
      auto runner = std::make_shared<GateRunner>();
      // This extra reference keeps the runner object alive for the test. The clean-up still runs
      // on time, because it depends on the pointer given to the supervisor and not on this one.
      runners.push_back(runner);
      const std::string id = a.id;
      // The id matches no agent in these tests, so a registration that kept it would be noticed.
      return AgentRuntime{runner, runtime::TenantContext{"factory-id", "/ws", "/home"}, [this, id] {
                            std::lock_guard cl(mu);
                            ++cleaned[id];
                          }};
    };
  }
  // Counts successful builds only; a call that failed for a listed name is not included.
  size_t Calls() {
    std::lock_guard l(mu);
    return runners.size();
  }
  int Cleaned(const std::string& id) {
    std::lock_guard l(mu);
    return cleaned[id];
  }
  // Needs at least one successful build before it, as back() on an empty vector is undefined.
  std::shared_ptr<GateRunner> Last() {
    std::lock_guard l(mu);
    return runners.back();
  }
};

Agent MakeAgent(const std::string& id, const std::string& provider = "") {
  Agent a;
  a.id = id;
  a.name = "name-" + id;
  a.provider = provider;
  return a;
}

// Runs one turn of the agent on a thread of its own.
std::future<base::Result<runtime::TurnSummary>> StartTurn(runtime::Supervisor& sup, const std::string& id) {
  // The async policy forces a new thread; with the default one the turn might not start until
  // get() is called, and WaitEntered would time out.
  return std::async(std::launch::async, [&sup, id] { return sup.RunTurn(base::Context(), id, "go"); });
}

TEST(RegistrationTest, ExecutionClassPicksTheSlotPool) {
  struct Case {
    std::string provider;
    bool cli;
  };
  // Matching is by exact spelling, so "Codex-CLI" takes a native slot, as does an empty provider.
  const std::vector<Case> cases = {{"codex-cli", true},  {"claude-code", true}, {"gemini-cli", true},
                                   {"Codex-CLI", false}, {"openai", false},     {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    FakeFactory factory;  // outlives the supervisor, whose runners it cleans up
    runtime::Supervisor sup;
    ASSERT_FALSE(RegisterOne(base::Context(), &sup, nullptr, factory.Get(), MakeAgent("a1", c.provider)));
    auto turn = StartTurn(sup, "a1");
    // The slot counts below mean something only while the turn is held at the gate.
    ASSERT_TRUE(factory.Last()->WaitEntered());
    EXPECT_EQ(sup.CLISlots().InUse(), c.cli ? 1 : 0);
    EXPECT_EQ(sup.NativeSlots().InUse(), c.cli ? 0 : 1);
    factory.Last()->Open();
    ASSERT_EQ(turn.wait_for(kHangBound), std::future_status::ready);
    EXPECT_TRUE(turn.get().ok());
  }
}

TEST(RegistrationTest, TheOptionsBusReplacesTheArgumentOnlyWhenSet) {
  auto arg_bus = std::make_shared<events::EventBus>();
  auto opts_bus = std::make_shared<events::EventBus>();
  struct Case {
    std::string name;
    std::optional<RegisterOptions> opts;
    bool on_opts_bus;
  };
  const std::vector<Case> cases = {
      {"no options", std::nullopt, false},
      {"options with a bus", RegisterOptions{opts_bus, nullptr}, true},
      {"options without a bus", RegisterOptions{nullptr, nullptr}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both buses are watched, so an event on the wrong one is caught as well as a missing one.
    auto on_arg = arg_bus->Subscribe(8);
    auto on_opts = opts_bus->Subscribe(8);
    FakeFactory factory;  // outlives the supervisor, whose runners it cleans up
    runtime::Supervisor sup;
    ASSERT_FALSE(
        RegisterOne(base::Context(), &sup, arg_bus, factory.Get(), MakeAgent("a1"), c.opts ? &*c.opts : nullptr));
    // The turn below runs on this thread, so the gate must be open beforehand or RunTurn would
    // never return.
    factory.Last()->Open();
    ASSERT_TRUE(sup.RunTurn(base::Context(), "a1", "go").ok());
    ASSERT_FALSE(sup.Unregister(base::Context(), "a1"));
    auto& hit = c.on_opts_bus ? on_opts : on_arg;
    auto& miss = c.on_opts_bus ? on_arg : on_opts;
    auto first = hit->TryReceive();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->type, "turn.started");
    EXPECT_EQ(first->tenant_id, "a1");  // the agent's id, not the factory's
    EXPECT_FALSE(miss->TryReceive().has_value());
    // The buses are shared by all cases, so each case removes its own subscriptions.
    arg_bus->Unsubscribe(on_arg);
    opts_bus->Unsubscribe(on_opts);
  }
}

TEST(RegistrationTest, RegisterAllGoesOnPastFailuresAndNamesThem) {
  TempDir tmp;
  auto store = VELMAR_MUST(NewStore(tmp.Join("agents"))).value();
  std::vector<Agent> agents;
  for (const char* name : {"Ann", "Bob", "Cid"}) {
    CreateOptions o;
    o.name = name;
    agents.push_back(VELMAR_MUST(store->Create(o)).value());
  }
  FakeFactory factory;  // outlives the supervisor, whose runners it cleans up
  runtime::Supervisor sup;
  // Bob is the middle one of three, so Cid's registration shows that the loop went on after the
  // failure.
  factory.fail_names = {"Bob"};

  base::Error err = RegisterAll(base::Context(), *store, &sup, nullptr, factory.Get());
  // The text shows the layers: RegisterAll names the agent, RegisterOne adds "build runtime", and
  // the factory gives the cause.
  EXPECT_EQ(err.Message(), "agents: agent \"Bob\" (" + agents[1].id + "): build runtime: no provider for Bob");
  EXPECT_EQ(sup.Len(), 2u);
  EXPECT_EQ(sup.GetAgentState(agents[0].id), "idle");  // keyed by the agent's id
  EXPECT_EQ(sup.GetAgentState(agents[1].id), "unknown");
  EXPECT_EQ(sup.GetAgentState(agents[2].id), "idle");

  // Again: the registered two are refused, nothing is unregistered, and the
  // refused runners are cleaned up while the registered ones are not.
  err = RegisterAll(base::Context(), *store, &sup, nullptr, factory.Get());
  const std::string already = "runtime: tenant \"";
  // With several failures the entries are separated by a single space and keep the order in which
  // the agents were created.
  EXPECT_EQ(err.Message(), "agents: 3 registration errors: [agent \"Ann\" (" + agents[0].id + "): " + already +
                               agents[0].id + "\" already registered agent \"Bob\" (" + agents[1].id +
                               "): build runtime: no provider for Bob agent \"Cid\" (" + agents[2].id +
                               "): " + already + agents[2].id + "\" already registered]");
  EXPECT_EQ(sup.Len(), 2u);
  // One clean-up comes from the refused second runner; the first one is still registered and does
  // not count yet.
  EXPECT_EQ(factory.Cleaned(agents[0].id), 1);
  EXPECT_EQ(factory.Cleaned(agents[2].id), 1);
  EXPECT_EQ(sup.RunnerSessionID(agents[0].id), "");
  ASSERT_FALSE(sup.Close(base::Context()));
  EXPECT_EQ(factory.Cleaned(agents[0].id), 2);  // the registered runner, once its worker is gone

  // With its folder gone the store cannot list, so RegisterAll returns before it touches the
  // supervisor, which is already closed.
  std::filesystem::remove_all(tmp.Join("agents"));
  EXPECT_EQ(
      RegisterAll(base::Context(), *store, &sup, nullptr, factory.Get()).Message(),
      "agents: list for supervisor: agents: list dir: open " + tmp.Join("agents") + ": no such file or directory");
}

TEST(RegistrationConcurrencyTest, ReregisterWaitsWhileTheAgentIsBusyThenReplacesItsRunner) {
  FakeFactory factory;  // outlives the supervisor, whose runners it cleans up
  runtime::Supervisor sup;
  const Agent a = MakeAgent("a1");
  ASSERT_FALSE(RegisterOne(base::Context(), &sup, nullptr, factory.Get(), a));
  // Kept because Last() will return the replacement once the agent has been registered again.
  std::shared_ptr<GateRunner> old_runner = factory.Last();
  auto turn = StartTurn(sup, "a1");
  ASSERT_TRUE(old_runner->WaitEntered());
  ASSERT_EQ(sup.GetAgentState("a1"), "busy");

  auto rereg = std::async(std::launch::async,
                          [&] { return ReregisterOneWhenIdle(base::Context(), &sup, nullptr, factory.Get(), a); });
  // Several ticks pass and the turn in progress is left alone.
  EXPECT_EQ(rereg.wait_for(700ms), std::future_status::timeout);
  // The new runtime is not built in advance: the factory is called only after the agent has
  // stopped being busy.
  EXPECT_EQ(factory.Calls(), 1u);
  EXPECT_EQ(factory.Cleaned("a1"), 0);

  old_runner->Open();
  ASSERT_EQ(rereg.wait_for(kHangBound), std::future_status::ready);
  EXPECT_FALSE(rereg.get());
  ASSERT_EQ(turn.wait_for(kHangBound), std::future_status::ready);
  EXPECT_TRUE(turn.get().ok());
  old_runner.reset();
  EXPECT_EQ(factory.Calls(), 2u);
  EXPECT_EQ(factory.Cleaned("a1"), 1);  // the replaced runner's
  EXPECT_EQ(sup.GetAgentState("a1"), "idle");
  // The replacement has a gate of its own, still closed, and the next turn runs on this thread.
  factory.Last()->Open();
  EXPECT_TRUE(sup.RunTurn(base::Context(), "a1", "again").ok());
}

TEST(RegistrationConcurrencyTest, ReregisterOfAnUnknownAgentRegistersAtOnceAndCancellationKeepsTheOld) {
  FakeFactory factory;  // outlives the supervisor, whose runners it cleans up
  runtime::Supervisor sup;
  // An agent without a worker has the state "unknown", which is not "busy", so the polling loop is
  // skipped.
  ASSERT_FALSE(ReregisterOneWhenIdle(base::Context(), &sup, nullptr, factory.Get(), MakeAgent("new")));
  EXPECT_EQ(sup.GetAgentState("new"), "idle");
  EXPECT_EQ(factory.Calls(), 1u);

  ASSERT_FALSE(RegisterOne(base::Context(), &sup, nullptr, factory.Get(), MakeAgent("busy")));
  auto turn = StartTurn(sup, "busy");
  ASSERT_TRUE(factory.Last()->WaitEntered());
  base::CancellableContext ctx = base::WithCancel(base::Context());
  auto rereg = std::async(std::launch::async, [&] {
    return ReregisterOneWhenIdle(ctx.ctx, &sup, nullptr, factory.Get(), MakeAgent("busy"));
  });
  // Longer than one poll of 250 ms, so the cancellation normally arrives during a later wait and
  // not before the first check.
  std::this_thread::sleep_for(300ms);
  ctx.cancel();
  ASSERT_EQ(rereg.wait_for(kHangBound), std::future_status::ready);
  EXPECT_EQ(rereg.get().Message(), "context canceled");
  // One build for "new" and one for the first "busy"; the cancelled call added none. Last() below
  // is therefore still the runner that holds the turn.
  EXPECT_EQ(factory.Calls(), 2u);
  EXPECT_EQ(sup.GetAgentState("busy"), "busy");
  factory.Last()->Open();
  ASSERT_EQ(turn.wait_for(kHangBound), std::future_status::ready);

  // Both arguments are checked before the agent's state is asked for, so a null supervisor gives
  // an error and not a crash.
  EXPECT_EQ(ReregisterOneWhenIdle(base::Context(), nullptr, nullptr, factory.Get(), MakeAgent("x")).Message(),
            "agents: supervisor unavailable");
  EXPECT_EQ(ReregisterOneWhenIdle(base::Context(), &sup, nullptr, nullptr, MakeAgent("x")).Message(),
            "agents: runtime factory unavailable");
}

}  // namespace
}  // namespace velmar::agents
