/*
 * Serves the department records over HTTP through a table that binds each method and path to a
 * handler, a scope and the stores it needs. Create and patch decode their bodies through one
 * shared helper into optional fields, and a decoding error ends in a 400 before the store is
 * touched. The writing handlers then call the store, publish an event and reply, in that order, so
 * a store error on the department returns before an event goes out.
 */
#include "server/org/department_routes.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "agents/agent_store.h"
#include "base/format.h"
#include "base/json.h"
#include "departments/department_store.h"
#include "events/event.h"
#include "server/core/http_replies.h"
#include "server/core/json_body_fields.h"

namespace velmar::server::org {

namespace {

// Sent with a 503 by all four routes when a needed store is absent; the tests compare this text
// exactly.
constexpr std::string_view kDepartmentUnavailable = "department store unavailable";

// Empty optional texts and a sort_order of 0 are left out, so a client must read a missing key as
// empty or 0.
base::OrderedJson DepartmentResponseJson(const departments::Department& d) {
  base::OrderedJson j;
  j["id"] = d.id;
  j["name"] = d.name;
  if (!d.description.empty()) j["description"] = d.description;
  if (!d.lead_agent_id.empty()) j["lead_agent_id"] = d.lead_agent_id;
  if (!d.color.empty()) j["color"] = d.color;
  if (!d.icon.empty()) j["icon"] = d.icon;
  if (d.sort_order != 0) j["sort_order"] = d.sort_order;
  j["created_at"] = base::FormatRFC3339(d.created_at, base::Zone::kUTC);
  return j;
}

void PublishDepartmentEvent(const OrgServices& deps, const std::string& type, const std::string& id) {
  // The bus is optional: without one the write still succeeds and no event is sent.
  if (!deps.bus) return;
  base::OrderedJson payload;
  payload["department_id"] = id;
  deps.bus->Publish(events::NewEvent("", "", type, events::Payload(base::Dump(payload))));
}

// The patch of a body: every key present (and not null) replaces the value.
base::Result<departments::UpdatePatch> DecodeDepartmentPatch(const JsonBodyFields& body) {
  // A field stays unset for an absent or null key, while "color":"" sets it to an empty text,
  // which is a change. The first field of the wrong type ends the decoding.
  departments::UpdatePatch patch;
  VELMAR_RETURN_IF_ERROR(body.Text("name", &patch.name));
  VELMAR_RETURN_IF_ERROR(body.Text("description", &patch.description));
  VELMAR_RETURN_IF_ERROR(body.Text("lead_agent_id", &patch.lead_agent_id));
  VELMAR_RETURN_IF_ERROR(body.Text("color", &patch.color));
  VELMAR_RETURN_IF_ERROR(body.Text("icon", &patch.icon));
  VELMAR_RETURN_IF_ERROR(body.Integer("sort_order", &patch.sort_order));
  return patch;
}

void HandleListDepartments(OrgServices& deps, httpserver::Request&, httpserver::ResponseWriter& rw) {
  base::Result<std::vector<departments::Department>> all = deps.department_store->List();
  if (!all.ok()) return WriteStoreError(rw, all.error());
  // Starting from an explicit array makes an empty store answer [].
  base::OrderedJson list = base::OrderedJson::array();
  for (const departments::Department& d : *all) list.push_back(DepartmentResponseJson(d));
  WriteJSON(rw, list);
}

void HandleCreateDepartment(OrgServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  base::Result<JsonBodyFields> body =
      JsonBodyFields::Decode(req, {"name", "description", "lead_agent_id", "color", "icon", "sort_order"});
  // A failed Decode is carried over as the error of fields, so one check covers both steps and
  // *body is read only when it holds a value.
  base::Result<departments::UpdatePatch> fields =
      body.ok() ? DecodeDepartmentPatch(*body) : base::Result<departments::UpdatePatch>(body.error());
  if (!fields.ok()) return WriteError(rw, 400, "bad request: " + fields.error().Message());
  departments::CreateOptions opts;
  // Unset and empty merge here: a missing name and "name":"" both get the 400 below, and a missing
  // sort_order reaches the store as 0, for which the store picks a number.
  opts.name = fields->name.value_or("");
  opts.description = fields->description.value_or("");
  opts.lead_agent_id = fields->lead_agent_id.value_or("");
  opts.color = fields->color.value_or("");
  opts.icon = fields->icon.value_or("");
  opts.sort_order = fields->sort_order.value_or(0);
  if (opts.name.empty()) return WriteError(rw, 400, "bad request: name is required");
  base::Result<departments::Department> made = deps.department_store->Create(opts);
  if (!made.ok()) return WriteStoreError(rw, made.error());
  PublishDepartmentEvent(deps, "department.created", made->id);
  rw.WriteHeader(201);
  WriteJSON(rw, DepartmentResponseJson(*made));
}

void HandlePatchDepartment(OrgServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  base::Result<JsonBodyFields> body =
      JsonBodyFields::Decode(req, {"name", "description", "lead_agent_id", "color", "icon", "sort_order"});
  base::Result<departments::UpdatePatch> patch =
      body.ok() ? DecodeDepartmentPatch(*body) : base::Result<departments::UpdatePatch>(body.error());
  if (!patch.ok()) return WriteError(rw, 400, "bad request: " + patch.error().Message());
  // The store sees the id only after the body has decoded, so a bad body for an unknown id gets
  // 400, not 404.
  const std::string id = req.PathValue("id");
  base::Result<departments::Department> changed = deps.department_store->ApplyPatch(id, *patch);
  if (!changed.ok()) return WriteStoreError(rw, changed.error());
  PublishDepartmentEvent(deps, "department.updated", id);
  WriteJSON(rw, DepartmentResponseJson(*changed));
}

void HandleDeleteDepartment(OrgServices& deps, httpserver::Request& req, httpserver::ResponseWriter& rw) {
  const std::string id = req.PathValue("id");
  if (base::Error err = deps.department_store->Delete(id)) {
    return WriteStoreError(rw, err);
  }
  // Archived agents too: a restored agent must not point at a
  // department that is gone.
  if (base::Result<std::vector<agents::Agent>> all = deps.agent_store->ListAll(); all.ok()) {
    for (const agents::Agent& a : *all) {
      if (a.department_id != id) continue;
      // Only department_id is set, to an empty text rather than left unset, so the reference is
      // cleared and the agent's other fields stay.
      agents::UpdatePatch clear;
      clear.department_id = std::string();
      (void)deps.agent_store->ApplyPatch(a.id, clear);
    }
  }
  PublishDepartmentEvent(deps, "department.deleted", id);
  rw.WriteHeader(204);
}

}  // namespace

std::span<const RouteRow<OrgServices>> DepartmentRoutes() {
  static constexpr std::array<Need, 2> kNeedsDepartmentStore = Needs(kDepartmentStore, kDepartmentUnavailable);
  // Static storage keeps the returned span valid after the call. The DELETE row also needs the
  // agent store, because its handler walks the agents; either store missing gives the same
  // message.
  static constexpr RouteRow<OrgServices> kRows[] = {
      {.method = "GET",
       .pattern = "/v1/departments",
       .scope = AuthScope::kObserve,
       .needs = kNeedsDepartmentStore,
       .serve = HandleListDepartments},
      {.method = "POST",
       .pattern = "/v1/departments",
       .scope = AuthScope::kControl,
       .needs = kNeedsDepartmentStore,
       .serve = HandleCreateDepartment,
       .max_body_bytes = kDepartmentBodyLimit},
      {.method = "PATCH",
       .pattern = "/v1/departments/{id}",
       .scope = AuthScope::kControl,
       .needs = kNeedsDepartmentStore,
       .serve = HandlePatchDepartment,
       .max_body_bytes = kDepartmentBodyLimit},
      {.method = "DELETE",
       .pattern = "/v1/departments/{id}",
       .scope = AuthScope::kControl,
       .needs = Needs(kDepartmentStore | kAgentStore, kDepartmentUnavailable),
       .serve = HandleDeleteDepartment},
  };
  return kRows;
}

}  // namespace velmar::server::org
