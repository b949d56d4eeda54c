/*
 * Builds the tool rows that let an agent manage departments and hire whole teams, and holds the
 * handlers behind them. A call reaches its handler through the lambda made in DepartmentToolRows,
 * which passes in one shared read-only options object. A handler that changes something checks its
 * collaborators and input first, then writes the department record, then touches the agents, and
 * answers with JSON. Once the department write has succeeded, trouble with single agents no longer
 * fails the call. The handlers keep no state between calls; what lasts is in the stores and the
 * supervisor.
 */
#include "tools/org/department_tools.h"
#include "tools/org/staff_tools.h"

#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "agents/agent_store.h"
#include "agents/classes/registry.h"
#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "departments/department_store.h"
#include "events/event_bus.h"
#include "runtime/supervisor.h"
#include "teams/templates.h"
#include "tools/tool_catalog.h"
#include "tools/tool_events.h"

namespace velmar::tools {

namespace {

// The pointer in a successful result is never null, so callers use it unchecked. The tool name is
// passed in only to prefix the error, for example "list_departments: department store
// unavailable".
base::Result<departments::Store*> DepartmentStoreOf(const DepartmentToolOptions& options, const char* tool) {
  if (options.departments == nullptr) return base::Error::New(fmt::format("{}: department store unavailable", tool));
  return options.departments;
}

// The created, updated and deleted events share this payload. It carries the id alone, so a
// listener that wants the name or the lead has to load the department.
std::string DepartmentIdPayload(const std::string& department_id) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("department_id").String(department_id);
  w.EndObject();
  return ToolJsonText(w.str());
}

// The actor of the event is the caller the rows were built for. Without a bus this does nothing,
// so handlers call it unconditionally.
void PublishDepartmentEvent(const base::Context& ctx, const DepartmentToolOptions& options, const std::string& type,
                            const std::string& payload) {
  if (options.bus) PublishToolEvent(ctx, options.bus.get(), nullptr, options.caller_id, type, payload);
}

// The call parameter is unnamed because the input is never looked at, which matches
// EmptyInput::kNeverRead in this tool's row.
base::Result<std::string> RunListDepartments(const DepartmentToolOptions& options, ToolCall&) {
  departments::Store* store = VELMAR_TRY(DepartmentStoreOf(options, "list_departments"));
  std::vector<departments::Department> found = VELMAR_TRY_WRAP(store->List(), "list_departments");
  // Counts are gathered in one pass over the agents, keyed by department id. A department with no
  // active member has no entry here and is written as 0 below.
  std::map<std::string, int64_t> members;
  if (options.agents != nullptr) {
    // Active agents only; a failed listing leaves every count at 0.
    if (base::Result<std::vector<agents::Agent>> active = options.agents->List(); active.ok()) {
      for (const agents::Agent& agent : *active) {
        if (!agent.department_id.empty()) ++members[agent.department_id];
      }
    }
  }
  // Written with JsonWriter because the keys must keep this order; an answer built as base::Json
  // comes out with its keys sorted.
  base::JsonWriter w;
  w.BeginArray();
  for (const departments::Department& d : found) {
    w.BeginObject();
    w.Key("id").String(d.id);
    w.Key("name").String(d.name);
    // Empty description, lead and icon are left out altogether, while member_count is written even
    // when it is 0.
    if (!d.description.empty()) w.Key("description").String(d.description);
    if (!d.lead_agent_id.empty()) w.Key("lead_agent_id").String(d.lead_agent_id);
    if (!d.icon.empty()) w.Key("icon").String(d.icon);
    auto count = members.find(d.id);
    w.Key("member_count").Int(count == members.end() ? 0 : count->second);
    w.Key("created_at").String(base::FormatRFC3339Nano(d.created_at));
    w.EndObject();
  }
  w.EndArray();
  return ToolJsonText(w.str());
}

base::Result<std::string> RunCreateDepartment(const DepartmentToolOptions& options, ToolCall& call) {
  departments::Store* store = VELMAR_TRY(DepartmentStoreOf(options, "create_department"));
  departments::CreateOptions create;
  std::vector<std::string> member_ids;
  // A field of the wrong type, such as a plain string for member_ids, ends the call here, before
  // anything is stored.
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("name", &create.name)
                             .String("description", &create.description)
                             .String("icon", &create.icon)
                             .String("lead_agent_id", &create.lead_agent_id)
                             .Strings("member_ids", &member_ids)
                             .Decoded());
  if (create.name.empty()) return base::Error::New("create_department: name is required");
  // The department has to exist before any placement, since the patches below carry its id. If
  // this fails, no agent has been touched.
  departments::Department made = VELMAR_TRY_WRAP(store->Create(create), "create_department");

  // Each agent once, the lead included.
  std::vector<std::string> to_place;
  // With lead L and member_ids [L, D, "ghost", ""], the loop sees L, D, "ghost", "", L and keeps
  // L, D, "ghost": the second L is already in seen and the empty id is skipped. A missing lead is
  // pushed as "" and drops out the same way. The order of first appearance is kept for the answer.
  std::set<std::string> seen;
  member_ids.push_back(create.lead_agent_id);
  for (const std::string& id : member_ids) {
    if (!id.empty() && seen.insert(id).second) to_place.push_back(id);
  }
  std::vector<std::string> assigned;
  std::vector<std::string> failed;
  // Without an agent store no placement is tried, and members_assigned is null in the answer.
  if (options.agents != nullptr) {
    for (const std::string& id : to_place) {
      agents::UpdatePatch patch;
      patch.department_id = made.id;
      // An id that cannot be patched is noted with its reason, and the loop goes on, so one
      // unknown agent does not keep the others out of the department.
      if (base::Result<agents::Agent> placed = options.agents->ApplyPatch(id, patch); placed.ok()) {
        assigned.push_back(id);
      } else {
        failed.push_back(id + ": " + placed.error().Message());
      }
    }
  }
  PublishDepartmentEvent(call.ctx(), options, "department.created", DepartmentIdPayload(made.id));
  base::Json answer{{"department_id", made.id}, {"name", made.name}, {"status", "created"}};
  // members_assigned is present in every successful answer, as null rather than [] when nobody was
  // placed; members_failed appears only when it has entries.
  answer["members_assigned"] = assigned.empty() ? base::Json(nullptr) : base::Json(assigned);
  if (!failed.empty()) answer["members_failed"] = failed;
  return ToolJson(answer);
}

base::Result<std::string> RunUpdateDepartment(const DepartmentToolOptions& options, ToolCall& call) {
  departments::Store* store = VELMAR_TRY(DepartmentStoreOf(options, "update_department"));
  std::string id;
  departments::UpdatePatch patch;
  // OptionalString keeps an absent key apart from an empty value: an absent key leaves the stored
  // field alone, while "" overwrites it, which is how a lead is cleared.
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("department_id", &id)
                             .OptionalString("name", &patch.name)
                             .OptionalString("description", &patch.description)
                             .OptionalString("icon", &patch.icon)
                             .OptionalString("lead_agent_id", &patch.lead_agent_id)
                             .Decoded());
  if (id.empty()) return base::Error::New("update_department: department_id is required");
  // Only the department store is used here. Unlike create_department, naming a new lead does not
  // patch that agent's own department_id.
  base::Result<departments::Department> updated = store->ApplyPatch(id, patch);
  if (!updated.ok()) {
    if (base::Is(updated.error(), departments::kErrDepartmentNotFound)) {
      return base::Error::New("update_department: department not found: " + id);
    }
    return base::Error::Wrap("update_department", updated.error());
  }
  // The id and name come from the record the store returned, so the answer shows the name in force
  // even when the patch did not change it.
  PublishDepartmentEvent(call.ctx(), options, "department.updated", DepartmentIdPayload(updated->id));
  return ToolJson(base::Json{{"department_id", updated->id}, {"name", updated->name}, {"status", "updated"}});
}

base::Result<std::string> RunDeleteDepartment(const DepartmentToolOptions& options, ToolCall& call) {
  departments::Store* store = VELMAR_TRY(DepartmentStoreOf(options, "delete_department"));
  std::string id;
  VELMAR_RETURN_IF_ERROR(call.Fields().String("department_id", &id).Decoded());
  if (id.empty()) return base::Error::New("delete_department: department_id is required");
  // The record goes first and the members are cleared afterwards, so a delete that fails leaves
  // every agent in its department.
  if (base::Error err = store->Delete(id)) {
    if (base::Is(err, departments::kErrDepartmentNotFound)) {
      return base::Error::New("delete_department: department not found: " + id);
    }
    return base::Error::Wrap("delete_department", err);
  }
  // Counts the agents whose patch succeeded, not those found. It stays 0 when there is no agent
  // store or the listing fails, and the call still reports the deletion.
  int64_t demoted = 0;
  if (options.agents != nullptr) {
    // Archived members too: a restored agent must not come back into a
    // department that is gone.
    if (base::Result<std::vector<agents::Agent>> all = options.agents->ListAll(); all.ok()) {
      for (const agents::Agent& agent : *all) {
        if (agent.department_id != id) continue;
        agents::UpdatePatch patch;
        // The empty string is an explicit value that clears the department.
        patch.department_id = "";
        if (options.agents->ApplyPatch(agent.id, patch).ok()) ++demoted;
      }
    }
  }
  // Published after the members have been patched, so a listener does not see the event ahead of
  // that work.
  PublishDepartmentEvent(call.ctx(), options, "department.deleted", DepartmentIdPayload(id));
  return ToolJson(base::Json{{"department_id", id}, {"members_demoted", demoted}, {"status", "deleted"}});
}

// One entry of hired_members. It stands for a stored agent record, including one whose runtime the
// supervisor refused.
struct TeamHiredMember {
  std::string agent_id;
  std::string name;
  std::string class_id;
};

// teamCreateResult in its declared key order.
std::string TeamCreateResultJson(const departments::Department& department, const std::string& template_id,
                                 const std::vector<TeamHiredMember>& hired, const std::string& note) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("department_id").String(department.id);
  w.Key("name").String(department.name);
  // The template and hired_members keys are left out when empty, so a team made without a template
  // answers with department_id, name, status and note only.
  if (!template_id.empty()) w.Key("template").String(template_id);
  if (!hired.empty()) {
    w.Key("hired_members").BeginArray();
    for (const TeamHiredMember& m : hired) {
      w.BeginObject();
      w.Key("agent_id").String(m.agent_id);
      w.Key("name").String(m.name);
      w.Key("class").String(m.class_id);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("status").String("created");
  if (!note.empty()) w.Key("note").String(note);
  w.EndObject();
  return ToolJsonText(w.str());
}

// Every refusal comes before the department is created: missing collaborators, empty name, unknown
// template, missing class catalogue. Keep new checks above that Create call, because nothing after
// it is rolled back.
base::Result<std::string> RunTeamCreate(const DepartmentToolOptions& options, ToolCall& call) {
  if (options.departments == nullptr || options.agents == nullptr || options.supervisor == nullptr) {
    return base::Error::New("team_create: department store / agent store / supervisor unavailable");
  }
  std::string name;
  std::string template_id;
  std::string description;
  std::string icon;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("name", &name)
                             .String("template", &template_id)
                             .String("description", &description)
                             .String("icon", &icon)
                             .Decoded());
  // Trimming comes before the checks, so a name of blanks counts as missing and " dev " finds the
  // template "dev". The description and icon are taken as given.
  name = std::string(base::TrimSpace(name));
  template_id = std::string(base::TrimSpace(template_id));
  if (name.empty()) return base::Error::New("team_create: name is required");

  std::optional<teams::Template> chosen;
  if (!template_id.empty()) {
    if (options.templates == nullptr) return base::Error::New("team_create: template loader unavailable");
    base::Result<teams::Template> found = options.templates->Lookup(template_id);
    if (!found.ok()) {
      if (base::Is(found.error(), teams::kErrTemplateNotFound)) {
        // The known ids are listed so that the caller can retry with a valid one, for example
        // "content, dev, marketing". If listing them fails too, the message ends with an empty
        // list.
        std::string available;
        if (base::Result<std::vector<std::string>> ids = options.templates->IDs(); ids.ok()) {
          for (const std::string& id : *ids) available += (available.empty() ? "" : ", ") + id;
        }
        return base::Error::New("team_create: template " + base::Quote(template_id) +
                                " not found. 사용 가능한 템플릿: " + available);
      }
      return base::Error::Wrap("team_create: load templates", found.error());
    }
    chosen = std::move(*found);
    // The hiring loop dereferences options.classes without a check of its own and relies on this
    // one. A template without members needs no catalogue.
    if (!chosen->members.empty() && options.classes == nullptr) {
      return base::Error::New("team_create: class catalogue unavailable");
    }
  }

  departments::CreateOptions create;
  create.name = name;
  // The caller's text wins, and the template fills in only what was left empty. The !chosen test
  // has to come before the template is read: with no template the caller's empty text is used and
  // chosen is not dereferenced.
  create.description = !description.empty() || !chosen ? description : chosen->description;
  create.icon = !icon.empty() || !chosen ? icon : chosen->icon;
  // The colour can come only from the template, as the tool has no input field for it.
  if (chosen) create.color = chosen->color;
  departments::Department made = VELMAR_TRY_WRAP(options.departments->Create(create), "team_create: create department");
  // Sent before the hires, so that department.created precedes the agent.hired events that belong
  // to it.
  PublishDepartmentEvent(call.ctx(), options, "department.created", DepartmentIdPayload(made.id));

  // An empty department is still a success. The note tells the caller to hire members separately,
  // and a template id that was given is echoed back.
  if (!chosen || chosen->members.empty()) {
    return TeamCreateResultJson(made, template_id, {},
                                "템플릿이 지정되지 않았거나 빈 템플릿입니다. hire_agent로 멤버를 따로 채용하세요.");
  }
  std::vector<TeamHiredMember> hired;
  std::vector<std::string> failed;
  for (const teams::Member& member : chosen->members) {
    // A class that is named but unknown is an error and skips the member. A role without a class
    // is more lenient: "developer" picks up the prompt of the class of that name, while "devops",
    // which matches no class, keeps its role and prompt as given.
    base::Result<ClassPrompt> composed =
        ComposeClassPrompt(*options.classes, member.role, member.class_id, member.system_prompt);
    if (!composed.ok()) {
      failed.push_back(member.name + ": " + composed.error().Message());
      continue;
    }
    agents::CreateOptions agent_options;
    agent_options.name = member.name;
    // The composed role is stored as the agent's class id, even when it matches no class in the
    // catalogue.
    agent_options.class_id = composed->role;
    agent_options.system_prompt = composed->system_prompt;
    agent_options.parent_id = options.caller_id;
    agent_options.department_id = made.id;
    // Only a member's class brings the class's MCP servers, not a role.
    if (const classes::CharacterClass* cls =
            member.class_id.empty() ? nullptr : options.classes->Lookup(member.class_id)) {
      // So a member with class "qa_engineer" gets that class's servers, while one with only the
      // role "developer" gets none.
      agent_options.allowed_mcp_servers = cls->allowed_mcp_servers;
    }
    // If the record cannot be created there is no agent to register or announce, so the member
    // appears in the note alone.
    base::Result<agents::Agent> agent = options.agents->Create(agent_options);
    if (!agent.ok()) {
      failed.push_back(member.name + ": " + agent.error().Message());
      continue;
    }
    // No continue after a refusal: the agent record already exists, so the member is still
    // announced and listed as hired. It then shows up both in hired_members and, with its id, in
    // the note.
    if (base::Error err =
            agents::RegisterOne(call.ctx(), options.supervisor, options.bus, options.factory, *agent, nullptr)) {
      failed.push_back(member.name + " (id=" + agent->id + "): supervisor rejected: " + err.Message());
    }
    PublishDepartmentEvent(call.ctx(), options, "agent.hired", detail::AgentHiredPayloadJson(*agent));
    hired.push_back({agent->id, agent->name, agent->class_id});
  }
  std::string note;
  if (!failed.empty()) {
    note = "일부 멤버 채용 중 문제 발생: ";
    // Joins the failures with "; ", so two of them read "<prefix>a: reason; b: reason".
    for (size_t i = 0; i < failed.size(); ++i) note += (i == 0 ? "" : "; ") + failed[i];
  }
  return TeamCreateResultJson(made, template_id, hired, note);
}

}  // namespace

std::vector<ToolRow> DepartmentToolRows(DepartmentToolOptions options) {
  // The handlers outlive this call, so they share ownership of one const copy of the options. That
  // keeps the bus and the factory alive as long as any row exists; the raw store pointers are not
  // owned.
  auto shared = std::make_shared<const DepartmentToolOptions>(std::move(options));
  // Adapts a plain handler function to the one-argument form a row needs. Each returned lambda
  // holds its own reference to the shared options.
  auto bind = [shared](base::Result<std::string> (*run)(const DepartmentToolOptions&, ToolCall&)) {
    return [shared, run](ToolCall& call) { return run(*shared, call); };
  };
  // None of them declares a capability: the policy counts them as exec.
  return {
      {.name = "list_departments",
       .capability = runtime::CapExec,
       .empty_input = EmptyInput::kNeverRead,
       .handler = bind(RunListDepartments)},
      {.name = "create_department", .capability = runtime::CapExec, .handler = bind(RunCreateDepartment)},
      {.name = "update_department", .capability = runtime::CapExec, .handler = bind(RunUpdateDepartment)},
      {.name = "delete_department", .capability = runtime::CapExec, .handler = bind(RunDeleteDepartment)},
      {.name = "team_create", .capability = runtime::CapExec, .handler = bind(RunTeamCreate)},
  };
}

}  // namespace velmar::tools
