/*
 * Keeps goals and their links to issues in SQL tables and writes goals out as JSON. Goal rows pass
 * through one shared column list and one scan function, so reads and updates return the same
 * shape. Links sit in their own table, goal_issues, and progress is counted from them when asked
 * for rather than saved with the goal. Deleting goals therefore removes their links as well.
 */
#include "store/goal_store.h"

#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "store/encoding.h"

namespace velmar::store {

using base::Context;
using base::Error;

namespace {

// Shared by Get, List and the RETURNING clause of Update. The order must match ScanGoal, which
// reads by position; add or move a column in both places together.
constexpr const char* kGoalColumns =
    "id, workspace_id, title, description, status, target_date, owner_agent_id, created_at, updated_at";

// Fills only the stored columns. The issue counts and progress are not in the row and stay as they
// were in the Goal passed in.
Error ScanGoal(const Row& row, Goal* out) {
  return row.Scan(&out->id, &out->workspace_id, &out->title, &out->description, &out->status, &out->target_date,
                  &out->owner_agent_id, &out->created_at, &out->updated_at);
}

void WriteGoal(base::JsonWriter& w, const Goal& g) {
  w.BeginObject();
  w.Key("ID").String(g.id);
  w.Key("WorkspaceID").String(g.workspace_id);
  w.Key("Title").String(g.title);
  w.Key("Description").String(g.description);
  w.Key("Status").String(g.status);
  // A goal without a target date still gets the key, with null, unlike the counts below, which are
  // dropped when zero.
  if (g.target_date) {
    w.Key("TargetDate").String(base::FormatRFC3339Nano(*g.target_date));
  } else {
    w.Key("TargetDate").Null();
  }
  w.Key("OwnerAgentID").String(g.owner_agent_id);
  w.Key("CreatedAt").String(base::FormatRFC3339Nano(g.created_at));
  w.Key("UpdatedAt").String(base::FormatRFC3339Nano(g.updated_at));
  // Zero counts are left out: a goal with 4 linked issues and none done writes IssueCount 4 but no
  // DoneIssueCount and no Progress. A reader has to take a missing key as 0.
  if (g.issue_count != 0) w.Key("IssueCount").Int(g.issue_count);
  if (g.done_issue_count != 0) w.Key("DoneIssueCount").Int(g.done_issue_count);
  if (g.progress != 0) w.Key("Progress").Int(g.progress);
  w.EndObject();
}

}  // namespace

std::string GoalJson(const Goal& goal) {
  base::JsonWriter w;
  WriteGoal(w, goal);
  return w.Take();
}

std::string GoalListJson(const std::vector<Goal>& goals) {
  if (goals.empty()) return "[]";
  base::JsonWriter w;
  w.BeginArray();
  for (const Goal& g : goals) WriteGoal(w, g);
  w.EndArray();
  return w.Take();
}

Result<Goal> GoalStore::Create(const Context& ctx, const GoalCreateOptions& opts) {
  // The title is checked first, so a call missing both fields hears about the title.
  if (opts.title.empty()) return RequiredError("goal", "title");
  if (opts.workspace_id.empty()) return RequiredError("goal", "workspace_id");
  Goal goal;
  goal.id = NewID();
  goal.workspace_id = opts.workspace_id;
  goal.title = opts.title;
  goal.description = opts.description;
  // Fixed here and not taken from the options: each goal starts out active.
  goal.status = "active";
  goal.target_date = opts.target_date;
  goal.owner_agent_id = opts.owner_agent_id;
  // One clock reading for both fields, so a goal that was never updated has equal times.
  goal.created_at = goal.updated_at = base::NowUnixNanos();
  VELMAR_TRY_WRAP(
      s_.Exec(ctx,
              "INSERT INTO goals (id, workspace_id, title, description, status, target_date, owner_agent_id, "
              "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
              goal.id, goal.workspace_id, goal.title, goal.description, goal.status, goal.target_date,
              goal.owner_agent_id, goal.created_at, goal.updated_at),
      "store: create goal");
  // This is the goal built above, not one read back from the table.
  return goal;
}

Result<Goal> GoalStore::Get(const Context& ctx, const std::string& id) {
  auto row = s_.QueryRow(ctx, std::string("SELECT ") + kGoalColumns + " FROM goals WHERE id = ?", id);
  // Checked before the general failure, so that callers can tell a missing goal from a database
  // error.
  if (base::Is(row.error(), kErrNoRows)) return Error::Of(kErrGoalNotFound);
  if (!row.ok()) return Error::Wrap("store: scan goal", row.error());
  Goal goal;
  VELMAR_RETURN_IF_ERROR_WRAP(ScanGoal(*row, &goal), "store: scan goal");
  return goal;
}

// An empty string or an absent target date means "leave as it is", so this call can set a field
// but not clear it. With no fields given it still moves updated_at and returns the goal.
Result<Goal> GoalStore::Update(const Context& ctx, const std::string& id, const GoalUpdateOptions& opts) {
  // Only the fields the call changes are written, in one statement, so two
  // updates of different fields at once both land.
  std::string set = "updated_at = ?";
  // Values are bound by position, so they must be pushed in the order their placeholders appear.
  // Changing title and status gives "updated_at = ?, title = ?, status = ?" with the parameters
  // time, title, status and then id.
  std::vector<Param> params{Param(base::NowUnixNanos())};
  // The column name becomes part of the SQL text, so pass only literals here; the value travels as
  // a bound parameter.
  auto write = [&](const char* column, Param value) {
    set += fmt::format(", {} = ?", column);
    params.push_back(std::move(value));
  };
  if (!opts.title.empty()) write("title", opts.title);
  if (!opts.description.empty()) write("description", opts.description);
  if (!opts.status.empty()) write("status", opts.status);
  if (!opts.owner_agent_id.empty()) write("owner_agent_id", opts.owner_agent_id);
  if (opts.target_date) write("target_date", *opts.target_date);
  // The id goes last because the WHERE placeholder follows all those in the SET list.
  params.emplace_back(id);
  // RETURNING hands back the changed row from the same statement, so no second read is needed, and
  // no row means that no goal has this id.
  auto row = s_.QueryRowParams(ctx, "UPDATE goals SET " + set + " WHERE id = ? RETURNING " + kGoalColumns, params);
  if (base::Is(row.error(), kErrNoRows)) return Error::Of(kErrGoalNotFound);
  if (!row.ok()) return Error::Wrap("store: update goal", row.error());
  Goal goal;
  VELMAR_RETURN_IF_ERROR_WRAP(ScanGoal(*row, &goal), "store: scan goal");
  return goal;
}

// Newest goals first, without progress; ListWithProgress adds that. A workspace with no goals
// gives an empty list, not an error.
Result<std::vector<Goal>> GoalStore::List(const Context& ctx, const std::string& workspace_id) {
  auto rows = VELMAR_TRY_WRAP(s_.Query(ctx,
                                       std::string("SELECT ") + kGoalColumns +
                                           " FROM goals WHERE workspace_id = ? "
                                           "ORDER BY created_at DESC",
                                       workspace_id),
                              "store: list goals");
  std::vector<Goal> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    Goal goal;
    VELMAR_RETURN_IF_ERROR_WRAP(ScanGoal(row, &goal), "store: scan goal");
    out.push_back(std::move(goal));
  }
  return out;
}

// The inner join counts only links whose issue still exists, and only the status 'done' counts as
// finished.
Result<GoalStore::ProgressCounts> GoalStore::CountProgress(const Context& ctx, const std::string& goal_id) {
  auto row = VELMAR_TRY_WRAP(
      s_.QueryRow(ctx,
                  "SELECT COUNT(*), SUM(CASE WHEN i.status = 'done' THEN 1 ELSE 0 END) FROM goal_issues gi "
                  "JOIN issues i ON i.id = gi.issue_id WHERE gi.goal_id = ?",
                  goal_id),
      "store: goal progress");
  return ProgressCounts{row.Int64(0), row.Int64(1)};  // SUM over no rows is NULL, read as 0
}

// Runs the list query and then one count query for each goal, so the cost grows with the number of
// goals. A failed count fails the whole call.
Result<std::vector<Goal>> GoalStore::ListWithProgress(const Context& ctx, const std::string& workspace_id) {
  std::vector<Goal> goals = VELMAR_TRY(List(ctx, workspace_id));
  for (Goal& goal : goals) {
    const ProgressCounts counts = VELMAR_TRY(CountProgress(ctx, goal.id));
    goal.issue_count = counts.linked;
    goal.done_issue_count = counts.done;
    // The division rounds down: 2 of 3 done gives 200 / 3 = 66, and 100 appears only when every
    // linked issue is done. The check avoids dividing by zero and leaves progress untouched for a
    // goal without issues.
    if (counts.linked > 0) goal.progress = counts.done * 100 / counts.linked;
  }
  return goals;
}

Error GoalStore::Delete(const Context& ctx, const std::string& id) {
  VELMAR_TRY_WRAP(s_.Exec(ctx, "DELETE FROM goal_issues WHERE goal_id = ?", id), "store: delete goal links");
  auto n = VELMAR_TRY_WRAP(s_.Exec(ctx, "DELETE FROM goals WHERE id = ?", id), "store: delete goal");
  // The goal row alone decides the result; how many links were removed does not matter.
  if (n == 0) return Error::Of(kErrGoalNotFound);
  return Error();
}

Result<int64_t> GoalStore::DeleteByAgent(const Context& ctx, const std::string& agent_id) {
  // Goals created without an owner are stored with an empty owner_agent_id, so an empty id here
  // would match and delete them all.
  if (agent_id.empty()) return RequiredError("goal", "agent_id");
  // The links must go first: the subquery finds them through the goals' owner, and once the goals
  // are deleted it would match nothing.
  VELMAR_TRY_WRAP(
      s_.Exec(ctx, "DELETE FROM goal_issues WHERE goal_id IN (SELECT id FROM goals WHERE owner_agent_id = ?)",
              agent_id),
      "store: delete goal links by agent");
  // The count returned is of goals, not links, and 0 is a normal result for an agent that owns
  // none.
  return VELMAR_TRY_WRAP(s_.Exec(ctx, "DELETE FROM goals WHERE owner_agent_id = ?", agent_id),
                         "store: delete goals by agent");
}

// Linking the same pair again succeeds, changes nothing and keeps the first linked_at.
Error GoalStore::LinkIssue(const Context& ctx, const std::string& goal_id, const std::string& issue_id) {
  VELMAR_TRY_WRAP(s_.Exec(ctx,
                          "INSERT INTO goal_issues (goal_id, issue_id, linked_at) VALUES (?, ?, ?) "
                          "ON CONFLICT (goal_id, issue_id) DO NOTHING",
                          goal_id, issue_id, base::NowUnixNanos()),
                  "store: link issue");
  return Error();
}

// Removing a link that does not exist also succeeds, since the number of deleted rows is not
// checked.
Error GoalStore::UnlinkIssue(const Context& ctx, const std::string& goal_id, const std::string& issue_id) {
  VELMAR_TRY_WRAP(s_.Exec(ctx, "DELETE FROM goal_issues WHERE goal_id = ? AND issue_id = ?", goal_id, issue_id),
                  "store: unlink issue");
  return Error();
}

// Sorted by when the issues were created, not by when they were linked. The selected columns and
// the Scan arguments below are matched by position and must change together.
Result<std::vector<Issue>> GoalStore::IssuesForGoal(const Context& ctx, const std::string& goal_id) {
  auto rows = VELMAR_TRY_WRAP(
      s_.Query(ctx,
               "SELECT i.id, i.workspace_id, i.title, i.description, i.status, i.priority, i.assignee_id, "
               "i.created_at, i.updated_at FROM issues i JOIN goal_issues gi ON gi.issue_id = i.id "
               "WHERE gi.goal_id = ? ORDER BY i.created_at DESC",
               goal_id),
      "store: issues for goal");
  std::vector<Issue> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    Issue i;
    VELMAR_RETURN_IF_ERROR_WRAP(row.Scan(&i.id, &i.workspace_id, &i.title, &i.description, &i.status, &i.priority,
                                         &i.assignee_id, &i.created_at, &i.updated_at),
                                "store: scan issue");
    out.push_back(std::move(i));
  }
  return out;
}

}  // namespace velmar::store
