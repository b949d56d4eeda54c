/*
 * Opens the issue of a workflow step so that an agent can take it up. Both dispatchers go through
 * DispatchStepCore, which asks the router for an agent, assigns the issue and then sets it open,
 * handing back the assignee it managed to set. The pull dispatcher drops that name; the push
 * dispatcher uses it to fire the agent's turn with the text of FormatPushInput. An empty assignee
 * ends a push dispatch successfully without a turn.
 */
#include "workflow/dispatcher.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/format.h"
#include "runtime/turn_context.h"

namespace velmar::workflow {

namespace {

// The common part of both dispatchers: assign (when an agent fits) and
// open. Only a failure to open is an error; the assignee may be empty.
base::Result<std::string> DispatchStepCore(const base::Context& ctx, IssueOps& issues, AgentRouter* router,
                                           const DispatchTarget& target) {
  if (target.issue_id.empty()) {
    return base::Error::New(
        fmt::format("workflow: dispatch: empty issue id for step {}", base::Quote(target.step.id)));
  }
  std::string assignee;
  if (router != nullptr) {
    AssigneeCriteria criteria{target.step.assignee_role, target.step.assignee_class, target.step.assignee_dept};
    base::Result<std::string> picked = router->PickAssignee(ctx, criteria);
    // The assignee is kept only when the pick succeeded, named somebody and was written to the
    // issue. A router error, an empty pick or a failed assignment all leave it empty, and the step
    // is opened all the same.
    if (picked.ok() && !picked->empty() && !issues.SetAssignee(ctx, target.issue_id, *picked)) assignee = *picked;
  }
  // Opened after the assignment, so an issue that turns open already carries the assignee that was
  // set.
  if (base::Error err = issues.SetStatus(ctx, target.issue_id, "open")) {
    return base::Error::Wrap("workflow: dispatch " + target.step.id, err);
  }
  return assignee;
}

[[noreturn]] void DispatcherWiringFault(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

PullDispatcher::PullDispatcher(std::shared_ptr<IssueOps> issues, std::shared_ptr<AgentRouter> router)
    : issues_(std::move(issues)), router_(std::move(router)) {
  // Checked once here because Dispatch dereferences issues_ without a test.
  if (!issues_) DispatcherWiringFault("workflow: NewPullDispatcherWithRouter: issues nil");
}

base::Error PullDispatcher::Dispatch(const base::Context& ctx, const DispatchTarget& target) {
  base::Result<std::string> r = DispatchStepCore(ctx, *issues_, router_.get(), target);
  return r.ok() ? base::Error() : r.error();
}

PushDispatcher::PushDispatcher(std::shared_ptr<IssueOps> issues, std::shared_ptr<AgentRouter> router,
                               std::shared_ptr<tools::PushTrigger> trigger)
    : issues_(std::move(issues)), router_(std::move(router)), trigger_(std::move(trigger)) {
  if (!issues_) DispatcherWiringFault("workflow: NewPushDispatcher: issues nil");
}

base::Error PushDispatcher::Dispatch(const base::Context& ctx, const DispatchTarget& target) {
  base::Result<std::string> assignee = DispatchStepCore(ctx, *issues_, router_.get(), target);
  if (!assignee.ok()) return assignee.error();
  // Only an agent really set on the issue gets a turn; otherwise the step stays open without one,
  // as after a pull dispatch.
  if (assignee->empty() || !trigger_) return {};
  // The turn outlives the call that dispatched it (a request, a tool call):
  // it keeps the context's values, not its end.
  base::Context turn_ctx = base::WithoutCancel(ctx);
  if (!target.issue_id.empty()) turn_ctx = runtime::WithExpectedIssue(turn_ctx, target.issue_id);
  trigger_->FireTurn(turn_ctx, *assignee, FormatPushInput(target, *assignee));
  // What becomes of the turn is the trigger's concern.
  return {};
}

std::string FormatPushInput(const DispatchTarget& target, const std::string& assignee) {
  const std::string step_label = target.step.title.empty() ? target.step.id : target.step.title;
  const std::string assigner = target.approved_by.empty() ? "워크플로우를 시작한 쪽 (없으면 CEO)" : target.approved_by;
  // The arguments fill the placeholders by position, nine of each, so a change to the text must
  // keep the order. The issue id is passed three times: for the issue line and for the done and
  // cancelled calls. The approver goes through Quote, which is why its placeholder has no
  // quotation marks around it.
  return fmt::format(
      "[자동 발동 — 시스템]\n"
      "새 이슈가 당신에게 배정되었습니다.\n"
      "\n"
      "workflow: {}\n"
      "step: {} (id={})\n"
      "issue: {}\n"
      "assignee: {}\n"
      "배정한 쪽: {}\n"
      "\n"
      "먼저 list_issues(assignee_id=self)로 내 대기열을 확인하고 나서 작업을 시작하세요.\n"
      "\n"
      "작업을 마친 뒤 반드시 호출할 도구:\n"
      "1. (필수) update_issue(issue_id=\"{}\", status=\"done\") — 워크플로우는 이 호출이 있어야만 다음 단계로 넘어갑니다.\n"
      "2. (필수) dispatch_to_agent(target={}, message=\"...\") — 완료 보고입니다.\n"
      "3. (선택) 남길 결과물이 있으면 write_file로 저장하세요.\n"
      "\n"
      "글로 답하는 것만으로는 완료로 치지 않습니다. 보고에는 다음을 한 줄씩 담으세요:\n"
      "- 작업을 끝냈는지\n"
      "- 주요 결과의 구체적인 요약 (무엇을, 얼마나, 어떤 형태로)\n"
      "- 저장한 파일의 경로\n"
      "- 문제나 막힌 점\n"
      "- 이어서 하면 좋을 작업 제안\n"
      "\n"
      "막힌 점 때문에 끝낼 수 없다면 update_issue(issue_id=\"{}\", status=\"cancelled\", description=\"이유\")를 "
      "호출한 뒤 dispatch_to_agent로 배정한 쪽에 알리세요.",
      target.workflow_id, step_label, target.step.id, target.issue_id, assignee, assigner, target.issue_id,
      base::Quote(target.approved_by), target.issue_id);
}

}  // namespace velmar::workflow
