/*
 * Moves workflow records between memory and the table workflows, and turns steps into rows of the
 * issue store. Create, Get, List and Update first take the tenant from the context and bind it
 * into their SQL, so a record is reached only under its own tenant. Reads rebuild a record in
 * three stages: the scanned columns, then the step to issue map from the issues table, then the
 * steps parsed from yaml_spec, which also prune that map. The issue half creates one blocked issue
 * per step and later sets its assignee or status by issue id.
 */
#include "workflow/workflow_store.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"

namespace velmar::workflow {

namespace {

// ScanWorkflowRow reads these columns by position, so a column added or moved here must change
// there too.
constexpr const char* kWorkflowColumns =
    "id, tenant_id, goal_id, template_id, title, yaml_spec, status, approved_by, rejection_reason, created_at, "
    "approved_at";

// approved_at passes through a local integer because the column holds 0 for no approval time while
// the record holds an optional: 555 comes back as 555, and 0 leaves the field empty.
base::Error ScanWorkflowRow(const store::Row& row, Workflow* wf) {
  int64_t approved_at = 0;
  VELMAR_RETURN_IF_ERROR(row.Scan(&wf->id, &wf->tenant_id, &wf->goal_id, &wf->template_id, &wf->title,
                                  &wf->yaml_spec, &wf->status, &wf->approved_by, &wf->rejection_reason,
                                  &wf->created_at, &approved_at));
  if (approved_at != 0) wf->approved_at = approved_at;
  return {};
}

// Steps from the stored YAML; a text that no longer parses leaves none.
// The issues of steps that a revision removed (cancelled then) are not the
// workflow's any more and are left out.
void FillWorkflowSteps(Workflow* wf) {
  // step_issues must already be filled when this runs, since the pruning below works on it. If the
  // text does not parse, the early return leaves that map whole. With steps a and b and issues for
  // a, b and gone, only the entries of a and b stay.
  base::Result<Workflow> parsed = Parse(wf->yaml_spec);
  if (!parsed.ok()) return;
  wf->steps = parsed->steps;
  std::set<std::string> ids;
  for (const Step& step : wf->steps) ids.insert(step.id);
  std::erase_if(wf->step_issues, [&ids](const auto& entry) { return !ids.count(entry.first); });
}

base::Result<std::string> WorkflowStoreTenant(const base::Context& ctx) {
  base::Result<std::string> tid = store::TenantIDFromContext(ctx);
  if (!tid.ok()) return base::Error::Wrap("workflow store", tid.error());
  return tid;
}

// An error without the unique-violation kind still counts when its lower-cased message contains
// either phrase, so "UNIQUE constraint failed" matches too.
bool IsUniqueViolationText(const base::Error& err) {
  if (err.Is(store::kErrUniqueViolation)) return true;
  std::string lower = err.Message();
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char can give for bytes outside ASCII.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("unique constraint") != std::string::npos || lower.find("duplicate key") != std::string::npos;
}

}  // namespace

base::Error SQLStore::Create(const base::Context& ctx, const Workflow& wf_in) {
  const std::string tid = VELMAR_TRY(WorkflowStoreTenant(ctx));
  Workflow wf = wf_in;
  // Only an empty tenant is filled in, and on the local copy, so the caller's record stays as it
  // was. Under context t1 an empty field is stored as t1, while t2 is refused before any SQL runs.
  if (wf.tenant_id.empty()) wf.tenant_id = tid;
  if (wf.tenant_id != tid) {
    return base::Error::New(
        fmt::format("workflow store: tenant mismatch (ctx={} wf={})", base::Quote(tid), base::Quote(wf.tenant_id)));
  }
  base::Result<int64_t> r = db_.Exec(
      ctx,
      "INSERT INTO workflows (id, tenant_id, goal_id, template_id, title, yaml_spec, status, approved_by, "
      "rejection_reason, created_at, approved_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      wf.id, wf.tenant_id, wf.goal_id, wf.template_id, wf.title, wf.yaml_spec, wf.status, wf.approved_by,
      wf.rejection_reason, wf.created_at, wf.approved_at.value_or(0));
  if (!r.ok()) {
    // No lookup precedes the insert; a taken id shows up only as the database's refusal, which
    // becomes the kind that callers match.
    if (IsUniqueViolationText(r.error())) return base::Error::Of(kErrDuplicateID);
    return base::Error::Wrap("workflow store: create", r.error());
  }
  return {};
}

base::Result<std::map<std::string, std::string>> SQLStore::StepIssues(const base::Context& ctx,
                                                                     const std::string& id) {
  // Cancelled rows first, then oldest first: the last row read for a step is
  // its newest live issue, else its newest one.
  auto rows = VELMAR_TRY_WRAP(db_.Query(ctx,
                                        "SELECT step_id, id FROM issues WHERE workflow_id = ? AND step_id <> '' "
                                        "ORDER BY (status <> 'cancelled'), created_at, id",
                                        id),
                              "workflow store: get step_issues");
  std::map<std::string, std::string> out;
  for (const store::Row& row : rows) {
    std::string step_id;
    std::string issue_id;
    VELMAR_RETURN_IF_ERROR_WRAP(row.Scan(&step_id, &issue_id), "workflow store: get step_issues");
    // Plain assignment overwrites, so the row order decides the result; emplace would keep the
    // first row instead. For a done issue created at 10 and a cancelled one at 20, the sort key is
    // 1 for the done row and 0 for the cancelled one, so the done issue is read last and stays.
    out[std::move(step_id)] = std::move(issue_id);
  }
  return out;
}

base::Result<Workflow> SQLStore::Get(const base::Context& ctx, const std::string& id) {
  const std::string tid = VELMAR_TRY(WorkflowStoreTenant(ctx));
  // With the tenant in the WHERE clause, another tenant's id gives the same kErrNotFound as an id
  // that does not exist.
  base::Result<store::Row> row = db_.QueryRow(
      ctx, std::string("SELECT ") + kWorkflowColumns + " FROM workflows WHERE id = ? AND tenant_id = ?", id, tid);
  if (!row.ok()) {
    if (row.error().Is(store::kErrNoRows)) return base::Error::Of(kErrNotFound);
    return base::Error::Wrap("workflow store: scan", row.error());
  }
  Workflow wf;
  VELMAR_RETURN_IF_ERROR_WRAP(ScanWorkflowRow(*row, &wf), "workflow store: scan");
  wf.step_issues = VELMAR_TRY(StepIssues(ctx, wf.id));
  FillWorkflowSteps(&wf);
  return wf;
}

base::Result<std::vector<Workflow>> SQLStore::List(const base::Context& ctx, const ListFilter& filter) {
  const std::string tid = VELMAR_TRY(WorkflowStoreTenant(ctx));
  std::string sql = std::string("SELECT ") + kWorkflowColumns + " FROM workflows WHERE tenant_id = ?";
  // Placeholders are matched by position, so each filter below must append its SQL and its
  // parameters together, in the same order. The tenant always comes first.
  std::vector<store::Param> params{tid};
  if (!filter.status.empty()) {
    sql += " AND status = ?";
    params.emplace_back(filter.status);
  }
  // Filters are joined with AND, so a status outside statuses selects nothing. An empty list must
  // be skipped here, or the SQL would read IN () with nothing in it.
  if (!filter.statuses.empty()) {
    sql += " AND status IN (";
    for (size_t i = 0; i < filter.statuses.size(); ++i) {
      sql += i == 0 ? "?" : ", ?";
      params.emplace_back(filter.statuses[i]);
    }
    sql += ")";
  }
  if (!filter.goal_id.empty()) {
    sql += " AND goal_id = ?";
    params.emplace_back(filter.goal_id);
  }
  if (!filter.template_id.empty()) {
    sql += " AND template_id = ?";
    params.emplace_back(filter.template_id);
  }
  if (!filter.query.empty()) {
    sql += " AND (id LIKE ? OR title LIKE ?)";
    params.emplace_back("%" + filter.query + "%");
    params.emplace_back("%" + filter.query + "%");
  }
  // Zero or a negative value means no bound on that side; both bounds include their own value.
  if (filter.created_from > 0) {
    sql += " AND created_at >= ?";
    params.emplace_back(filter.created_from);
  }
  if (filter.created_to > 0) {
    sql += " AND created_at <= ?";
    params.emplace_back(filter.created_to);
  }
  sql += " ORDER BY created_at DESC";
  auto rows = VELMAR_TRY_WRAP(db_.QueryParams(ctx, sql, params), "workflow store: list");
  std::vector<Workflow> out;
  for (const store::Row& row : rows) {
    Workflow wf;
    VELMAR_RETURN_IF_ERROR_WRAP(ScanWorkflowRow(row, &wf), "workflow store: scan");
    out.push_back(std::move(wf));
  }
  // Each listed workflow costs one more query for its issues, and a failure in one of them fails
  // the whole list.
  for (Workflow& wf : out) {
    wf.step_issues = VELMAR_TRY(StepIssues(ctx, wf.id));
    FillWorkflowSteps(&wf);
  }
  return out;
}

base::Error SQLStore::Update(const base::Context& ctx, const Workflow& wf) {
  const std::string tid = VELMAR_TRY(WorkflowStoreTenant(ctx));
  // The tenant bound here is the context's, not wf.tenant_id, so a record read under t1 and
  // written under t2 changes no row and ends as kErrNotFound.
  int64_t changed = VELMAR_TRY_WRAP(
      db_.Exec(ctx,
               "UPDATE workflows SET goal_id = ?, template_id = ?, title = ?, yaml_spec = ?, status = ?, "
               "approved_by = ?, rejection_reason = ?, approved_at = ? WHERE id = ? AND tenant_id = ?",
               wf.goal_id, wf.template_id, wf.title, wf.yaml_spec, wf.status, wf.approved_by, wf.rejection_reason,
               wf.approved_at.value_or(0), wf.id, tid),
      "workflow store: update");
  if (changed == 0) return base::Error::Of(kErrNotFound);
  return {};
}

// ---- Step issues ----

SQLIssueOps::SQLIssueOps(store::IssueStore* issues, std::string workspace_id)
    : issues_(issues), workspace_id_(std::move(workspace_id)) {
  if (issues_ == nullptr) {
    std::fputs("workflow: NewSQLIssueOps: issues nil\n", stderr);
    std::abort();
  }
  // The member is tested rather than the parameter, which has been moved from by now.
  if (workspace_id_.empty()) {
    std::fputs("workflow: NewSQLIssueOps: workspaceID empty\n", stderr);
    std::abort();
  }
}

// Spellings are compared exactly: "P2", an empty text, "High" and "urgent" all fall through to
// normal.
std::string MapPriority(std::string_view priority) {
  if (priority == "P0" || priority == "p0" || priority == "critical") return "critical";
  if (priority == "P1" || priority == "p1" || priority == "high") return "high";
  if (priority == "P3" || priority == "p3" || priority == "low") return "low";
  return "normal";
}

std::string StepDescription(const Workflow& wf, const Step& step) {
  std::string out = "워크플로우: " + wf.title + " (id=" + wf.id + ")\nstep: " + step.id;
  if (!step.depends_on.empty()) {
    out += " ← ";
    // The left arrow comes once and " -> " stands between dependencies, in their stored order:
    // review with draft and art gives "step: review ← draft -> art".
    for (size_t i = 0; i < step.depends_on.size(); ++i) out += (i == 0 ? "" : " -> ") + step.depends_on[i];
  }
  if (step.estimated_minutes > 0) out += "\n예상: " + std::to_string(step.estimated_minutes) + "분";
  return out;
}

base::Result<std::map<std::string, std::string>> SQLIssueOps::CreateBatch(const base::Context& ctx,
                                                                          const Workflow* wf) {
  if (wf == nullptr) return base::Error::New("workflow issueops: nil workflow");
  std::map<std::string, std::string> out;
  for (const Step& step : wf->steps) {
    store::IssueCreateOptions opts;
    opts.workspace_id = workspace_id_;
    opts.title = step.title;
    opts.description = StepDescription(*wf, step);
    opts.priority = MapPriority(step.priority);
    // Only a department assignee is carried into the issue. A step given to a role or a class
    // leaves this empty, and the agent is set later through SetAssignee.
    opts.department_id = step.assignee_dept;
    opts.workflow_id = wf->id;
    opts.step_id = step.id;
    opts.depends_on = step.depends_on;
    // Steps without dependencies start blocked as well; an issue opens only through a later status
    // change.
    opts.initial_status = "blocked";
    base::Result<store::Issue> issue = issues_->Create(ctx, opts);
    if (!issue.ok()) {
      return base::Error::Wrap(fmt::format("workflow issueops: create step {}", base::Quote(step.id)), issue.error());
    }
    out[step.id] = issue->id;
  }
  return out;
}

base::Result<std::unordered_map<std::string, std::string>> SQLIssueOps::LoadStepStatuses(
    const base::Context& ctx, const std::string& workflow_id) {
  // The result covers the step ids found on the issues, not those in the YAML, so a step that a
  // revision removed can still appear here although Get drops it.
  return issues_->LoadStepStatuses(ctx, workflow_id);
}

base::Error SQLIssueOps::SetAssignee(const base::Context& ctx, const std::string& issue_id,
                                     const std::string& agent_id) {
  if (issue_id.empty()) return base::Error::New("workflow issueops: empty issue id");
  store::IssueUpdateOptions opts;
  opts.assignee_id = agent_id;
  base::Result<store::Issue> r = issues_->Update(ctx, issue_id, opts);
  if (!r.ok()) return base::Error::Wrap("workflow issueops: set assignee", r.error());
  return {};
}

base::Error SQLIssueOps::SetStatus(const base::Context& ctx, const std::string& issue_id, const std::string& status) {
  if (issue_id.empty()) return base::Error::New("workflow issueops: empty issue id");
  // Opening goes through MarkReady, which also records the ready time; a plain status update would
  // bypass that call. Its error is returned without the prefix added below.
  if (status == "open") return issues_->MarkReady(ctx, issue_id);
  store::IssueUpdateOptions opts;
  opts.status = status;
  base::Result<store::Issue> r = issues_->Update(ctx, issue_id, opts);
  if (!r.ok()) return base::Error::Wrap("workflow issueops: set status " + status, r.error());
  return {};
}

}  // namespace velmar::workflow
