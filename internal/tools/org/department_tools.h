// The department family: `list_departments` (each with its count of active
// members), `create_department` (placing the named members and the lead at
// once), `update_department`, `delete_department` (its members become
// freelancers) and `team_create`, which makes a department from a team
// template and hires every member of it.
//
// A department is made first; failures while placing or hiring members are
// reported inside the successful answer (members_failed, note) and nothing
// is undone.
//
// The rows hold only values fixed when built and shared collaborators that
// allow concurrent calls (stores, supervisor, bus, template loader), so
// calls may overlap.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agents/registration.h"
#include "tools/tool_table.h"

namespace velmar::classes {
class Registry;
}  // namespace velmar::classes
namespace velmar::departments {
class Store;
}  // namespace velmar::departments
namespace velmar::events {
class EventBus;
}  // namespace velmar::events
namespace velmar::runtime {
class Supervisor;
}  // namespace velmar::runtime
namespace velmar::teams {
class Loader;
}  // namespace velmar::teams

namespace velmar::tools {

struct DepartmentToolOptions {
  std::string caller_id{};                     // parent of team hires, actor of the events
  departments::Store* departments = nullptr;   // outlives the rows; absent: "<tool>: department store unavailable"
  agents::Store* agents = nullptr;             // outlives the rows; may be absent (no counts, no placements)
  runtime::Supervisor* supervisor = nullptr;   // outlives the rows; team_create needs it
  std::shared_ptr<events::EventBus> bus{};     // may be null: no events
  agents::RuntimeFactory factory{};            // builds a team member's runtime
  teams::Loader* templates = nullptr;          // outlives the rows; absent: team_create takes no template
  const classes::Registry* classes = nullptr;  // the class catalogue; team_create needs it
};

// The rows, in this order: list_departments, create_department,
// update_department, delete_department, team_create.
std::vector<ToolRow> DepartmentToolRows(DepartmentToolOptions options = {});

}  // namespace velmar::tools
