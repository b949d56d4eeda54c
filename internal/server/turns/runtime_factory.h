// The per-agent runtime factory: builds the runner of one agent from its
// record. A native agent runs the daemon's own turn engine (BuildRuntime)
// with a tool set chosen by its class; a coding agent (provider
// "claude-code", "codex-cli" or "gemini-cli") runs an external coding CLI
// through the coding-CLI runner, reaching back into the daemon through the
// "velmar" MCP entry. BuildFactory fixes the shared services when it is
// called; runners already built keep the values of the factory that built
// them. Record changes the factory makes (session id, instructions hash) are
// written at once.
//
// Thread safety: the factory may be called from any thread; the services it
// holds are thread-safe, and it keeps no mutable state of its own but the
// cell that hands it to the hiring tools.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/registration.h"
#include "base/context.h"
#include "base/json_text.h"
#include "cli/runtime_wiring.h"
#include "clirunner/mcp_run_registry.h"
#include "memory/brain_extractor.h"
#include "runtime/tool.h"
#include "runtime/turn.h"

namespace velmar::agents {
class Store;
}  // namespace velmar::agents
namespace velmar::classes {
class Registry;
}  // namespace velmar::classes
namespace velmar::departments {
class Store;
}  // namespace velmar::departments
namespace velmar::events {
class EventBus;
}  // namespace velmar::events
namespace velmar::mcp {
class Registry;
}  // namespace velmar::mcp
namespace velmar::runtime {
class Supervisor;
}  // namespace velmar::runtime
namespace velmar::store {
class BrainPageStore;
class EventLog;
class ExecutiveMeetingStore;
class GoalStore;
class IssueStore;
class LessonStore;
class RoutineStore;
class TurnStore;
class WorkingStateStore;
}  // namespace velmar::store
namespace velmar::teams {
class Loader;
}  // namespace velmar::teams
namespace velmar::tools {
class TodoStore;
class WorkflowEngine;
}  // namespace velmar::tools

namespace velmar::server::turns {

class PushTasks;

// Holds the factory itself, so the hiring tools can build runtimes for the
// agents they hire (the factory is made after the tools' options are known).
struct FactoryCell {
  agents::RuntimeFactory factory;
};

// What one agent's tool constructors may use.
struct AgentToolContext {
  std::string agent_id;
  std::string class_id;
  std::string workspace;
  std::string home;
  std::shared_ptr<FactoryCell> factory_cell;
};

// A family of tools that is not part of this build yet: a constructor slot
// the owning package fills. Empty slots add nothing.
using ToolSeam = std::function<std::vector<std::shared_ptr<runtime::Tool>>(const AgentToolContext&)>;

struct ExtraToolSeams {
  ToolSeam web_fetch;          // WebFetch (always)
  ToolSeam web_search;         // WebSearch (with a web-search key)
  ToolSeam instruction_tools;  // update_instructions, read_instructions, revert_instructions
  ToolSeam tool_help;          // tool_help (always)
  ToolSeam agent_status;       // get_agent_status (always)
  ToolSeam list_agents;        // executives
  ToolSeam list_departments;   // executives with a department store
  ToolSeam staff_tools;        // CEO: hire_agent, fire_agent, restore_agent, update_agent, hard_fire_agent
  ToolSeam department_tools;   // CEO with a department store: create/update/delete_department
  ToolSeam team_create;        // CEO with a department store and a team loader
  // The knowledge status and rebuild for the agent's workspace; empty: the
  // tools answer that the function is unavailable.
  std::function<base::Result<base::OrderedJson>(const base::Context&, const AgentToolContext&)> knowledge_status;
  std::function<base::Result<base::OrderedJson>(const base::Context&, const AgentToolContext&)> knowledge_rebuild;
};

struct FactoryOptions {
  base::Context ctx;  // the context runtimes are built under (MCP lives)
  std::string settings_path;
  agents::Store* agents = nullptr;
  departments::Store* departments = nullptr;
  std::shared_ptr<runtime::Supervisor> supervisor;
  std::shared_ptr<events::EventBus> bus;
  store::IssueStore* issues = nullptr;
  store::GoalStore* goals = nullptr;
  store::LessonStore* lessons = nullptr;
  store::BrainPageStore* brain_pages = nullptr;
  store::TurnStore* turns = nullptr;
  store::WorkingStateStore* working_states = nullptr;
  store::RoutineStore* routines = nullptr;
  store::ExecutiveMeetingStore* meetings = nullptr;
  store::EventLog* event_log = nullptr;
  std::shared_ptr<tools::TodoStore> todos;
  std::string web_search_key;
  std::function<std::shared_ptr<mcp::Registry>()> mcp_registry;  // the live registry, may be empty
  std::shared_ptr<tools::WorkflowEngine> workflow_engine;
  teams::Loader* team_loader = nullptr;
  const classes::Registry* classes = nullptr;  // for class MCP defaults; may be null
  std::shared_ptr<PushTasks> push_tasks;       // runs the tools' pushed turns; none: no push triggers
  ExtraToolSeams seams;
  cli::Config config;  // the serve configuration (workspace and home resolved)
  // The daemon's listen address for VELMAR_API_URL; empty function or
  // answer: config.addr. Run answers the listener's real address once a
  // configured port 0 has been bound.
  std::function<std::string()> listen_addr;
  // The live coding-CLI runs' secrets (the daemon's one registry); none: the
  // control-plane entry carries no secret and its calls are refused.
  std::shared_ptr<clirunner::MCPRunRegistry> mcp_runs;
};

agents::RuntimeFactory BuildFactory(FactoryOptions options);

// The brain context of an agent's turns: working state, then brain pages
// (6 related), blank-line separated; empty without a workspace or stores.
cli::BrainContextResolverFunc ContextResolver(store::WorkingStateStore* working_states,
                                              store::BrainPageStore* brain_pages, std::string workspace_id,
                                              std::string agent_id);

// Trimmed non-blank blocks after a blank line, blank-line separated; "" for none.
std::string JoinPromptBlocks(const std::vector<std::string>& blocks);

// The working-state policy block of every agent's system prompt.
std::string WorkingStateAutoUpdatePolicyPrompt();

// The reply of a turn (memory/brain_extractor.h): the same text the brain
// extraction judges.
using memory::LastAssistantText;

// "http://" + the listen address ("127.0.0.1:8080" when none).
std::string VelmarAPIURL(const std::string& addr);

}  // namespace velmar::server::turns
