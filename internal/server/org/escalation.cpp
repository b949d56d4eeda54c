/*
 * Hands a worker's stuck issue to someone who can decide about it. The function built by
 * NewEscalateFunc picks a target, makes sure there is a push trigger, fires the target's turn with
 * a Korean message and then publishes one event; when the target or the trigger is missing it
 * publishes a drop event instead. The adapter separately serves issue look-ups and claims. Nothing
 * is remembered here between calls: the data comes from the captured dependencies and the
 * EscalateInfo passed in.
 */
#include "server/org/escalation.h"

#include <fmt/format.h>

#include "agents/agent_store.h"
#include "base/json.h"
#include "departments/department_store.h"
#include "runtime/turn_context.h"

namespace velmar::server::org {

namespace {

std::string EscalationSignalLabel(const std::string& signal) {
  if (signal == "signal_a") return "A (issue 미완료, 정상 종료)";
  if (signal == "signal_b") return "B (max_iterations 도달)";
  if (signal == "signal_c") return "C (in_progress 멈춤)";
  // An unlisted code is shown as it came, so a new signal such as "signal_z" still reaches the
  // reader.
  return signal;
}

std::string EscalationReasonLabel(const std::string& reason) {
  if (reason == "cost_ceiling") return "cost ceiling 초과";
  if (reason == "retry_failed") return "retry 후도 동일 신호";
  if (reason == "retries_exhausted") return "retry 한도 소진";
  return reason;
}

void PublishEscalationEvent(const EscalationDeps& deps, const std::string& type, const base::Json& payload) {
  // Without a bus the event is skipped silently; the push to the target does not depend on it.
  if (deps.bus == nullptr) return;
  deps.bus->Publish(events::NewEvent(deps.tenant_id, "system", type, events::Payload(base::Dump(payload))));
}

}  // namespace

base::Result<std::string> IssueOpsAdapter::GetIssuePriority(const base::Context& ctx, const std::string& issue_id) {
  store::Issue issue = VELMAR_TRY(issues_->Get(ctx, issue_id));
  return issue.priority;
}

base::Result<std::string> IssueOpsAdapter::GetIssueStatus(const base::Context& ctx, const std::string& issue_id) {
  store::Issue issue = VELMAR_TRY(issues_->Get(ctx, issue_id));
  return issue.status;
}

base::Result<bool> IssueOpsAdapter::ClaimEscalation(const base::Context& ctx, const std::string& issue_id,
                                                    const std::string& signal, const std::string& reason) {
  // With no log nothing remembers earlier claims, so a repeated claim for the same issue is
  // granted too.
  if (event_log_ == nullptr) return true;
  return event_log_->ClaimEscalation(ctx, issue_id, signal, reason);
}

// Each look-up that fails, such as a null store, an unknown worker or an unlisted department,
// falls through to the CEO at the end instead of returning an error.
EscalateTarget ResolveEscalateTarget(const EscalationDeps& deps, const std::string& worker_id) {
  if (deps.agent_store != nullptr) {
    base::Result<agents::Agent> worker = deps.agent_store->Load(worker_id);
    if (worker.ok() && !worker->department_id.empty() && deps.department_store != nullptr) {
      base::Result<std::vector<departments::Department>> all = deps.department_store->List();
      if (all.ok()) {
        for (const departments::Department& dept : *all) {
          if (dept.id != worker->department_id) continue;
          // A lead that is the worker would get its own failure back, so that case leaves the loop
          // for the CEO.
          if (!dept.lead_agent_id.empty() && dept.lead_agent_id != worker_id) return {dept.lead_agent_id, 1};
          break;
        }
      }
    }
  }
  // ceo_id may be empty, so callers must test agent_id before using the target.
  return {deps.ceo_id, 2};
}

std::string BuildEscalateMessage(int level, const runtime::EscalateInfo& info) {
  std::string out = "[자동 escalate — 시스템]\n";
  if (level == 2) out += "부서 리드도 막혔거나 리드가 없어서 CEO에게 바로 올립니다.\n";
  out += fmt::format("워커: {}\n", info.agent_id);
  out += fmt::format("task: issue {}\n", info.issue_id);
  out += fmt::format("신호: {} ({})\n", EscalationSignalLabel(info.signal), EscalationReasonLabel(info.reason));
  out += fmt::format("누적 시도: {} 회\n", info.tries);
  // Four decimals are kept: 0.61234 prints as $0.6123.
  if (info.accum_usd > 0) out += fmt::format("누적 cost: ${:.4f}\n", info.accum_usd);
  if (!info.last_response.empty()) out += "워커 마지막 응답:\n  " + info.last_response + "\n";
  out += "\n";
  // Any level other than 1 gets the CEO's choices, but the extra line near the top needs exactly
  // 2.
  if (level == 1) {
    out +=
        "어떻게 할지 정해 주세요:\n"
        "- 작업을 더 작고 쉽게 나눠 워커에게 다시 맡기기 (dispatch_to_agent)\n"
        "- 다른 워커에게 다시 배정하기 (update_issue로 assignee 변경)\n"
        "- 사용자의 판단이 필요한 비즈니스 결정이면 CEO에게 넘기기 (dispatch_to_agent)\n"
        "정한 뒤 그에 맞는 도구를 호출하세요.\n";
  } else {
    out +=
        "어떻게 할지 정해 주세요:\n"
        "- 비즈니스 결정 (사용자에게 직접 보고하기, 우선순위 바꾸기)\n"
        "- 인력 다시 짜기 (다른 클래스로 맡기기, 더 채용하기)\n"
        "- 작업을 더 작고 쉽게 나눠 워커에게 다시 맡기기\n"
        "정한 뒤 그에 맞는 도구를 호출하세요 (dispatch_to_agent, update_issue, hire_agent 등).\n";
  }
  return out;
}

void PublishAgentEscalated(const EscalationDeps& deps, const runtime::EscalateInfo& info,
                           const EscalateTarget& target) {
  // The event carries the raw codes, not the Korean labels of the message.
  base::Json payload = {{"cost_usd", info.accum_usd},       {"escalated_to", target.agent_id},
                        {"issue_id", info.issue_id},        {"last_response", info.last_response},
                        {"level", target.level},            {"reason", info.reason},
                        {"signal", info.signal},            {"tries", info.tries},
                        {"worker_id", info.agent_id}};
  PublishEscalationEvent(deps, "agent.escalated", payload);
}

void PublishEscalationDropped(const EscalationDeps& deps, const runtime::EscalateInfo& info,
                              const std::string& reason) {
  // Here "reason" says why the case was dropped; info.reason is not part of this payload.
  base::Json payload = {{"cost_usd", info.accum_usd}, {"issue_id", info.issue_id}, {"reason", reason},
                        {"signal", info.signal},      {"tries", info.tries},       {"worker_id", info.agent_id}};
  PublishEscalationEvent(deps, "escalation.dropped", payload);
}

runtime::EscalateFunc NewEscalateFunc(EscalationDeps deps) {
  // The closure owns its copy of deps and shares the trigger, but the stores and the bus are raw
  // pointers that must outlive it.
  return [deps = std::move(deps)](const base::Context& ctx, const runtime::EscalateInfo& info) {
    EscalateTarget target = ResolveEscalateTarget(deps, info.agent_id);
    // The target is tested first, so when both are missing the event says "no_target".
    if (target.agent_id.empty()) {
      PublishEscalationDropped(deps, info, "no_target");
      return;
    }
    const std::shared_ptr<tools::PushTrigger>& trigger = deps.push_trigger;
    if (!trigger) {
      PublishEscalationDropped(deps, info, "no_trigger");
      return;
    }
    // The pushed turn outlives the worker's turn that escalated.
    base::Context push_ctx =
        runtime::WithExpectedIssue(runtime::WithSource(base::WithoutCancel(ctx), "system_escalate"), info.issue_id);
    trigger->FireTurn(push_ctx, target.agent_id, BuildEscalateMessage(target.level, info));
    // Published whether or not the trigger admits the push.
    PublishAgentEscalated(deps, info, target);
  };
}

}  // namespace velmar::server::org
