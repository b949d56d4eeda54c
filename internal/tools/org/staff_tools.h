// The CEO's staff tools: `hire_agent` creates an agent of a class (record,
// instruction files, registration), `fire_agent` archives one and stops
// it, `restore_agent` brings an archived one back, `update_agent` changes
// an agent's settings and replaces its runtime (at once, or after the turn
// in progress), and `hard_fire_agent` deletes an agent with its rows and
// files.
//
// Every tool changes the store first; a failure of the supervisor afterwards
// is reported inside a successful answer under "warning" and never undone.
//
// The rows hold only values fixed when built and shared collaborators that
// allow concurrent calls (stores, supervisor, bus, the waiter set), so calls
// may overlap.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/registration.h"
#include "store/goal_store.h"
#include "store/lesson_store.h"
#include "store/routine_store.h"
#include "store/turn_store.h"
#include "tools/tool_table.h"

namespace velmar::classes {
class Registry;
}  // namespace velmar::classes
namespace velmar::events {
class EventBus;
}  // namespace velmar::events
namespace velmar::runtime {
class Supervisor;
}  // namespace velmar::runtime

namespace velmar::tools {

class DeferredReregistrations;

struct StaffToolOptions {
  std::string caller_id{};                     // the CEO: parent of hires, actor of the events, never fired
  agents::Store* agents = nullptr;             // outlives the rows; absent: "<tool>: agent store unavailable"
  runtime::Supervisor* supervisor = nullptr;   // outlives the rows; absent: registrations fail or are skipped
  std::shared_ptr<events::EventBus> bus{};     // may be null: no events
  agents::RuntimeFactory factory{};            // builds a registered agent's runtime
  const classes::Registry* classes = nullptr;  // the class catalogue; absent: hire_agent fails
  std::string workspace{};                     // empty: hires get no instruction files
  // Where update_agent leaves the re-registrations that wait for a turn to
  // end; outlives the rows. Absent: nothing is deferred (the answer still
  // says so), as without a supervisor or a factory.
  DeferredReregistrations* deferred = nullptr;
};

// The rows, in this order: hire_agent, fire_agent, restore_agent,
// update_agent.
std::vector<ToolRow> StaffToolRows(StaffToolOptions options = {});

struct HardFireDeps {
  agents::Store* store = nullptr;           // outlives the row; absent: "hard_fire_agent: agent store unavailable"
  runtime::Supervisor* sup = nullptr;       // may be null: nothing to unregister
  std::shared_ptr<events::EventBus> bus{};  // may be null: no event
  std::string ceo_id{};                     // never deleted; the event's actor
  std::optional<store::TurnStore> turns{};  // each store may be absent: its count is left out
  std::optional<store::GoalStore> goals{};
  std::optional<store::LessonStore> lessons{};
  std::optional<store::RoutineStore> routines{};
  std::string workspace{};  // empty: the agent's folder is left alone
  std::string home_dir{};   // empty: the session file is left alone
};

// hard_fire_agent.
ToolRow HardFireAgentToolRow(HardFireDeps deps = {});

namespace detail {
// The payload of agent.hired: agent_id, name, class and the time.
std::string AgentHiredPayloadJson(const agents::Agent& agent);
}  // namespace detail

namespace detail {
// Removes path and, when it is a folder, everything in it, never following
// a symbolic link (a link is removed itself). A missing path is no error.
base::Error RemoveTreeNoFollow(const std::string& path);
// A session id of the native runtime: 16 lower-case hex digits.
bool IsNativeSessionID(std::string_view id);
}  // namespace detail

}  // namespace velmar::tools
