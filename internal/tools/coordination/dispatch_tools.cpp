/*
 * Implements two tools through which one agent hands work to another. The direct one records and
 * announces the message, then runs a turn of the target and answers with that turn's reply and
 * figures; a busy target gets no turn. The delegating one stores the work as an issue, may fire a
 * turn for the worker, and answers with the issue's id instead of a reply. Both handlers share one
 * constant options object and check their input, the stores they need and the other agent's record
 * before they change anything. The instructions sent along, in Korean, tell the receiver which
 * tools to call to report completion.
 */
#include "tools/coordination/dispatch_tools.h"

#include <re2/re2.h>

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "agents/agent_store.h"
#include "agents/classes/registry.h"
#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "events/event_bus.h"
#include "runtime/supervisor.h"
#include "runtime/turn_context.h"
#include "tools/tool_events.h"

namespace velmar::tools {

namespace {

using DispatchToolsShared = std::shared_ptr<const DispatchToolOptions>;

// Longest title of a delegated issue before it is cut, in bytes.
constexpr size_t kDelegateTitleBytes = 80;

// The ids start_executive_meeting gives its meetings, inside free text.
const re2::RE2& MeetingIDPattern() {
  // Compiled on the first call and then shared; C++ makes this initialisation safe when calls
  // overlap. The word boundaries keep longer runs from matching: an id with ten digits after the
  // dot is not cut down to nine but does not match at all.
  static const re2::RE2 pattern(R"(\b(mtg-[0-9]{8}T[0-9]{6}\.[0-9]{9})\b)");
  return pattern;
}

// Whether a target of this class is reminded how to report completion: the
// registry's tier decides; a class it does not know is a worker unless it
// is one of the six executive ids.
bool IsWorkerTarget(const classes::Registry* registry, std::string_view class_id) {
  // The id is trimmed and lowercased before both lookups, so " CTO " is found as "cto". An agent
  // with no class is not treated as a worker and gets no reminder.
  const std::string id = classes::detail::LowerCaseID(base::TrimSpace(class_id));
  if (id.empty()) return false;
  if (registry != nullptr) {
    // A class the registry knows is settled here, whatever its id; the list below serves only a
    // missing registry or an unknown class.
    if (const classes::CharacterClass* c = registry->Lookup(id)) return c->tier == classes::Tier::kWorker;
  }
  static constexpr std::array<std::string_view, 6> kExecutiveIDs = {"ceo", "cfo", "cmo", "coo", "cpo", "cto"};
  return std::find(kExecutiveIDs.begin(), kExecutiveIDs.end(), id) == kExecutiveIDs.end();
}

// The meeting report (when the message quotes a meeting) and the
// message.dispatched event; neither can fail the dispatch.
void AnnounceDispatch(const DispatchToolOptions& options, const base::Context& ctx, const std::string& target_id,
                      const std::string& message) {
  // PartialMatch takes the leftmost match, so a message that quotes two meetings is reported to
  // the first one only. An empty workspace id skips the report, as the report is filed under it.
  if (options.meetings && !options.workspace_id.empty()) {
    std::string meeting_id;
    if (re2::RE2::PartialMatch(message, MeetingIDPattern(), &meeting_id)) {
      // The options are shared as constants between calls, so the report goes through a local copy
      // of the store. Its result is dropped, so a failed write does not stop the event or the
      // turn.
      store::ExecutiveMeetingStore meetings = *options.meetings;
      (void)meetings.AddReport(ctx, {.workspace_id = options.workspace_id,
                                     .meeting_id = meeting_id,
                                     .participant_agent_id = options.caller_id,
                                     .message = message});
    }
  }
  // Tested after the report, so a missing bus drops only the event.
  if (options.bus == nullptr) return;
  base::JsonWriter payload;
  payload.BeginObject();
  payload.Key("from_agent_id").String(options.caller_id);
  payload.Key("to_agent_id").String(target_id);
  payload.Key("message").String(message);
  payload.Key("at").String(PayloadTime(base::NowUnixNanos()));
  payload.EndObject();
  options.bus->Publish(events::NewEvent(options.caller_id, options.caller_id, "message.dispatched",
                                        events::Payload(ToolJsonText(payload.str()))));
}

// The text of the last text block of the latest assistant message that has
// one ("" when none has).
std::string LastTextReply(const runtime::TurnSummary& summary) {
  // Both loops run backwards and stop at the first hit. If the last message holds only tool calls,
  // the text of an earlier message is returned; within one message the last text block wins over
  // those before it.
  for (auto message = summary.assistant_messages.rbegin(); message != summary.assistant_messages.rend(); ++message) {
    for (auto block = message->content.rbegin(); block != message->content.rend(); ++block) {
      if (block->type == "text") return block->text;
    }
  }
  return "";
}

// The order matters: input, stores and the target's record are checked first, then the message is
// announced, then the busy test decides whether a turn runs. A request refused by the checks
// therefore leaves no report or event behind.
base::Result<std::string> RunDispatchToAgent(const DispatchToolOptions& options, ToolCall& call) {
  std::string agent_id;
  std::string alias;
  std::string message;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("agent_id", &agent_id)
                             .String("target_agent_id", &alias)
                             .String("message", &message)
                             .Decoded());
  // Two names are accepted for the target; agent_id wins when both are given.
  const std::string target = agent_id.empty() ? alias : agent_id;
  if (target.empty() || message.empty()) {
    return base::Error::New("dispatch_to_agent: agent_id/target_agent_id and message are required");
  }
  if (options.agents == nullptr) return base::Error::New("dispatch_to_agent: agent store unavailable");
  if (options.supervisor == nullptr) return base::Error::New("dispatch_to_agent: supervisor unavailable");
  // The record is needed for its class, and a failed load ends the call before anything is
  // announced.
  const agents::Agent record =
      VELMAR_TRY_WRAP(options.agents->Load(target), "dispatch_to_agent: agent " + base::Quote(target) + " not found");
  // Added before the announcement, so the event and any meeting report carry the same text as the
  // turn, reminder included.
  if (IsWorkerTarget(options.classes, record.class_id)) message += "\n\n" + detail::WorkerReminder();

  // Before the busy test: a busy target still gets the event, a quoted
  // meeting still gets the report.
  AnnounceDispatch(options, call.ctx(), target, message);
  // A busy target is answered as a success, not an error. The empty response and the status
  // "delivered_no_response" are what tell the caller that no turn ran and no reply will come from
  // this call.
  if (options.supervisor->GetAgentState(target) == ToString(runtime::SupervisorAgentState::kBusy)) {
    return ToolJson(
        {{"agent_id", target}, {"reason", "target_busy"}, {"response", ""}, {"status", "delivered_no_response"}});
  }

  // The steady clock does not jump when the system time is changed, so the duration cannot turn
  // negative. It is taken before the result is looked at, so failed turns report it too, and it is
  // cut to whole milliseconds: 1.9 ms gives 1.
  const auto started = std::chrono::steady_clock::now();
  base::Result<runtime::TurnSummary> turn = options.supervisor->RunTurn(call.ctx(), target, message);
  const int64_t duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!turn.ok()) {
    const std::string failed = ToolJson(
        {{"agent_id", target}, {"duration_ms", duration_ms}, {"error", turn.error().Message()}, {"status", "failed"}});
    // The failure stays an error, but its text carries the same kind of JSON as a success, after
    // the tool's name; the turn's own error is kept as the cause.
    return base::Error::WithCause("dispatch_to_agent: " + failed, turn.error());
  }
  const runtime::TurnSummary& summary = *turn;
  return ToolJson({{"agent_id", target},
                   {"duration_ms", duration_ms},
                   {"input_tokens", summary.usage.input_tokens},
                   {"iterations", summary.iterations},
                   {"output_tokens", summary.usage.output_tokens},
                   {"response", LastTextReply(summary)},
                   {"status", "completed"},
                   {"stop_reason", summary.stop_reason},
                   {"tool_calls_count", summary.tool_calls.size()}});
}

// The issue is created before any turn is fired, because both the turn's context and the worker's
// message need its id. No step waits for a result of the work, hence the status "queued".
base::Result<std::string> RunDelegateTask(const DispatchToolOptions& options, ToolCall& call) {
  std::string worker_id;
  std::string task;
  std::string parent_issue_id;
  std::string title;
  std::string save_path;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("worker_id", &worker_id)
                             .String("task_description", &task)
                             .String("parent_issue_id", &parent_issue_id)
                             .String("title", &title)
                             .String("save_path", &save_path)
                             .Decoded());
  if (worker_id.empty() || task.empty()) {
    return base::Error::New("delegate_task: worker_id and task_description are required");
  }
  if (options.agents == nullptr) return base::Error::New("delegate_task: agent store unavailable");
  if (!options.issues) return base::Error::New("delegate_task: issue store unavailable");
  // Loaded before the issue is created, so an unknown worker leaves no issue behind; the record
  // also supplies the department the issue is filed under.
  const agents::Agent worker = VELMAR_TRY_WRAP(options.agents->Load(worker_id),
                                               "delegate_task: worker " + base::Quote(worker_id) + " not found");
  store::IssueStore issues = *options.issues;
  // A failed create returns here, so no worker is told about an issue that does not exist.
  const store::Issue issue = VELMAR_TRY_WRAP(issues.Create(call.ctx(), {.workspace_id = options.workspace_id,
                                                                        .title = detail::DelegateTitle(title, task),
                                                                        .description = task,
                                                                        .priority = "normal",
                                                                        .assignee_id = worker_id,
                                                                        .department_id = worker.department_id,
                                                                        .initial_status = "open",
                                                                        .parent_issue_id = parent_issue_id}),
                                             "delegate_task: create issue");
  // Whether the worker starts now is the trigger's call; the issue waits
  // for the worker either way.
  if (options.push) {
    // The id travels twice: in the context for the code that runs the turn, and in the message
    // text for the worker, who must quote it to close the issue. The caller is named as the one to
    // report back to.
    options.push->FireTurn(runtime::WithExpectedIssue(call.ctx(), issue.id), worker_id,
                           detail::FormatDelegateMessage(task, save_path, issue.id, options.caller_id));
  }
  // The answer is the same with or without a trigger, so it does not tell the caller whether a
  // turn was fired.
  return ToolJson({{"issue_id", issue.id}, {"status", "queued"}, {"worker_id", worker_id}});
}

}  // namespace

// Tells the worker that a reply in text alone does not count as completion: it must set its issue
// to done and report back through dispatch_to_agent, while saving a file is optional. It takes no
// arguments and so names no issue or sender, unlike the delegation message below.
std::string detail::WorkerReminder() {
  return "⚠️ 텍스트로만 답하면 작업 완료로 인정되지 않습니다. 작업을 마친 뒤 아래 도구를 "
         "호출하세요.\n"
         "[필수] update_issue(status=done) — 맡은 이슈를 완료 상태로 바꿉니다.\n"
         "[필수] dispatch_to_agent — 이 메시지를 보낸 에이전트에게 완료 보고를 보냅니다.\n"
         "[선택] write_file — 결과물을 파일로 저장합니다.\n"
         "완료 보고에 담을 내용:\n"
         "- 완료 여부 (예: \"작업 완료했습니다\")\n"
         "- 결과 요약: 무엇을, 얼마나, 어떤 형태로 만들었는지\n"
         "- 저장한 파일 경로\n"
         "- 문제나 막힌 점\n"
         "- 제안하는 후속 작업";
}

// Builds the message in two parts around the optional save path. The values are passed as format
// arguments, not joined into the format string, so braces inside the task text stay plain text.
std::string detail::FormatDelegateMessage(const std::string& task, const std::string& save_path,
                                          const std::string& issue_id, const std::string& assigner_id) {
  std::string out = fmt::format(
      "[자동 위임 — 시스템]\n"
      "새 작업이 위임되었습니다.\n"
      "\n"
      "issue: {}\n"
      "위임 발의자(assigner): {}\n",
      issue_id, assigner_id);
  // With no save path the whole line is left out, instead of a label with nothing after it.
  if (!save_path.empty()) fmt::format_to(std::back_inserter(out), "권장 저장 경로: {}\n", save_path);
  // Numbered fields let the issue id appear twice, once in the call that marks the work done and
  // once in the call that cancels it. Whoever reorders the arguments must renumber the fields.
  fmt::format_to(std::back_inserter(out),
                 "\n"
                 "작업 내용:\n"
                 "{0}\n"
                 "\n"
                 "⚠️ 텍스트로만 답하면 작업 완료로 인정되지 않습니다. 작업을 마치면 아래 순서를 "
                 "지키세요.\n"
                 "[필수] 1. update_issue(id={1}, status=done, description=결과 요약) — 부모 이슈를 맡은 임원에게 "
                 "완료 알림이 자동으로 갑니다.\n"
                 "[필수] 2. dispatch_to_agent(target_agent_id=\"{2}\") — 짧은 완료 보고를 보냅니다.\n"
                 "[선택] 3. write_file — 자세한 결과물을 파일로 저장합니다.\n"
                 "\n"
                 "완료 보고에 담을 내용:\n"
                 "- 완료 여부 (예: \"작업 완료했습니다\")\n"
                 "- 결과 요약: 무엇을, 얼마나, 어떤 형태로 만들었는지\n"
                 "- 저장한 파일 경로\n"
                 "- 문제나 막힌 점\n"
                 "- 제안하는 후속 작업\n"
                 "\n"
                 "막혀서 끝낼 수 없으면 update_issue(id={1}, status=cancelled, description=사유) 로 이슈를 닫고 "
                 "dispatch_to_agent 로 위임 발의자에게 알리세요.",
                 task, issue_id, assigner_id);
  return out;
}

// A given title is used as it is, whatever its length; the limit applies only to a title taken
// from the task. Without a line feed, find gives npos and the first line is the whole task.
std::string detail::DelegateTitle(const std::string& title, const std::string& task) {
  if (!title.empty()) return title;
  const std::string_view first_line = std::string_view(task).substr(0, task.find('\n'));
  // The limit counts bytes, not characters: 80 ASCII letters fit, while 27 Hangul syllables of 3
  // bytes each make 81 and are cut. The ellipsis is added after the cut and is not counted in the
  // limit.
  if (first_line.size() <= kDelegateTitleBytes) return std::string(first_line);
  return std::string(base::TruncateBytes(first_line, kDelegateTitleBytes)) + "…";
}

// Moves the options into one shared constant object. Each handler holds its own reference to it,
// so the options live as long as the last handler, even after the caller has dropped the other
// rows.
std::vector<ToolRow> DispatchToolRows(DispatchToolOptions options) {
  DispatchToolsShared shared = std::make_shared<const DispatchToolOptions>(std::move(options));
  // Turns a plain function into a handler by capturing the shared options with it; a further tool
  // needs only a function of this signature and a row.
  auto bind = [shared](base::Result<std::string> (*run)(const DispatchToolOptions&, ToolCall&)) {
    return [shared, run](ToolCall& call) { return run(*shared, call); };
  };
  // No capability of their own: they act through other agents, so the
  // policy treats them as exec.
  return {
      {.name = "dispatch_to_agent", .capability = runtime::CapExec, .handler = bind(RunDispatchToAgent)},
      {.name = "delegate_task", .capability = runtime::CapExec, .handler = bind(RunDelegateTask)},
  };
}

}  // namespace velmar::tools
