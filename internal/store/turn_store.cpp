/*
 * Writes finished agent turns to the turns table and reads them back as rows, counts or token
 * sums. Append fills in the id, defaults and time, inserts the row and returns the same Turn
 * without reading it again. List scans rows in the column order of its select, and the two JSON
 * functions turn results into text. Each TurnStore method runs one statement through the Store and
 * keeps nothing between calls, so they may be called in any order.
 */
#include "store/turn_store.h"

#include "base/format.h"
#include "base/json.h"
#include "store/encoding.h"

namespace velmar::store {

using base::Context;
using base::Error;

std::string TurnJson(const Turn& t) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("ID").String(t.id);
  w.Key("WorkspaceID").String(t.workspace_id);
  w.Key("AgentID").String(t.agent_id);
  w.Key("Input").String(t.input);
  w.Key("Output").String(t.output);
  w.Key("ToolCalls").String(t.tool_calls);
  w.Key("StopReason").String(t.stop_reason);
  w.Key("InputTokens").Int(t.input_tokens);
  w.Key("OutputTokens").Int(t.output_tokens);
  w.Key("ContextBreakdown").String(t.context_breakdown);
  // The JSON form carries the time as text; the struct and the table keep the Unix nanoseconds
  // that List compares before with.
  w.Key("CreatedAt").String(base::FormatRFC3339Nano(t.created_at));
  w.EndObject();
  return w.Take();
}

std::string AgentUsageJson(const AgentUsage& u) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("AgentID").String(u.agent_id);
  w.Key("TurnCount").Int(u.turn_count);
  w.Key("InputTokens").Int(u.input_tokens);
  w.Key("OutputTokens").Int(u.output_tokens);
  w.EndObject();
  return w.Take();
}

Result<Turn> TurnStore::Append(const Context& ctx, TurnAppendOptions opts) {
  // Checked before anything is moved or written; a call that lacks both ids reports workspace_id.
  if (opts.workspace_id.empty()) return RequiredError("turn", "workspace_id");
  if (opts.agent_id.empty()) return RequiredError("turn", "agent_id");
  Turn t;
  t.id = NewID();
  t.workspace_id = std::move(opts.workspace_id);
  t.agent_id = std::move(opts.agent_id);
  t.input = std::move(opts.input);
  t.output = std::move(opts.output);
  // An empty value is stored as an empty JSON array, so readers need no special case. Text that is
  // given is stored without being parsed.
  t.tool_calls = opts.tool_calls.empty() ? "[]" : std::move(opts.tool_calls);
  t.stop_reason = std::move(opts.stop_reason);
  t.input_tokens = opts.input_tokens;
  t.output_tokens = opts.output_tokens;
  t.context_breakdown = opts.context_breakdown.empty() ? "{}" : std::move(opts.context_breakdown);
  // Zero and negative times both fall back to the clock. List sorts by this value, not by the
  // order of inserts.
  t.created_at = opts.created_at > 0 ? opts.created_at : base::NowUnixNanos();
  VELMAR_TRY_WRAP(
      s_.Exec(ctx,
              "INSERT INTO turns (id, workspace_id, agent_id, input, output, tool_calls, stop_reason, "
              "input_tokens, output_tokens, context_breakdown, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              t.id, t.workspace_id, t.agent_id, t.input, t.output, t.tool_calls, t.stop_reason, t.input_tokens,
              t.output_tokens, t.context_breakdown, t.created_at),
      "store: append turn");
  return t;
}

Result<std::vector<Turn>> TurnStore::List(const Context& ctx, const TurnListOptions& opts) {
  // Both 0 and -5 give 100; a positive limit is passed on as it is.
  const int limit = opts.limit <= 0 ? 100 : opts.limit;
  constexpr const char* kSelect =
      "SELECT id, workspace_id, agent_id, input, output, tool_calls, stop_reason, input_tokens, output_tokens, "
      "context_breakdown, created_at FROM turns WHERE workspace_id = ? AND agent_id = ?";
  // The comparison is strict, so passing the created_at of a page's last turn continues after it
  // without repeating it.
  auto rows = VELMAR_TRY_WRAP(
      opts.before != 0 ? s_.Query(ctx, std::string(kSelect) + " AND created_at < ? ORDER BY created_at DESC LIMIT ?",
                                  opts.workspace_id, opts.agent_id, opts.before, limit)
                       : s_.Query(ctx, std::string(kSelect) + " ORDER BY created_at DESC LIMIT ?", opts.workspace_id,
                                  opts.agent_id, limit),
      "store: list turns");
  std::vector<Turn> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    Turn t;
    // Scan fills by position: these pointers must stay in the order of the columns in kSelect.
    if (Error err = row.Scan(&t.id, &t.workspace_id, &t.agent_id, &t.input, &t.output, &t.tool_calls,
                             &t.stop_reason, &t.input_tokens, &t.output_tokens, &t.context_breakdown,
                             &t.created_at)) {
      // The turns scanned so far travel with the error, so a caller must check the error before
      // using the list.
      return Result<std::vector<Turn>>(std::move(out), Error::Wrap("store: scan turn", err));
    }
    out.push_back(std::move(t));
  }
  return out;
}

Result<int64_t> TurnStore::CountByAgent(const Context& ctx, const std::string& workspace_id,
                                        const std::string& agent_id) {
  auto row = VELMAR_TRY_WRAP(
      s_.QueryRow(ctx, "SELECT COUNT(*) FROM turns WHERE workspace_id = ? AND agent_id = ?", workspace_id, agent_id),
      "store: count turns");
  // COUNT(*) yields a row even when nothing matches, so an unknown agent counts as 0.
  return row.Int64(0);
}

Result<int64_t> TurnStore::DeleteByAgent(const Context& ctx, const std::string& agent_id) {
  return VELMAR_TRY_WRAP(s_.Exec(ctx, "DELETE FROM turns WHERE agent_id = ?", agent_id),
                         "store: delete turns by agent");
}

Result<std::vector<AgentUsage>> TurnStore::AggregateByAgent(const Context& ctx, const std::string& workspace_id) {
  // Grouping gives rows just for agents that have turns. COALESCE turns a null sum into 0 before
  // it is scanned into an integer.
  auto rows = VELMAR_TRY_WRAP(
      s_.Query(ctx,
               "SELECT agent_id, COUNT(*), COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0) "
               "FROM turns WHERE workspace_id = ? GROUP BY agent_id",
               workspace_id),
      "store: aggregate turns");
  std::vector<AgentUsage> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    AgentUsage u;
    if (Error err = row.Scan(&u.agent_id, &u.turn_count, &u.input_tokens, &u.output_tokens)) {
      return Result<std::vector<AgentUsage>>(std::move(out), Error::Wrap("store: scan turn aggregate", err));
    }
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace velmar::store
