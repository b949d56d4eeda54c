/*
 * Turns workflow tool calls into calls on a WorkflowEngine and its answers into plain text.
 * WorkflowToolRows binds every handler to one shared, constant options object, so handlers keep no
 * state between calls. A handler that checks its input does so before it asks WorkflowEngineOf for
 * the engine, so a bad input is reported as such even when no engine was given. The engine's
 * answer is then formatted, with StepIssue and StepAssignee filling in the per-step parts. Engine
 * failures come back with the tool's name in front.
 */
#include "tools/issues/workflow_tools.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/format.h"
#include "base/utf8.h"
#include "tools/tool_input.h"

namespace velmar::tools {

namespace {

using EngineWorkflow = WorkflowEngine::Workflow;

// The returned pointer is borrowed from the options, which own the engine; handlers use it within
// one call and do not store it. The tool name only serves as the prefix of the error.
base::Result<WorkflowEngine*> WorkflowEngineOf(const WorkflowToolOptions& options, const char* tool) {
  if (!options.engine) return base::Error::New(fmt::format("{}: workflow engine unavailable", tool));
  return options.engine.get();
}

// Applied to the yaml and the rejection reason, where whitespace alone counts as missing. Ids are
// compared with the empty string instead.
bool IsBlankWorkflowText(std::string_view s) { return base::TrimSpace(s).empty(); }

// An empty list gives an empty string; the order of the ids is kept.
std::string JoinWorkflowIDs(const std::vector<std::string>& ids, std::string_view separator) {
  return fmt::format("{}", fmt::join(ids, separator));
}

// The one assignee a step names: its role, else its class, else its department.
const std::string& StepAssignee(const WorkflowEngine::Step& step) {
  if (!step.assignee_role.empty()) return step.assignee_role;
  if (!step.assignee_class.empty()) return step.assignee_class;
  return step.assignee_dept;
}

// A step without an issue gives an empty string, so the formatted lines end in a bare "issue="
// rather than failing. The lookup uses find because the workflow is const and must not gain
// entries.
std::string StepIssue(const EngineWorkflow& workflow, const std::string& step_id) {
  auto it = workflow.step_issues.find(step_id);
  return it == workflow.step_issues.end() ? std::string() : it->second;
}

// Trimming only decides whether the yaml is blank: the engine receives the text exactly as it was
// sent, with its leading spaces.
base::Result<std::string> RunCreateWorkflow(const WorkflowToolOptions& options, ToolCall& call) {
  std::string yaml;
  VELMAR_RETURN_IF_ERROR(call.Fields().String("yaml", &yaml).Decoded());
  if (IsBlankWorkflowText(yaml)) return base::Error::New("create_workflow: yaml 비어있음");
  WorkflowEngine* engine = VELMAR_TRY(WorkflowEngineOf(options, "create_workflow"));
  EngineWorkflow workflow = VELMAR_TRY_WRAP(engine->Submit(call.ctx(), yaml), "create_workflow");
  return detail::FormatWorkflowSummary(workflow, "Workflow submitted");
}

base::Result<std::string> RunListWorkflows(const WorkflowToolOptions& options, ToolCall& call) {
  // A decoding failure is not reported: each filter field is read on its
  // own, so the fields that decode apply and the others stay empty.
  WorkflowEngine::ListFilter filter;
  // Held apart from the filter so that empty entries can be dropped below: ["", "running"] reaches
  // the engine as ["running"].
  std::vector<std::string> statuses;
  (void)detail::InputFields(call.input()).String("status", &filter.status);
  (void)detail::InputFields(call.input()).Strings("statuses", &statuses);
  (void)detail::InputFields(call.input()).String("goal_id", &filter.goal_id);
  (void)detail::InputFields(call.input()).String("template_id", &filter.template_id);
  (void)detail::InputFields(call.input()).String("q", &filter.query);
  for (std::string& status : statuses) {
    if (!status.empty()) filter.statuses.push_back(std::move(status));
  }
  WorkflowEngine* engine = VELMAR_TRY(WorkflowEngineOf(options, "list_workflows"));
  std::vector<EngineWorkflow> workflows = VELMAR_TRY_WRAP(engine->List(call.ctx(), filter), "list_workflows");
  if (workflows.empty()) return std::string("워크플로우 없음.");
  std::string out = fmt::format("{}개 워크플로우:\n", workflows.size());
  // Steps appear here as a count only; get_workflow gives the details.
  for (const EngineWorkflow& w : workflows) {
    fmt::format_to(std::back_inserter(out), "- [{}] {} | id={} | steps={}\n", w.status, w.title, w.id, w.steps.size());
  }
  return out;
}

// Shows one workflow in full: header, decision fields, steps, then the stored yaml. The steps keep
// the order in which the engine returned them.
base::Result<std::string> RunGetWorkflow(const WorkflowToolOptions& options, ToolCall& call) {
  std::string id;
  VELMAR_RETURN_IF_ERROR(call.Fields().String("id", &id).Decoded());
  if (id.empty()) return base::Error::New("get_workflow: id 비어있음");
  WorkflowEngine* engine = VELMAR_TRY(WorkflowEngineOf(options, "get_workflow"));
  EngineWorkflow w = VELMAR_TRY_WRAP(engine->Get(call.ctx(), id), "get_workflow");
  std::string out = fmt::format("Workflow {}\n  title: {}\n  status: {}\n", w.id, w.title, w.status);
  // The approver and the rejection reason are printed whenever they are set, whatever the status
  // says, so both lines can appear together.
  if (!w.approved_by.empty()) fmt::format_to(std::back_inserter(out), "  approved_by: {}\n", w.approved_by);
  if (!w.rejection_reason.empty()) {
    fmt::format_to(std::back_inserter(out), "  rejection_reason: {}\n", w.rejection_reason);
  }
  out += "  steps:\n";
  for (const WorkflowEngine::Step& step : w.steps) {
    // One line per step, finished only after the optional dependencies: step b with role class
    // "engineer" and dependencies a and c gives "- b | Build | engineer | issue=i-b | deps=a,c".
    fmt::format_to(std::back_inserter(out), "    - {} | {} | {} | issue={}", step.id, step.title, StepAssignee(step),
                   StepIssue(w, step.id));
    if (!step.depends_on.empty()) {
      fmt::format_to(std::back_inserter(out), " | deps={}", JoinWorkflowIDs(step.depends_on, ","));
    }
    out += "\n";
  }
  // The yaml comes last and without indentation, so it can span many lines and still be copied
  // back unchanged into update_workflow.
  fmt::format_to(std::back_inserter(out), "\n--- yaml_spec ---\n{}", w.yaml_spec);
  return out;
}

// One message covers both fields, so the caller learns that both are needed whichever of them is
// missing.
base::Result<std::string> RunUpdateWorkflow(const WorkflowToolOptions& options, ToolCall& call) {
  std::string id;
  std::string yaml;
  VELMAR_RETURN_IF_ERROR(call.Fields().String("id", &id).String("yaml", &yaml).Decoded());
  if (id.empty() || IsBlankWorkflowText(yaml)) return base::Error::New("update_workflow: id 와 yaml 모두 필요");
  WorkflowEngine* engine = VELMAR_TRY(WorkflowEngineOf(options, "update_workflow"));
  EngineWorkflow workflow = VELMAR_TRY_WRAP(engine->Update(call.ctx(), id, yaml), "update_workflow");
  return detail::FormatWorkflowSummary(workflow, "Workflow revised");
}

// Compares the whole name, so "CEO" and "Ceo" match while a longer class name that merely contains
// "ceo" does not.
bool IsCeoClass(std::string_view agent_class) {
  // Only ASCII letters lower-case to "c", "e" and "o".
  std::string lower(agent_class);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "ceo";
}

// The order of the checks decides which error is seen: an undecodable or empty id first, then the
// refusal of the CEO, then a missing engine. A refused call returns before Approve, so it changes
// nothing.
base::Result<std::string> RunApproveWorkflow(const WorkflowToolOptions& options, ToolCall& call) {
  std::string id;
  VELMAR_RETURN_IF_ERROR(call.Fields().String("id", &id).Decoded());
  if (id.empty()) return base::Error::New("approve_workflow: id 비어있음");
  // Approval is the user's gate: the CEO drafts, the user approves.
  if (IsCeoClass(options.approver_class)) {
    return base::Error::New(
        "approve_workflow: CEO 는 자기 워크플로우 자기 승인 불가. 사용자의 사이드바 ◔ 검토 페이지에서 승인 받으세요 "
        "(정렬 게이트)");
  }
  WorkflowEngine* engine = VELMAR_TRY(WorkflowEngineOf(options, "approve_workflow"));
  // The engine and the reply get the same name, so an empty approver id shows up as "unknown" in
  // both.
  const std::string approver = options.approver_id.empty() ? std::string("unknown") : options.approver_id;
  EngineWorkflow workflow = VELMAR_TRY_WRAP(engine->Approve(call.ctx(), id, approver), "approve_workflow");
  // The count and ids are worked out from the steps of the workflow that Approve returned. For
  // steps c, b (which waits for a and c) and a, the reply names two roots: "a, c".
  const std::vector<std::string> roots = RootStepIDs(workflow.steps);
  return fmt::format("Workflow approved: id={} | approver={} | dispatched {} root step(s): {}", workflow.id, approver,
                     roots.size(), JoinWorkflowIDs(roots, ", "));
}

// A reason is mandatory and is passed on untrimmed. The reply quotes the reason held by the
// returned workflow, not the local input.
base::Result<std::string> RunRejectWorkflow(const WorkflowToolOptions& options, ToolCall& call) {
  std::string id;
  std::string reason;
  VELMAR_RETURN_IF_ERROR(call.Fields().String("id", &id).String("reason", &reason).Decoded());
  if (id.empty() || IsBlankWorkflowText(reason)) return base::Error::New("reject_workflow: id 와 reason 모두 필요");
  WorkflowEngine* engine = VELMAR_TRY(WorkflowEngineOf(options, "reject_workflow"));
  EngineWorkflow workflow = VELMAR_TRY_WRAP(engine->Reject(call.ctx(), id, reason), "reject_workflow");
  return fmt::format("Workflow rejected: id={} | reason={}", workflow.id, workflow.rejection_reason);
}

// The call is unnamed because its input is not used; the row below is marked kNeverRead to match.
base::Result<std::string> RunListWorkflowTemplates(const WorkflowToolOptions& options, ToolCall&) {
  WorkflowEngine* engine = VELMAR_TRY(WorkflowEngineOf(options, "list_workflow_templates"));
  std::vector<WorkflowEngine::Template> templates = VELMAR_TRY_WRAP(engine->Templates(), "list_workflow_templates");
  if (templates.empty()) return std::string("내장 템플릿 없음.");
  // Sorting by id makes the listing independent of the order in which the engine holds its
  // templates.
  std::sort(templates.begin(), templates.end(),
            [](const WorkflowEngine::Template& a, const WorkflowEngine::Template& b) { return a.id < b.id; });
  std::string out = fmt::format("{}개 템플릿:\n", templates.size());
  for (const WorkflowEngine::Template& t : templates)
    fmt::format_to(std::back_inserter(out), "- {} — {}\n", t.id, t.title);
  return out;
}

// Answers with the bare yaml and no heading, so the text can serve directly as input to
// create_workflow.
base::Result<std::string> RunGetWorkflowTemplate(const WorkflowToolOptions& options, ToolCall& call) {
  std::string id;
  VELMAR_RETURN_IF_ERROR(call.Fields().String("id", &id).Decoded());
  if (id.empty()) return base::Error::New("get_workflow_template: id 필요");
  WorkflowEngine* engine = VELMAR_TRY(WorkflowEngineOf(options, "get_workflow_template"));
  // The lookup returns an optional rather than a Result, so an unknown id is the one failure to
  // handle here. The message quotes the id and points to the listing tool.
  std::optional<WorkflowEngine::Template> found = engine->LookupTemplate(id);
  if (!found) {
    return base::Error::New(
        fmt::format("get_workflow_template: 템플릿 {} 없음 — list_workflow_templates 로 확인", base::Quote(id)));
  }
  return std::move(found->yaml);
}

}  // namespace

// Shared by create_workflow and update_workflow, which differ only in the prefix. There is no
// newline at the end, and a workflow without steps gives the first line alone.
std::string detail::FormatWorkflowSummary(const EngineWorkflow& workflow, std::string_view prefix) {
  std::string out =
      fmt::format("{}: id={} status={} steps={}", prefix, workflow.id, workflow.status, workflow.steps.size());
  for (const WorkflowEngine::Step& step : workflow.steps) {
    fmt::format_to(std::back_inserter(out), "\n  - {} ({}) → issue={}", step.id, step.title,
                   StepIssue(workflow, step.id));
  }
  return out;
}

std::vector<ToolRow> WorkflowToolRows(WorkflowToolOptions options) {
  // One constant copy serves all the rows. Each handler holds a share of it, so the options and
  // the engine live until the last handler is gone, even after the returned vector is destroyed.
  auto shared = std::make_shared<const WorkflowToolOptions>(std::move(options));
  auto bind = [shared](base::Result<std::string> (*run)(const WorkflowToolOptions&, ToolCall&)) {
    return [shared, run](ToolCall& call) { return run(*shared, call); };
  };
  // The rows must stay in the order the header promises. CapWrite marks the tools that create,
  // change or decide a workflow; the ones that just look something up are CapRead.
  return {
      {.name = "create_workflow", .capability = runtime::CapWrite, .handler = bind(RunCreateWorkflow)},
      {.name = "list_workflows", .capability = runtime::CapRead, .handler = bind(RunListWorkflows)},
      {.name = "get_workflow", .capability = runtime::CapRead, .handler = bind(RunGetWorkflow)},
      {.name = "update_workflow", .capability = runtime::CapWrite, .handler = bind(RunUpdateWorkflow)},
      {.name = "approve_workflow", .capability = runtime::CapWrite, .handler = bind(RunApproveWorkflow)},
      {.name = "reject_workflow", .capability = runtime::CapWrite, .handler = bind(RunRejectWorkflow)},
      {.name = "list_workflow_templates",
       .capability = runtime::CapRead,
       .empty_input = EmptyInput::kNeverRead,
       .handler = bind(RunListWorkflowTemplates)},
      {.name = "get_workflow_template", .capability = runtime::CapRead, .handler = bind(RunGetWorkflowTemplate)},
  };
}

}  // namespace velmar::tools
