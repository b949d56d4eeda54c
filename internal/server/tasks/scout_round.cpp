/*
 * Plans a Scout round: one POST with up to ten topics becomes a research task as parent and one
 * queued, read-only scout task per topic, none of which is started here. The handler decodes the
 * body strictly and passes it to CreateScoutRound, which checks it, stores the parent, and then
 * either returns the children already under that parent or creates them in topic order and
 * completes the parent. Topic fields left blank fall back to those of the round. Tasks go through
 * the policy registry before the store, and events are published only after a store call succeeds.
 */
#include "server/tasks/scout_round.h"

#include <unordered_set>

#include <fmt/format.h>

#include "agenttasks/policy.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/json_text.h"
#include "base/utf8.h"
#include "server/core/http_replies.h"
#include "server/tasks/agent_task_events.h"
#include "server/tasks/task_services.h"

namespace velmar::server::tasks {

namespace {

constexpr size_t kScoutRoundMaxTopics = 10;
// Equal to kScoutRoundMaxTopics so that listing an existing round can return all its children.
// Raise the two together.
constexpr int64_t kScoutRoundChildListLimit = 10;
constexpr size_t kScoutRoundBodyLimit = 1 << 20;

std::string ScoutRoundTrimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Keeps a list that was not given (null) apart from one given empty ([]).
void WriteScoutRoundTextList(base::JsonWriter& w, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& s : *list) w.String(s);
  w.EndArray();
}

// Keys in alphabetical order, as every object built here.
std::string ScoutRoundParentPayload(const ScoutRoundCreateRequest& r) {
  // Records the request as it was sent: provider, runner and read_scope are not trimmed or
  // compacted here, unlike the task's own fields. auto_start can be a constant because
  // CreateScoutRound refuses a request that sets it.
  base::JsonWriter w;
  w.BeginObject();
  w.Key("auto_start").Bool(false);
  w.Key("provider").String(r.provider);
  w.Key("read_scope");
  WriteScoutRoundTextList(w, r.read_scope);
  w.Key("round_type").String("scout_round_v1");
  w.Key("runner_agent_id").String(r.runner_agent_id);
  w.Key("topic_count").Int(static_cast<int64_t>(r.topics.size()));
  w.EndObject();
  return w.Take();
}

// Tells whoever reads the parent that the children still have to be run one by one. The ids are in
// the order of the children passed in.
std::string ScoutRoundResultPayload(const std::vector<store::AgentTask>& children) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("auto_run").Bool(false);
  w.Key("next_step").String("Call run_agent_task for selected child scout tasks.");
  w.Key("round_v1").Bool(true);
  w.Key("summary").String(fmt::format(
      "Scout round planned {} queued scout task(s). Run each child task explicitly.", children.size()));
  w.Key("task_ids").BeginArray();
  for (const store::AgentTask& t : children) w.String(t.id);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

// Builds one child from its topic, taking the round's value where the topic's is blank. The parent
// must be created first, because its id goes into the child's keys and payload. Position counts
// from zero and appears only in error messages.
base::Result<store::AgentTask> CreateScoutRoundChildTask(const base::Context& ctx, const TaskServices& deps,
                                                         size_t position, const store::AgentTask& parent,
                                                         const ScoutRoundCreateRequest& r,
                                                         const ScoutRoundTopicRequest& t) {
  const std::string topic = ScoutRoundTrimmed(t.topic);
  if (topic.empty()) return base::Error::New(fmt::format("start_scout_round: topic[{}].topic required", position));
  const std::string key = NormalizeAgentTaskKey(topic);
  // A topic of punctuation alone is not blank but leaves no key. Without this check all such
  // topics would share the same lock and dedupe keys.
  if (key.empty()) {
    return base::Error::New(
        fmt::format("start_scout_round: topic[{}].topic must contain at least one alphanumeric character", position));
  }
  std::string runner = ScoutRoundTrimmed(t.runner_agent_id);
  if (runner.empty()) runner = ScoutRoundTrimmed(r.runner_agent_id);
  if (runner.empty()) {
    return base::Error::New(fmt::format("start_scout_round: topic[{}] runner_agent_id required", position));
  }
  // Optional, unlike the runner: with no provider the task gets no provider resource key, and the
  // payload holds an empty string.
  std::string provider = ScoutRoundTrimmed(t.provider);
  if (provider.empty()) provider = ScoutRoundTrimmed(r.provider);
  // An empty list on the topic counts as not given, so a topic cannot use [] to drop the round's
  // scope.
  const std::optional<std::vector<std::string>>& read_scope =
      (t.read_scope && !t.read_scope->empty()) ? t.read_scope : r.read_scope;
  // The topic's number wins if positive, then the round's, then 1. Topic 0 with round 3 gives 3;
  // topic 0 with round -5 gives 1.
  int64_t max_issues = t.max_issue_count > 0 ? t.max_issue_count : r.max_issue_count;
  if (max_issues < 1) max_issues = 1;

  store::AgentTaskCreateOptions o;
  o.workspace_id = parent.workspace_id;
  o.type = std::string(agenttasks::kTaskTypeScout);
  o.mode = std::string(agenttasks::kModeReadOnly);
  o.status = "queued";
  o.priority = "normal";
  // The idempotency key holds the parent's id and so belongs to one round. The dedupe key and the
  // topic lock below do not, so the same topic in two rounds gets the same values.
  o.idempotency_key = fmt::format("scout-round:{}:topic:{}", parent.id, key);
  o.dedupe_key = "scout:" + key;
  o.title = ScoutRoundTrimmed(t.title);
  if (o.title.empty()) o.title = "Scout: " + topic;
  o.goal = ScoutRoundTrimmed(t.goal);
  if (o.goal.empty()) o.goal = ScoutRoundTrimmed(r.goal);
  o.reason = ScoutRoundTrimmed(t.reason);
  if (o.reason.empty()) o.reason = ScoutRoundTrimmed(r.reason);
  o.created_by_agent_id = parent.created_by_agent_id;
  o.runner_agent_id = runner;
  o.parent_task_id = parent.id;
  o.lock_keys = {"scout:topic:" + key};
  o.resource_keys = {"agent:" + runner, "scout:topic:" + key};
  if (!provider.empty()) o.resource_keys.push_back("provider:" + NormalizeAgentTaskKey(provider));
  o.read_scope = CompactStringList(read_scope.value_or(std::vector<std::string>{}));

  base::JsonWriter payload;
  payload.BeginObject();
  payload.Key("max_issue_count").Int(max_issues);
  payload.Key("provider").String(provider);
  payload.Key("read_scope");
  WriteScoutRoundTextList(payload, read_scope);
  payload.Key("round_task_id").String(parent.id);
  payload.Key("topic").String(topic);
  payload.EndObject();
  o.input_payload = payload.Take();

  // The registry may refuse or adjust the options, so what is stored is its result and not o.
  store::AgentTaskCreateOptions normalized = VELMAR_TRY(agenttasks::DefaultPolicyRegistry().NormalizeCreate(o));
  store::AgentTask task = VELMAR_TRY(deps.agent_tasks->Create(ctx, std::move(normalized)));
  PublishAgentTaskEvent(deps.agent_task_events, ctx, "agent.task.created", task);
  return task;
}

// Typed reads of a decoded body; a wrong type makes the whole body invalid.
struct ScoutRoundBodyReader {
  // A reference, so the parsed body has to outlive the reader.
  const base::Json& object;
  // Goes false on the first wrong type and is never set back, so the caller can read all fields
  // and check once at the end.
  bool ok = true;
  // Treats a null value like a missing key: the target keeps its default and the body stays valid.
  const base::Json* Find(const char* key) {
    auto it = object.find(key);
    return (it == object.end() || it->is_null()) ? nullptr : &*it;
  }
  void Text(const char* key, std::string* out) {
    if (const base::Json* v = Find(key)) {
      if (v->is_string()) {
        *out = v->get<std::string>();
      } else {
        ok = false;
      }
    }
  }
  void Integer(const char* key, int64_t* out) {
    if (const base::Json* v = Find(key)) {
      // The parser keeps large positive numbers as unsigned. 9223372036854775808, one above
      // INT64_MAX, would turn negative in the conversion, so it is refused. A number such as 2.0
      // is not an integer here either.
      if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t{INT64_MAX})) {
        *out = v->get<int64_t>();
      } else {
        ok = false;
      }
    }
  }
  void Boolean(const char* key, bool* out) {
    if (const base::Json* v = Find(key)) {
      if (v->is_boolean()) {
        *out = v->get<bool>();
      } else {
        ok = false;
      }
    }
  }
  // Sets the target only after the whole list has been read, so one bad element leaves it
  // untouched. A missing key leaves it unset, while [] sets it to an empty list.
  void TextList(const char* key, std::optional<std::vector<std::string>>* out) {
    if (const base::Json* v = Find(key)) {
      if (!v->is_array()) {
        ok = false;
        return;
      }
      std::vector<std::string> list;
      for (const base::Json& e : *v) {
        if (!e.is_string()) {
          ok = false;
          return;
        }
        list.push_back(e.get<std::string>());
      }
      *out = std::move(list);
    }
  }
};

// Gives no value for any malformed body, and the handler turns that into one general message.
// Missing fields are not an error here; CreateScoutRound reports those by name.
std::optional<ScoutRoundCreateRequest> DecodeScoutRoundRequest(const httpserver::Request& req) {
  if (base::TrimSpace(req.Body()).empty()) return std::nullopt;
  base::Result<base::Json> body = DecodeJSONObjectBody(req);
  if (!body.ok()) return std::nullopt;
  ScoutRoundBodyReader b{*body};
  ScoutRoundCreateRequest r;
  b.Text("id", &r.id);
  b.Text("idempotency_key", &r.idempotency_key);
  b.Text("title", &r.title);
  b.Text("goal", &r.goal);
  b.Text("reason", &r.reason);
  b.Text("created_by_agent_id", &r.created_by_agent_id);
  b.Text("runner_agent_id", &r.runner_agent_id);
  b.Text("provider", &r.provider);
  b.TextList("read_scope", &r.read_scope);
  b.Integer("max_issue_count", &r.max_issue_count);
  b.Boolean("auto_start", &r.auto_start);
  if (const base::Json* topics = b.Find("topics")) {
    if (!topics->is_array()) return std::nullopt;
    for (const base::Json& item : *topics) {
      ScoutRoundTopicRequest t;
      // A null topic becomes a blank one rather than being skipped, so later topics keep their
      // positions in error messages. CreateScoutRound then refuses it for lack of a topic.
      if (item.is_null()) {
        r.topics.push_back(t);
        continue;
      }
      if (!item.is_object()) return std::nullopt;
      ScoutRoundBodyReader tb{item};
      tb.Text("title", &t.title);
      tb.Text("goal", &t.goal);
      tb.Text("reason", &t.reason);
      tb.Text("topic", &t.topic);
      tb.Text("runner_agent_id", &t.runner_agent_id);
      tb.Text("provider", &t.provider);
      tb.TextList("read_scope", &t.read_scope);
      tb.Integer("max_issue_count", &t.max_issue_count);
      // Each topic has its own reader, so its result must be checked before the reader goes away;
      // b.ok does not cover it.
      if (!tb.ok) return std::nullopt;
      r.topics.push_back(std::move(t));
    }
  }
  if (!b.ok) return std::nullopt;
  return r;
}

}  // namespace

// Trims, drops blanks and keeps the first of each repeated value in order: " a ", "b", "a", ""
// becomes "a", "b".
std::vector<std::string> CompactStringList(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& value : values) {
    std::string trimmed(base::TrimSpace(value));
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

std::string NormalizeAgentTaskKey(std::string_view text) {
  // The same rule as a task's dedupe key.
  return agenttasks::NormalizeDedupeKey(text);
}

// All checks on the round's own fields come before the first write, so a refusal there leaves
// nothing stored. Topics are checked one at a time, after the parent exists.
base::Result<ScoutRoundCreateResponse> CreateScoutRound(const base::Context& ctx, const TaskServices& deps,
                                                        const ScoutRoundCreateRequest& r) {
  if (r.auto_start) {
    return base::Error::New("start_scout_round: auto_start is not available in V1; run child scout tasks explicitly");
  }
  const std::string title = ScoutRoundTrimmed(r.title);
  const std::string goal = ScoutRoundTrimmed(r.goal);
  const std::string reason = ScoutRoundTrimmed(r.reason);
  if (title.empty() || goal.empty() || reason.empty()) {
    return base::Error::New("start_scout_round: title, goal, and reason required");
  }
  if (r.topics.empty()) return base::Error::New("start_scout_round: at least one topic required");
  if (r.topics.size() > kScoutRoundMaxTopics) {
    return base::Error::New(
        fmt::format("start_scout_round: at most {} topics are allowed in V1", kScoutRoundMaxTopics));
  }
  // The route demands this store as well; the check here covers callers that do not come through
  // the route.
  if (deps.agent_tasks == nullptr) return base::Error::New("agent task store unavailable");

  store::AgentTaskCreateOptions o;
  o.id = ScoutRoundTrimmed(r.id);
  if (o.id.empty()) o.id = "agt-round-" + base::NewUUID();
  o.workspace_id = deps.CurrentWorkspaceID();
  o.type = std::string(agenttasks::kTaskTypeResearch);
  o.mode = std::string(agenttasks::kModeReadOnly);
  o.status = "queued";
  o.priority = "normal";
  o.idempotency_key = ScoutRoundTrimmed(r.idempotency_key);
  o.dedupe_key = "scout-round:" + NormalizeAgentTaskKey(title);
  o.title = title;
  o.goal = goal;
  o.reason = reason;
  o.created_by_agent_id = ScoutRoundTrimmed(r.created_by_agent_id);
  o.read_scope = CompactStringList(r.read_scope.value_or(std::vector<std::string>{}));
  o.input_payload = ScoutRoundParentPayload(r);
  store::AgentTaskCreateOptions normalized = VELMAR_TRY(agenttasks::DefaultPolicyRegistry().NormalizeCreate(o));
  store::AgentTask parent = VELMAR_TRY(deps.agent_tasks->Create(ctx, std::move(normalized)));
  PublishAgentTaskEvent(deps.agent_task_events, ctx, "agent.task.created", parent);

  store::AgentTaskListOptions existing;
  existing.workspace_id = parent.workspace_id;
  existing.type = std::string(agenttasks::kTaskTypeScout);
  existing.parent_task_id = parent.id;
  existing.limit = kScoutRoundChildListLimit;
  std::vector<store::AgentTask> children = VELMAR_TRY(deps.agent_tasks->List(ctx, existing));
  // Children under this parent mean the round was already planned. They are returned as they
  // stand, without creating more or completing the parent again, and the topics of this request
  // are not compared with them.
  if (!children.empty()) return ScoutRoundCreateResponse{std::move(parent), std::move(children)};

  for (size_t i = 0; i < r.topics.size(); ++i) {
    children.push_back(VELMAR_TRY(CreateScoutRoundChildTask(ctx, deps, i, parent, r, r.topics[i])));
  }
  store::AgentTaskCompleteReviewedOptions done;
  done.workspace_id = parent.workspace_id;
  done.id = parent.id;
  done.result_payload = ScoutRoundResultPayload(children);
  base::Result<store::AgentTask> completed = deps.agent_tasks->CompleteReviewedTask(ctx, done);
  // A failed completion is not passed on as an error, since the children are already stored. The
  // caller then gets the parent as it was created.
  if (completed.ok()) {
    // Needs the parent as it was before completion, so it has to run before the move replaces it.
    PublishAgentTaskTransitionEvents(deps.agent_task_events, ctx, parent, *completed);
    parent = std::move(*completed);
  }
  return ScoutRoundCreateResponse{std::move(parent), std::move(children)};
}

namespace {

// Every error from CreateScoutRound becomes a 400 with its message. Success is 201, also when an
// earlier round's children are returned.
void HandleStartScoutRound(TaskServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  std::optional<ScoutRoundCreateRequest> request = DecodeScoutRoundRequest(req);
  if (!request) return WriteError(rw, 400, "invalid JSON");
  base::Result<ScoutRoundCreateResponse> round = CreateScoutRound(req.Context(), deps, *request);
  if (!round.ok()) return WriteError(rw, 400, round.error().Message());
  std::string body = R"({"round":)" + store::AgentTaskJson(round->round) + R"(,"tasks":[)";
  for (size_t i = 0; i < round->tasks.size(); ++i) {
    if (i > 0) body += ',';
    body += store::AgentTaskJson(round->tasks[i]);
  }
  body += "]}";
  rw.WriteHeader(201);
  WriteJSONText(rw, body);
}

}  // namespace

std::span<const RouteRow<TaskServices>> ScoutRoundRoutes() {
  // Static, because the returned span only points at these rows and must stay valid after the
  // call.
  static constexpr RouteRow<TaskServices> kRows[] = {
      {.method = "POST",
       .pattern = "/v1/agent-tasks/actions/start-scout-round",
       .scope = AuthScope::kControl,
       .needs = Needs(kAgentTaskStore, "agent task store unavailable"),
       .serve = HandleStartScoutRound,
       .max_body_bytes = kScoutRoundBodyLimit},
  };
  return kRows;
}

}  // namespace velmar::server::tasks
