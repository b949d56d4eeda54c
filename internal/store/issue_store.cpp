/*
 * Builds the SQL for the issues table and turns its rows into Issue values and JSON. Reads that
 * return whole issues, and the RETURNING clause of Update, share one column list and one scan
 * function, so the two must change together. Update and the list queries assemble their statement
 * from the options given, adding each placeholder and its parameter in the same order. Errors are
 * wrapped with the step that failed, and where a missing row matters it becomes kErrIssueNotFound
 * so callers can tell it from a database failure.
 */
#include "store/issue_store.h"

#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "store/encoding.h"

namespace velmar::store {

using base::Context;
using base::Error;

namespace {

// The order here is the order ScanIssue reads. The workflow columns, depends_on and ready_at are
// left out, so an Issue never carries them.
constexpr const char* kIssueColumns =
    "id, workspace_id, title, description, status, priority, assignee_id, department_id, parent_issue_id, "
    "created_at, updated_at";

// Columns are matched by position, not by name. Swapping two text columns in only one of the two
// places would still compile and would put values in the wrong fields.
Error ScanIssue(const Row& row, Issue* out) {
  return row.Scan(&out->id, &out->workspace_id, &out->title, &out->description, &out->status, &out->priority,
                  &out->assignee_id, &out->department_id, &out->parent_issue_id, &out->created_at,
                  &out->updated_at);
}

// One row that fails to scan fails the whole call; no partial list is returned. The caller's
// scan_step names the query in the error.
Result<std::vector<Issue>> ScanIssues(const Rows& rows, std::string_view scan_step) {
  std::vector<Issue> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    Issue issue;
    VELMAR_RETURN_IF_ERROR_WRAP(ScanIssue(row, &issue), scan_step);
    out.push_back(std::move(issue));
  }
  return out;
}

// Every key is written even when its text is empty, so readers can count on all eleven being
// present.
void WriteIssue(base::JsonWriter& w, const Issue& i) {
  w.BeginObject();
  w.Key("ID").String(i.id);
  w.Key("WorkspaceID").String(i.workspace_id);
  w.Key("Title").String(i.title);
  w.Key("Description").String(i.description);
  w.Key("Status").String(i.status);
  w.Key("Priority").String(i.priority);
  w.Key("AssigneeID").String(i.assignee_id);
  w.Key("DepartmentID").String(i.department_id);
  w.Key("ParentIssueID").String(i.parent_issue_id);
  w.Key("CreatedAt").String(base::FormatRFC3339Nano(i.created_at));
  w.Key("UpdatedAt").String(base::FormatRFC3339Nano(i.updated_at));
  w.EndObject();
}

}  // namespace

std::string IssueJson(const Issue& issue) {
  base::JsonWriter w;
  WriteIssue(w, issue);
  return w.Take();
}

std::string IssueListJson(const std::vector<Issue>& issues) {
  if (issues.empty()) return "[]";
  base::JsonWriter w;
  w.BeginArray();
  for (const Issue& i : issues) WriteIssue(w, i);
  w.EndArray();
  return w.Take();
}

// The returned issue is built from the options, not read back from the table. The workflow id,
// step id and dependencies are stored but do not appear in it.
Result<Issue> IssueStore::Create(const Context& ctx, const IssueCreateOptions& opts) {
  if (opts.title.empty()) return RequiredError("issue", "title");
  if (opts.workspace_id.empty()) return RequiredError("issue", "workspace_id");
  Issue issue;
  issue.id = NewID();
  issue.workspace_id = opts.workspace_id;
  issue.title = opts.title;
  issue.description = opts.description;
  issue.status = opts.initial_status.empty() ? "open" : opts.initial_status;
  issue.priority = opts.priority.empty() ? "normal" : opts.priority;
  issue.assignee_id = opts.assignee_id;
  issue.department_id = opts.department_id;
  issue.parent_issue_id = opts.parent_issue_id;
  // One clock reading serves both fields, so a new issue has equal times and a later difference
  // means it was written again.
  issue.created_at = issue.updated_at = base::NowUnixNanos();
  // The list is encoded before the insert, so a failure here leaves no row behind. An empty list
  // is stored as the text [], not as NULL.
  auto depends_on = VELMAR_TRY_WRAP(MarshalStringList(opts.depends_on), "store: create issue depends_on");
  // ready_at is not in the column list and stays NULL until MarkReady sets it. The values bind by
  // position, so a new column needs its name, placeholder and argument at the same place.
  VELMAR_TRY_WRAP(s_.Exec(ctx,
                          "INSERT INTO issues (id, workspace_id, title, description, status, priority, assignee_id, "
                          "department_id, workflow_id, step_id, depends_on, parent_issue_id, created_at, updated_at) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          issue.id, issue.workspace_id, issue.title, issue.description, issue.status, issue.priority,
                          issue.assignee_id, issue.department_id, opts.workflow_id, opts.step_id, depends_on,
                          issue.parent_issue_id, issue.created_at, issue.updated_at),
                  "store: create issue");
  return issue;
}

Result<Issue> IssueStore::Get(const Context& ctx, const std::string& id) {
  auto row = s_.QueryRow(ctx, std::string("SELECT ") + kIssueColumns + " FROM issues WHERE id = ?", id);
  // This check must come before the general one below, or an unknown id would be reported as a
  // failed scan.
  if (base::Is(row.error(), kErrNoRows)) return Error::Of(kErrIssueNotFound);
  if (!row.ok()) return Error::Wrap("store: scan issue", row.error());
  Issue issue;
  VELMAR_RETURN_IF_ERROR_WRAP(ScanIssue(*row, &issue), "store: scan issue");
  return issue;
}

Result<Issue> IssueStore::Update(const Context& ctx, const std::string& id, const IssueUpdateOptions& opts) {
  // Only the fields the call changes are written, in one statement, so two
  // updates of different fields at once both land; the row as written
  // comes back.
  std::string set = "updated_at = ?";
  // The time is the first parameter because updated_at opens the SET list. That entry also keeps
  // the statement valid when no field changes, and such a call still moves updated_at.
  std::vector<Param> params{Param(base::NowUnixNanos())};
  // Adds a column and its value together so placeholders and parameters stay in step. A title "x"
  // and a status "done" give "updated_at = ?, title = ?, status = ?" with the time, "x" and
  // "done". The column name goes into the SQL text, so pass only literals; the value is bound.
  auto write = [&](const char* column, const std::string& value) {
    set += fmt::format(", {} = ?", column);
    params.emplace_back(value);
  };
  if (!opts.title.empty()) write("title", opts.title);
  if (!opts.description.empty()) write("description", opts.description);
  if (!opts.status.empty()) write("status", opts.status);
  if (!opts.priority.empty()) write("priority", opts.priority);
  // The flag is tested first, so it wins when an assignee is given as well.
  if (opts.clear_assignee) {
    write("assignee_id", "");
  } else if (!opts.assignee_id.empty()) {
    write("assignee_id", opts.assignee_id);
  }
  // Tests whether the option is present, not whether it is empty, so an empty text is written and
  // clears the department.
  if (opts.department_id) write("department_id", *opts.department_id);
  // The id has to be the last parameter because WHERE follows the whole SET list.
  params.emplace_back(id);
  // RETURNING hands back the row from the same statement, so no other update can slip in between
  // the write and a separate read. No row back means no issue has this id.
  auto row = s_.QueryRowParams(ctx, "UPDATE issues SET " + set + " WHERE id = ? RETURNING " + kIssueColumns, params);
  if (base::Is(row.error(), kErrNoRows)) return Error::Of(kErrIssueNotFound);
  if (!row.ok()) return Error::Wrap("store: update issue", row.error());
  Issue issue;
  VELMAR_RETURN_IF_ERROR_WRAP(ScanIssue(*row, &issue), "store: scan issue");
  return issue;
}

// Each filter that is set narrows the result with AND.
Result<std::vector<Issue>> IssueStore::List(const Context& ctx, const IssueListOptions& opts) {
  std::string sql = std::string("SELECT ") + kIssueColumns + " FROM issues WHERE workspace_id = ?";
  std::vector<Param> params{Param(opts.workspace_id)};
  if (!opts.status.empty()) {
    sql += " AND status = ?";
    params.emplace_back(opts.status);
  }
  if (!opts.assignee_id.empty()) {
    sql += " AND assignee_id = ?";
    params.emplace_back(opts.assignee_id);
  }
  if (!opts.department_id.empty()) {
    sql += " AND department_id = ?";
    params.emplace_back(opts.department_id);
  }
  // The parentheses keep the OR from undoing the filters before it. A workflow id with no row in
  // workflows fails both halves, so its issues drop out too.
  if (opts.active_workflow_only) {
    sql += " AND (workflow_id = '' OR workflow_id IN (SELECT id FROM workflows WHERE status IN "
           "('pending_approval', 'approved', 'running')))";
  }
  sql += " ORDER BY created_at DESC";
  auto rows = VELMAR_TRY_WRAP(s_.QueryParams(ctx, sql, params), "store: list issues");
  return ScanIssues(rows, "store: scan issue");
}

Error IssueStore::Delete(const Context& ctx, const std::string& id) {
  auto n = VELMAR_TRY_WRAP(s_.Exec(ctx, "DELETE FROM issues WHERE id = ?", id), "store: delete issue");
  // Exec gives the number of rows removed, and 0 means the id was unknown.
  if (n == 0) return Error::Of(kErrIssueNotFound);
  return Error();
}

Result<std::vector<Issue>> IssueStore::ListStale(const Context& ctx, const std::string& workspace_id,
                                                 const std::string& status, std::chrono::nanoseconds threshold) {
  // With a threshold of 2 hours at 10:00 the cutoff is 08:00: an issue last written at 05:00 is
  // listed, one written at exactly 08:00 is not. Update and MarkReady both move updated_at and so
  // restart the wait.
  const int64_t cutoff = base::NowUnixNanos() - threshold.count();
  std::string sql = std::string("SELECT ") + kIssueColumns + " FROM issues WHERE status = ? AND updated_at < ?";
  std::vector<Param> params{Param(status), Param(cutoff)};
  if (!workspace_id.empty()) {
    sql += " AND workspace_id = ?";
    params.emplace_back(workspace_id);
  }
  sql += " ORDER BY updated_at ASC";
  auto rows = VELMAR_TRY_WRAP(s_.QueryParams(ctx, sql, params), "store: list stale");
  return ScanIssues(rows, "store: scan stale");
}

Result<int64_t> IssueStore::CountByAssignee(const Context& ctx, const std::string& agent_id) {
  // COUNT(*) yields a row even when nothing matches, so an unknown agent gives 0 and needs no
  // missing-row case.
  auto row = VELMAR_TRY_WRAP(
      s_.QueryRow(ctx, "SELECT COUNT(*) FROM issues WHERE assignee_id = ? AND status IN ('open', 'in_progress')",
                  agent_id),
      "store: count by assignee");
  return row.Int64(0);
}

Result<IssueWorkflowMeta> IssueStore::GetWorkflowMeta(const Context& ctx, const std::string& issue_id) {
  // An issue outside any workflow returns two empty ids; only a missing issue is an error.
  auto row = s_.QueryRow(ctx, "SELECT workflow_id, step_id FROM issues WHERE id = ?", issue_id);
  if (base::Is(row.error(), kErrNoRows)) return Error::Of(kErrIssueNotFound);
  if (!row.ok()) return Error::Wrap("store: get workflow meta", row.error());
  IssueWorkflowMeta meta;
  VELMAR_RETURN_IF_ERROR_WRAP(row->Scan(&meta.workflow_id, &meta.step_id), "store: get workflow meta");
  return meta;
}

Result<std::unordered_map<std::string, std::string>> IssueStore::LoadStepStatuses(const Context& ctx,
                                                                                  const std::string& workflow_id) {
  auto rows = VELMAR_TRY_WRAP(
      s_.Query(ctx,
                "SELECT step_id, status FROM issues WHERE workflow_id = ? AND step_id <> '' "
                "ORDER BY (status <> 'cancelled'), created_at, id",
                workflow_id),
      "store: load step statuses");
  // A revision leaves cancelled issues beside the new ones under the same
  // step ids. Cancelled rows come first and times rise, so the row kept for
  // a step is its newest live issue, else its newest one.
  std::unordered_map<std::string, std::string> out;
  for (const Row& row : rows) {
    std::string step_id;
    std::string status;
    VELMAR_RETURN_IF_ERROR_WRAP(row.Scan(&step_id, &status), "store: scan step status");
    // Assignment replaces an earlier entry, and the query's order relies on that; keeping the
    // first entry would pick the oldest cancelled issue. If a step has issues cancelled at time
    // 10, done at 20 and cancelled at 30, the rows arrive as 10, 30, 20 and "done" stays.
    out[std::move(step_id)] = std::move(status);
  }
  return out;
}

Error IssueStore::MarkReady(const Context& ctx, const std::string& issue_id) {
  const int64_t now = base::NowUnixNanos();
  // COALESCE keeps a ready_at that is already set, while status and updated_at are written each
  // time. The row count is not checked, so an unknown id succeeds without changing anything.
  VELMAR_TRY_WRAP(
      s_.Exec(ctx, "UPDATE issues SET status = 'open', ready_at = COALESCE(ready_at, ?), updated_at = ? WHERE id = ?",
              now, now, issue_id),
      "store: mark ready");
  return Error();
}

}  // namespace velmar::store
