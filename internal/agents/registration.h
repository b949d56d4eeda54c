// Registering agents with the supervisor: an agent takes turns only once it
// has a worker there, and its runner can be built only by the daemon, which
// hands in a RuntimeFactory. RegisterAll runs at start-up, RegisterOne after
// hiring, restoring or changing an agent, ReregisterOneWhenIdle after a
// change to a running agent (it waits until the agent's turn is over, so a
// turn in progress is never cut off).
//
// The clean-up function the factory returns runs once the supervisor lets go
// of the runner it belongs to: at once when the registration is refused,
// and once the agent's worker has stopped after it was unregistered or
// replaced (or the supervisor was closed). It runs on the thread that drops
// the runner last, so it must not assume a particular thread.
//
// Thread safety: every function may be called from any thread; the
// supervisor guards its own table. ReregisterOneWhenIdle blocks its caller
// while the agent is busy, up to the caller's context.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agents/agent_store.h"
#include "base/context.h"
#include "base/error.h"
#include "runtime/tenant.h"
#include "runtime/turn.h"

namespace velmar::events {
class EventBus;
}  // namespace velmar::events

namespace velmar::runtime {
class ReliabilityWrapper;
class Supervisor;
}  // namespace velmar::runtime

namespace velmar::agents {

// What the factory builds for one agent from its current record.
struct AgentRuntime {
  std::shared_ptr<runtime::Runner> runner;
  runtime::TenantContext tenant;   // its id is replaced by the agent's id
  std::function<void()> clean_up;  // may be empty
};

using RuntimeFactory = std::function<base::Result<AgentRuntime>(const base::Context& ctx, const Agent& agent)>;

// Optional settings of a registration. Passed, its bus replaces the bus
// argument when set; its reliability wrapper is taken as it is (none too).
struct RegisterOptions {
  std::shared_ptr<events::EventBus> bus;
  std::shared_ptr<runtime::ReliabilityWrapper> reliability;
};

// "cli" for the coding command-line agents ("claude-code", "codex-cli",
// "gemini-cli", exactly), "native" for every other provider.
std::string ExecutionClassOf(std::string_view provider);

// Builds the agent's runtime ("build runtime: %w") and registers it under
// the agent's id: queue of one job, the merged bus and wrapper, the agent's
// model override as model and its execution class. The supervisor's refusal
// comes back unchanged.
base::Error RegisterOne(const base::Context& ctx, runtime::Supervisor* supervisor,
                        std::shared_ptr<events::EventBus> bus, const RuntimeFactory& factory, const Agent& agent,
                        const RegisterOptions* opts = nullptr);

// Registers every active agent, oldest first, going on past failures:
// "agents: list for supervisor: %w"; one failure "agents: agent %q (%s): %v";
// several "agents: %d registration errors: [...]".
base::Error RegisterAll(const base::Context& ctx, const Store& store, runtime::Supervisor* supervisor,
                        std::shared_ptr<events::EventBus> bus, const RuntimeFactory& factory,
                        const RegisterOptions* opts = nullptr);

// Checks the agent's state at once and every 250 ms; as soon as it is not
// "busy" ("unknown" included) unregisters it (errors ignored) and registers
// it again without options. A context that ends while the agent is busy
// returns the context's error and leaves the old registration in place.
base::Error ReregisterOneWhenIdle(const base::Context& ctx, runtime::Supervisor* supervisor,
                                  std::shared_ptr<events::EventBus> bus, const RuntimeFactory& factory,
                                  const Agent& agent);

}  // namespace velmar::agents
