/*
 * Turns tool calls into operations on the goal store and words the answers for the agent.
 * GoalToolRows binds each Run function to one shared, read-only set of options. A call then
 * decodes its fields, checks the required ones, obtains the store and only then acts, so a missing
 * field is reported before a missing store. Errors from the store are wrapped with the tool's
 * name. Creating and listing take the workspace from the options, not from the input.
 */
#include "tools/issues/goal_tools.h"

#include <fmt/format.h>
#include <memory>

#include "base/format.h"
#include "base/json.h"

namespace velmar::tools {

namespace {

// Hands out a copy of the store handle, since the options are shared as const between calls. The
// tool name is passed in so that the error names the tool that was called.
base::Result<store::GoalStore> GoalStoreOf(const GoalToolOptions& options, const char* tool) {
  if (!options.goals) return base::Error::New(fmt::format("{}: goal store unavailable", tool));
  return *options.goals;
}

// One entry of list_goals, keys in this order.
void WriteGoalEntry(base::JsonWriter& w, const store::Goal& goal) {
  // The issue counts and the progress come from the store; only the remainder is worked out here,
  // so 3 linked issues with 1 done give 2. Owner and target date are left out altogether when
  // unset, rather than written as empty values.
  w.BeginObject();
  w.Key("id").String(goal.id);
  w.Key("title").String(goal.title);
  w.Key("status").String(goal.status);
  w.Key("progress").Int(goal.progress);
  w.Key("issues_total").Int(goal.issue_count);
  w.Key("issues_done").Int(goal.done_issue_count);
  w.Key("issues_remaining").Int(goal.issue_count - goal.done_issue_count);
  if (!goal.owner_agent_id.empty()) w.Key("owner_agent_id").String(goal.owner_agent_id);
  if (goal.target_date) {
    // The first ten characters of the timestamp are its date. It is the local date:
    // 2024-06-30T20:00:00Z shows as 2024-07-01 in a +09:00 zone.
    w.Key("target_date").String(base::FormatRFC3339(*goal.target_date, base::Zone::kLocal).substr(0, 10));
  }
  w.Key("updated_at").String(base::FormatRFC3339(goal.updated_at, base::Zone::kLocal));
  w.EndObject();
}

base::Result<std::string> RunCreateGoal(const GoalToolOptions& options, ToolCall& call) {
  store::GoalCreateOptions create;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("title", &create.title)
                             .String("description", &create.description)
                             .String("owner_agent_id", &create.owner_agent_id)
                             .Decoded());
  if (create.title.empty()) return base::Error::New("create_goal: title is required");
  store::GoalStore goals = VELMAR_TRY(GoalStoreOf(options, "create_goal"));
  // Set after decoding, from the options; the workspace is not among the decoded fields.
  create.workspace_id = options.workspace_id;
  store::Goal goal = VELMAR_TRY_WRAP(goals.Create(call.ctx(), create), "create_goal");
  return fmt::format("Goal created: id={} title={} status=active", goal.id, base::Quote(goal.title));
}

// Takes nothing from the input, which is why its row is marked kNeverRead: even text that is not
// JSON gets the list.
base::Result<std::string> RunListGoals(const GoalToolOptions& options, ToolCall& call) {
  store::GoalStore goals = VELMAR_TRY(GoalStoreOf(options, "list_goals"));
  std::vector<store::Goal> found =
      VELMAR_TRY_WRAP(goals.ListWithProgress(call.ctx(), options.workspace_id), "list_goals");
  base::JsonWriter w;
  w.BeginObject();
  w.Key("count").Int(static_cast<int64_t>(found.size()));
  w.Key("goals").BeginArray();  // [] when there are none
  for (const store::Goal& goal : found) WriteGoalEntry(w, goal);
  w.EndArray();
  w.EndObject();
  return base::EscapeHTMLInJSON(w.str());
}

base::Result<std::string> RunLinkIssueToGoal(const GoalToolOptions& options, ToolCall& call) {
  std::string goal_id;
  std::string issue_id;
  VELMAR_RETURN_IF_ERROR(call.Fields().String("goal_id", &goal_id).String("issue_id", &issue_id).Decoded());
  // One message covers both ids, whichever of them is missing.
  if (goal_id.empty() || issue_id.empty()) {
    return base::Error::New("link_issue_to_goal: goal_id and issue_id are required");
  }
  store::GoalStore goals = VELMAR_TRY(GoalStoreOf(options, "link_issue_to_goal"));
  VELMAR_RETURN_IF_ERROR_WRAP(goals.LinkIssue(call.ctx(), goal_id, issue_id), "link_issue_to_goal");
  return fmt::format("Linked issue {} to goal {}", issue_id, goal_id);
}

// Only the id is required. Fields the caller omits keep their defaults in the update, and a call
// with the id alone changes neither title nor status. The answer is worded from the goal the store
// returns, so it shows the resulting values.
base::Result<std::string> RunUpdateGoal(const GoalToolOptions& options, ToolCall& call) {
  std::string id;
  store::GoalUpdateOptions update;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("id", &id)
                             .String("title", &update.title)
                             .String("description", &update.description)
                             .String("status", &update.status)
                             .Decoded());
  if (id.empty()) return base::Error::New("update_goal: id is required");
  store::GoalStore goals = VELMAR_TRY(GoalStoreOf(options, "update_goal"));
  store::Goal goal = VELMAR_TRY_WRAP(goals.Update(call.ctx(), id, update), "update_goal");
  return fmt::format("Goal updated: id={} title={} status={}", goal.id, base::Quote(goal.title), goal.status);
}

}  // namespace

std::vector<ToolRow> GoalToolRows(GoalToolOptions options) {
  // Each handler holds a reference to this one object, so the options live as long as any row
  // does, and the const type keeps overlapping calls from changing them.
  auto shared = std::make_shared<const GoalToolOptions>(std::move(options));
  auto bind = [shared](base::Result<std::string> (*run)(const GoalToolOptions&, ToolCall&)) {
    return [shared, run](ToolCall& call) { return run(*shared, call); };
  };
  return {
      {.name = "create_goal", .capability = runtime::CapWrite, .handler = bind(RunCreateGoal)},
      {.name = "list_goals",
       .capability = runtime::CapRead,
       .empty_input = EmptyInput::kNeverRead,
       .handler = bind(RunListGoals)},
      {.name = "link_issue_to_goal", .capability = runtime::CapWrite, .handler = bind(RunLinkIssueToGoal)},
      {.name = "update_goal", .capability = runtime::CapWrite, .handler = bind(RunUpdateGoal)},
  };
}

}  // namespace velmar::tools
