// The daemon's bridges between the reliability wrapper and the stores:
//  - IssueOpsAdapter: the wrapper's issue look-ups and its once-only
//    escalation claims, over the issue store and the event log;
//  - the escalation: when a worker's issue turn keeps failing, the worker's
//    department lead (level 1), else the CEO (level 2), gets a system turn
//    with a Korean message through the shared push trigger, and the case is
//    recorded as agent.escalated (or escalation.dropped when nobody or no
//    trigger can take it).
//
// Thread safety: the adapter and the escalation function run in agents'
// turn tasks, several at once; they share only the stores, the bus and the
// push trigger, which lock for themselves.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "events/event_bus.h"
#include "runtime/reliability.h"
#include "store/event_log.h"
#include "store/issue_store.h"
#include "tools/push_trigger.h"

namespace velmar::agents {
class Store;
}
namespace velmar::departments {
class Store;
}

namespace velmar::server::org {

class IssueOpsAdapter final : public runtime::IssueOps {
 public:
  // event_log may be null: then every claim succeeds.
  IssueOpsAdapter(store::IssueStore* issues, store::EventLog* event_log) : issues_(issues), event_log_(event_log) {}
  base::Result<std::string> GetIssuePriority(const base::Context& ctx, const std::string& issue_id) override;
  base::Result<std::string> GetIssueStatus(const base::Context& ctx, const std::string& issue_id) override;
  base::Result<bool> ClaimEscalation(const base::Context& ctx, const std::string& issue_id, const std::string& signal,
                                     const std::string& reason) override;

 private:
  store::IssueStore* issues_;
  store::EventLog* event_log_;
};

// What the escalation reads; every pointer may be null.
struct EscalationDeps {
  agents::Store* agent_store = nullptr;
  departments::Store* department_store = nullptr;
  std::string ceo_id;
  std::string tenant_id;  // the daemon's default tenant: the events' tenant
  events::EventBus* bus = nullptr;
  // The shared push trigger; null when there is none.
  std::shared_ptr<tools::PushTrigger> push_trigger;
};

struct EscalateTarget {
  std::string agent_id;  // empty: nobody (no CEO known)
  int level = 2;         // 1 = the worker's department lead, 2 = the CEO
};

// The worker's department lead at level 1 unless the lead is the worker
// itself or missing; else the CEO at level 2.
EscalateTarget ResolveEscalateTarget(const EscalationDeps& deps, const std::string& worker_id);
std::string BuildEscalateMessage(int level, const runtime::EscalateInfo& info);
void PublishAgentEscalated(const EscalationDeps& deps, const runtime::EscalateInfo& info, const EscalateTarget& target);
// reason is "no_target" or "no_trigger".
void PublishEscalationDropped(const EscalationDeps& deps, const runtime::EscalateInfo& info,
                              const std::string& reason);
// The escalation function the reliability wrapper is given. It never fails
// its caller.
runtime::EscalateFunc NewEscalateFunc(EscalationDeps deps);

}  // namespace velmar::server::org
