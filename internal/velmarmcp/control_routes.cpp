/*
 * Turns a tool name and its JSON arguments into one daemon request, without sending it. FindRoute
 * looks the name up in kRoutes; the handler it returns checks the arguments and gives either a
 * DaemonRequest or the error text for the agent. Handlers that pick out single fields read them
 * through TypedArguments, while those that forward the agent's object use PassThroughArguments and
 * first remove the keys that belong in the path. The shared helpers cover the common shapes, so a
 * tool with no rules of its own is just a lambda in the table. Handlers keep no state themselves;
 * DispatchToAgent alone consults the limiter that comes with the call.
 */
#include "velmarmcp/control_routes.h"

#include <algorithm>
#include <iterator>

#include <re2/re2.h>
#include <unicode/uchar.h>

#include "base/json.h"
#include "base/utf8.h"
#include "runtime/policy.h"
#include "velmarmcp/control_arguments.h"

namespace velmar::velmarmcp::detail {

namespace {

using RouteRequest = base::Result<DaemonRequest>;
using Query = std::map<std::string, std::string>;

base::Error RouteFailure(std::string text) { return base::Error::New(std::move(text)); }

// Every id or slug that is put into a path goes through here, the caller's own agent id included.
// The fixed parts around it are joined as they are.
std::string Seg(std::string_view id) { return EscapePathSegment(id); }

// Used for free text such as yaml or a reason, where whitespace alone is no value. Most ids are
// tested with empty() instead, so "  " passes there but fails here.
bool NonBlank(std::string_view s) { return !base::TrimSpace(s).empty(); }

// The query stays apart from the path, which lets an HTTP error name the path without its query.
DaemonRequest GetRequest(std::string path, Query query = {}) { return {"GET", std::move(path), std::move(query), {}}; }

DaemonRequest BodyRequest(const char* method, std::string path, std::string body) {
  return {method, std::move(path), {}, std::move(body)};
}

DaemonRequest NoBodyRequest(const char* method, std::string path) { return {method, std::move(path), {}, {}}; }

std::string DumpBody(const base::Json& body) { return base::Dump(body); }

void AddLimitIfPositive(Query& query, const TypedArguments& args) {
  // A limit of 0 or less is left out of the query and does not fail the call.
  if (const int64_t limit = args.Int("limit"); limit > 0) query["limit"] = std::to_string(limit);
}

// Query keys taken from the arguments of the same names.
Query QueryOf(const TypedArguments& args, std::initializer_list<const char*> keys) {
  Query query;
  // A key is set even when its argument is empty. That is harmless because empty values are
  // dropped when the URL is built, so handlers need no test for each filter.
  for (const char* key : keys) query[key] = args.String(key);
  return query;
}

// POST/PUT/... with the arguments passed through as the body.
RouteRequest ArgsBody(const RouteCall& c, const char* method, std::string path) {
  // No field is checked here, so a missing or unknown one is for the daemon to judge.
  return BodyRequest(method, std::move(path), PassThroughArguments(c.arguments).Body());
}

// The arguments less key as the body; key (a non-empty JSON string) goes
// into the path between prefix and suffix.
RouteRequest ArgsLessKey(const RouteCall& c, const char* method, const char* prefix, const char* key, const char* suffix,
                    const char* error) {
  // For update_goal, {"id":"g1","title":"t"} becomes PATCH /v1/goals/g1 with only title in the
  // body. The id is copied out before Erase, and Body is taken after it, so the key is not sent a
  // second time.
  PassThroughArguments args(c.arguments);
  std::optional<std::string> id = args.StringValue(key);
  if (!id || id->empty()) return RouteFailure(error);
  args.Erase(key);
  return BodyRequest(method, prefix + Seg(*id) + suffix, args.Body());
}

// A request whose only input is a given id in the path.
RouteRequest ById(const RouteCall& c, const char* method, const char* prefix, const char* key, const char* error) {
  // Arguments other than the id are ignored. This also serves cancel_workflow, a DELETE that asks
  // for no confirmation, unlike the tools that go through ConfirmedDelete.
  const std::string id = TypedArguments(c.arguments).String(key);
  if (id.empty()) return RouteFailure(error);
  return NoBodyRequest(method, prefix + Seg(id));
}

// DELETE of a given id that needs confirm true.
RouteRequest ConfirmedDelete(const RouteCall& c, const char* prefix, const char* key, const char* error) {
  TypedArguments args(c.arguments);
  const std::string id = args.String(key);
  // One error text covers a missing id and a confirm that is absent or false. confirm is used up
  // here: the request carries no body.
  if (id.empty() || !args.Bool("confirm")) return RouteFailure(error);
  return NoBodyRequest("DELETE", prefix + Seg(id));
}

// Routes of the calling agent itself.
base::Result<std::string> SelfPath(const RouteCall& c, const char* tool, const char* suffix) {
  // The id comes from the configuration and not from the arguments, so these tools act on the
  // caller's own path. An empty id would give "/v1/agents//working-state", hence the check before
  // the path is built.
  if (c.config.agent_id.empty()) return RouteFailure(std::string(tool) + ": VELMAR_AGENT_ID missing");
  return "/v1/agents/" + Seg(c.config.agent_id) + suffix;
}

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has. The casts matter too: std::tolower is undefined for negative char values.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// ---- issues and goals

RouteRequest ListIssues(const RouteCall& c) {
  TypedArguments args(c.arguments);
  Query query = QueryOf(args, {"status", "assignee_id", "department_id"});
  // The flag is only ever sent as "true"; false is treated like an absent argument.
  if (args.Bool("active_workflows_only")) query["active_workflows_only"] = "true";
  return GetRequest("/v1/issues", std::move(query));
}

RouteRequest LinkIssueToGoal(const RouteCall& c) {
  TypedArguments args(c.arguments);
  const std::string goal_id = args.String("goal_id");
  const std::string issue_id = args.String("issue_id");
  if (goal_id.empty() || issue_id.empty()) return RouteFailure("link_issue_to_goal: goal_id and issue_id required");
  // The goal goes into the path, so the body holds the issue id alone.
  return BodyRequest("POST", "/v1/goals/" + Seg(goal_id) + "/issues", DumpBody({{"issue_id", issue_id}}));
}

// ---- workflows

RouteRequest ListWorkflows(const RouteCall& c) {
  TypedArguments args(c.arguments);
  Query query = QueryOf(args, {"status", "goal_id", "template_id", "q"});
  // A non-empty statuses list replaces the single status: {"status":"x","statuses":["a","b"]}
  // gives the status value "a,b". An empty or absent list leaves the single status in place.
  if (std::optional<std::vector<std::string>> statuses = args.Strings("statuses"); statuses && !statuses->empty()) {
    std::string joined;
    for (size_t i = 0; i < statuses->size(); ++i) {
      if (i > 0) joined.push_back(',');
      joined += (*statuses)[i];
    }
    query["status"] = std::move(joined);
  }
  return GetRequest("/v1/workflows", std::move(query));
}

RouteRequest CreateWorkflow(const RouteCall& c) {
  const std::string yaml = TypedArguments(c.arguments).String("yaml");
  // The text is trimmed only for this test. The yaml is sent exactly as given, since leading
  // blanks carry meaning in YAML.
  if (!NonBlank(yaml)) return RouteFailure("create_workflow: yaml required");
  return BodyRequest("POST", "/v1/workflows", DumpBody({{"yaml", yaml}}));
}

RouteRequest UpdateWorkflow(const RouteCall& c) {
  TypedArguments args(c.arguments);
  const std::string id = args.String("id");
  const std::string yaml = args.String("yaml");
  if (id.empty() || !NonBlank(yaml)) return RouteFailure("update_workflow: id and yaml required");
  return BodyRequest("PUT", "/v1/workflows/" + Seg(id), DumpBody({{"yaml", yaml}}));
}

RouteRequest ApproveWorkflow(const RouteCall& c) {
  TypedArguments args(c.arguments);
  const std::string id = args.String("id");
  if (id.empty()) return RouteFailure("approve_workflow: id required");
  // Unlike the reason of a rejection, the approver is optional: when absent it is sent as an empty
  // string.
  return BodyRequest("POST", "/v1/workflows/" + Seg(id) + "/approve", DumpBody({{"approver", args.String("approver")}}));
}

RouteRequest RejectWorkflow(const RouteCall& c) {
  TypedArguments args(c.arguments);
  const std::string id = args.String("id");
  const std::string reason = args.String("reason");
  // Both are needed before a request is built, so a rejection without a reason never reaches the
  // daemon.
  if (id.empty() || !NonBlank(reason)) return RouteFailure("reject_workflow: id and reason required");
  return BodyRequest("POST", "/v1/workflows/" + Seg(id) + "/reject", DumpBody({{"reason", reason}}));
}

// ---- agents and working state

RouteRequest ListAgents(const RouteCall& c) {
  // The route reads include_archived, and the description offers it.
  Query query;
  if (TypedArguments(c.arguments).Bool("include_archived")) query["include_archived"] = "true";
  return GetRequest("/v1/agents", std::move(query));
}

RouteRequest TokenBudget(const RouteCall& c) {
  // VELMAR_TRY leaves the handler with SelfPath's error when the configuration has no agent id.
  std::string path = VELMAR_TRY(SelfPath(c, "token_budget", "/token-budget"));
  // The path names the calling agent, while the agent_id in the query is the one from the
  // arguments and stays empty when none was given.
  return GetRequest(std::move(path), {{"agent_id", TypedArguments(c.arguments).String("agent_id")}});
}

RouteRequest GetWorkingState(const RouteCall& c) {
  return GetRequest(VELMAR_TRY(SelfPath(c, "get_working_state", "/working-state")));
}

RouteRequest UpdateWorkingState(const RouteCall& c) {
  std::string path = VELMAR_TRY(SelfPath(c, "update_working_state", "/working-state"));
  // The agent's object is forwarded whole as the patch; only the path is fixed here.
  return ArgsBody(c, "PATCH", std::move(path));
}

RouteRequest DispatchToAgent(const RouteCall& c) {
  TypedArguments args(c.arguments);
  std::string target = args.String("target_agent_id");
  // target_agent_id wins when both are given, and agent_id is only the fallback.
  if (target.empty()) target = args.String("agent_id");
  const std::string message = args.String("message");
  if (target.empty() || message.empty()) {
    return RouteFailure("dispatch_to_agent: agent_id/target_agent_id and message required");
  }
  // Asked last, so a call refused for its arguments never reaches the limiter. A refusal here
  // returns before the request is built, so a dispatch over the limit is not sent.
  VELMAR_RETURN_IF_ERROR(c.limiter.Allow(c.config));
  // The daemon's field is named input although the tool's argument is message.
  return BodyRequest("POST", "/v1/agents/" + Seg(target) + "/turn", DumpBody({{"input", message}}));
}

// ---- agent tasks and scout automation

RouteRequest ListAgentTasks(const RouteCall& c) {
  TypedArguments args(c.arguments);
  Query query = QueryOf(args, {"type", "status", "scheduler_decision", "runner_agent_id", "parent_task_id", "q"});
  AddLimitIfPositive(query, args);
  return GetRequest("/v1/agent-tasks", std::move(query));
}

RouteRequest StartScoutTask(const RouteCall& c) {
  TypedArguments args(c.arguments);
  const std::string title = args.String("title");
  const std::string goal = args.String("goal");
  const std::string reason = args.String("reason");
  const std::string topic = args.String("topic");
  const std::string runner = args.String("runner_agent_id");
  const std::string provider = args.String("provider");
  const std::optional<std::vector<std::string>> read_scope = args.Strings("read_scope");
  const int64_t max_issue_count = args.Int("max_issue_count");
  // Tested before the required fields, so a call with auto_start gets this answer even when other
  // arguments are missing too.
  if (args.Bool("auto_start")) return RouteFailure("auto_start is not available until Scout runner Phase G4");
  if (!NonBlank(title) || !NonBlank(goal) || !NonBlank(reason) || !NonBlank(topic) || !NonBlank(runner)) {
    return RouteFailure("start_scout_task: title, goal, reason, topic, and runner_agent_id required");
  }
  const std::string topic_key = NormalizeScoutTopic(topic);
  // A topic such as "!!!" is not blank but normalizes to "". Without this check all such topics
  // would share the dedupe key "scout:" and count as the same task.
  if (topic_key.empty()) return RouteFailure("start_scout_task: topic must contain at least one alphanumeric character");
  base::Json resource_keys = base::Json::array({"agent:" + std::string(base::TrimSpace(runner))});
  // The provider is optional, and a blank one adds no resource key. The runner's key is there in
  // every case.
  if (const std::string_view p = base::TrimSpace(provider); !p.empty()) {
    resource_keys.push_back("provider:" + NormalizeScoutTopic(p));
  }
  // An absent read_scope is sent as null, which keeps it distinct from an empty list given on
  // purpose. The same value goes into the body twice, at the top level and inside input_payload.
  const base::Json scope = read_scope ? base::Json(*read_scope) : base::Json(nullptr);
  // The body is built field by field, so arguments not read above are dropped, and type, mode and
  // the empty write_scope cannot be changed by the agent. The topic "Auth Flow!" gives the dedupe
  // key "scout:auth-flow" and the lock key "scout:topic:auth-flow". max_issue_count is at least 1:
  // 0 or -3 becomes 1, and 5 stays 5.
  base::Json body = {
      {"type", "scout"},
      {"title", title},
      {"goal", goal},
      {"reason", reason},
      {"mode", "read_only"},
      {"runner_agent_id", runner},
      {"dedupe_key", "scout:" + topic_key},
      {"lock_keys", base::Json::array({"scout:topic:" + topic_key})},
      {"resource_keys", std::move(resource_keys)},
      {"read_scope", scope},
      {"write_scope", base::Json::array()},
      {"input_payload",
       {{"topic", topic}, {"provider", provider}, {"read_scope", scope}, {"max_issue_count", std::max<int64_t>(max_issue_count, 1)}}},
  };
  return BodyRequest("POST", "/v1/agent-tasks", DumpBody(body));
}

RouteRequest RunAgentTask(const RouteCall& c) {
  PassThroughArguments args(c.arguments);
  std::optional<std::string> id = args.StringValue("id");
  // Differs from ArgsLessKey in that a blank id is refused and blanks around an id are removed: "
  // t1 " leads to /v1/agent-tasks/t1/run.
  if (!id || !NonBlank(*id)) return RouteFailure("run_agent_task: id required");
  args.Erase("id");
  return BodyRequest("POST", "/v1/agent-tasks/" + Seg(base::TrimSpace(*id)) + "/run", args.Body());
}

RouteRequest DryRunScoutAutomation(const RouteCall& c) {
  PassThroughArguments args(c.arguments);
  // AuthorizeTool sees only the tool's name, so a permission that depends on an argument has to be
  // checked in the handler.
  if (args.IsTrue("record")) {
    // The tool reads, but recording writes a ledger entry.
    const runtime::PermissionMode mode = VELMAR_TRY(runtime::ParseMode(c.config.permission_mode));
    // ParseMode has already brought the spelling to one form, and a mode it cannot read fails the
    // call. The other modes all allow the recording.
    if (mode == runtime::ModeReadOnly) {
      return RouteFailure(
          "permission_denied: mcp tool \"dry_run_scout_automation\" with record=true requires write but mode is " +
          runtime::String(mode));
    }
  }
  // record stays in the body, since it is the daemon that does the recording.
  return BodyRequest("POST", "/v1/agent-tasks/scout-automation/dry-run", args.Body());
}

RouteRequest ListScoutAutomationDecisions(const RouteCall& c) {
  TypedArguments args(c.arguments);
  Query query = QueryOf(args, {"task_id", "decision", "source"});
  AddLimitIfPositive(query, args);
  return GetRequest("/v1/agent-tasks/scout-automation/decisions", std::move(query));
}

// ---- knowledge pages

RouteRequest SearchKnowledge(const RouteCall& c) {
  TypedArguments args(c.arguments);
  // The tool's query argument is sent under the shorter key q, which is why QueryOf, with its
  // equal names, does not fit here.
  Query query{{"q", args.String("query")}, {"type", args.String("type")}};
  if (args.Bool("include_archived")) query["include_archived"] = "true";
  AddLimitIfPositive(query, args);
  return GetRequest("/v1/knowledge/search", std::move(query));
}

RouteRequest OpenKnowledgeDoc(const RouteCall& c) {
  TypedArguments args(c.arguments);
  const std::string slug = args.String("slug");
  // An empty slug would leave "/v1/brain-pages/" with no page named, so it is refused.
  if (slug.empty()) return RouteFailure("open_knowledge_doc: slug required");
  Query query;
  if (args.Bool("include_archived")) query["include_archived"] = "true";
  return GetRequest("/v1/brain-pages/" + Seg(slug), std::move(query));
}

// The page's owner is never sent as a scope: "agent" makes the caller the
// owner.
std::optional<std::string> TakeOwnerScope(PassThroughArguments& args) {
  // The value is read before the key is erased. The key goes even when it holds no string, so an
  // owner_scope of a wrong type is dropped instead of sent.
  std::optional<std::string> scope = args.StringValue("owner_scope");
  args.Erase("owner_scope");
  return scope;
}

RouteRequest RememberKnowledge(const RouteCall& c) {
  PassThroughArguments args(c.arguments);
  // Only "agent", in any letter case, has an effect here. With another scope or none, the body
  // goes on without an owner set by this handler.
  if (std::optional<std::string> scope = TakeOwnerScope(args); scope && EqualsIgnoringCase(*scope, "agent")) {
    args.SetString("owner_agent_id", c.config.agent_id);
  }
  return BodyRequest("POST", "/v1/brain-pages", args.Body());
}

RouteRequest UpdateKnowledgeMetadata(const RouteCall& c) {
  PassThroughArguments args(c.arguments);
  std::optional<std::string> slug = args.StringValue("slug");
  if (!slug || slug->empty()) return RouteFailure("update_knowledge_metadata: slug required");
  args.Erase("slug");
  // reason is accepted from the agent but not forwarded to the daemon.
  args.Erase("reason");
  if (std::optional<std::string> scope = TakeOwnerScope(args)) {
    if (EqualsIgnoringCase(*scope, "agent")) {
      args.SetString("owner_agent_id", c.config.agent_id);
    } else if (EqualsIgnoringCase(*scope, "global")) {
      // The owner is cleared by sending an empty string. Leaving the key out of the patch would
      // say nothing about the owner, which is what happens for a scope other than "agent" and
      // "global".
      args.SetString("owner_agent_id", "");
    }
  }
  return BodyRequest("PATCH", "/v1/brain-pages/" + Seg(*slug), args.Body());
}

RouteRequest ArchiveKnowledge(const RouteCall& c) {
  PassThroughArguments args(c.arguments);
  std::optional<std::string> slug = args.StringValue("slug");
  // confirm must be the JSON value true; a string "true" does not count. The slug is tested first
  // because it is dereferenced only when present.
  if (!slug || slug->empty() || !args.IsTrue("confirm")) {
    return RouteFailure("archive_knowledge: slug and confirm=true required");
  }
  // Only the slug is removed, so confirm is still in the body that the daemon gets.
  args.Erase("slug");
  return BodyRequest("POST", "/v1/brain-pages/" + Seg(*slug) + "/archive", args.Body());
}

// ---- executive meetings

RouteRequest ListExecutiveMeetings(const RouteCall& c) {
  TypedArguments args(c.arguments);
  Query query = QueryOf(args, {"status"});
  // A meeting list can be narrowed by status and limit only; other arguments are not read.
  AddLimitIfPositive(query, args);
  return GetRequest("/v1/executive-meetings", std::move(query));
}

// ---- worker PR tasks

RouteRequest ListPrTasks(const RouteCall& c) {
  TypedArguments args(c.arguments);
  Query query = QueryOf(args, {"status", "scheduler_decision", "agent_id", "issue_id", "q"});
  AddLimitIfPositive(query, args);
  return GetRequest("/v1/pr-tasks", std::move(query));
}

RouteRequest RunPrTaskChecks(const RouteCall& c) {
  TypedArguments args(c.arguments);
  const std::string id = args.String("id");
  if (id.empty()) return RouteFailure("run_pr_task_checks: id required");
  // The checks route reads these three (and refuses any other field).
  base::Json body = base::Json::object();
  for (const char* key : {"execution_mode", "docker_image", "docker_network"}) {
    // An empty option is left out and not sent as "", so the daemon sees only what the agent
    // chose.
    if (std::string v = args.String(key); !v.empty()) body[key] = std::move(v);
  }
  return BodyRequest("POST", "/v1/pr-tasks/" + Seg(id) + "/checks", DumpBody(body));
}

// One line of the table. The names are string literals, so a view of one stays valid for the whole
// run. The handler is a plain function pointer: a lambda in the table must not capture anything
// and gets all it needs from the RouteCall.
struct RouteRow {
  std::string_view name;
  RouteHandler handler;
};

// clang-format off
constexpr RouteRow kRoutes[] = {
    // Issues and goals.
    {"list_issues", ListIssues},
    {"create_issue", [](const RouteCall& c) { return ArgsBody(c, "POST", "/v1/issues"); }},
    {"update_issue", [](const RouteCall& c) { return ArgsLessKey(c, "PATCH", "/v1/issues/", "id", "", "update_issue: id required"); }},
    {"delete_issue", [](const RouteCall& c) { return ConfirmedDelete(c, "/v1/issues/", "id", "delete_issue: id and confirm=true required"); }},
    {"create_scout_issue", [](const RouteCall& c) { return ArgsBody(c, "POST", "/v1/issues/scout"); }},
    {"list_goals", [](const RouteCall&) -> RouteRequest { return GetRequest("/v1/goals"); }},
    {"create_goal", [](const RouteCall& c) { return ArgsBody(c, "POST", "/v1/goals"); }},
    {"update_goal", [](const RouteCall& c) { return ArgsLessKey(c, "PATCH", "/v1/goals/", "id", "", "update_goal: id required"); }},
    {"link_issue_to_goal", LinkIssueToGoal},
    // Workflows.
    {"list_workflows", ListWorkflows},
    {"get_workflow", [](const RouteCall& c) { return ById(c, "GET", "/v1/workflows/", "id", "get_workflow: id required"); }},
    {"create_workflow", CreateWorkflow},
    {"update_workflow", UpdateWorkflow},
    {"approve_workflow", ApproveWorkflow},
    {"reject_workflow", RejectWorkflow},
    {"cancel_workflow", [](const RouteCall& c) { return ById(c, "DELETE", "/v1/workflows/", "id", "cancel_workflow: id required"); }},
    // Agents and working state.
    {"list_agents", ListAgents},
    {"get_agent_status", [](const RouteCall&) -> RouteRequest { return GetRequest("/v1/agents/states"); }},
    {"token_budget", TokenBudget},
    {"get_working_state", GetWorkingState},
    {"update_working_state", UpdateWorkingState},
    {"dispatch_to_agent", DispatchToAgent},
    // Agent tasks and scout automation.
    {"list_agent_tasks", ListAgentTasks},
    {"get_agent_task", [](const RouteCall& c) { return ById(c, "GET", "/v1/agent-tasks/", "id", "get_agent_task: id required"); }},
    {"create_agent_task", [](const RouteCall& c) { return ArgsBody(c, "POST", "/v1/agent-tasks"); }},
    {"start_scout_task", StartScoutTask},
    {"run_agent_task", RunAgentTask},
    {"update_agent_task_status", [](const RouteCall& c) { return ArgsLessKey(c, "PATCH", "/v1/agent-tasks/", "id", "", "update_agent_task_status: id required"); }},
    {"start_scout_round", [](const RouteCall& c) { return ArgsBody(c, "POST", "/v1/agent-tasks/actions/start-scout-round"); }},
    {"get_scout_automation_status", [](const RouteCall&) -> RouteRequest { return GetRequest("/v1/agent-tasks/scout-automation/status"); }},
    {"update_scout_automation_policy", [](const RouteCall& c) { return ArgsBody(c, "PUT", "/v1/agent-tasks/scout-automation/policy"); }},
    {"dry_run_scout_automation", DryRunScoutAutomation},
    {"list_scout_automation_decisions", ListScoutAutomationDecisions},
    {"run_scout_automation_scheduled_dry_run", [](const RouteCall& c) { return ArgsBody(c, "POST", "/v1/agent-tasks/scout-automation/scheduled-dry-run"); }},
    // Knowledge pages.
    {"search_knowledge", SearchKnowledge},
    {"knowledge_status", [](const RouteCall&) -> RouteRequest { return GetRequest("/v1/knowledge/status"); }},
    {"rebuild_knowledge_graph", [](const RouteCall&) -> RouteRequest { return NoBodyRequest("POST", "/v1/knowledge/rebuild"); }},
    {"open_knowledge_doc", OpenKnowledgeDoc},
    {"remember_knowledge", RememberKnowledge},
    {"update_knowledge_metadata", UpdateKnowledgeMetadata},
    {"delete_knowledge", [](const RouteCall& c) { return ConfirmedDelete(c, "/v1/brain-pages/", "slug", "delete_knowledge: slug and confirm=true required"); }},
    {"archive_knowledge", ArchiveKnowledge},
    // Executive meetings.
    {"list_executive_meetings", ListExecutiveMeetings},
    {"get_executive_meeting", [](const RouteCall& c) { return ById(c, "GET", "/v1/executive-meetings/", "meeting_id", "get_executive_meeting: meeting_id required"); }},
    {"delete_executive_meeting", [](const RouteCall& c) { return ConfirmedDelete(c, "/v1/executive-meetings/", "meeting_id", "delete_executive_meeting: meeting_id and confirm=true required"); }},
    // Worker PR tasks and scheduler locks.
    {"list_pr_tasks", ListPrTasks},
    {"get_pr_task", [](const RouteCall& c) { return ById(c, "GET", "/v1/pr-tasks/", "id", "get_pr_task: id required"); }},
    {"create_pr_task_record", [](const RouteCall& c) { return ArgsBody(c, "POST", "/v1/pr-tasks"); }},
    {"create_pr_task", [](const RouteCall& c) { return ArgsBody(c, "POST", "/v1/pr-tasks/actions/create-worktree"); }},
    {"run_pr_task_with_worker", [](const RouteCall& c) { return ArgsBody(c, "POST", "/v1/pr-tasks/actions/run-with-worker"); }},
    {"explain_task_schedule", [](const RouteCall& c) { return ArgsBody(c, "POST", "/v1/pr-tasks/actions/explain-schedule"); }},
    {"recheck_blocked_pr_tasks", [](const RouteCall& c) { return ArgsBody(c, "POST", "/v1/pr-tasks/actions/recheck-schedules"); }},
    {"update_pr_task_status", [](const RouteCall& c) { return ArgsLessKey(c, "POST", "/v1/pr-tasks/", "id", "/status", "update_pr_task_status: id required"); }},
    {"run_pr_task_checks", RunPrTaskChecks},
    {"open_pr_for_task", [](const RouteCall& c) { return ArgsLessKey(c, "POST", "/v1/pr-tasks/", "id", "/open-pr", "open_pr_for_task: id required"); }},
    {"cleanup_pr_task", [](const RouteCall& c) { return ArgsLessKey(c, "POST", "/v1/pr-tasks/", "id", "/cleanup", "cleanup_pr_task: id required"); }},
    {"list_task_locks", [](const RouteCall&) -> RouteRequest { return GetRequest("/v1/task-locks"); }},
    {"inspect_scheduler_status", [](const RouteCall&) -> RouteRequest { return GetRequest("/v1/scheduler/status"); }},
};
// clang-format on

}  // namespace

// Compares the names exactly, case included, and returns the first match. The result is nullptr
// for a name without a route, so the caller has to test it before the call. write_file has no row,
// because it is carried out locally and not by the daemon.
RouteHandler FindRoute(std::string_view name) {
  for (const RouteRow& row : kRoutes) {
    if (row.name == name) return row.handler;
  }
  return nullptr;
}

// The names come in table order, as views of the literals in kRoutes, so they outlive the returned
// vector.
std::vector<std::string_view> RouteToolNames() {
  std::vector<std::string_view> names;
  for (const RouteRow& row : kRoutes) names.push_back(row.name);
  return names;
}

// Makes the stable key under which equal topics meet: "  Auth  Flow!! " is trimmed, lowercased to
// "auth  flow!!", turned into "auth-flow-" and stripped to "auth-flow". The result is empty when
// no allowed character other than "-" is left, so callers that need a key must test for that.
std::string NormalizeScoutTopic(std::string_view text) {
  // Compiled once for the process.
  static const RE2 kScoutTopicChars("[^a-z0-9._:-]+");
  std::string lower;
  const std::string_view trimmed = base::TrimSpace(text);
  lower.reserve(trimmed.size());
  // Lowercasing has to come before the replacement, because the pattern allows only small letters:
  // "Auth" would otherwise lose its A. The text is taken one code point at a time, since u_tolower
  // works on code points and not on bytes.
  for (size_t i = 0; i < trimmed.size();) {
    const base::DecodedRune r = base::DecodeRune(trimmed, i);
    base::AppendRune(lower, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.rune))));
    // Moves on by at least one byte, so the loop ends even if a decode reports size 0.
    i += r.size == 0 ? 1 : r.size;
  }
  // A run of other characters becomes a single dash, so two spaces count as one. Dashes already in
  // the text are kept, which turns "a - b" into "a---b".
  RE2::GlobalReplace(&lower, kScoutTopicChars, "-");
  // key is a view into lower, so lower must not change from here on. Moving the ends of the view
  // strips the dashes without copying.
  std::string_view key = lower;
  while (!key.empty() && key.front() == '-') key.remove_prefix(1);
  while (!key.empty() && key.back() == '-') key.remove_suffix(1);
  // Only ASCII characters are left at this point, so a cut at 96 bytes cannot split a character. A
  // shorter key is returned whole, and the copy is needed because lower ends with the function.
  return std::string(key.substr(0, 96));
}

}  // namespace velmar::velmarmcp::detail
