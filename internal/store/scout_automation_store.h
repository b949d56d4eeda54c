// The scout automation's memory across restarts: the ledger of its decisions
// (ScoutAutomationDecisionStore, table scout_automation_decisions) and one
// policy document per workspace (ScoutAutomationPolicyStore, table
// scout_automation_policies). The stores keep the policy as opaque JSON text;
// its fields and defaults belong to the caller.
//
// Thread safety: stateless over the shared Store; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/store.h"

namespace velmar::store {

struct ScoutAutomationDecision {
  std::string id{};
  std::string workspace_id{};
  std::string task_id{};
  std::string topic{};
  std::string provider{};
  std::string runner_agent_id{};
  std::string decision{};  // started, skipped, blocked, failed, completed, would_run
  std::string reasons{};   // JSON text, kept as written
  std::string guards{};
  std::string metrics{};
  std::string policy{};
  std::string source{};
  int64_t checked_at = 0;
  int64_t created_at = 0;
};

// The API form, with the four JSON fields embedded as values.
std::string ScoutAutomationDecisionJson(const ScoutAutomationDecision& decision);

struct ScoutAutomationDecisionCreateOptions {
  std::string id{};  // "sad-<uuid>" when empty
  std::string workspace_id{};
  std::string task_id{};
  std::string topic{};
  std::string provider{};
  std::string runner_agent_id{};
  std::string decision{};
  std::string reasons{};  // "[]" when empty
  std::string guards{};   // "[]" when empty
  std::string metrics{};  // "{}" when empty
  std::string policy{};   // "{}" when empty
  std::string source{};   // "dry_run" when empty
  int64_t checked_at = 0;  // now when 0
};

struct ScoutAutomationDecisionListOptions {
  std::string workspace_id{};
  std::string task_id{};
  std::string decision{};
  std::string source{};
  int limit = 0;  // 50 when below 1, at most 500
};

bool ValidScoutAutomationDecision(std::string_view decision);

class ScoutAutomationDecisionStore {
 public:
  explicit ScoutAutomationDecisionStore(Store& s) : s_(s) {}

  Result<ScoutAutomationDecision> Create(const base::Context& ctx, ScoutAutomationDecisionCreateOptions opts);
  Result<ScoutAutomationDecision> Get(const base::Context& ctx, const std::string& workspace_id,
                                      const std::string& id);
  // Newest first.
  Result<std::vector<ScoutAutomationDecision>> List(const base::Context& ctx,
                                                    const ScoutAutomationDecisionListOptions& opts);

 private:
  Store& s_;
};

struct ScoutAutomationPolicyRecord {
  std::string workspace_id{};
  std::string policy_json{};  // the document's bytes, not checked for being JSON
  int64_t updated_at = 0;
  std::string updated_by{};
};

class ScoutAutomationPolicyStore {
 public:
  explicit ScoutAutomationPolicyStore(Store& s) : s_(s) {}

  // A workspace that stored no policy yet gives an error of kind kErrNoRows,
  // unwrapped, which callers tell apart from a failure.
  Result<ScoutAutomationPolicyRecord> Get(const base::Context& ctx, const std::string& workspace_id);
  // Inserts or replaces the workspace's policy; returns the record with the
  // time it was stored.
  Result<ScoutAutomationPolicyRecord> Upsert(const base::Context& ctx, ScoutAutomationPolicyRecord record);

 private:
  Store& s_;
};

inline ScoutAutomationDecisionStore NewScoutAutomationDecisionStore(Store& s) {
  return ScoutAutomationDecisionStore(s);
}
inline ScoutAutomationPolicyStore NewScoutAutomationPolicyStore(Store& s) { return ScoutAutomationPolicyStore(s); }

}  // namespace velmar::store
