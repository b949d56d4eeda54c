/*
 * Answers two read-only queries as JSON text: one agent's token sums, and a filtered slice of the
 * event log. A row builder moves its options into a shared const object that the handler captures;
 * the handler decodes the call's fields, reads a store and builds the answer with a JsonWriter.
 * Both answers pass through EscapeHTMLInJSON as their last step, and a missing store is reported
 * before the input is decoded.
 */
#include "tools/self/budget_audit_tools.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <vector>

#include "base/format.h"
#include "base/json.h"

namespace velmar::tools {

namespace {

constexpr auto kTokenBudgetTimeout = std::chrono::seconds(5);
constexpr int64_t kAuditDefaultLimit = 50;
constexpr int64_t kAuditMaxLimit = 200;

// The newest turn's breakdown as a JSON object, or nothing: any failure on
// the way only leaves the key out.
std::optional<base::Json> LatestContextBreakdown(store::TurnStore& turns, const base::Context& ctx,
                                                 const std::string& workspace_id, const std::string& agent_id) {
  // A limit of 1 is enough because the list starts with the newest turn.
  base::Result<std::vector<store::Turn>> newest =
      turns.List(ctx, {.workspace_id = workspace_id, .agent_id = agent_id, .limit = 1});
  if (!newest.ok() || newest->empty()) return std::nullopt;
  const std::string& text = newest->front().context_breakdown;
  // Only these two spellings count as no breakdown here; an object written as "{ }" goes on to the
  // parser and is returned as an empty object.
  if (text.empty() || text == "{}") return std::nullopt;
  base::Result<base::Json> parsed = base::ParseJson(text);
  // Valid JSON that is an array, number or string is dropped too, so the key holds an object
  // whenever it appears.
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

base::Result<std::string> RunTokenBudget(const TokenBudgetToolOptions& options, ToolCall& call) {
  if (!options.turns) return base::Error::New("token_budget: turn store not initialised");
  std::string agent_id;
  VELMAR_RETURN_IF_ERROR(call.Fields().String("agent_id", &agent_id).Decoded());
  // A missing agent_id and an empty one end up the same: both mean the caller.
  const std::string target = agent_id.empty() ? options.caller_id : agent_id;
  return VELMAR_TRY_WRAP(TokenBudgetJson(call.ctx(), *options.turns, options.workspace_id, target), "token_budget");
}

void WriteAuditEvent(base::JsonWriter& w, const store::LoggedEvent& event) {
  w.BeginObject();
  w.Key("actor").String(event.actor_id);
  // Written in the process's local zone, so 11:00:00Z reads 20:00:00+09:00 under Asia/Seoul.
  w.Key("created_at").String(base::FormatRFC3339(event.created_at, base::Zone::kLocal));
  w.Key("id").String(event.id);
  w.Key("payload");
  // Embedded as stored (compacted, its own key order) when it is JSON.
  base::Result<base::OrderedJson> payload = base::ParseOrderedJson(event.payload);
  if (payload.ok()) {
    w.Value(*payload);
  } else {
    // Text that does not parse goes in as a JSON string, which keeps the whole answer valid JSON.
    w.String(event.payload);
  }
  w.Key("type").String(event.type);
  w.EndObject();
}

base::Result<std::string> RunAuditLog(const AuditLogToolOptions& options, ToolCall& call) {
  if (!options.events) return base::Error::New("audit_log: event_log not initialised");
  int64_t limit = 0;
  std::string type;
  std::string actor;
  std::string since;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .Int("limit", &limit)
                             .String("type", &type)
                             .String("actor", &actor)
                             .String("since", &since)
                             .Decoded());
  // A missing limit is still 0 here, so missing, zero and negative all become 50, while 1000
  // becomes 200.
  if (limit <= 0) limit = kAuditDefaultLimit;
  if (limit > kAuditMaxLimit) limit = kAuditMaxLimit;
  // The type and actor filters run after the read, so three times the limit is fetched to leave
  // room for rows they drop: 50 reads up to 150. The clamp above keeps this at 600 or less, well
  // inside an int. The filters see nothing beyond this window.
  const int read_limit = static_cast<int>(limit * 3);
  store::EventLog log = *options.events;
  std::vector<store::LoggedEvent> candidates;
  if (!since.empty()) {
    int64_t from = VELMAR_TRY_WRAP(base::ParseRFC3339(since), "audit_log: invalid since (RFC3339 expected)");
    // On this path the tenant reaches the store through the context, while the other branch
    // compares tenant_id itself.
    candidates = VELMAR_TRY_WRAP(log.Since(store::WithTenantID(call.ctx(), options.tenant_id), from, read_limit),
                                 "audit_log: since query");
  } else {
    // The window is shared by the tenants here, so rows of other tenants use up part of read_limit
    // before they are dropped.
    std::vector<store::LoggedEvent> recent =
        VELMAR_TRY_WRAP(log.RecentAcrossAll(call.ctx(), read_limit), "audit_log: recent query");
    for (store::LoggedEvent& event : recent) {
      if (options.tenant_id.empty() || event.tenant_id == options.tenant_id) candidates.push_back(std::move(event));
    }
  }
  base::JsonWriter events;
  events.BeginArray();
  int64_t count = 0;
  for (const store::LoggedEvent& event : candidates) {
    // Counts written events, not examined ones, so filtered rows do not use up the limit.
    if (count >= limit) break;
    if (!type.empty() && event.type != type) continue;
    if (!actor.empty() && event.actor_id != actor) continue;
    WriteAuditEvent(events, event);
    ++count;
  }
  events.EndArray();
  base::JsonWriter w;
  w.BeginObject();
  w.Key("count").Int(count);
  // The array has its own writer because count comes before it in the answer but is known only
  // after the loop.
  w.Key("events").Raw(events.str());
  w.EndObject();
  return base::EscapeHTMLInJSON(w.str());
}

}  // namespace

base::Result<std::string> TokenBudgetJson(const base::Context& ctx, store::TurnStore turns,
                                          const std::string& workspace_id, const std::string& agent_id) {
  // One deadline spans both store reads; the second gets what the first left over.
  base::CancellableContext bounded = base::WithTimeout(ctx, kTokenBudgetTimeout);
  std::vector<store::AgentUsage> usage = VELMAR_TRY(turns.AggregateByAgent(bounded.ctx, workspace_id));
  // Stands as the answer when the loop finds no match, which gives an unknown agent zeros instead
  // of an error.
  store::AgentUsage row{.agent_id = agent_id};
  std::optional<base::Json> breakdown;
  for (const store::AgentUsage& u : usage) {
    if (u.agent_id != agent_id) continue;
    row = u;
    // Asked only for an agent that has usage, so an unknown one costs a single query.
    breakdown = LatestContextBreakdown(turns, bounded.ctx, workspace_id, agent_id);
    break;
  }
  // Must follow the breakdown read, which still uses bounded.ctx.
  bounded.cancel();
  // Keys sorted, as a map's.
  base::JsonWriter w;
  w.BeginObject();
  w.Key("agent_id").String(agent_id);
  w.Key("input_tokens").Int(row.input_tokens);
  if (breakdown) w.Key("latest_context_breakdown").Value(*breakdown);
  w.Key("output_tokens").Int(row.output_tokens);
  w.Key("total_tokens").Int(row.input_tokens + row.output_tokens);
  w.Key("turns").Int(row.turn_count);
  w.EndObject();
  return base::EscapeHTMLInJSON(w.str());
}

ToolRow TokenBudgetToolRow(TokenBudgetToolOptions options) {
  // Copies of the handler share this one object, and it lives as long as any of them does.
  auto shared = std::make_shared<const TokenBudgetToolOptions>(std::move(options));
  return {.name = "token_budget",
          .capability = runtime::CapRead,
          .empty_input = EmptyInput::kEmptyObject,
          .handler = [shared](ToolCall& call) { return RunTokenBudget(*shared, call); }};
}

ToolRow AuditLogToolRow(AuditLogToolOptions options) {
  auto shared = std::make_shared<const AuditLogToolOptions>(std::move(options));
  return {.name = "audit_log",
          .capability = runtime::CapRead,
          .empty_input = EmptyInput::kEmptyObject,
          .handler = [shared](ToolCall& call) { return RunAuditLog(*shared, call); }};
}

}  // namespace velmar::tools
