// Two read tools to look back: `token_budget` (an agent's token sums and
// turn count, with its newest turn's context breakdown) and `audit_log`
// (recent events of the event log, filtered in memory).
//
// The rows hold only values fixed when built and the shared stores; calls
// may overlap.
#pragma once

#include <optional>
#include <string>

#include "store/event_log.h"
#include "store/turn_store.h"
#include "tools/tool_table.h"

namespace velmar::tools {

struct TokenBudgetToolOptions {
  std::optional<store::TurnStore> turns{};  // absent: "token_budget: turn store not initialised"
  std::string workspace_id{};               // the workspace of the turns
  std::string caller_id{};                  // reported when the input names no agent
};

ToolRow TokenBudgetToolRow(TokenBudgetToolOptions options);

// The token use of agent_id in the workspace's turns, read within 5 s: a JSON
// object with sorted keys (agent_id, input_tokens, latest_context_breakdown
// when the newest turn has one, output_tokens, total_tokens, turns); zeros
// for an agent without turns. Shared with the daemon's token-budget route.
base::Result<std::string> TokenBudgetJson(const base::Context& ctx, store::TurnStore turns,
                                          const std::string& workspace_id, const std::string& agent_id);

struct AuditLogToolOptions {
  std::optional<store::EventLog> events{};  // absent: "audit_log: event_log not initialised"
  std::string tenant_id{};                  // the owning agent's id; empty lists every tenant
};

ToolRow AuditLogToolRow(AuditLogToolOptions options);

}  // namespace velmar::tools
