/*
 * Serves the organisation's agents over HTTP: the list, the tree, the live states, and creating,
 * patching, archiving and restoring a record. The table at the end names the services each route
 * needs; they are checked before the handler runs, which is why most handlers use the store
 * without a null test. Handlers that change something write the store first, then bring the
 * supervisor in line, publish an event and answer. Once the store has taken the change, trouble
 * with the supervisor does not alter the answer, because the record is what later registrations
 * start from.
 */
#include "server/org/agent_routes.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agents/agent_store.h"
#include "agents/classes/registry.h"
#include "agents/classes/startup.h"
#include "agents/instructions/instructions.h"
#include "agents/registration.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_text.h"
#include "base/utf8.h"
#include "events/event.h"
#include "runtime/supervisor.h"
#include "server/core/http_replies.h"
#include "server/core/json_body_fields.h"
#include "server/org/org_tree.h"
#include "server/turns/agent_run_routes.h"
#include "tools/org/deferred_reregistration.h"
#include "tools/org/staff_tools.h"

namespace velmar::server::org {

namespace {

constexpr std::string_view kAgentStoreUnavailable = "agent store unavailable";
// Time limits for the supervisor work that a patch, a restore or a delete does inside its request.
// Creating an agent passes the request's context on without such a limit.
constexpr auto kAgentReregisterLimit = std::chrono::seconds(5);
constexpr auto kAgentUnregisterLimit = std::chrono::seconds(3);

// Tells listeners which agent changed, with the id alone as payload. Without a bus it does
// nothing, and the change in the store stands all the same.
void PublishAgentRouteEvent(const OrgServices& deps, const std::string& type, const std::string& agent_id) {
  if (!deps.bus) return;
  base::JsonWriter w;
  w.BeginObject().Key("agent_id").String(agent_id).EndObject();
  deps.bus->Publish(events::NewEvent("", "", type, events::Payload(w.Take())));
}

// Sets the status ahead of the body, the order in which HTTP sends them.
void WriteAgentResponse(httpserver::ResponseWriter& rw, int status, const agents::Agent& agent) {
  rw.WriteHeader(status);
  WriteJSONText(rw, turns::AgentToResponse(agent));
}

bool AgentRouteBlankText(std::string_view text) { return base::TrimSpace(text).empty(); }

// The answer form of each listed record, HTML-escaped as written, kept while
// the record stays the same: the list is read far more often than records
// change, and escaping their long prompts was most of its cost. Entries are
// checked against the whole record, so a stale one is never sent.
class AgentAnswerCache {
 public:
  // Gives the escaped JSON of one record, from the cache when the stored copy equals it. The lock
  // is not held while the text is built, so two requests may build the same one at once; the later
  // insert wins and both callers hold a correct answer. The shared pointer keeps a text alive even
  // if another request empties the map.
  std::shared_ptr<const std::string> Of(const agents::Agent& agent) {
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = entries_.find(agent.id);
      // This rests on the record's == covering every field that the answer shows: a field left out
      // of it would let an old text through.
      if (it != entries_.end() && it->second.agent == agent) return it->second.json;
    }
    // Escaping happens here once, so ListAgents may join the texts as they are.
    auto json = std::make_shared<const std::string>(base::EscapeHTMLInJSON(turns::AgentToResponse(agent)));
    std::lock_guard<std::mutex> l(mu_);
    // A full map is emptied whole, even when the id at hand already has an entry. A first listing
    // of 5000 records fills 4096 entries, clears them at the next record and ends with 904.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.insert_or_assign(agent.id, Entry{agent, json});
    return json;
  }

 private:
  static constexpr size_t kMaxEntries = 4096;
  // Holds a full copy of the record, because Of compares all of it and not a version or a time.
  struct Entry {
    agents::Agent agent;
    std::shared_ptr<const std::string> json;
  };
  // Guards entries_, which all requests to the list route share.
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

void ListAgents(OrgServices& deps, AgentAnswerCache& answers, httpserver::Request& req,
                httpserver::ResponseWriter& rw) {
  // Only the exact text "true" adds archived agents; "1" or an absent parameter gives the plain
  // list.
  base::Result<std::vector<agents::Agent>> listed =
      req.QueryValue("include_archived") == "true" ? deps.agent_store->ListAll() : deps.agent_store->List();
  if (!listed.ok()) return WriteStoreError(rw, listed.error());
  // What WriteJSONText would send for the array of the records' answers.
  std::vector<std::shared_ptr<const std::string>> parts;
  // Holds a reference to each text until the body is joined, since another request may clear the
  // cache in between.
  parts.reserve(listed->size());
  // Three bytes for the brackets and the newline, then one for a comma after each text. Answers of
  // 10 and 20 bytes reserve 3 + 11 + 21 = 35, one more than the 34 used, because the last has no
  // comma.
  size_t size = 3;
  for (const agents::Agent& a : *listed) {
    parts.push_back(answers.Of(a));
    size += parts.back()->size() + 1;
  }
  std::string body;
  body.reserve(size);
  body += '[';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) body += ',';
    body += *parts[i];
  }
  body += "]\n";
  // The body skips WriteJSONText, which would escape it a second time, so the type has to be set
  // by hand.
  rw.Header().Set("Content-Type", "application/json");
  rw.Write(std::move(body));
}

// The list's answer cache lives as long as the router that serves it.
httpserver::Handler HandleListAgents(OrgServices& deps) {
  auto answers = std::make_shared<AgentAnswerCache>();
  return [&deps, answers](httpserver::Request& req, httpserver::ResponseWriter& rw) {
    ListAgents(deps, *answers, req, rw);
  };
}

// Builds the tree anew for each request from List, the same call that serves the plain list, so
// archived agents appear in neither.
void HandleAgentsTree(OrgServices& deps, httpserver::Request&, httpserver::ResponseWriter& rw) {
  base::Result<std::vector<agents::Agent>> listed = deps.agent_store->List();
  if (!listed.ok()) return WriteStoreError(rw, listed.error());
  WriteJSONText(rw, OrgTreeJson(BuildOrgTree(*listed)));
}

// Answers an object "states" that maps each id to its state and to started_at in milliseconds. The
// route asks for the supervisor alone, so the agent store may be null here and is tested before
// use.
void HandleAgentStates(OrgServices& deps, httpserver::Request&, httpserver::ResponseWriter& rw) {
  base::JsonWriter w;
  w.BeginObject().Key("states").BeginObject();
  // Must match the id that the base runtime is registered under; with no tenant set that is
  // "default".
  const std::string base_tenant = deps.default_tid.empty() ? std::string("default") : deps.default_tid;
  for (const auto& [id, info] : deps.sup->AgentStateInfos()) {
    // The daemon's own base runtime is registered under its tenant id; it is
    // no agent of the organisation unless a record of that id exists.
    if (id == base_tenant && (deps.agent_store == nullptr || !deps.agent_store->Load(id).ok())) continue;
    w.Key(id).BeginObject();
    w.Key("state").String(info.state);
    w.Key("started_at").Int(info.busy_started_at_ms);
    w.EndObject();
  }
  w.EndObject().EndObject();
  WriteJSONText(rw, w.str());
}

// The record of a create request, or the 400 text.
struct AgentCreateRequest {
  std::string name, role, class_id, system_prompt, model_override, provider, department_id;
  // Optional, so that a request without tools can be told from one that sends an empty list.
  std::optional<std::vector<std::string>> tools;
};

// The names given to Decode are the same fields that are read below, so a new field has to be
// added in both places. The first bad field ends the decoding, and its message becomes the text of
// the 400.
base::Result<AgentCreateRequest> DecodeAgentCreateRequest(const httpserver::Request& req) {
  JsonBodyFields body = VELMAR_TRY(JsonBodyFields::Decode(
      req, {"name", "role", "class", "system_prompt", "tools", "model_override", "provider", "department_id"}));
  AgentCreateRequest r;
  VELMAR_RETURN_IF_ERROR(body.Text("name", &r.name));
  VELMAR_RETURN_IF_ERROR(body.Text("role", &r.role));
  VELMAR_RETURN_IF_ERROR(body.Text("class", &r.class_id));
  VELMAR_RETURN_IF_ERROR(body.Text("system_prompt", &r.system_prompt));
  VELMAR_RETURN_IF_ERROR(body.TextList("tools", &r.tools));
  VELMAR_RETURN_IF_ERROR(body.Text("model_override", &r.model_override));
  VELMAR_RETURN_IF_ERROR(body.Text("provider", &r.provider));
  VELMAR_RETURN_IF_ERROR(body.Text("department_id", &r.department_id));
  return r;
}

// Neither class nor role is among the fields, so a patch cannot move an agent to another class;
// avatar and allowed_mcp_servers can be set here but not in a create request.
base::Result<agents::UpdatePatch> DecodeAgentPatchRequest(const httpserver::Request& req) {
  JsonBodyFields body = VELMAR_TRY(JsonBodyFields::Decode(req, {"name", "system_prompt", "tools", "model_override",
                                                                "provider", "avatar", "department_id",
                                                                "allowed_mcp_servers"}));
  agents::UpdatePatch patch;
  VELMAR_RETURN_IF_ERROR(body.Text("name", &patch.name));
  VELMAR_RETURN_IF_ERROR(body.Text("system_prompt", &patch.system_prompt));
  VELMAR_RETURN_IF_ERROR(body.TextList("tools", &patch.tools));
  VELMAR_RETURN_IF_ERROR(body.Text("model_override", &patch.model_override));
  VELMAR_RETURN_IF_ERROR(body.Text("provider", &patch.provider));
  VELMAR_RETURN_IF_ERROR(body.Text("avatar", &patch.avatar));
  VELMAR_RETURN_IF_ERROR(body.Text("department_id", &patch.department_id));
  VELMAR_RETURN_IF_ERROR(body.TextList("allowed_mcp_servers", &patch.allowed_mcp_servers));
  return patch;
}

// Creates an agent in one of two ways: from a known class, which supplies the prompt, the MCP
// servers and managed instructions, or from a free role with its own prompt. If a class is given,
// it decides and the role is ignored.
void HandleCreateAgent(OrgServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  base::Result<AgentCreateRequest> decoded = DecodeAgentCreateRequest(req);
  if (!decoded.ok()) return WriteError(rw, 400, "bad request: " + decoded.error().Message());
  const AgentCreateRequest& r = *decoded;
  if (r.name.empty()) return WriteError(rw, 400, "bad request: name required");

  agents::CreateOptions create;
  create.name = r.name;
  create.tools = r.tools;
  create.model_override = r.model_override;
  create.provider = r.provider;
  create.department_id = r.department_id;
  const classes::Registry* registry = nullptr;
  // Stays null for an agent made from a role; the instructions step below uses that to tell the
  // two ways apart.
  const classes::CharacterClass* cls = nullptr;
  if (!r.class_id.empty()) {
    // The registry may not be filled yet. Then every class name gets the same 400 as an unknown
    // one.
    registry = classes::ProcessRegistryIfFilled();
    cls = registry != nullptr ? registry->Lookup(r.class_id) : nullptr;
    if (cls == nullptr) return WriteError(rw, 400, "bad request: unknown class " + r.class_id);
    create.class_id = cls->id;
    // The prompt of the request is handed to the renderer together with the class, so what gets
    // stored is the rendered text and not the request's own.
    create.system_prompt = registry->RenderSystemPromptWithCEO(*cls, r.system_prompt, deps.ceo_id);
    create.allowed_mcp_servers = cls->allowed_mcp_servers;
    create.instructions_mode = instructions::kModeManaged.text;
  } else {
    if (r.role.empty() || r.system_prompt.empty()) {
      return WriteError(rw, 400, "bad request: class OR (role + system_prompt) required");
    }
    // The role is stored in the place of a class id without a lookup, so class_id does not always
    // name a class in the registry.
    create.class_id = r.role;
    create.system_prompt = r.system_prompt;
  }
  // From here on the agent exists. The steps below log their failures and do not undo the record,
  // so the answer is still 201.
  base::Result<agents::Agent> made = deps.agent_store->Create(create);
  if (!made.ok()) return WriteStoreError(rw, made.error());
  const agents::Agent& agent = *made;

  if (cls != nullptr && !deps.cfg.workspace.empty()) {
    classes::InstructionSet defaults = registry->DefaultInstructions(*cls);
    // The stored prompt takes the place of the class's default agents text, so the instructions
    // start out the same as the record; a blank prompt keeps the default.
    if (!AgentRouteBlankText(agent.system_prompt)) defaults.agents = agent.system_prompt;
    if (base::Error err =
            instructions::NewManager(deps.cfg.workspace).Init(agent.id, instructions::kModeManaged, "", defaults)) {
      std::fprintf(stderr, "create_agent: init instructions for %s: %s\n", agent.id.c_str(), err.Message().c_str());
    }
  }
  if (base::Error err = agents::RegisterOne(req.Context(), deps.sup.get(), deps.bus, deps.factory, agent)) {
    std::fprintf(stderr, "server: register agent %s: %s\n", base::Quote(agent.id).c_str(), err.Message().c_str());
  }
  // The same announcement as a hire by the CEO's tool.
  if (deps.bus) {
    deps.bus->Publish(
        events::NewEvent("", "", "agent.hired", events::Payload(tools::detail::AgentHiredPayloadJson(agent))));
  }
  WriteAgentResponse(rw, 201, agent);
}

// Puts the patched record in place: at once for an idle agent, after its
// turn for a busy one (the request does not wait for that).
void ReregisterPatchedAgent(OrgServices& deps, const base::Context& req_ctx, const agents::Agent& agent) {
  runtime::Supervisor* sup = deps.sup.get();
  if (sup == nullptr) return;
  if (sup->GetAgentState(agent.id) == runtime::ToString(runtime::SupervisorAgentState::kBusy)) {
    // With no waiter the busy agent keeps its old registration and only the log tells of it; the
    // patched record is already stored.
    if (deps.deferred_reregistrations == nullptr) {
      std::fprintf(stderr, "server: deferred re-register agent %s after patch: no waiter set\n",
                   base::Quote(agent.id).c_str());
      return;
    }
    // Hands over the id and the store, not the patched record held here.
    deps.deferred_reregistrations->Schedule(agent.id, tools::ReregisterTarget{
                                                          .store = deps.agent_store,
                                                          .supervisor = sup,
                                                          .bus = deps.bus,
                                                          .factory = deps.factory,
                                                          .failure_label = "server: deferred re-register agent",
                                                          .failure_suffix = " after patch",
                                                      });
    return;
  }
  base::CancellableContext limited = base::WithTimeout(req_ctx, kAgentReregisterLimit);
  // The callback captures the context and the record by reference, so it must run before Replace
  // returns and must not be kept.
  if (base::Error err = sup->Replace(limited.ctx, agent.id, [&] {
        return agents::RegisterOne(limited.ctx, sup, deps.bus, deps.factory, agent);
      })) {
    std::fprintf(stderr, "server: re-register agent %s after patch: %s\n", base::Quote(agent.id).c_str(),
                 err.Message().c_str());
  }
  // Cancelled only after Replace is done, because the registration inside it uses this context.
  limited.cancel();
}

// Checks the patch against the stored record, applies it, then renews the registration. For a busy
// agent the event and the answer go out while the old registration is still in use.
void HandlePatchAgent(OrgServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  base::Result<agents::UpdatePatch> patch = DecodeAgentPatchRequest(req);
  if (!patch.ok()) return WriteError(rw, 400, "bad request: " + patch.error().Message());
  const std::string id = req.PathValue("id");
  // A failed load is not answered here. ApplyPatch meets the same id below, and its error becomes
  // the answer.
  base::Result<agents::Agent> current = deps.agent_store->Load(id);
  if (current.ok() && current->archived) return WriteError(rw, 409, "agent is archived; restore before editing");
  // A move into a department removed meanwhile (a stale drop in the chart)
  // would leave the agent in no group at all: refuse it instead. The id it
  // already holds is left alone.
  if (patch->department_id && !patch->department_id->empty() && deps.department_store != nullptr &&
      !(current.ok() && current->department_id == *patch->department_id)) {
    // An agent in d1 that is sent d1 again never gets here, while a move to d2 looks d2 up. An
    // empty id, or a server without a department store, skips the check too. A missing department
    // is the client's error and gets 400; other failures are the store's.
    if (base::Result<departments::Department> dept = deps.department_store->Load(*patch->department_id); !dept.ok()) {
      if (dept.error().Is(departments::kErrDepartmentNotFound)) {
        return WriteError(rw, 400, "bad request: unknown department " + *patch->department_id);
      }
      return WriteStoreError(rw, dept.error());
    }
  }
  base::Result<agents::Agent> patched = deps.agent_store->ApplyPatch(id, *patch);
  if (!patched.ok()) return WriteStoreError(rw, patched.error());
  ReregisterPatchedAgent(deps, req.Context(), *patched);
  PublishAgentRouteEvent(deps, "agent.updated", patched->id);
  WriteAgentResponse(rw, 200, *patched);
}

// Archives the record instead of erasing it, which is what lets the restore route bring the agent
// back.
void HandleDeleteAgent(OrgServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  const std::string id = req.PathValue("id");
  // An empty ceo_id means that no CEO is set, and then no agent is protected here.
  if (!deps.ceo_id.empty() && id == deps.ceo_id) return WriteError(rw, 403, "forbidden: CEO agent cannot be deleted");
  // The store comes first: if archiving fails, the agent stays registered and can go on working.
  base::Result<agents::Agent> archived = deps.agent_store->Archive(id);
  if (!archived.ok()) return WriteStoreError(rw, archived.error());
  if (deps.sup) {
    base::CancellableContext limited = base::WithTimeout(req.Context(), kAgentUnregisterLimit);
    (void)deps.sup->Unregister(limited.ctx, archived->id);  // an agent that was not registered is fine
    limited.cancel();
  }
  PublishAgentRouteEvent(deps, "agent.fired", archived->id);
  rw.WriteHeader(204);
}

// Reverses a delete: the record becomes active again and is registered afresh. No Replace is
// needed as in a patch, since deleting took the agent out of the supervisor. A failed registration
// is logged, and the answer is still 200.
void HandleRestoreAgent(OrgServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  base::Result<agents::Agent> restored = deps.agent_store->Restore(req.PathValue("id"));
  if (!restored.ok()) return WriteStoreError(rw, restored.error());
  base::CancellableContext limited = base::WithTimeout(req.Context(), kAgentReregisterLimit);
  if (base::Error err = agents::RegisterOne(limited.ctx, deps.sup.get(), deps.bus, deps.factory, *restored)) {
    std::fprintf(stderr, "server: re-register restored agent %s: %s\n", base::Quote(restored->id).c_str(),
                 err.Message().c_str());
  }
  limited.cancel();
  PublishAgentRouteEvent(deps, "agent.restored", restored->id);
  WriteAgentResponse(rw, 200, *restored);
}

}  // namespace

std::span<const RouteRow<OrgServices>> AgentRoutes() {
  static constexpr std::array<Need, 2> kNeedsAgentStore = Needs(kAgentStore, kAgentStoreUnavailable);
  // For the routes that register an agent and so need the factory as well. A missing factory gives
  // the same text as a missing store.
  static constexpr std::array<Need, 2> kNeedsAgentStoreAgentFactory =
      Needs(kAgentStore | kAgentFactory, kAgentStoreUnavailable);
  // The list uses make because its handler owns a cache that is built once; the other rows name
  // plain functions through serve, which keep nothing between requests.
  static constexpr RouteRow<OrgServices> kRows[] = {
      {.method = "GET",
       .pattern = "/v1/agents",
       .scope = AuthScope::kObserve,
       .needs = kNeedsAgentStore,
       .make = HandleListAgents},
      {.method = "GET",
       .pattern = "/v1/agents/tree",
       .scope = AuthScope::kObserve,
       .needs = kNeedsAgentStore,
       .serve = HandleAgentsTree},
      {.method = "GET",
       .pattern = "/v1/agents/states",
       .scope = AuthScope::kObserve,
       .needs = Needs(kSupervisor, "supervisor unavailable"),
       .serve = HandleAgentStates},
      {.method = "POST",
       .pattern = "/v1/agents",
       .scope = AuthScope::kControl,
       .needs = kNeedsAgentStoreAgentFactory,
       .serve = HandleCreateAgent,
       .max_body_bytes = kAgentBodyLimit},
      {.method = "DELETE",
       .pattern = "/v1/agents/{id}",
       .scope = AuthScope::kControl,
       .needs = kNeedsAgentStore,
       .serve = HandleDeleteAgent},
      {.method = "PATCH",
       .pattern = "/v1/agents/{id}",
       .scope = AuthScope::kControl,
       .needs = kNeedsAgentStoreAgentFactory,
       .serve = HandlePatchAgent,
       .max_body_bytes = kAgentBodyLimit},
      {.method = "POST",
       .pattern = "/v1/agents/{id}/restore",
       .scope = AuthScope::kControl,
       .needs = kNeedsAgentStoreAgentFactory,
       .serve = HandleRestoreAgent},
  };
  // The span points into the static array, so it stays valid after the return.
  return kRows;
}

}  // namespace velmar::server::org
