/*
 * Serves the HTTP routes for issues, goals, lessons, routines and executive meetings, and the one
 * that runs an agent's improvement analysis. Each family has a requirement, its handlers and a
 * table that ties method, path, scope and requirement to a handler; OrgRoutes joins the tables. A
 * handler typically decodes the body into store options, adds the current workspace where the call
 * needs it, calls the store and writes the store's JSON or its error. Handlers keep no state of
 * their own, and completing an issue or deleting a meeting also publishes an event.
 */
#include "server/org/org_routes.h"

#include <algorithm>
#include <array>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/json_text.h"
#include "base/utf8.h"
#include "events/event_bus.h"
#include "improver/improver.h"
#include "issuescout/issue_scout.h"
#include "server/core/http_replies.h"
#include "server/core/json_body_fields.h"

namespace velmar::server::org {

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// Used when the query has no limit.
constexpr int kMeetingListDefault = 50;
// Larger limits are lowered to this, not refused.
constexpr int kMeetingListMax = 500;

// The replies of the list and change families below: a list that cannot
// be read answers the store's error, else its JSON; a change that returns
// no record answers 204, or its error (the reply table picks the status).
template <typename T>
void ReplyList(ResponseWriter& rw, const base::Result<T>& list, std::string (*to_json)(const T&)) {
  // T comes from both arguments, so the result and the JSON function must agree on the list type.
  // The function is a plain pointer, which lets the store's writers and the local meeting writer
  // share this reply.
  if (!list.ok()) return WriteStoreError(rw, list.error(), kStoreTextOnly);
  WriteJSONText(rw, to_json(*list));
}

void ReplyDone(ResponseWriter& rw, const base::Error& err) {
  // An Error tests true when it holds a failure; an empty one means success.
  if (err) return WriteStoreError(rw, err, kStoreTextOnly);
  rw.WriteHeader(204);
}

// The lists the UI offers; the store keeps any text, so the route refuses
// what would otherwise be stored and then shown as nothing the UI knows.
constexpr std::array<std::string_view, 6> kIssueRouteStatuses = {"open",    "in_progress", "review",
                                                                 "blocked", "done",        "cancelled"};
constexpr std::array<std::string_view, 4> kIssueRoutePriorities = {"low", "normal", "high", "critical"};

// An empty value means "not given" (the store's default or the stored one).
base::Error CheckIssueRouteValues(const std::string& status, std::string_view status_key, const std::string& priority) {
  // Generic because the two lists are arrays of different sizes. The comparison is exact: "done"
  // and "" pass, "Done" is refused.
  auto listed = [](const auto& list, const std::string& v) {
    return v.empty() || std::find(list.begin(), list.end(), v) != list.end();
  };
  if (!listed(kIssueRouteStatuses, status)) {
    // The key is a parameter because creation calls the field "initial_status" and a patch calls
    // it "status"; the message has to name the one the client sent.
    return base::Error::New("invalid " + std::string(status_key) + " " + base::Quote(status) +
                            " (want open, in_progress, review, blocked, done or cancelled)");
  }
  // Reached only with a good status, so a request with both values wrong hears about the status
  // alone.
  if (!listed(kIssueRoutePriorities, priority)) {
    return base::Error::New("invalid priority " + base::Quote(priority) + " (want low, normal, high or critical)");
  }
  return {};
}

bool OrgEqualFoldTrue(std::string_view s) {
  // The length test keeps the index inside the literal and rules out longer texts. "TRUE" and
  // "True" match; "1", "yes" and " true" do not.
  if (s.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    // The cast is needed because std::tolower is undefined for negative char values, which bytes
    // outside ASCII can be.
    if (std::tolower(static_cast<unsigned char>(s[i])) != "true"[i]) return false;
  }
  return true;
}

// Reads `body` through `fill`; a failure answers 400 "bad request: ...".
template <typename Fill>
bool DecodeOrgBody(Request& req, ResponseWriter& rw, Fill fill) {
  // Returns true when the handler may go on. On false the 400 is already written, so the caller
  // must return without writing anything more.
  base::Result<JsonBodyFields> body = JsonBodyFields::Decode(req);
  // fill runs only on a body that decoded. It may have set some options before it failed, which
  // does no harm as callers drop them on false.
  base::Error err = body.ok() ? fill(*body) : body.error();
  if (err) {
    WriteError(rw, 400, "bad request: " + err.Message());
    return false;
  }
  return true;
}

// issue.completed as the update_issue tool publishes it: the issue with its
// workflow and step (empty when the look-up fails); best effort.
void PublishIssueCompletedFromRoute(OrgServices& deps, const base::Context& ctx, const std::string& issue_id) {
  if (!deps.bus) return;
  // A failed look-up does not stop the event: the ids are sent as empty strings, so subscribers
  // must expect them to be blank.
  base::Result<store::IssueWorkflowMeta> meta = deps.issue_store->GetWorkflowMeta(ctx, issue_id);
  const store::IssueWorkflowMeta ids = meta.ok() ? *meta : store::IssueWorkflowMeta{};
  base::JsonWriter payload;
  payload.BeginObject();
  // The writer emits keys in the order of these calls, so the order here is the order in the
  // payload.
  payload.Key("issue_id").String(issue_id);
  payload.Key("step_id").String(ids.step_id);
  payload.Key("workflow_id").String(ids.workflow_id);
  payload.EndObject();
  deps.bus->Publish(
      events::NewEvent("", "", "issue.completed", events::Payload(base::EscapeHTMLInJSON(payload.str()))));
}

// A time of a body: an RFC 3339 text.
base::Error OrgReadTime(const JsonBodyFields& body, std::string_view key, std::optional<int64_t>* out) {
  std::optional<std::string> text;
  VELMAR_RETURN_IF_ERROR(body.Text(key, &text));
  // Reset only after the field was read without error. A field without text leaves the result
  // empty and still counts as success, so callers cannot tell from the return value whether a time
  // was given.
  out->reset();
  if (!text) return {};
  base::Result<int64_t> at = base::ParseRFC3339(*text);
  // The key is put into the message, so through DecodeOrgBody the client reads: bad request: json:
  // field "target_date": and then the parser's text.
  if (!at.ok()) return base::Error::New("json: field \"" + std::string(key) + "\": " + at.error().Message());
  *out = *at;
  return {};
}

std::string MeetingListJsonText(const std::vector<store::ExecutiveMeeting>& meetings) {
  if (meetings.empty()) return "[]";
  std::string out = "[";
  for (size_t i = 0; i < meetings.size(); ++i) {
    // The comma goes before each element but the first, so two meetings give [a,b] with none
    // trailing.
    if (i > 0) out += ",";
    out += store::ExecutiveMeetingJson(meetings[i]);
  }
  return out + "]";
}

// Works as MeetingListJsonText does, for the reports of one meeting; no reports give an empty
// array, not null.
std::string MeetingReportsJsonText(const std::vector<store::ExecutiveMeetingReport>& reports) {
  if (reports.empty()) return "[]";
  std::string out = "[";
  for (size_t i = 0; i < reports.size(); ++i) {
    if (i > 0) out += ",";
    out += store::ExecutiveMeetingReportJson(reports[i]);
  }
  return out + "]";
}

// The handlers below use issue_store without a null test. They rely on their table rows naming
// this requirement, so a new issue route must name it as well.
constexpr std::array<Need, 2> kNeedsIssueStore = Needs(kIssueStore, "issue store unavailable");

void HandleListIssues(OrgServices& deps, Request& req, ResponseWriter& rw) {
  store::IssueListOptions opts;
  // The workspace is the daemon's current one, not a query parameter, so a client cannot select
  // another through this route.
  opts.workspace_id = deps.CurrentWorkspaceID();
  opts.status = req.QueryValue("status");
  opts.assignee_id = req.QueryValue("assignee_id");
  opts.department_id = req.QueryValue("department_id");
  // Only the word true, in any case, turns the filter on; other values leave it off without an
  // error.
  opts.active_workflow_only = OrgEqualFoldTrue(req.QueryValue("active_workflows_only"));
  base::Result<std::vector<store::Issue>> list = deps.issue_store->List(req.Context(), opts);
  ReplyList(rw, list, store::IssueListJson);
}

void HandleCreateIssue(OrgServices& deps, Request& req, ResponseWriter& rw) {
  store::IssueCreateOptions opts;
  // Read into an optional because the list may be missing from the body; a missing one becomes an
  // empty list below.
  std::optional<std::vector<std::string>> depends_on;
  if (!DecodeOrgBody(req, rw, [&](const JsonBodyFields& b) -> base::Error {
        VELMAR_RETURN_IF_ERROR(b.Text("title", &opts.title));
        VELMAR_RETURN_IF_ERROR(b.Text("description", &opts.description));
        VELMAR_RETURN_IF_ERROR(b.Text("priority", &opts.priority));
        VELMAR_RETURN_IF_ERROR(b.Text("assignee_id", &opts.assignee_id));
        VELMAR_RETURN_IF_ERROR(b.Text("department_id", &opts.department_id));
        VELMAR_RETURN_IF_ERROR(b.Text("workflow_id", &opts.workflow_id));
        VELMAR_RETURN_IF_ERROR(b.Text("step_id", &opts.step_id));
        VELMAR_RETURN_IF_ERROR(b.TextList("depends_on", &depends_on));
        VELMAR_RETURN_IF_ERROR(b.Text("initial_status", &opts.initial_status));
        VELMAR_RETURN_IF_ERROR(b.Text("parent_issue_id", &opts.parent_issue_id));
        // Runs last inside the fill function, so a bad status or priority gets the same 400 "bad
        // request" reply as a malformed field, and nothing reaches the store.
        return CheckIssueRouteValues(opts.initial_status, "initial_status", opts.priority);
      })) {
    return;
  }
  opts.depends_on = depends_on.value_or(std::vector<std::string>{});
  // Set by the server after decoding; the body's fields read above include no workspace.
  opts.workspace_id = deps.CurrentWorkspaceID();
  base::Result<store::Issue> made = deps.issue_store->Create(req.Context(), opts);
  if (!made.ok()) return WriteStoreError(rw, made.error(), kStoreTextOnly);
  // The status has to be written before the body, since the first body bytes would otherwise send
  // the headers with the default status.
  rw.WriteHeader(201);
  WriteJSONText(rw, store::IssueJson(*made));
}

void HandleScoutIssue(OrgServices& deps, Request& req, ResponseWriter& rw) {
  issuescout::CreateOptions opts;
  if (!DecodeOrgBody(req, rw, [&](const JsonBodyFields& b) -> base::Error {
        // These two go through optionals so that missing values can be given defaults below: no
        // evidence and a confidence of 0.
        std::optional<std::vector<std::string>> evidence;
        std::optional<double> confidence;
        VELMAR_RETURN_IF_ERROR(b.Text("title", &opts.title));
        VELMAR_RETURN_IF_ERROR(b.Text("finding", &opts.finding));
        VELMAR_RETURN_IF_ERROR(b.Text("reason", &opts.reason));
        VELMAR_RETURN_IF_ERROR(b.TextList("evidence", &evidence));
        VELMAR_RETURN_IF_ERROR(b.Text("impact", &opts.impact));
        VELMAR_RETURN_IF_ERROR(b.Text("recommendation", &opts.recommendation));
        VELMAR_RETURN_IF_ERROR(b.Text("topic", &opts.topic));
        VELMAR_RETURN_IF_ERROR(b.Text("source", &opts.source));
        VELMAR_RETURN_IF_ERROR(b.Number("confidence", &confidence));
        VELMAR_RETURN_IF_ERROR(b.Text("priority", &opts.priority));
        opts.evidence = evidence.value_or(std::vector<std::string>{});
        opts.confidence = confidence.value_or(0);
        return {};
      })) {
    return;
  }
  opts.workspace_id = deps.CurrentWorkspaceID();
  // The scout module does the creating with the issue store it is handed. The priority goes there
  // without CheckIssueRouteValues.
  base::Result<issuescout::Result> result = issuescout::Create(req.Context(), deps.issue_store.get(), opts);
  // Any error from the scout is answered with 400 and its own text; the store's error table is not
  // consulted here.
  if (!result.ok()) return WriteError(rw, 400, result.error().Message());
  // 201 only when this call made an issue. Otherwise the reply is 200, with the result in the same
  // JSON form.
  rw.WriteHeader(result->created ? 201 : 200);
  WriteJSONText(rw, issuescout::ResultJson(*result));
}

void HandlePatchIssue(OrgServices& deps, Request& req, ResponseWriter& rw) {
  store::IssueUpdateOptions opts;
  if (!DecodeOrgBody(req, rw, [&](const JsonBodyFields& b) -> base::Error {
        VELMAR_RETURN_IF_ERROR(b.Text("title", &opts.title));
        VELMAR_RETURN_IF_ERROR(b.Text("description", &opts.description));
        VELMAR_RETURN_IF_ERROR(b.Text("status", &opts.status));
        VELMAR_RETURN_IF_ERROR(b.Text("priority", &opts.priority));
        VELMAR_RETURN_IF_ERROR(b.Text("assignee_id", &opts.assignee_id));
        VELMAR_RETURN_IF_ERROR(b.Text("department_id", &opts.department_id));
        // An empty status or priority passes the check and means that the field is not being
        // changed.
        return CheckIssueRouteValues(opts.status, "status", opts.priority);
      })) {
    return;
  }
  // The update comes before the completion event, and a failed one returns first. A subscriber
  // that reads the issue on issue.completed therefore looks at it after the change was made.
  base::Result<store::Issue> changed = deps.issue_store->Update(req.Context(), req.PathValue("id"), opts);
  if (!changed.ok()) return WriteStoreError(rw, changed.error(), kStoreTextOnly);
  // Exactly "done", as the tool: the state the workflow engine waits for.
  if (opts.status == "done") PublishIssueCompletedFromRoute(deps, req.Context(), changed->id);
  WriteJSONText(rw, store::IssueJson(*changed));
}

// The id goes to the store as it stands in the path; a failure takes its status from the store's
// error, like other deletes that use ReplyDone.
void HandleDeleteIssue(OrgServices& deps, Request& req, ResponseWriter& rw) {
  ReplyDone(rw, deps.issue_store->Delete(req.Context(), req.PathValue("id")));
}

// Reading needs the observe scope and changing needs control, a split the other tables here keep
// too. The fixed path /v1/issues/scout does not compete with /v1/issues/{id}, because the first is
// served for POST only and the second for PATCH and DELETE.
constexpr RouteRow<OrgServices> kIssueRoutes[] = {
    {.method = "GET",
     .pattern = "/v1/issues",
     .scope = AuthScope::kObserve,
     .needs = kNeedsIssueStore,
     .serve = HandleListIssues},
    {.method = "POST",
     .pattern = "/v1/issues",
     .scope = AuthScope::kControl,
     .needs = kNeedsIssueStore,
     .serve = HandleCreateIssue},
    {.method = "POST",
     .pattern = "/v1/issues/scout",
     .scope = AuthScope::kControl,
     .needs = kNeedsIssueStore,
     .serve = HandleScoutIssue},
    {.method = "PATCH",
     .pattern = "/v1/issues/{id}",
     .scope = AuthScope::kControl,
     .needs = kNeedsIssueStore,
     .serve = HandlePatchIssue},
    {.method = "DELETE",
     .pattern = "/v1/issues/{id}",
     .scope = AuthScope::kControl,
     .needs = kNeedsIssueStore,
     .serve = HandleDeleteIssue},
};

// Plays the same part for goal_store as the issue requirement does above: the goal handlers
// dereference it untested.
constexpr std::array<Need, 2> kNeedsGoalStore = Needs(kGoalStore, "goal store unavailable");

void HandleListGoals(OrgServices& deps, Request& req, ResponseWriter& rw) {
  // Asks for goals together with their progress, where the other lists here use a plain read.
  base::Result<std::vector<store::Goal>> list =
      deps.goal_store->ListWithProgress(req.Context(), deps.CurrentWorkspaceID());
  ReplyList(rw, list, store::GoalListJson);
}

void HandleCreateGoal(OrgServices& deps, Request& req, ResponseWriter& rw) {
  store::GoalCreateOptions opts;
  if (!DecodeOrgBody(req, rw, [&](const JsonBodyFields& b) -> base::Error {
        VELMAR_RETURN_IF_ERROR(b.Text("title", &opts.title));
        VELMAR_RETURN_IF_ERROR(b.Text("description", &opts.description));
        // Optional at creation: without text the goal simply has no target date, while text that
        // is not a valid time ends the request with 400.
        VELMAR_RETURN_IF_ERROR(OrgReadTime(b, "target_date", &opts.target_date));
        return b.Text("owner_agent_id", &opts.owner_agent_id);
      })) {
    return;
  }
  opts.workspace_id = deps.CurrentWorkspaceID();
  base::Result<store::Goal> made = deps.goal_store->Create(req.Context(), opts);
  if (!made.ok()) return WriteStoreError(rw, made.error(), kStoreTextOnly);
  rw.WriteHeader(201);
  WriteJSONText(rw, store::GoalJson(*made));
}

void HandlePatchGoal(OrgServices& deps, Request& req, ResponseWriter& rw) {
  store::GoalUpdateOptions opts;
  if (!DecodeOrgBody(req, rw, [&](const JsonBodyFields& b) -> base::Error {
        VELMAR_RETURN_IF_ERROR(b.Text("title", &opts.title));
        VELMAR_RETURN_IF_ERROR(b.Text("description", &opts.description));
        VELMAR_RETURN_IF_ERROR(b.Text("status", &opts.status));
        VELMAR_RETURN_IF_ERROR(b.Text("owner_agent_id", &opts.owner_agent_id));
        // Three cases must stay apart: {"target_date":null} clears the date, a text sets it, and a
        // body without the key leaves the option untouched so the stored date stays. Null is
        // tested first because OrgReadTime would report it only as an empty time, not as a wish to
        // clear.
        if (b.IsNull("target_date")) {
          opts.target_date = std::optional<int64_t>();  // cleared
        } else if (b.Has("target_date")) {
          std::optional<int64_t> at;
          VELMAR_RETURN_IF_ERROR(OrgReadTime(b, "target_date", &at));
          // Assigned only after the text was parsed, so a bad time ends in a 400 and never in a
          // cleared date.
          opts.target_date = at;
        }
        return {};
      })) {
    return;
  }
  base::Result<store::Goal> changed = deps.goal_store->Update(req.Context(), req.PathValue("id"), opts);
  if (!changed.ok()) return WriteStoreError(rw, changed.error(), kStoreTextOnly);
  WriteJSONText(rw, store::GoalJson(*changed));
}

void HandleDeleteGoal(OrgServices& deps, Request& req, ResponseWriter& rw) {
  ReplyDone(rw, deps.goal_store->Delete(req.Context(), req.PathValue("id")));
}

void HandleListGoalIssues(OrgServices& deps, Request& req, ResponseWriter& rw) {
  // Only the goal id is passed on; unlike the list of goals, this look-up is not given the current
  // workspace.
  base::Result<std::vector<store::Issue>> list = deps.goal_store->IssuesForGoal(req.Context(), req.PathValue("id"));
  if (!list.ok()) return WriteStoreError(rw, list.error(), kStoreTextOnly);
  WriteJSONText(rw, store::IssueListJson(*list));
}

void HandleLinkGoalIssue(OrgServices& deps, Request& req, ResponseWriter& rw) {
  std::string issue_id;
  if (!DecodeOrgBody(req, rw, [&](const JsonBodyFields& b) { return b.Text("issue_id", &issue_id); })) {
    return;
  }
  // Catches both a body without the key and one with an empty text, since issue_id starts out
  // empty.
  if (issue_id.empty()) return WriteError(rw, 400, "issue_id required");
  ReplyDone(rw, deps.goal_store->LinkIssue(req.Context(), req.PathValue("id"), issue_id));
}

void HandleUnlinkGoalIssue(OrgServices& deps, Request& req, ResponseWriter& rw) {
  // Both ids come from the path, so this route reads no body. The name "issueId" must match the
  // placeholder in the table below exactly.
  ReplyDone(rw, deps.goal_store->UnlinkIssue(req.Context(), req.PathValue("id"), req.PathValue("issueId")));
}

// The links between goals and issues are handled as a sub-path of the goal: POST takes the issue
// id in the body, DELETE takes it in the path.
constexpr RouteRow<OrgServices> kGoalRoutes[] = {
    {.method = "GET",
     .pattern = "/v1/goals",
     .scope = AuthScope::kObserve,
     .needs = kNeedsGoalStore,
     .serve = HandleListGoals},
    {.method = "POST",
     .pattern = "/v1/goals",
     .scope = AuthScope::kControl,
     .needs = kNeedsGoalStore,
     .serve = HandleCreateGoal},
    {.method = "PATCH",
     .pattern = "/v1/goals/{id}",
     .scope = AuthScope::kControl,
     .needs = kNeedsGoalStore,
     .serve = HandlePatchGoal},
    {.method = "DELETE",
     .pattern = "/v1/goals/{id}",
     .scope = AuthScope::kControl,
     .needs = kNeedsGoalStore,
     .serve = HandleDeleteGoal},
    {.method = "GET",
     .pattern = "/v1/goals/{id}/issues",
     .scope = AuthScope::kObserve,
     .needs = kNeedsGoalStore,
     .serve = HandleListGoalIssues},
    {.method = "POST",
     .pattern = "/v1/goals/{id}/issues",
     .scope = AuthScope::kControl,
     .needs = kNeedsGoalStore,
     .serve = HandleLinkGoalIssue},
    {.method = "DELETE",
     .pattern = "/v1/goals/{id}/issues/{issueId}",
     .scope = AuthScope::kControl,
     .needs = kNeedsGoalStore,
     .serve = HandleUnlinkGoalIssue},
};

// Required by the lesson handlers, which use lesson_store without testing it.
constexpr std::array<Need, 2> kNeedsLessonStore = Needs(kLessonStore, "lesson store unavailable");

void HandleListLessons(OrgServices& deps, Request& req, ResponseWriter& rw) {
  base::Result<std::vector<store::Lesson>> list = deps.lesson_store->List(req.Context(), deps.CurrentWorkspaceID());
  ReplyList(rw, list, store::LessonListJson);
}

void HandlePatchLesson(OrgServices& deps, Request& req, ResponseWriter& rw) {
  // Optional so that a missing field differs from false: {"active":false} switches the lesson off,
  // while {} is refused with 400.
  std::optional<bool> active;
  if (!DecodeOrgBody(req, rw, [&](const JsonBodyFields& b) { return b.Boolean("active", &active); })) {
    return;
  }
  if (!active) return WriteError(rw, 400, "active field required");
  ReplyDone(rw, deps.lesson_store->SetActive(req.Context(), req.PathValue("id"), *active));
}

void HandleDeleteLesson(OrgServices& deps, Request& req, ResponseWriter& rw) {
  ReplyDone(rw, deps.lesson_store->Delete(req.Context(), req.PathValue("id")));
}

constexpr RouteRow<OrgServices> kLessonRoutes[] = {
    {.method = "GET",
     .pattern = "/v1/lessons",
     .scope = AuthScope::kObserve,
     .needs = kNeedsLessonStore,
     .serve = HandleListLessons},
    {.method = "PATCH",
     .pattern = "/v1/lessons/{id}",
     .scope = AuthScope::kControl,
     .needs = kNeedsLessonStore,
     .serve = HandlePatchLesson},
    {.method = "DELETE",
     .pattern = "/v1/lessons/{id}",
     .scope = AuthScope::kControl,
     .needs = kNeedsLessonStore,
     .serve = HandleDeleteLesson},
};

// Required by the routine handlers, which use routine_store without testing it.
constexpr std::array<Need, 2> kNeedsRoutineStore = Needs(kRoutineStore, "routine store unavailable");

void HandleListRoutines(OrgServices& deps, Request& req, ResponseWriter& rw) {
  base::Result<std::vector<store::Routine>> list = deps.routine_store->List(req.Context(), deps.CurrentWorkspaceID());
  ReplyList(rw, list, store::RoutineListJson);
}

void HandleCreateRoutine(OrgServices& deps, Request& req, ResponseWriter& rw) {
  store::RoutineCreateOptions opts;
  if (!DecodeOrgBody(req, rw, [&](const JsonBodyFields& b) -> base::Error {
        std::optional<bool> enabled;
        VELMAR_RETURN_IF_ERROR(b.Text("agent_id", &opts.agent_id));
        VELMAR_RETURN_IF_ERROR(b.Text("name", &opts.name));
        VELMAR_RETURN_IF_ERROR(b.Text("prompt", &opts.prompt));
        VELMAR_RETURN_IF_ERROR(b.Text("cron_expr", &opts.cron_expr));
        VELMAR_RETURN_IF_ERROR(b.Boolean("enabled", &enabled));
        // A routine created without the field starts disabled; the client must send true to have
        // it enabled at once.
        opts.enabled = enabled.value_or(false);
        return {};
      })) {
    return;
  }
  opts.workspace_id = deps.CurrentWorkspaceID();
  // The cron expression is not examined in this handler, so an objection to it can only come from
  // the store.
  base::Result<store::Routine> made = deps.routine_store->Create(req.Context(), opts);
  if (!made.ok()) return WriteStoreError(rw, made.error(), kStoreTextOnly);
  rw.WriteHeader(201);
  WriteJSONText(rw, store::RoutineJson(*made));
}

void HandlePatchRoutine(OrgServices& deps, Request& req, ResponseWriter& rw) {
  store::RoutineUpdateOptions opts;
  if (!DecodeOrgBody(req, rw, [&](const JsonBodyFields& b) -> base::Error {
        VELMAR_RETURN_IF_ERROR(b.Text("name", &opts.name));
        VELMAR_RETURN_IF_ERROR(b.Text("prompt", &opts.prompt));
        VELMAR_RETURN_IF_ERROR(b.Text("cron_expr", &opts.cron_expr));
        VELMAR_RETURN_IF_ERROR(b.Text("agent_id", &opts.agent_id));
        // Read straight into the options with no default, unlike at creation: filling in false
        // here would disable a routine whenever a patch only changed its name.
        return b.Boolean("enabled", &opts.enabled);
      })) {
    return;
  }
  base::Result<store::Routine> changed = deps.routine_store->Update(req.Context(), req.PathValue("id"), opts);
  if (!changed.ok()) return WriteStoreError(rw, changed.error(), kStoreTextOnly);
  WriteJSONText(rw, store::RoutineJson(*changed));
}

void HandleDeleteRoutine(OrgServices& deps, Request& req, ResponseWriter& rw) {
  ReplyDone(rw, deps.routine_store->Delete(req.Context(), req.PathValue("id")));
}

constexpr RouteRow<OrgServices> kRoutineRoutes[] = {
    {.method = "GET",
     .pattern = "/v1/routines",
     .scope = AuthScope::kObserve,
     .needs = kNeedsRoutineStore,
     .serve = HandleListRoutines},
    {.method = "POST",
     .pattern = "/v1/routines",
     .scope = AuthScope::kControl,
     .needs = kNeedsRoutineStore,
     .serve = HandleCreateRoutine},
    {.method = "PATCH",
     .pattern = "/v1/routines/{id}",
     .scope = AuthScope::kControl,
     .needs = kNeedsRoutineStore,
     .serve = HandlePatchRoutine},
    {.method = "DELETE",
     .pattern = "/v1/routines/{id}",
     .scope = AuthScope::kControl,
     .needs = kNeedsRoutineStore,
     .serve = HandleDeleteRoutine},
};

// The meeting limit of a query: 50 when absent, 400 when not a positive
// integer, at most 500.
std::optional<int> MeetingListLimit(const std::string& text) {
  // An empty text and a missing parameter are treated alike.
  if (text.empty()) return kMeetingListDefault;
  int64_t v = 0;
  // from_chars takes no leading space or plus sign and stops at the first character that does not
  // fit, so end must be compared with the end of the text to catch input such as "12x".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A number too big for 64 bits but made of digits to its end is still a valid large limit:
  // "99999999999999999999" gives 500. A negative one of that size is left to the next test, which
  // refuses it.
  if (ec == std::errc::result_out_of_range && end == text.data() + text.size() && text[0] != '-') {
    return kMeetingListMax;
  }
  // Refuses "abc" by the error code, "12x" by the leftover text, and "0" and "-3" by the lower
  // bound.
  if (ec != std::errc() || end != text.data() + text.size() || v < 1) return std::nullopt;
  // The minimum is taken in 64 bits before the cast, so 3000000000 becomes 500 and cannot overflow
  // int.
  return static_cast<int>(std::min<int64_t>(v, kMeetingListMax));
}

// Required by the meeting handlers, which use meeting_store without testing it.
constexpr std::array<Need, 2> kNeedsMeetingStore = Needs(kMeetingStore, "executive meeting store unavailable");

void HandleListMeetings(OrgServices& deps, Request& req, ResponseWriter& rw) {
  std::optional<int> limit = MeetingListLimit(req.QueryValue("limit"));
  // Refused before the store is asked, so the store is only given limits from 1 to 500.
  if (!limit) return WriteError(rw, 400, "bad request: invalid limit");
  store::ExecutiveMeetingListOptions opts;
  opts.workspace_id = deps.CurrentWorkspaceID();
  // The three texts are trimmed but not checked against a list here; their meaning is left to the
  // store.
  opts.status = std::string(base::TrimSpace(req.QueryValue("status")));
  opts.query = std::string(base::TrimSpace(req.QueryValue("q")));
  opts.sort = std::string(base::TrimSpace(req.QueryValue("sort")));
  opts.limit = *limit;
  base::Result<std::vector<store::ExecutiveMeeting>> list = deps.meeting_store->List(req.Context(), opts);
  ReplyList(rw, list, MeetingListJsonText);
}

void HandleGetMeeting(OrgServices& deps, Request& req, ResponseWriter& rw) {
  // Trimmed before the test, so an id made only of spaces counts as missing.
  const std::string id(base::TrimSpace(req.PathValue("id")));
  if (id.empty()) return WriteError(rw, 400, "bad request: missing meeting id");
  // Read once and used for both look-ups, so the meeting and its reports come from one workspace
  // even if the current one changes in between.
  const std::string workspace = deps.CurrentWorkspaceID();
  base::Result<store::ExecutiveMeeting> meeting = deps.meeting_store->Get(req.Context(), workspace, id);
  // Any failure of this look-up answers 404, not only a missing meeting; a failure to read the
  // reports goes through the store's error table instead.
  if (!meeting.ok()) return WriteError(rw, 404, meeting.error().Message());
  base::Result<std::vector<store::ExecutiveMeetingReport>> reports =
      deps.meeting_store->Reports(req.Context(), workspace, id);
  if (!reports.ok()) return WriteStoreError(rw, reports.error(), kStoreTextOnly);
  // Both parts are finished JSON already, so they are joined as text; encoding them again would
  // turn them into strings. A meeting without reports gives {"meeting":{...},"reports":[]}.
  WriteJSONText(rw, "{\"meeting\":" + store::ExecutiveMeetingJson(*meeting) +
                        ",\"reports\":" + MeetingReportsJsonText(*reports) + "}");
}

void HandleDeleteMeeting(OrgServices& deps, Request& req, ResponseWriter& rw) {
  const std::string id(base::TrimSpace(req.PathValue("id")));
  if (id.empty()) return WriteError(rw, 400, "bad request: missing meeting id");
  const std::string workspace = deps.CurrentWorkspaceID();
  // As in HandleGetMeeting, any failure is a 404. Returning here also keeps the event below from
  // announcing a deletion that did not happen.
  if (base::Error err = deps.meeting_store->Delete(req.Context(), workspace, id)) {
    return WriteError(rw, 404, err.Message());
  }
  // The bus is optional: without one the meeting is still deleted and the client still gets its
  // 204.
  if (deps.bus) {
    base::JsonWriter payload;
    payload.BeginObject();
    // The trimmed id is sent, the same text the store was given.
    payload.Key("meeting_id").String(id);
    payload.EndObject();
    deps.bus->Publish(events::NewEvent(workspace, "system", "executive_meeting.deleted",
                                       events::Payload(base::EscapeHTMLInJSON(payload.str()))));
  }
  rw.WriteHeader(204);
}

// Meetings can be listed, read and deleted over HTTP; this table offers no route to create or
// change one.
constexpr RouteRow<OrgServices> kMeetingRoutes[] = {
    {.method = "GET",
     .pattern = "/v1/executive-meetings",
     .scope = AuthScope::kObserve,
     .needs = kNeedsMeetingStore,
     .serve = HandleListMeetings},
    {.method = "GET",
     .pattern = "/v1/executive-meetings/{id}",
     .scope = AuthScope::kObserve,
     .needs = kNeedsMeetingStore,
     .serve = HandleGetMeeting},
    {.method = "DELETE",
     .pattern = "/v1/executive-meetings/{id}",
     .scope = AuthScope::kControl,
     .needs = kNeedsMeetingStore,
     .serve = HandleDeleteMeeting},
};

void HandleImproveAgent(OrgServices& deps, Request& req, ResponseWriter& rw) {
  const std::string agent_id = req.PathValue("id");
  // The provider is chosen for this agent, and without one there is nothing to run the analysis
  // with, so the request ends with 500 before any store is opened.
  base::Result<std::shared_ptr<runtime::Provider>> provider = deps.effective_provider(agent_id);
  if (!provider.ok()) return WriteError(rw, 500, "improver: provider: " + provider.error().Message());
  // The analyzer gets store objects made here on the shared database, not the ones in deps, so the
  // database must be present; the table row below demands it.
  improver::Analyzer analyzer(*provider, store::TurnStore(*deps.database), store::LessonStore(*deps.database));
  // Limits the analysis to 60 seconds within the request's own context. The object has to stay
  // alive until Analyze returns, as its ctx is what the analysis runs under.
  base::CancellableContext limited = base::WithTimeout(req.Context(), std::chrono::seconds(60));
  base::Result<int> saved = analyzer.Analyze(limited.ctx, deps.CurrentWorkspaceID(), agent_id);
  if (!saved.ok()) return WriteError(rw, 500, saved.error().Message());
  // The reply holds only the count, for example {"saved":3}.
  base::OrderedJson j = base::OrderedJson::object();
  j["saved"] = *saved;
  WriteJSON(rw, j);
}

// Runs the self-improvement analysis of one agent now.
constexpr RouteRow<OrgServices> kImproveRoute[] = {
    {.method = "POST",
     .pattern = "/v1/agents/{id}/improve",
     .scope = AuthScope::kControl,
     .needs = Needs(kDatabase | kTurnStore | kLessonStore, "improver unavailable"),
     .serve = HandleImproveAgent},
};

}  // namespace

std::span<const RouteRow<OrgServices>> OrgRoutes() {
  // Built on the first call and kept for the life of the program, which the returned span needs
  // because it only points at these rows. Initialisation of a local static is thread-safe in C++.
  // A new table has to be added to this list, or its routes are not returned.
  static const std::vector<RouteRow<OrgServices>> rows = JoinRoutes<OrgServices>(
      {kImproveRoute, kIssueRoutes, kGoalRoutes, kLessonRoutes, kRoutineRoutes, kMeetingRoutes});
  return rows;
}

}  // namespace velmar::server::org
