/*
 * Lets agents create, list and update issues in the store, and passes word on when one is
 * finished. IssueToolRows binds each Run function to one shared, read-only set of options; a call
 * decodes its input, then works on a copy of the store handle. The workspace for creating and
 * listing comes from the options. Setting an issue to "done" has two further effects after the
 * store has accepted it: an event on the bus, and a turn fired at the assignee of the parent
 * issue. Neither can turn the update into an error.
 */
#include "tools/issues/issue_tools.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <limits>

#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "events/event_bus.h"
#include "issuescout/issue_scout.h"
#include "runtime/turn_context.h"

namespace velmar::tools {

namespace {

using IssueToolsShared = std::shared_ptr<const IssueToolOptions>;

constexpr int64_t kIssueToolNanosPerHour = int64_t{3600} * 1'000'000'000;
// Three days; used when the threshold is missing, unreadable, zero or negative.
constexpr int64_t kDefaultStuckHours = 72;
// The longest threshold a duration in nanoseconds holds: larger inputs are
// taken as this, never overflowed.
constexpr int64_t kMaxStuckHours = std::numeric_limits<int64_t>::max() / kIssueToolNanosPerHour;
// The description in a parent notice is cut at this many bytes.
constexpr size_t kNoticeSummaryBytes = 200;

// Answers with a copy, since the shared options are const, and names the calling tool in the error
// when no store is configured.
base::Result<store::IssueStore> IssueStoreOf(const IssueToolOptions& options, const char* tool) {
  if (!options.issues) return base::Error::New(fmt::format("{}: issue store unavailable", tool));
  return *options.issues;
}

// The creation date as the daemon's local calendar shows it.
std::string LocalIssueDate(int64_t unix_nanos) {
  // The first ten characters of the timestamp are its date, as in 2024-07-01.
  return base::FormatRFC3339(unix_nanos, base::Zone::kLocal).substr(0, 10);
}

// The title is checked before the store, so a call lacking both is told about the title. The
// answer prints title and priority from the issue the store returned, not from the input.
base::Result<std::string> RunCreateIssue(const IssueToolOptions& options, ToolCall& call) {
  std::string title;
  store::IssueCreateOptions create;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("title", &title)
                             .String("description", &create.description)
                             .String("priority", &create.priority)
                             .String("assignee_id", &create.assignee_id)
                             .String("department_id", &create.department_id)
                             .Decoded());
  if (title.empty()) return base::Error::New("create_issue: title is required");
  store::IssueStore issues = VELMAR_TRY(IssueStoreOf(options, "create_issue"));
  create.workspace_id = options.workspace_id;
  create.title = title;
  store::Issue issue = VELMAR_TRY_WRAP(issues.Create(call.ctx(), create), "create_issue");
  return fmt::format("Issue created: id={} title={} status=open priority={}", issue.id, base::Quote(issue.title),
                     issue.priority);
}

// Does no checks of its own on the finding or the store; both go to issuescout::Create, whose
// error is wrapped with the tool's name.
base::Result<std::string> RunCreateScoutIssue(const IssueToolOptions& options, ToolCall& call) {
  issuescout::CreateOptions finding;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("title", &finding.title)
                             .String("finding", &finding.finding)
                             .String("reason", &finding.reason)
                             .Strings("evidence", &finding.evidence)
                             .String("impact", &finding.impact)
                             .String("recommendation", &finding.recommendation)
                             .String("topic", &finding.topic)
                             .String("source", &finding.source)
                             .Double("confidence", &finding.confidence)
                             .String("priority", &finding.priority)
                             .Decoded());
  finding.workspace_id = options.workspace_id;  // whatever the input said
  // A local copy, because the pointer passed on must be to a non-const store. Without a store,
  // null is passed instead of stopping here as the other tools do.
  std::optional<store::IssueStore> issues = options.issues;
  issuescout::Result result =
      VELMAR_TRY_WRAP(issuescout::Create(call.ctx(), issues ? &*issues : nullptr, finding), "create_scout_issue");
  // A duplicate counts as success: the agent gets the id of the existing issue and the reason, so
  // it can carry on with that one.
  if (result.duplicate) {
    return fmt::format("Scout issue duplicate suppressed: existing_id={} title={} reason={}", result.issue.id,
                       base::Quote(result.issue.title), result.reason);
  }
  return fmt::format("Scout issue created: id={} title={} status={} priority={}", result.issue.id,
                     base::Quote(result.issue.title), result.issue.status, result.issue.priority);
}

// All filters are optional and go to the store as given. The answer is plain text, one line per
// issue, with a fixed sentence in place of an empty list.
base::Result<std::string> RunListIssues(const IssueToolOptions& options, ToolCall& call) {
  store::IssueListOptions list;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("status", &list.status)
                             .String("assignee_id", &list.assignee_id)
                             .String("department_id", &list.department_id)
                             .Decoded());
  store::IssueStore issues = VELMAR_TRY(IssueStoreOf(options, "list_issues"));
  list.workspace_id = options.workspace_id;
  // Without a status filter, the issues of finished workflows stay out.
  list.active_workflow_only = list.status.empty();
  std::vector<store::Issue> found = VELMAR_TRY_WRAP(issues.List(call.ctx(), list), "list_issues");
  if (found.empty()) return std::string("No issues found.");
  std::string out = fmt::format("{} issue(s):\n", found.size());
  for (const store::Issue& issue : found) {
    // The title is printed as stored, without quoting. The id comes last on the line, for use in
    // later calls such as update_issue.
    fmt::format_to(std::back_inserter(out), "- [{}] {} | {} | priority:{} | assignee:{} | id:{}\n", issue.status,
                   issue.title, LocalIssueDate(issue.created_at), issue.priority,
                   issue.assignee_id.empty() ? "unassigned" : issue.assignee_id, issue.id);
  }
  return out;
}

// issue.completed, which moves a workflow step on; best effort.
void PublishIssueCompleted(const IssueToolOptions& options, store::IssueStore& issues, const base::Context& ctx,
                           const std::string& issue_id) {
  // A failed lookup leaves both workflow ids empty, and the event still goes out with the issue
  // id. The bus pointer must not be null here; the caller checks it.
  base::Result<store::IssueWorkflowMeta> meta = issues.GetWorkflowMeta(ctx, issue_id);
  const store::IssueWorkflowMeta ids = meta.ok() ? *meta : store::IssueWorkflowMeta{};
  base::JsonWriter payload;
  payload.BeginObject();
  payload.Key("issue_id").String(issue_id);
  payload.Key("step_id").String(ids.step_id);
  payload.Key("workflow_id").String(ids.workflow_id);
  payload.EndObject();
  // The caller's id fills both of the event's first two arguments.
  options.bus->Publish(events::NewEvent(options.caller_id, options.caller_id, "issue.completed",
                                        events::Payload(base::EscapeHTMLInJSON(payload.str()))));
}

// Tells the assignee of the parent issue that its worker is done; best effort.
void NotifyParentAssignee(const IssueToolOptions& options, store::IssueStore& issues, const base::Context& ctx,
                          const store::Issue& done) {
  // Ends quietly when there is no parent, when the parent cannot be read or when nobody is
  // assigned to it; the update has already succeeded by then. The caller makes sure that
  // options.push is set.
  if (done.parent_issue_id.empty()) return;
  base::Result<store::Issue> parent = issues.Get(ctx, done.parent_issue_id);
  if (!parent.ok() || parent->assignee_id.empty()) return;
  // The context carries the parent's id, not that of the finished issue, because the turn goes to
  // the agent who holds the parent.
  options.push->FireTurn(runtime::WithExpectedIssue(ctx, parent->id), parent->assignee_id,
                         detail::FormatCompletionNotice(done));
}

// Applies the changes in a single store update, then tells others if the request asked for "done".
// Only the id is required.
base::Result<std::string> RunUpdateIssue(const IssueToolOptions& options, ToolCall& call) {
  std::string id;
  bool unassign = false;
  bool unassign_department = false;
  // Optional, so that a field left out differs from an empty one: absent leaves the department
  // alone, while an empty string is written and clears it.
  std::optional<std::string> department_id;
  store::IssueUpdateOptions update;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("id", &id)
                             .String("status", &update.status)
                             .String("priority", &update.priority)
                             .String("assignee_id", &update.assignee_id)
                             .Bool("unassign", &unassign)
                             .OptionalString("department_id", &department_id)
                             .Bool("unassign_department", &unassign_department)
                             .String("title", &update.title)
                             .String("description", &update.description)
                             .Decoded());
  if (id.empty()) return base::Error::New("update_issue: id is required");
  store::IssueStore issues = VELMAR_TRY(IssueStoreOf(options, "update_issue"));
  update.clear_assignee = unassign;
  // The flag wins over a department_id in the same call; it is the same as sending an empty id.
  if (unassign_department) {
    update.department_id = std::string();
  } else {
    update.department_id = std::move(department_id);  // present, also empty: written
  }
  store::Issue issue = VELMAR_TRY_WRAP(issues.Update(call.ctx(), id, update), "update_issue");

  // Exactly "done": the status as stored is the caller's word, and "Done" is
  // not the state the workflow engine waits for.
  if (update.status == "done") {
    // Runs only after the update has succeeded, so a rejected change is never announced. The test
    // above looks at the requested status, so a call that merely edits the title of a finished
    // issue announces nothing.
    if (options.bus != nullptr) PublishIssueCompleted(options, issues, call.ctx(), issue.id);
    if (options.push) NotifyParentAssignee(options, issues, call.ctx(), issue);
  }
  return fmt::format("Issue updated: id={} title={} status={} priority={} assignee={}", issue.id,
                     base::Quote(issue.title), issue.status, issue.priority, issue.assignee_id);
}

// Lists issues in progress that have gone without an update for longer than the threshold. Bad
// input falls back to the default instead of failing, so the only errors come from the store.
base::Result<std::string> RunListStuckIssues(const IssueToolOptions& options, ToolCall& call) {
  int64_t threshold_hours = 0;
  // An input that does not decode counts as no threshold.
  if (call.Fields().Int("threshold_hours", &threshold_hours).Decoded()) threshold_hours = 0;
  if (threshold_hours <= 0) threshold_hours = kDefaultStuckHours;
  // Has to come before the multiplication below. The cap works out at 2562047 hours, since one
  // hour is 3.6e12 nanoseconds and an int64_t ends near 9.22e18.
  threshold_hours = std::min(threshold_hours, kMaxStuckHours);
  store::IssueStore issues = VELMAR_TRY(IssueStoreOf(options, "list_stuck_issues"));
  std::vector<store::Issue> stuck =
      VELMAR_TRY_WRAP(issues.ListStale(call.ctx(), options.workspace_id, "in_progress",
                                       std::chrono::nanoseconds(threshold_hours * kIssueToolNanosPerHour)),
                      "list_stuck_issues");
  // Reports the threshold really used, after default and cap, which may differ from the one
  // requested.
  if (stuck.empty()) return fmt::format("stuck 이슈 없음 — 모든 in_progress 가 {}h 임계 안.", threshold_hours);
  // Read once, so that all ages in the list are measured from the same moment.
  const int64_t now = base::NowUnixNanos();
  std::string out = fmt::format("{} 개 stuck issue (>{}h in_progress):\n", stuck.size(), threshold_hours);
  for (const store::Issue& issue : stuck) {
    // Whole hours since the last update, rounded down: 73 hours and 59 minutes print as 73h.
    fmt::format_to(std::back_inserter(out), "- {} ({}h) | assignee={}", issue.title,
                   (now - issue.updated_at) / kIssueToolNanosPerHour,
                   issue.assignee_id.empty() ? "unassigned" : issue.assignee_id);
    // One extra lookup for each stuck issue. If it fails, or the issue belongs to no workflow, the
    // line simply lacks that part.
    base::Result<store::IssueWorkflowMeta> meta = issues.GetWorkflowMeta(call.ctx(), issue.id);
    if (meta.ok() && !meta->workflow_id.empty()) {
      fmt::format_to(std::back_inserter(out), " | workflow={} step={}", meta->workflow_id, meta->step_id);
    }
    fmt::format_to(std::back_inserter(out), " | id={}\n", issue.id);
  }
  return out;
}

}  // namespace

// Builds the message that NotifyParentAssignee sends. It takes the finished issue as the store
// returned it and uses its description as the summary of the result.
std::string detail::FormatCompletionNotice(const store::Issue& issue) {
  std::string summary = issue.description;
  if (summary.size() > kNoticeSummaryBytes) {
    // The ellipsis is added after the cut, so the summary may exceed the limit by its three bytes.
    // A description of exactly 200 bytes is left whole.
    summary = std::string(base::TruncateBytes(summary, kNoticeSummaryBytes)) + "…";
  }
  // The one issue tool every agent has finds the worker's issue again.
  const std::string lookup = issue.assignee_id.empty() ? std::string("list_issues(status=done)")
                                                       : fmt::format("list_issues(assignee_id={})", issue.assignee_id);
  // The arguments fill the placeholders strictly in order. The issue id is passed twice, once for
  // the heading and once for the lookup hint, so a change to the text must keep both lists in
  // step.
  return fmt::format(
      "[워커 완료 — 시스템]\n"
      "위임한 작업을 워커가 마쳤습니다.\n"
      "\n"
      "worker_id: {}\n"
      "issue_id: {}\n"
      "title: {}\n"
      "\n"
      "결과물 요약:\n"
      "{}\n"
      "\n"
      "상세 확인:\n"
      "- {} 에서 id:{} 항목\n"
      "- 부모 작업 (당신의 issue): {}\n"
      "\n"
      "필요하면 다른 워커의 결과까지 모은 뒤 dispatch_to_agent 로 CEO 에게 보고하세요.",
      issue.assignee_id, issue.id, issue.title, summary, lookup, issue.id, issue.parent_issue_id);
}

std::vector<ToolRow> IssueToolRows(IssueToolOptions options) {
  // The handlers share ownership of this object, so it outlives this function for as long as any
  // row is kept.
  IssueToolsShared shared = std::make_shared<const IssueToolOptions>(std::move(options));
  auto bind = [shared](base::Result<std::string> (*run)(const IssueToolOptions&, ToolCall&)) {
    return [shared, run](ToolCall& call) { return run(*shared, call); };
  };
  // The two listing tools need only the read capability; the three that change issues need write.
  return {
      {.name = "create_issue", .capability = runtime::CapWrite, .handler = bind(RunCreateIssue)},
      {.name = "create_scout_issue", .capability = runtime::CapWrite, .handler = bind(RunCreateScoutIssue)},
      {.name = "list_issues", .capability = runtime::CapRead, .handler = bind(RunListIssues)},
      {.name = "update_issue", .capability = runtime::CapWrite, .handler = bind(RunUpdateIssue)},
      {.name = "list_stuck_issues", .capability = runtime::CapRead, .handler = bind(RunListStuckIssues)},
  };
}

}  // namespace velmar::tools
