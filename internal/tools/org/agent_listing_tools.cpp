/*
 * Builds the two tool rows and runs their calls. Each call decodes its fields first and then
 * checks for the collaborator it needs, so malformed input is reported even where the store or
 * supervisor is absent. The listing is answered as JSON, the status as one line of plain text.
 * Both handlers share one read-only copy of the options.
 */
#include "tools/org/agent_listing_tools.h"

#include <memory>

#include "agents/agent_store.h"
#include "base/format.h"
#include "base/json_text.h"
#include "base/utf8.h"
#include "runtime/supervisor.h"
#include "tools/tool_events.h"

namespace velmar::tools {

namespace {

// One listing entry, keys in this order; times to the second, in UTC (the
// zone the records keep).
void WriteAgentListingEntry(base::JsonWriter& w, const agents::Agent& agent) {
  w.BeginObject();
  w.Key("id").String(agent.id);
  w.Key("name").String(agent.name);
  w.Key("class").String(agent.class_id);
  // Unset fields are left out rather than written as empty, null or false, so a reader must treat
  // a missing "archived" as not archived.
  if (!agent.department_id.empty()) w.Key("department_id").String(agent.department_id);
  if (agent.archived) w.Key("archived").Bool(true);
  if (agent.archived_at) w.Key("archived_at").String(base::FormatRFC3339(*agent.archived_at));
  w.Key("created_at").String(base::FormatRFC3339(agent.created_at));
  if (agent.last_active_at) w.Key("last_active_at").String(base::FormatRFC3339(*agent.last_active_at));
  w.EndObject();
}

base::Result<std::string> RunListAgents(const AgentListingToolOptions& options, ToolCall& call) {
  bool include_archived = false;
  VELMAR_RETURN_IF_ERROR(call.Fields().Bool("include_archived", &include_archived).Decoded());
  if (options.agents == nullptr) return base::Error::New("list_agents: agent store unavailable");
  std::vector<agents::Agent> found =
      VELMAR_TRY_WRAP(include_archived ? options.agents->ListAll() : options.agents->List(), "list_agents");
  base::JsonWriter w;
  w.BeginArray();  // [] for an empty store
  for (const agents::Agent& agent : found) WriteAgentListingEntry(w, agent);
  w.EndArray();
  return ToolJsonText(w.str());
}

base::Result<std::string> RunGetAgentStatus(const AgentListingToolOptions& options, ToolCall& call) {
  std::string id;
  VELMAR_RETURN_IF_ERROR(call.Fields().String("id", &id).Decoded());
  // Trimming serves only this test; the lookup and the answer use the id with its spaces.
  if (base::TrimSpace(id).empty()) return base::Error::New("get_agent_status: id 필요");
  if (options.supervisor == nullptr) return "agent " + id + ": unknown (supervisor 미연결)";
  return "agent " + id + ": " + options.supervisor->GetAgentState(id);
}

}  // namespace

std::vector<ToolRow> AgentListingToolRows(AgentListingToolOptions options) {
  // The handlers outlive this function, so each holds a share of the options. The pointers inside
  // remain borrowed.
  auto shared = std::make_shared<const AgentListingToolOptions>(options);
  // Turns a function taking options and call into a handler taking the call alone.
  auto bind = [shared](base::Result<std::string> (*run)(const AgentListingToolOptions&, ToolCall&)) {
    return [shared, run](ToolCall& call) { return run(*shared, call); };
  };
  return {
      // Declares no capability: the policy counts it as exec.
      {.name = "list_agents",
       .capability = runtime::CapExec,
       .empty_input = EmptyInput::kEmptyObject,
       .handler = bind(RunListAgents)},
      {.name = "get_agent_status", .capability = runtime::CapRead, .handler = bind(RunGetAgentStatus)},
  };
}

}  // namespace velmar::tools
