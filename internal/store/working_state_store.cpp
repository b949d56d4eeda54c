/*
 * Keeps one working-state row per agent and workspace, with a read and a partial write. Both paths
 * check the key first, run a single SQL statement and scan the same nine columns into a
 * WorkingState. The column lists and the Scan arguments are matched by position, so a new column
 * has to go into all of them in the same place.
 */
#include "store/working_state_store.h"

#include <fmt/format.h>

#include "base/format.h"

namespace velmar::store {

using base::Context;
using base::Error;

namespace {

// Checks the workspace first, so when both are empty the error names workspace_id. A default Error
// means success.
Error CheckKey(const std::string& workspace_id, const std::string& agent_id) {
  if (workspace_id.empty()) return RequiredError("working state", "workspace_id");
  if (agent_id.empty()) return RequiredError("working state", "agent_id");
  return Error();
}

}  // namespace

Result<WorkingState> WorkingStateStore::Get(const Context& ctx, const std::string& workspace_id,
                                            const std::string& agent_id) {
  VELMAR_RETURN_IF_ERROR(CheckKey(workspace_id, agent_id));
  // Errors from the query and the scan go back without added context, unlike in Upsert.
  auto row = VELMAR_TRY(s_.QueryRow(ctx,
                                    "SELECT workspace_id, agent_id, current_goal, current_work, recent_decisions, "
                                    "open_questions, next_actions, source, updated_at FROM agent_working_states "
                                    "WHERE workspace_id = ? AND agent_id = ?",
                                    workspace_id, agent_id));
  WorkingState st;
  VELMAR_RETURN_IF_ERROR(row.Scan(&st.workspace_id, &st.agent_id, &st.current_goal, &st.current_work,
                                  &st.recent_decisions, &st.open_questions, &st.next_actions, &st.source,
                                  &st.updated_at));
  return st;
}

Result<WorkingState> WorkingStateStore::Upsert(const Context& ctx, const WorkingStateUpdateOptions& opts) {
  VELMAR_RETURN_IF_ERROR(CheckKey(opts.workspace_id, opts.agent_id));
  const int64_t now = base::NowUnixNanos();
  // One statement that overwrites only the fields the call gives, so two
  // callers changing different fields at once both keep theirs; the row
  // as written comes back.
  std::string set = "updated_at = EXCLUDED.updated_at";
  // Column names become part of the SQL text, so pass only literals; the values stay bound
  // parameters. With only current_work given, the list reads "updated_at = EXCLUDED.updated_at,
  // current_work = EXCLUDED.current_work".
  auto keep_or_write = [&set](const char* column, bool present) {
    if (present) set += fmt::format(", {0} = EXCLUDED.{0}", column);
  };
  // Presence decides, not content: a field given as an empty string overwrites the stored text
  // with nothing.
  keep_or_write("current_goal", opts.current_goal.has_value());
  keep_or_write("current_work", opts.current_work.has_value());
  keep_or_write("recent_decisions", opts.recent_decisions.has_value());
  keep_or_write("open_questions", opts.open_questions.has_value());
  keep_or_write("next_actions", opts.next_actions.has_value());
  // The source is a plain string, so empty means keep, and a stored source cannot be cleared this
  // way.
  keep_or_write("source", !opts.source.empty());
  // Fields not given are bound as empty strings. A new row stores them as such; on conflict they
  // have no effect, because the update list does not name their columns.
  auto row = VELMAR_TRY_WRAP(
      s_.QueryRow(ctx,
                  "INSERT INTO agent_working_states (workspace_id, agent_id, current_goal, current_work, "
                  "recent_decisions, open_questions, next_actions, source, updated_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (workspace_id, agent_id) DO UPDATE SET " +
                      set +
                      " RETURNING workspace_id, agent_id, current_goal, current_work, recent_decisions, "
                      "open_questions, next_actions, source, updated_at",
                  opts.workspace_id, opts.agent_id, opts.current_goal.value_or(""), opts.current_work.value_or(""),
                  opts.recent_decisions.value_or(""), opts.open_questions.value_or(""), opts.next_actions.value_or(""),
                  opts.source, now),
      "store: upsert working state");
  WorkingState st;
  VELMAR_RETURN_IF_ERROR_WRAP(
      row.Scan(&st.workspace_id, &st.agent_id, &st.current_goal, &st.current_work, &st.recent_decisions,
               &st.open_questions, &st.next_actions, &st.source, &st.updated_at),
      "store: upsert working state");
  return st;
}

}  // namespace velmar::store
