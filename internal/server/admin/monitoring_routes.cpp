/*
 * Answers read-only GET requests with JSON built on each call. A handler collects rows from a
 * store, registry or in-memory snapshot reached through the shared AdminServices, turns each row
 * into its own JSON text and joins the texts into one array; the runner status wraps its list in
 * an object instead. A missing optional source gives an empty array, while a failed store query
 * gives a 500. The route table at the end binds paths to handlers and names the access scope each
 * one asks for.
 */
#include "server/admin/monitoring_routes.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <utility>

#include "agents/agent_store.h"
#include "agents/classes/character_class.h"
#include "agents/classes/startup.h"
#include "base/json.h"
#include "base/json_text.h"
#include "cliprobe/cliprobe.h"
#include "server/core/activity_ring.h"
#include "server/core/budget_tracker.h"
#include "server/core/http_replies.h"
#include "settings/settings.h"
#include "store/egress_audit_store.h"
#include "store/turn_store.h"
#include "tools/tool_catalog.h"

namespace velmar::server::admin {

namespace {

constexpr int kEgressAuditDefaultLimit = 100;

// The key is written even when the list is empty, so a client reads [] and can iterate without
// checking for a missing field.
void WriteMonitoringStrings(base::JsonWriter& w, const char* key, const std::vector<std::string>& items) {
  w.Key(key).BeginArray();
  for (const std::string& item : items) w.String(item);
  w.EndArray();
}

// Fields are copied out one by one, so a class field reaches the client only if it is written
// here. The test asserts that prompt_template and allowed_mcp_servers stay out; keep that in mind
// when adding a line.
std::string ClassInfoJson(const classes::CharacterClass& c) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("id").String(c.id);
  w.Key("label").String(c.label);
  w.Key("emoji").String(c.emoji);
  w.Key("tier").String(classes::ToString(c.tier));
  w.Key("description").String(c.description);
  w.Key("department").String(c.department);
  WriteMonitoringStrings(w, "baseline_skills", c.baseline_skills);
  WriteMonitoringStrings(w, "primary_skills", c.primary_skills);
  WriteMonitoringStrings(w, "secondary_skills", c.secondary_skills);
  WriteMonitoringStrings(w, "default_tools", c.default_tools);
  w.Key("permission_mode").String(c.permission_mode);
  w.EndObject();
  return w.Take();
}

// The items are pasted in without quoting or escaping, so each must already be a complete JSON
// value. Two items {} and {} give [{},{}], and no items give [].
std::string MonitoringJsonArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  out += ']';
  return out;
}

// Keeps "all", "ceo" for the class "ceo" and "executive" for executive
// classes; an agent that does not load is neither.
std::vector<tools::CatalogEntry> ToolsForAgent(std::vector<tools::CatalogEntry> all, const agents::Store* store,
                                               const std::string& agent_id) {
  // With no agent named, or no store to look it up in, the catalogue is returned unfiltered, which
  // differs from an agent that is named but unknown.
  if (agent_id.empty() || store == nullptr) return all;
  bool ceo = false;
  bool executive = false;
  // The two flags are independent and can hold together: the test expects an agent of class "ceo"
  // to receive all three scopes.
  if (base::Result<agents::Agent> agent = store->Load(agent_id); agent.ok()) {
    ceo = agent->class_id == "ceo";
    executive = classes::IsExecutive(agent->class_id);
  }
  std::vector<tools::CatalogEntry> kept;
  // The vector was passed by value, so its entries can be moved out instead of copied. Catalogue
  // order is kept.
  for (tools::CatalogEntry& e : all) {
    if (e.scope == "all" || (e.scope == "ceo" && ceo) || (e.scope == "executive" && executive)) {
      kept.push_back(std::move(e));
    }
  }
  return kept;
}

// A failure is reported through err and comes with an empty vector. An empty vector alone only
// means that no turns are recorded, so callers must test err, not the rows.
std::vector<BudgetEntry> BudgetFromTurnStore(const base::Context& ctx, const AdminServices& deps, base::Error* err) {
  base::Result<std::vector<store::AgentUsage>> usage =
      deps.turn_store->AggregateByAgent(ctx, deps.CurrentWorkspaceID());
  if (!usage.ok()) {
    *err = usage.error();
    return {};
  }
  // Settings only fill in provider and model names here. Falling back to the defaults when they do
  // not load keeps the token counts available.
  base::Result<settings::Settings> loaded = settings::Load(deps.settings_path);
  const settings::Settings s = loaded.has_value() ? *loaded : settings::DefaultSettings();
  std::vector<BudgetEntry> rows;
  for (const store::AgentUsage& u : *usage) {
    BudgetEntry e;
    e.agent_id = u.agent_id;
    e.input_tokens = u.input_tokens;
    e.output_tokens = u.output_tokens;
    e.total_tokens = u.input_tokens + u.output_tokens;
    e.turns = u.turn_count;
    if (deps.agent_store == nullptr) {
      rows.push_back(std::move(e));
      continue;
    }
    // An agent whose record no longer loads still gets its row, with the ID and counts but no
    // name, provider or model, so its usage stays in the list.
    if (base::Result<agents::Agent> agent = deps.agent_store->Load(u.agent_id); agent.ok()) {
      e.agent_name = agent->name;
      e.provider = agent->provider.empty() ? s.provider : agent->provider;
      // The agent's own override wins, then the model configured for its provider, then the
      // general model. The provider must be settled before this point because the second choice
      // reads e.provider, which may itself come from the settings.
      if (!agent->model_override.empty()) {
        e.model = agent->model_override;
      } else if (!e.provider.empty()) {
        e.model = s.ModelForProvider(e.provider);
      } else {
        e.model = s.model;
      }
    }
    rows.push_back(std::move(e));
  }
  return rows;
}

// A positive integer, else the default; numbers past the int range count
// as not numbers. The store caps the value at 500.
int EgressAuditLimit(std::string_view text) {
  // std::from_chars does not accept a leading plus sign, so it is removed first: "+5" gives 5.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check rejects trailing text: "20x" parses as 20 but stops before the x, so the default
  // applies. Empty text fails in from_chars and ends up here too.
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) return kEgressAuditDefaultLimit;
  return n;
}

// Before the process registry has been filled the pointer is null, and the reply is an empty
// array, not an error.
void HandleListClasses(AdminServices&, httpserver::Request&, httpserver::ResponseWriter& rw) {
  std::vector<std::string> items;
  if (const classes::Registry* registry = classes::ProcessRegistryIfFilled()) {
    for (const std::string& id : registry->IDs()) {
      if (const classes::CharacterClass* c = registry->Lookup(id)) items.push_back(ClassInfoJson(*c));
    }
  }
  WriteJSONText(rw, MonitoringJsonArray(items));
}

void HandleListTools(AdminServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  std::vector<tools::CatalogEntry> entries =
      ToolsForAgent(tools::Catalog(deps.brave_search_key), deps.agent_store, req.QueryValue("agent_id"));
  std::vector<std::string> items;
  for (const tools::CatalogEntry& e : entries) items.push_back(tools::CatalogEntryJson(e));
  WriteJSONText(rw, MonitoringJsonArray(items));
}

void HandleCLIRunnerStatus(AdminServices&, httpserver::Request&, httpserver::ResponseWriter& rw) {
  // This reply does not go through WriteJSONText because it carries a charset in its Content-Type.
  // The HTML escaping and the closing newline are therefore done by hand here.
  std::string body = base::EscapeHTMLInJSON("{\"runners\":" + cliprobe::StatusListJson(cliprobe::All()) + "}");
  body += '\n';
  rw.Header().Set("Content-Type", "application/json; charset=utf-8");
  rw.Write(body);
}

// The turn store takes precedence; the in-memory tracker is read only when there is no turn store,
// and the two are never added together. With neither present the answer is an empty array.
void HandleBudget(AdminServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  std::vector<BudgetEntry> rows;
  if (deps.turn_store) {
    base::Error err;
    rows = BudgetFromTurnStore(req.Context(), deps, &err);
    if (err) return WriteError(rw, 500, "budget aggregate: " + err.Message());
  } else if (deps.budget) {
    rows = deps.budget->Snapshot();
  }
  // Largest total first. The sort is stable, so agents with equal totals stay in the order the
  // source gave them.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const BudgetEntry& a, const BudgetEntry& b) { return a.total_tokens > b.total_tokens; });
  std::vector<std::string> items;
  for (const BudgetEntry& e : rows) items.push_back(BudgetEntryJson(e));
  WriteJSONText(rw, MonitoringJsonArray(items));
}

// The store pointer is used without a null check because the route's needs entry requires it:
// without the store the request is answered with 503, as the test shows. Removing that entry would
// make the dereference below unguarded.
void HandleEgressAudit(AdminServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  store::EgressAuditListOptions opts;
  opts.workspace_id = deps.CurrentWorkspaceID();
  opts.agent_id = req.QueryValue("agent_id");
  opts.limit = EgressAuditLimit(req.QueryValue("limit"));
  base::Result<std::vector<store::EgressAuditEntry>> entries =
      deps.egress_audit_store->RecentAcrossWorkspace(req.Context(), opts);
  if (!entries.ok()) return WriteError(rw, 500, "egress audit: " + entries.error().Message());
  if (entries->empty()) return WriteJSONText(rw, "[]");
  std::vector<std::string> items;
  for (const store::EgressAuditEntry& e : *entries) items.push_back(store::EgressAuditEntryJson(e));
  WriteJSONText(rw, MonitoringJsonArray(items));
}

// The snapshot lists events in the order they were pushed, so walking it backwards puts the newest
// first.
void HandleActivity(AdminServices& deps, httpserver::Request&, httpserver::ResponseWriter& rw) {
  std::vector<std::string> items;
  if (deps.activity) {
    std::vector<ActivityEvent> feed = deps.activity->Snapshot();
    for (auto it = feed.rbegin(); it != feed.rend(); ++it) items.push_back(ActivityEventJson(*it));
  }
  WriteJSONText(rw, MonitoringJsonArray(items));
}

}  // namespace

// The rows are static because the returned span only points at them and must stay valid after the
// call. The egress audit asks for the admin scope, the other rows for observe.
std::span<const RouteRow<AdminServices>> MonitoringRoutes() {
  static constexpr RouteRow<AdminServices> kRows[] = {
      {.method = "GET", .pattern = "/v1/classes", .scope = AuthScope::kObserve, .serve = HandleListClasses},
      {.method = "GET", .pattern = "/v1/tools", .scope = AuthScope::kObserve, .serve = HandleListTools},
      {.method = "GET",
       .pattern = "/v1/cli-runners/status",
       .scope = AuthScope::kObserve,
       .serve = HandleCLIRunnerStatus},
      {.method = "GET", .pattern = "/v1/budget", .scope = AuthScope::kObserve, .serve = HandleBudget},
      {.method = "GET",
       .pattern = "/v1/security/egress-audit",
       .scope = AuthScope::kAdmin,
       .needs = Needs(kEgressAuditStore, "egress audit store not initialised"),
       .serve = HandleEgressAudit},
      {.method = "GET", .pattern = "/v1/activity", .scope = AuthScope::kObserve, .serve = HandleActivity},
  };
  return kRows;
}

}  // namespace velmar::server::admin
