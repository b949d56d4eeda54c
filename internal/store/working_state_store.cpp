#include "store/working_state_store.h"

#include "base/format.h"

namespace velmar::store {

using base::Context;
using base::Error;

namespace {

Error CheckKey(const std::string& workspace_id, const std::string& agent_id) {
  if (workspace_id.empty()) return RequiredError("working state", "workspace_id");
  if (agent_id.empty()) return RequiredError("working state", "agent_id");
  return Error();
}

}  // namespace

Result<WorkingState> WorkingStateStore::Get(const Context& ctx, const std::string& workspace_id,
                                            const std::string& agent_id) {
  VELMAR_CHECK(CheckKey(workspace_id, agent_id));
  auto row = s_.QueryRow(ctx,
                         "SELECT workspace_id, agent_id, current_goal, current_work, recent_decisions, "
                         "open_questions, next_actions, source, updated_at FROM agent_working_states "
                         "WHERE workspace_id = ? AND agent_id = ?",
                         workspace_id, agent_id);
  if (!row.ok()) return row.error();
  WorkingState st;
  VELMAR_CHECK(row->Scan(&st.workspace_id, &st.agent_id, &st.current_goal, &st.current_work,
                         &st.recent_decisions, &st.open_questions, &st.next_actions, &st.source, &st.updated_at));
  return st;
}

Result<WorkingState> WorkingStateStore::Upsert(const Context& ctx, const WorkingStateUpdateOpts& opts) {
  VELMAR_CHECK(CheckKey(opts.workspace_id, opts.agent_id));
  const int64_t now = base::NowUnixNanos();
  WorkingState st;
  auto stored = Get(ctx, opts.workspace_id, opts.agent_id);
  if (stored.ok()) {
    st = std::move(*stored);
  } else if (base::Is(stored.error(), kErrNoRows)) {
    st.workspace_id = opts.workspace_id;
    st.agent_id = opts.agent_id;
  } else {
    return stored.error();
  }
  if (opts.current_goal) st.current_goal = *opts.current_goal;
  if (opts.current_work) st.current_work = *opts.current_work;
  if (opts.recent_decisions) st.recent_decisions = *opts.recent_decisions;
  if (opts.open_questions) st.open_questions = *opts.open_questions;
  if (opts.next_actions) st.next_actions = *opts.next_actions;
  if (!opts.source.empty()) st.source = opts.source;
  st.updated_at = now;
  auto r = s_.Exec(ctx,
                   "INSERT INTO agent_working_states (workspace_id, agent_id, current_goal, current_work, "
                   "recent_decisions, open_questions, next_actions, source, updated_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (workspace_id, agent_id) DO UPDATE SET "
                   "current_goal = EXCLUDED.current_goal, current_work = EXCLUDED.current_work, "
                   "recent_decisions = EXCLUDED.recent_decisions, open_questions = EXCLUDED.open_questions, "
                   "next_actions = EXCLUDED.next_actions, source = EXCLUDED.source, "
                   "updated_at = EXCLUDED.updated_at",
                   st.workspace_id, st.agent_id, st.current_goal, st.current_work, st.recent_decisions,
                   st.open_questions, st.next_actions, st.source, st.updated_at);
  if (!r.ok()) return Error::Wrap("store: upsert working state", r.error());
  return st;
}

}  // namespace velmar::store
