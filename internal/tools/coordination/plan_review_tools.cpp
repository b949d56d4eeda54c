/*
 * Provides the two tools that carry a plan from a worker to a reviewer and the decision back. Each
 * handler decodes its fields, refuses bad input, publishes an event, wakes the other agent with a
 * Korean message if push is set, and returns a small JSON result. The request id made by the first
 * handler links both halves: it goes out in the event, the message and the result, and the second
 * handler takes it as an argument. Both handlers read one shared, constant options object.
 */
#include "tools/coordination/plan_review_tools.h"

#include <fmt/format.h>

#include "agents/agent_store.h"
#include "agents/classes/character_class.h"
#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "departments/department_store.h"
#include "tools/tool_events.h"

namespace velmar::tools {

namespace {

using PlanReviewToolsShared = std::shared_ptr<const PlanReviewToolOptions>;

// Text made only of whitespace counts as missing, both for required fields and for single risk
// reasons.
bool IsBlankText(std::string_view s) { return base::TrimSpace(s).empty(); }

// Who reviews when the worker names nobody: its department's lead, when that
// lead is someone else, still active and of an executive class (a lead who
// could not pass the reviewer check is passed over); else the first active
// non-CEO executive of the worker's department, of any department, and last
// the CEO. "" when there is none.
std::string PickReviewer(const PlanReviewToolOptions& options, const agents::Agent& caller) {
  // Without a department store, or for a worker with no department, the choice goes straight to
  // the search below. A department that fails to load ends up there too.
  if (options.departments != nullptr && !caller.department_id.empty()) {
    base::Result<departments::Department> department = options.departments->Load(caller.department_id);
    if (department.ok() && !department->lead_agent_id.empty() && department->lead_agent_id != options.caller_id) {
      base::Result<agents::Agent> lead = options.agents->Load(department->lead_agent_id);
      if (lead.ok() && !lead->archived && classes::IsExecutive(lead->class_id)) return department->lead_agent_id;
    }
  }
  base::Result<std::vector<agents::Agent>> active = options.agents->List();
  // A failed listing looks the same to the caller as finding nobody: both end in the "reviewer_id
  // required" error.
  if (!active.ok()) return "";
  // Returns the first match in the order List gives, so that order decides between equal
  // candidates. Skipping the caller here covers all three passes, so a worker is not picked to
  // review its own plan.
  auto first = [&](auto&& wanted) -> std::string {
    for (const agents::Agent& a : *active) {
      if (a.id != options.caller_id && wanted(a)) return a.id;
    }
    return "";
  };
  auto non_ceo_executive = [](const agents::Agent& a) {
    return classes::IsExecutive(a.class_id) && a.class_id != "ceo";
  };
  // Say the worker is in "eng" and the list holds ceo-1, then an executive x-1 of "sales", then an
  // executive y-1 of "eng". This pass picks y-1 although it comes last. Without y-1 the next pass
  // picks x-1, and without both the last pass picks ceo-1. For a worker with an empty department
  // id, this pass matches executives whose id is empty as well.
  std::string pick =
      first([&](const agents::Agent& a) { return non_ceo_executive(a) && a.department_id == caller.department_id; });
  if (pick.empty()) pick = first(non_ceo_executive);
  if (pick.empty()) pick = first([](const agents::Agent& a) { return a.class_id == "ceo"; });
  return pick;
}

// All checks come before the event and the push, so a refused call neither records a request nor
// wakes anyone.
base::Result<std::string> RunRequestPlanReview(const PlanReviewToolOptions& options, ToolCall& call) {
  std::string issue_id;
  std::string title;
  std::string plan;
  std::string risk_level;
  // Optional so that an omitted list stays distinct from an empty one: the event carries null for
  // the first and [] for the second. In the message both become the same "no reasons" line.
  std::optional<std::vector<std::string>> risk_reasons;
  std::string reviewer_id;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("issue_id", &issue_id)
                             .String("title", &title)
                             .String("plan", &plan)
                             .String("risk_level", &risk_level)
                             .OptionalStrings("risk_reasons", &risk_reasons)
                             .String("reviewer_id", &reviewer_id)
                             .Decoded());
  if (IsBlankText(title) || IsBlankText(plan) || IsBlankText(risk_level)) {
    return base::Error::New("request_plan_review: title, plan, risk_level are required");
  }
  if (options.agents == nullptr) return base::Error::New("request_plan_review: agent store unavailable");
  // The record is needed for its department id when a reviewer has to be picked, and an unknown
  // caller is refused even if it names a reviewer.
  const agents::Agent caller =
      VELMAR_TRY_WRAP(options.agents->Load(options.caller_id), "request_plan_review: caller not found");
  if (reviewer_id.empty()) reviewer_id = PickReviewer(options, caller);
  if (reviewer_id.empty()) {
    return base::Error::New("request_plan_review: reviewer_id required; no department lead or executive found");
  }
  // Named and picked reviewers both pass through this load and the class check, so a change to
  // PickReviewer cannot get round them.
  const agents::Agent reviewer = VELMAR_TRY_WRAP(
      options.agents->Load(reviewer_id), "request_plan_review: reviewer " + base::Quote(reviewer_id) + " not found");
  if (!classes::IsExecutive(reviewer.class_id)) {
    return base::Error::New("request_plan_review: reviewer " + base::Quote(reviewer_id) +
                            " is not an executive/department lead class");
  }

  // An unset log becomes a null pointer in the call below.
  std::optional<store::EventLog> log = options.events;
  // One clock reading serves both the request id and requested_at, so the two agree.
  const int64_t now = base::NowUnixNanos();
  const std::string request_id = "pr-" + CompactUTCStamp(now);
  base::Json reasons = risk_reasons ? base::Json(*risk_reasons) : base::Json(nullptr);
  PublishToolEvent(call.ctx(), options.bus, log ? &*log : nullptr, options.caller_id, "plan_review.requested",
                   ToolJson({{"issue_id", issue_id},
                             {"plan", plan},
                             {"request_id", request_id},
                             {"requested_at", PayloadTime(now)},
                             {"reviewer_id", reviewer_id},
                             {"risk_level", risk_level},
                             {"risk_reasons", reasons},
                             {"title", title},
                             {"worker_id", options.caller_id}}));
  // The event goes out before the reviewer is woken. Without push the request is still published
  // and the result is the same.
  if (options.push) {
    options.push->FireTurn(call.ctx(), reviewer_id,
                           detail::FormatPlanReviewMessage(
                               request_id, options.caller_id, issue_id, risk_level, title,
                               detail::FormatReviewReasons(risk_reasons.value_or(std::vector<std::string>{})), plan));
  }
  return ToolJson({{"request_id", request_id}, {"reviewer_id", reviewer_id}, {"status", "review_requested"}});
}

// The reviewer's half of the exchange. The reviewer id in the event is the calling agent, not a
// field of the call, so a call cannot decide in another agent's name.
base::Result<std::string> RunReviewWorkerPlan(const PlanReviewToolOptions& options, ToolCall& call) {
  std::string request_id;
  std::string worker_id;
  std::string decision;
  std::string comment;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("request_id", &request_id)
                             .String("worker_id", &worker_id)
                             .String("decision", &decision)
                             .String("comment", &comment)
                             .Decoded());
  if (request_id.empty() || worker_id.empty() || decision.empty() || comment.empty()) {
    return base::Error::New("review_worker_plan: request_id, worker_id, decision, comment are required");
  }
  // The match is exact, so "Approved" is refused. Both message texts below spell out these three
  // words, so a new decision has to be added there too.
  if (decision != "approved" && decision != "changes_requested" && decision != "rejected") {
    return base::Error::New("review_worker_plan: invalid decision " + base::Quote(decision));
  }
  if (options.agents == nullptr) return base::Error::New("review_worker_plan: agent store unavailable");
  // Only the failure matters here: the loaded agent is dropped, and an unknown worker stops the
  // call before anything is published.
  VELMAR_TRY_WRAP(options.agents->Load(worker_id),
                  "review_worker_plan: worker " + base::Quote(worker_id) + " not found");
  std::optional<store::EventLog> log = options.events;
  PublishToolEvent(call.ctx(), options.bus, log ? &*log : nullptr, options.caller_id, "plan_review.decided",
                   ToolJson({{"comment", comment},
                             {"decided_at", PayloadTime(base::NowUnixNanos())},
                             {"decision", decision},
                             {"request_id", request_id},
                             {"reviewer_id", options.caller_id},
                             {"worker_id", worker_id}}));
  if (options.push) {
    options.push->FireTurn(call.ctx(), worker_id, detail::FormatPlanDecisionMessage(request_id, decision, comment));
  }
  return ToolJson(
      {{"decision", decision}, {"request_id", request_id}, {"status", "recorded"}, {"worker_id", worker_id}});
}

}  // namespace

// Gives one "- " bullet per reason and leaves out blank ones: {"a", " ", "b"} becomes "- a\n- b".
std::string detail::FormatReviewReasons(const std::vector<std::string>& reasons) {
  if (reasons.empty()) return "- 명시된 사유 없음";
  std::string lines;
  for (const std::string& reason : reasons) {
    if (IsBlankText(reason)) continue;
    // The break goes before each bullet except the first one written, so skipped reasons leave no
    // empty lines.
    if (!lines.empty()) lines += '\n';
    lines += "- " + reason;
  }
  return std::string(base::TrimSpace(lines));
}

// Every argument is a string, so swapping two would still compile and only put text under the
// wrong label; their order must follow the placeholders. Braces inside the plan or title are
// harmless, since fmt parses only the format string. The reasons arrive already formatted as
// bullets.
std::string detail::FormatPlanReviewMessage(const std::string& request_id, const std::string& worker_id,
                                            const std::string& issue_id, const std::string& risk_level,
                                            const std::string& title, const std::string& reasons,
                                            const std::string& plan) {
  return fmt::format(
      "[계획 검토 요청 — 시스템]\n"
      "request_id: {}\n"
      "worker_id: {}\n"
      "issue_id: {}\n"
      "risk_level: {}\n"
      "\n"
      "제목:\n"
      "{}\n"
      "\n"
      "검토 사유:\n"
      "{}\n"
      "\n"
      "실행 계획:\n"
      "{}\n"
      "\n"
      "review_worker_plan 으로 approved / changes_requested / rejected 중 하나를 기록하고, 워커가 다음에 할 일을 "
      "comment 에 적어 주세요.",
      request_id, worker_id, issue_id, risk_level, title, reasons, plan);
}

// The closing lines tell the worker what each decision means for it. After changes_requested it
// calls request_plan_review again, which makes a request id from the new time rather than reusing
// this one.
std::string detail::FormatPlanDecisionMessage(const std::string& request_id, const std::string& decision,
                                              const std::string& comment) {
  return fmt::format(
      "[계획 검토 결과 — 시스템]\n"
      "request_id: {}\n"
      "decision: {}\n"
      "\n"
      "검토 의견:\n"
      "{}\n"
      "\n"
      "approved 이면 계획대로 진행하세요. changes_requested 이면 계획을 고친 뒤 request_plan_review 로 다시 "
      "요청하세요. rejected 이면 작업을 멈추고 다른 방법을 보고하세요.",
      request_id, decision, comment);
}

std::vector<ToolRow> PlanReviewToolRows(PlanReviewToolOptions options) {
  // The handlers run after this function has returned, so each keeps the options alive through its
  // own shared pointer.
  PlanReviewToolsShared shared = std::make_shared<const PlanReviewToolOptions>(std::move(options));
  // Turns a plain handler function into one that takes only the call. A further handler needs this
  // same signature to be bound here.
  auto bind = [shared](base::Result<std::string> (*run)(const PlanReviewToolOptions&, ToolCall&)) {
    return [shared, run](ToolCall& call) { return run(*shared, call); };
  };
  // No capability of their own (they wake other agents): exec for the policy.
  return {
      {.name = "request_plan_review", .capability = runtime::CapExec, .handler = bind(RunRequestPlanReview)},
      {.name = "review_worker_plan", .capability = runtime::CapExec, .handler = bind(RunReviewWorkerPlan)},
  };
}

}  // namespace velmar::tools
