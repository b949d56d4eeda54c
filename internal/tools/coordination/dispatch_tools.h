// The dispatch family of the executives: `dispatch_to_agent` sends a message
// to another registered agent and waits, inside the caller's turn, for that
// agent's turn to end (a busy target only gets the message event, so two
// executives that dispatch to each other never wait on each other);
// `delegate_task` records work as an issue assigned to a worker, wakes the
// worker through a push trigger and returns at once.
//
// A dispatched message that quotes an executive meeting id is also filed as
// the caller's report to that meeting.
//
// The rows hold only values fixed when built and shared collaborators that
// allow concurrent calls (the agent store, the supervisor, the bus, the
// stores, the trigger), so calls may overlap.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/executive_meeting_store.h"
#include "store/issue_store.h"
#include "tools/push_trigger.h"
#include "tools/tool_table.h"

namespace velmar::agents {
class Store;
}  // namespace velmar::agents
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

struct DispatchToolOptions {
  std::string caller_id{};                    // the agent the tools belong to: sender and assigner
  agents::Store* agents = nullptr;            // outlives the rows; absent: "<tool>: agent store unavailable"
  runtime::Supervisor* supervisor = nullptr;  // outlives the rows; absent: "dispatch_to_agent: supervisor unavailable"
  events::EventBus* bus = nullptr;            // may be null: no message.dispatched
  // The class registry for the worker test; null: every class but the six
  // executive ids counts as a worker.
  const classes::Registry* classes = nullptr;
  // Where meetings are kept and delegated issues made. Without a meeting
  // store or with an empty workspace, dispatches file no meeting reports.
  std::optional<store::ExecutiveMeetingStore> meetings{};
  std::optional<store::IssueStore> issues{};  // absent: "delegate_task: issue store unavailable"
  std::string workspace_id{};
  std::shared_ptr<PushTrigger> push{};  // delegate_task's wake-up; may be null
};

// The rows of the family, in this order: dispatch_to_agent, delegate_task.
std::vector<ToolRow> DispatchToolRows(DispatchToolOptions options = {});

namespace detail {
// What a worker target is reminded of after the message it is dispatched.
std::string WorkerReminder();
// The worker's wake-up message of a delegated issue.
std::string FormatDelegateMessage(const std::string& task, const std::string& save_path, const std::string& issue_id,
                                  const std::string& assigner_id);
// The title of a delegated issue: the given one, else the task's first line
// cut to 80 bytes on a whole character with "…" appended.
std::string DelegateTitle(const std::string& title, const std::string& task);
}  // namespace detail

}  // namespace velmar::tools
