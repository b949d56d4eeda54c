// The plan-review pair: a worker asks a department lead or an executive to
// review its plan before risky work (`request_plan_review`), and the
// reviewer records a decision (`review_worker_plan`). Nothing is stored: a
// review lives in its two events (plan_review.requested,
// plan_review.decided) and in the system messages pushed to the other side.
//
// The rows hold only values fixed when built and shared collaborators that
// allow concurrent calls, so calls may overlap.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/event_log.h"
#include "tools/push_trigger.h"
#include "tools/tool_table.h"

namespace velmar::agents {
class Store;
}  // namespace velmar::agents
namespace velmar::departments {
class Store;
}  // namespace velmar::departments
namespace velmar::events {
class EventBus;
}  // namespace velmar::events

namespace velmar::tools {

struct PlanReviewToolOptions {
  std::string caller_id{};                    // the requesting worker, or the reviewer
  agents::Store* agents = nullptr;            // outlives the rows; absent: "<tool>: agent store unavailable"
  departments::Store* departments = nullptr;  // may be null: no department lead is looked up
  std::shared_ptr<PushTrigger> push{};        // may be null: the other side is not woken
  events::EventBus* bus = nullptr;            // may be null: the events go to the log instead
  std::optional<store::EventLog> events{};    // used only without a bus (the bus's sink logs)
};

// The rows of the family, in this order: request_plan_review,
// review_worker_plan.
std::vector<ToolRow> PlanReviewToolRows(PlanReviewToolOptions options = {});

namespace detail {
// The reasons of a request as the reviewer reads them.
std::string FormatReviewReasons(const std::vector<std::string>& reasons);
// The reviewer's request message and the worker's decision message.
std::string FormatPlanReviewMessage(const std::string& request_id, const std::string& worker_id,
                                    const std::string& issue_id, const std::string& risk_level,
                                    const std::string& title, const std::string& reasons, const std::string& plan);
std::string FormatPlanDecisionMessage(const std::string& request_id, const std::string& decision,
                                      const std::string& comment);
}  // namespace detail

}  // namespace velmar::tools
