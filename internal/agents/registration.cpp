/*
 * Turns agent records into workers of the supervisor. RegisterOne asks the factory for a runtime,
 * puts the agent's id on its tenant, ties the clean-up to the runner's lifetime and hands both
 * over. RegisterAll does this for each listed agent and folds the failures into one error, while
 * ReregisterOneWhenIdle polls until the agent is no longer busy and then has the supervisor
 * replace the old registration through RegisterOne. No state is kept here between calls.
 */
#include "agents/registration.h"

#include <chrono>
#include <utility>
#include <vector>

#include "base/format.h"
#include "events/event_bus.h"
#include "runtime/reliability.h"
#include "runtime/supervisor.h"

namespace velmar::agents {

namespace {

constexpr std::chrono::milliseconds kReregisterPollInterval{250};

// A runner whose clean-up runs when its last holder lets go of it, after the
// runner itself is gone.
std::shared_ptr<runtime::Runner> RunnerWithCleanUp(std::shared_ptr<runtime::Runner> runner,
                                                   std::function<void()> clean_up) {
  if (!clean_up) return runner;
  // Taken before the lambda below moves the pointer out of runner, after which runner.get() would
  // give null.
  runtime::Runner* raw = runner.get();
  // The new pointer has its own count, and its deleter owns the original one. The deleter never
  // deletes its argument: it releases the original pointer first and then runs the clean-up, so
  // the runner may still use what the clean-up removes while it is being destroyed.
  return std::shared_ptr<runtime::Runner>(
      raw, [held = std::move(runner), clean_up = std::move(clean_up)](runtime::Runner*) mutable {
        held.reset();
        clean_up();
      });
}

}  // namespace

std::string ExecutionClassOf(std::string_view provider) {
  // The comparison is exact, so "Codex-CLI" and an empty provider both count as native.
  if (provider == "claude-code" || provider == "codex-cli" || provider == "gemini-cli") return "cli";
  return "native";
}

base::Error RegisterOne(const base::Context& ctx, runtime::Supervisor* supervisor,
                        std::shared_ptr<events::EventBus> bus, const RuntimeFactory& factory, const Agent& agent,
                        const RegisterOptions* opts) {
  // Both checks come before the factory is called, so nothing has been built that would need
  // cleaning up.
  if (supervisor == nullptr) return base::Error::New("agents: supervisor unavailable");
  if (!factory) return base::Error::New("agents: runtime factory unavailable");
  std::shared_ptr<runtime::ReliabilityWrapper> reliability;
  if (opts != nullptr) {
    if (opts->bus) bus = opts->bus;
    reliability = opts->reliability;
  }
  AgentRuntime built = VELMAR_TRY_WRAP(factory(ctx, agent), "build runtime");
  runtime::TenantContext tenant = std::move(built.tenant);
  // Whatever id the factory chose is overwritten: "factory-id" becomes "a1" for agent a1.
  tenant.id = agent.id;  // the supervisor keys workers by agent id
  runtime::RegisterOptions register_opts;
  register_opts.queue_size = 0;
  register_opts.event_bus = std::move(bus);
  register_opts.reliability = std::move(reliability);
  register_opts.model = agent.model_override;
  register_opts.execution_class = ExecutionClassOf(agent.provider);
  // A refused registration drops the runner here, which runs its clean-up.
  return supervisor->Register(tenant, RunnerWithCleanUp(std::move(built.runner), std::move(built.clean_up)),
                              std::move(register_opts));
}

base::Error RegisterAll(const base::Context& ctx, const Store& store, runtime::Supervisor* supervisor,
                        std::shared_ptr<events::EventBus> bus, const RuntimeFactory& factory,
                        const RegisterOptions* opts) {
  std::vector<Agent> agents = VELMAR_TRY_WRAP(store.List(), "agents: list for supervisor");
  std::vector<std::string> failures;
  for (const Agent& a : agents) {
    // The bus is passed as a copy, because RegisterOne moves its own and the next agent needs it
    // again.
    if (base::Error err = RegisterOne(ctx, supervisor, bus, factory, a, opts)) {
      failures.push_back("agent " + base::Quote(a.name) + " (" + a.id + "): " + err.Message());
    }
  }
  if (failures.empty()) return base::Error();
  if (failures.size() == 1) return base::Error::New("agents: " + failures.front());
  std::string list;
  for (const std::string& f : failures) list += (list.empty() ? "" : " ") + f;
  return base::Error::New("agents: " + std::to_string(failures.size()) + " registration errors: [" + list + "]");
}

base::Error ReregisterOneWhenIdle(const base::Context& ctx, runtime::Supervisor* supervisor,
                                  std::shared_ptr<events::EventBus> bus, const RuntimeFactory& factory,
                                  const Agent& agent) {
  if (supervisor == nullptr) return base::Error::New("agents: supervisor unavailable");
  if (!factory) return base::Error::New("agents: runtime factory unavailable");
  const std::string busy(runtime::ToString(runtime::SupervisorAgentState::kBusy));
  while (supervisor->GetAgentState(agent.id) == busy) {
    // A true result means that the context ended during the wait. Returning here, before Replace,
    // is what keeps the old registration.
    if (ctx.WaitFor(kReregisterPollInterval)) return ctx.Err();
  }
  // No options are passed on, so the new worker gets the bus argument and no reliability wrapper,
  // even if the old one had one.
  return supervisor->Replace(ctx, agent.id, [&] { return RegisterOne(ctx, supervisor, bus, factory, agent, nullptr); });
}

}  // namespace velmar::agents
