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

struct AuditLogToolOptions {
  std::optional<store::EventLog> events{};  // absent: "audit_log: event_log not initialised"
  std::string tenant_id{};                  // the owning agent's id; empty lists every tenant
};

ToolRow AuditLogToolRow(AuditLogToolOptions options);

}  // namespace velmar::tools
