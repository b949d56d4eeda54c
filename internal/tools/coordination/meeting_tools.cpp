/*
 * Runs executive meetings as a set of tool handlers over one shared options object. Starting a
 * meeting resolves who takes part, stores the record, then publishes events and pushes a briefing
 * to each participant. Each report handed in is stored first, after which the meeting is read
 * again to see whether its status has just turned ready; that change wakes the chair. Listing and
 * reading copy the store's own JSON into the answer, and closing hands the chair's texts to the
 * store, which decides whether the meeting may close. Handlers check their input before they
 * write, and write before they publish, so a refused call leaves no event behind.
 */
#include "tools/coordination/meeting_tools.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "agents/agent_store.h"
#include "agents/classes/character_class.h"
#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "events/event_bus.h"
#include "runtime/turn_context.h"
#include "tools/tool_events.h"

namespace velmar::tools {

namespace {

using MeetingToolsShared = std::shared_ptr<const MeetingToolOptions>;

// Stands in for a limit that is absent, zero or negative.
constexpr int64_t kDefaultMeetingListLimit = 10;
constexpr int64_t kMaxMeetingListLimit = 50;
// Compared with the status the store returns, so it has to match the store's text exactly; with
// any other text no report would count as completing a meeting and the chair would not be woken.
constexpr std::string_view kReadyStatus = "ready_to_synthesize";
// The C-level classes a meeting takes, in the order an automatic choice
// takes them.
constexpr std::array<std::string_view, 5> kMeetingClasses = {"cpo", "cto", "cmo", "cfo", "coo"};

std::string TrimmedText(std::string_view s) { return std::string(base::TrimSpace(s)); }
bool IsBlankMeetingText(std::string_view s) { return base::TrimSpace(s).empty(); }

// Trims and lowercases, so " CFO " becomes "cfo" and compares equal to the entries of
// kMeetingClasses, which are already lowercase.
std::string MeetingClassKey(std::string_view class_id) {
  return classes::detail::LowerCaseID(base::TrimSpace(class_id));
}

// The CEO's own class is not in the list, so naming the CEO as a participant is refused like any
// other class outside the five.
bool IsMeetingExecutive(std::string_view class_id) {
  const std::string key = MeetingClassKey(class_id);
  return std::find(kMeetingClasses.begin(), kMeetingClasses.end(), key) != kMeetingClasses.end();
}

// Returns views of string literals, so the result stays valid after the local key is gone. The
// last line is the fallback for a class outside the five; participants picked by
// ResolveMeetingParticipants do not reach it, but a direct caller of FormatMeetingBriefing can.
std::string_view MeetingPerspective(std::string_view class_id) {
  const std::string key = MeetingClassKey(class_id);
  if (key == "coo") return "운영/COO: 실행 프로세스, 운영 리스크, 조직/협업 구조";
  if (key == "cpo") return "제품/CPO: 사용자 니즈, 핵심 기능, UX, 우선순위";
  if (key == "cto") return "기술/CTO: 기술 실현 가능성, 아키텍처, 일정, 구현 리스크";
  if (key == "cfo") return "재무/CFO: 비용, 수익성, 가격, 투자 대비 효과";
  if (key == "cmo") return "마케팅/CMO: 타겟 고객, 포지셔닝, 채널, 성장 전략";
  return "임원 관점: 전략적 타당성과 실행 리스크";
}

// Hands out a copy of the store object, because the options are const and the handlers need one
// they can call non-const methods on. The tool name goes into the error so that the answer tells
// which call failed.
base::Result<store::ExecutiveMeetingStore> MeetingStoreOf(const MeetingToolOptions& options, const char* tool) {
  if (!options.meetings) return base::Error::New(fmt::format("{}: meeting store unavailable", tool));
  return *options.meetings;
}

// A meeting without a participant list counts as zero participants instead of being dereferenced.
int64_t ParticipantCount(const store::ExecutiveMeeting& meeting) {
  return meeting.participant_ids ? static_cast<int64_t>(meeting.participant_ids->size()) : 0;
}

// A meeting record and its reports spliced into a result as the store writes them.
void AppendMeetingReports(base::JsonWriter& w, const std::vector<store::ExecutiveMeetingReport>& reports) {
  // No reports gives null, not an empty array; a caller that reads the answer must accept both
  // null and an array under the same key.
  if (reports.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const store::ExecutiveMeetingReport& r : reports) w.Raw(store::ExecutiveMeetingReportJson(r));
  w.EndArray();
}

// Who takes part: the named agents in the given order (each once; archived
// ones skipped, anything but the five C-level classes refused), or else the
// oldest active agent of each C-level class.
base::Result<std::vector<agents::Agent>> ResolveMeetingParticipants(const MeetingToolOptions& options,
                                                                    const std::vector<std::string>& ids) {
  // Fills in the order of the answer: the same order is later stored, published and used for the
  // briefings.
  std::vector<agents::Agent> taken;
  // Compares by agent id, so two agents of the same class are not mistaken for one another.
  auto is_taken = [&taken](const std::string& id) {
    return std::any_of(taken.begin(), taken.end(), [&id](const agents::Agent& a) { return a.id == id; });
  };
  if (!ids.empty()) {
    std::vector<std::string> seen;
    for (const std::string& id : ids) {
      // A repeated id would be counted twice against one report each and
      // keep the meeting from ever becoming ready.
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      // Recorded before the agent is loaded, so a repeated id is skipped even when its first
      // occurrence turned out to be archived.
      seen.push_back(id);
      // One unknown id ends the whole start with an error; the participants found before it are
      // dropped, and since nothing has been stored or pushed yet there is nothing to undo.
      agents::Agent a = VELMAR_TRY_WRAP(options.agents->Load(id),
                                        "start_executive_meeting: participant " + base::Quote(id) + " not found");
      // Tested before the class, so an archived agent is passed over silently whatever its class
      // is, while an active one of the wrong class is an error.
      if (a.archived) continue;
      if (!IsMeetingExecutive(a.class_id)) {
        return base::Error::New(
            fmt::format("start_executive_meeting: participant {} class {} is not a C-level executive", base::Quote(id),
                        base::Quote(a.class_id)));
      }
      taken.push_back(std::move(a));
    }
    return taken;
  }
  // Neither archived agents nor ages are looked at below, so this branch relies on List giving
  // active agents with the oldest first.
  const std::vector<agents::Agent> active =
      VELMAR_TRY_WRAP(options.agents->List(), "start_executive_meeting: list agents");
  // The classes form the outer loop, so the result follows kMeetingClasses and not the order of
  // hiring. With a cfo hired before a cto, the cto still comes first. The break takes one agent
  // per class, and a class nobody holds is left out.
  for (std::string_view class_id : kMeetingClasses) {
    for (const agents::Agent& a : active) {
      if (classes::detail::LowerCaseID(a.class_id) == class_id && !is_taken(a.id)) {
        taken.push_back(a);
        break;
      }
    }
  }
  return taken;
}

// Everything that can refuse the call, including the lookup of participants, comes before the
// first write. The store write then comes before events and pushes, so that a briefed participant
// can already find the meeting when it submits its report.
base::Result<std::string> RunStartExecutiveMeeting(const MeetingToolOptions& options, ToolCall& call) {
  std::string topic;
  std::string context;
  int64_t rounds = 0;
  std::vector<std::string> requested;
  // A field missing from the input leaves its variable as initialised above: blank text is then
  // caught or tolerated by the checks below, zero rounds become one, and an empty id list selects
  // the automatic choice. A field of the wrong type ends the call here.
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("topic", &topic)
                             .String("context", &context)
                             .Int("rounds", &rounds)
                             .Strings("participant_ids", &requested)
                             .Decoded());
  if (IsBlankMeetingText(topic)) return base::Error::New("start_executive_meeting: topic is required");
  if (rounds <= 0) rounds = 1;
  if (options.agents == nullptr) return base::Error::New("start_executive_meeting: agent store unavailable");
  const std::vector<agents::Agent> participants = VELMAR_TRY(ResolveMeetingParticipants(options, requested));
  // Reached when nobody holds one of the five classes, and also when all the named agents are
  // archived.
  if (participants.empty()) return base::Error::New("start_executive_meeting: no active executive participants found");
  std::vector<std::string> participant_ids;
  for (const agents::Agent& a : participants) participant_ids.push_back(a.id);

  // Taken once and used for both the id and the started_at of the event, so the two agree.
  const int64_t started = base::NowUnixNanos();
  const std::string meeting_id = "mtg-" + CompactUTCStamp(started);
  // Without a store or a workspace the meeting is not persisted, yet the id is still handed out
  // and the briefings still go out. A failed Create returns before anyone has been told about the
  // meeting.
  if (options.meetings && !options.workspace_id.empty()) {
    store::ExecutiveMeetingStore meetings = *options.meetings;
    VELMAR_TRY_WRAP(meetings.Create(call.ctx(), {.id = meeting_id,
                                                 .workspace_id = options.workspace_id,
                                                 .chair_agent_id = options.caller_id,
                                                 .topic = topic,
                                                 .context = context,
                                                 .status = "analysis_requested",
                                                 .participant_ids = participant_ids,
                                                 .rounds = rounds}),
                    "start_executive_meeting: persist meeting");
  }

  for (const agents::Agent& participant : participants) {
    // This event goes out only over a bus; unlike the started event below, it has no fallback to
    // the log.
    if (options.bus != nullptr && !participant.id.empty()) {
      const std::string payload = ToolJson(
          {{"assigned_at", PayloadTime(base::NowUnixNanos())},
           {"chair_agent_id", options.caller_id},
           {"context", context},
           {"display_message", "임원진 전략 회의가 시작되었습니다. 안건을 검토하고 임원 관점 분석을 준비합니다."},
           {"meeting_id", meeting_id},
           {"participant_id", participant.id},
           {"rounds", rounds},
           {"topic", topic}});
      // The participant's stream shows it: the event is the participant's.
      options.bus->Publish(
          events::NewEvent(participant.id, options.caller_id, "executive_meeting.assigned", events::Payload(payload)));
    }
    // One turn is fired for each participant, with the briefing built for that participant's
    // class. This does not depend on the bus, so the briefings go out even when no event does.
    if (options.push) {
      options.push->FireTurn(
          call.ctx(), participant.id,
          detail::FormatMeetingBriefing(meeting_id, options.caller_id, rounds, topic, context, participant.class_id));
    }
  }

  // The options are const, so the log is copied into a local that can be passed on as a mutable
  // pointer, or as null when there is none.
  std::optional<store::EventLog> log = options.events;
  // One event for the whole meeting, filed under the chair and listing all participants, after the
  // events that went to each of them.
  PublishToolEvent(call.ctx(), options.bus, log ? &*log : nullptr, options.caller_id, "executive_meeting.started",
                   ToolJson({{"chair_agent_id", options.caller_id},
                             {"context", context},
                             {"meeting_id", meeting_id},
                             {"participant_ids", participant_ids},
                             {"rounds", rounds},
                             {"started_at", PayloadTime(started)},
                             {"topic", topic}}));
  // The participants in the answer are the ones actually chosen, which can be fewer than those
  // requested when ids repeat or belong to archived agents.
  return ToolJson({{"meeting_id", meeting_id},
                   {"next_step",
                    "Participants were already pushed asynchronously. Do not call dispatch_to_agent or repeatedly "
                    "poll get_executive_meeting. Wait for the executive_meeting.ready_to_synthesize system "
                    "notification, then call get_executive_meeting once and synthesize."},
                   {"participant_ids", participant_ids},
                   {"status", "analysis_requested"}});
}

// executive_meeting.ready_to_synthesize: the chair's event, caused by the
// participant whose report completed the set.
void AnnounceMeetingReady(const MeetingToolOptions& options, const base::Context& ctx,
                          const store::ExecutiveMeeting& meeting, int64_t report_count) {
  // The chair and the status come from the reloaded meeting and not from the call, because the
  // caller here is a participant.
  const std::string payload =
      ToolJson({{"chair_agent_id", meeting.chair_agent_id},
                {"context", meeting.context},
                {"display_message", "임원 회의 보고가 모두 도착했습니다. 이제 회의 내용을 취합할 수 있습니다."},
                {"meeting_id", meeting.id},
                {"participant_count", ParticipantCount(meeting)},
                {"ready_at", PayloadTime(base::NowUnixNanos())},
                {"report_count", report_count},
                {"status", meeting.status},
                {"topic", meeting.topic}});
  std::optional<store::EventLog> log = options.events;
  PublishOrLogToolEvent(ctx, options.bus, log ? &*log : nullptr, meeting.chair_agent_id, options.caller_id,
                        "executive_meeting.ready_to_synthesize", payload);
}

base::Result<std::string> RunSubmitExecutiveMeetingReport(const MeetingToolOptions& options, ToolCall& call) {
  // The store is fetched before the input is read, so a missing store is reported even when the
  // input is wrong as well.
  store::ExecutiveMeetingStore meetings = VELMAR_TRY(MeetingStoreOf(options, "submit_executive_meeting_report"));
  std::string meeting_id;
  std::string summary;
  std::string risks;
  std::string questions;
  std::string recommendation;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("meeting_id", &meeting_id)
                             .String("summary", &summary)
                             .String("risks", &risks)
                             .String("questions", &questions)
                             .String("recommendation", &recommendation)
                             .Decoded());
  // Only risks and questions may be left blank; FormatMeetingReport drops their sections in that
  // case.
  if (IsBlankMeetingText(meeting_id))
    return base::Error::New("submit_executive_meeting_report: meeting_id is required");
  if (IsBlankMeetingText(summary)) return base::Error::New("submit_executive_meeting_report: summary is required");
  if (IsBlankMeetingText(recommendation)) {
    return base::Error::New("submit_executive_meeting_report: recommendation is required");
  }
  // The state before the report: only the report that makes the meeting
  // ready announces it.
  base::Result<store::ExecutiveMeeting> before = meetings.Get(call.ctx(), options.workspace_id, meeting_id);
  // A failed read only counts as "not ready" and is not returned as an error, because the
  // AddReport that follows decides whether this submission is accepted.
  const bool was_ready = before.ok() && before->status == kReadyStatus;
  // The caller is always recorded as the author, so an agent cannot file a report in another's
  // name through this tool. The store refuses callers who are not in the meeting and replaces an
  // earlier report by the same participant.
  const store::ExecutiveMeetingReport report = VELMAR_TRY_WRAP(
      meetings.AddReport(call.ctx(),
                         {.workspace_id = options.workspace_id,
                          .meeting_id = meeting_id,
                          .participant_agent_id = options.caller_id,
                          .message = detail::FormatMeetingReport(summary, risks, questions, recommendation)}),
      "submit_executive_meeting_report");
  // Read again because adding the report may have changed the status; the copy taken before the
  // report would still show the old one.
  const store::ExecutiveMeeting meeting = VELMAR_TRY_WRAP(meetings.Get(call.ctx(), options.workspace_id, meeting_id),
                                                          "submit_executive_meeting_report: reload meeting");
  const std::vector<store::ExecutiveMeetingReport> reports = VELMAR_TRY_WRAP(
      meetings.Reports(call.ctx(), options.workspace_id, meeting_id), "submit_executive_meeting_report: list reports");
  const auto report_count = static_cast<int64_t>(reports.size());

  std::optional<store::EventLog> log = options.events;
  // Published for each accepted report, replacements included, and ahead of the ready event, so a
  // listener sees the completing report before the news that the set is complete.
  PublishToolEvent(call.ctx(), options.bus, log ? &*log : nullptr, options.caller_id,
                   "executive_meeting.report_submitted",
                   ToolJson({{"chair_agent_id", meeting.chair_agent_id},
                             {"meeting_id", meeting.id},
                             {"participant_agent_id", options.caller_id},
                             {"participant_count", ParticipantCount(meeting)},
                             {"report_count", report_count},
                             {"status", meeting.status},
                             {"submitted_at", PayloadTime(report.created_at)},
                             {"topic", meeting.topic}}));
  const bool ready = meeting.status == kReadyStatus;
  // Fires on the change and not on the state. With participants cto and cfo, the cto's report
  // leaves the meeting collecting; the cfo's finds was_ready false and ready true and wakes the
  // chair; a later correction by the cto finds both true and stays quiet.
  if (ready && !was_ready) {
    AnnounceMeetingReady(options, call.ctx(), meeting, report_count);
    if (options.push) {
      // The source is attached to the context of this one push, so the chair's turn can be told
      // apart from the briefings, which carry the plain call context. The turn goes to the chair,
      // not to the caller.
      options.push->FireTurn(runtime::WithSource(call.ctx(), "system_meeting_ready"), meeting.chair_agent_id,
                             detail::FormatMeetingReadyMessage(meeting, report_count));
    }
  }
  return ToolJson({{"meeting_id", meeting.id},
                   {"participant_count", ParticipantCount(meeting)},
                   {"ready", ready},
                   {"report_count", report_count},
                   {"status", meeting.status}});
}

base::Result<std::string> RunListExecutiveMeetings(const MeetingToolOptions& options, ToolCall& call) {
  store::ExecutiveMeetingStore meetings = VELMAR_TRY(MeetingStoreOf(options, "list_executive_meetings"));
  std::string status;
  int64_t limit = 0;
  VELMAR_RETURN_IF_ERROR(call.Fields().String("status", &status).Int("limit", &limit).Decoded());
  // Order matters: a missing or negative limit becomes 10 first, and the cap then turns 100 into
  // 50. After both steps the value lies between 1 and 50, so the narrowing to int below loses
  // nothing.
  if (limit <= 0) limit = kDefaultMeetingListLimit;
  limit = std::min(limit, kMaxMeetingListLimit);
  const std::vector<store::ExecutiveMeeting> found = VELMAR_TRY(meetings.List(
      call.ctx(), {.workspace_id = options.workspace_id, .status = status, .limit = static_cast<int>(limit)}));
  base::JsonWriter w;
  w.BeginObject().Key("meetings");
  // Same convention as for reports: nothing found gives {"meetings":null}.
  if (found.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const store::ExecutiveMeeting& m : found) w.Raw(store::ExecutiveMeetingJson(m));
    w.EndArray();
  }
  w.EndObject();
  return ToolJsonText(w.str());
}

base::Result<std::string> RunGetExecutiveMeeting(const MeetingToolOptions& options, ToolCall& call) {
  store::ExecutiveMeetingStore meetings = VELMAR_TRY(MeetingStoreOf(options, "get_executive_meeting"));
  std::string meeting_id;
  VELMAR_RETURN_IF_ERROR(call.Fields().String("meeting_id", &meeting_id).Decoded());
  if (IsBlankMeetingText(meeting_id)) return base::Error::New("get_executive_meeting: meeting_id is required");
  // Looked up within the caller's workspace, so an id kept in another workspace is reported as not
  // found. The store's error is passed on without the tool's name in front.
  const store::ExecutiveMeeting meeting = VELMAR_TRY(meetings.Get(call.ctx(), options.workspace_id, meeting_id));
  const std::vector<store::ExecutiveMeetingReport> reports =
      VELMAR_TRY(meetings.Reports(call.ctx(), options.workspace_id, meeting_id));
  base::JsonWriter w;
  w.BeginObject();
  // The store's JSON is inserted as it is, so the writer must get a complete JSON value here;
  // quoting it as a string would break readers of the answer.
  w.Key("meeting").Raw(store::ExecutiveMeetingJson(meeting));
  w.Key("reports");
  AppendMeetingReports(w, reports);
  w.EndObject();
  return ToolJsonText(w.str());
}

base::Result<std::string> RunCompleteExecutiveMeeting(const MeetingToolOptions& options, ToolCall& call) {
  store::ExecutiveMeetingStore meetings = VELMAR_TRY(MeetingStoreOf(options, "complete_executive_meeting"));
  std::string meeting_id;
  std::string final_summary;
  std::string decision;
  std::string next_actions;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("meeting_id", &meeting_id)
                             .String("final_summary", &final_summary)
                             .String("decision", &decision)
                             .String("next_actions", &next_actions)
                             .Decoded());
  if (IsBlankMeetingText(meeting_id)) return base::Error::New("complete_executive_meeting: meeting_id is required");
  if (IsBlankMeetingText(final_summary)) {
    return base::Error::New("complete_executive_meeting: final_summary is required");
  }
  if (IsBlankMeetingText(decision)) return base::Error::New("complete_executive_meeting: decision is required");
  // Only blank input is refused above. That the caller is the chair and that the meeting is ready
  // is checked by the store, using the chair id passed here, so both rules depend on caller_id
  // being the real caller. next_actions may be empty.
  const store::ExecutiveMeeting meeting =
      VELMAR_TRY_WRAP(meetings.Complete(call.ctx(), {.workspace_id = options.workspace_id,
                                                     .meeting_id = TrimmedText(meeting_id),
                                                     .chair_agent_id = options.caller_id,
                                                     .final_summary = TrimmedText(final_summary),
                                                     .final_decision = TrimmedText(decision),
                                                     .next_actions = TrimmedText(next_actions)}),
                      "complete_executive_meeting");
  std::optional<store::EventLog> log = options.events;
  // Built from the meeting Complete returned, so it carries the trimmed, stored texts and not the
  // raw input. A missing completion time is sent as null.
  PublishToolEvent(call.ctx(), options.bus, log ? &*log : nullptr, options.caller_id, "executive_meeting.synthesized",
                   ToolJson({{"chair_agent_id", meeting.chair_agent_id},
                             {"completed_at", meeting.completed_at ? base::Json(PayloadTime(*meeting.completed_at))
                                                                   : base::Json(nullptr)},
                             {"decision", meeting.final_decision},
                             {"final_summary", meeting.final_summary},
                             {"meeting_id", meeting.id},
                             {"next_actions", meeting.next_actions},
                             {"status", meeting.status},
                             {"topic", meeting.topic}}));
  base::JsonWriter w;
  w.BeginObject();
  w.Key("completed").Bool(true);
  w.Key("meeting").Raw(store::ExecutiveMeetingJson(meeting));
  w.Key("next_step")
      .String(
          "Meeting is closed as synthesized. Use list_executive_meetings(status=\"synthesized\") to recover completed "
          "decisions later.");
  w.EndObject();
  return ToolJsonText(w.str());
}

}  // namespace

// Summary and Recommendation are always written, the two middle sections only when they hold text.
// ParseMeetingReportSections reads the result back by these headings, so changing a heading here
// means changing the parser too. With only summary "a" and recommendation "b" the result is "##
// Summary\na\n\n## Recommendation\nb".
std::string detail::FormatMeetingReport(const std::string& summary, const std::string& risks,
                                        const std::string& questions, const std::string& recommendation) {
  std::string out = "## Summary\n" + TrimmedText(summary) + "\n\n";
  if (!IsBlankMeetingText(risks)) out += "## Risks / Assumptions\n" + TrimmedText(risks) + "\n\n";
  if (!IsBlankMeetingText(questions)) out += "## Questions\n" + TrimmedText(questions) + "\n\n";
  out += "## Recommendation\n" + TrimmedText(recommendation);
  return out;
}

std::string detail::FormatMeetingBriefing(const std::string& meeting_id, const std::string& chair_id, int64_t rounds,
                                          const std::string& topic, const std::string& context,
                                          const std::string& class_id) {
  // Placeholder {0} is used twice, so the id in the header and the one in the input list cannot
  // differ. A blank context is replaced with a fixed phrase here only; the stored meeting and the
  // events keep the context as it was given.
  return fmt::format(
      "[임원진 전략 회의 — 시스템]\n"
      "meeting_id: {0}\n"
      "chair_agent_id: {1}\n"
      "rounds_requested: {2}\n"
      "\n"
      "안건:\n"
      "{3}\n"
      "\n"
      "배경:\n"
      "{4}\n"
      "\n"
      "당신의 관점:\n"
      "{5}\n"
      "\n"
      "요청:\n"
      "1. 핵심 판단을 3~5개 항목으로 정리하세요.\n"
      "2. 리스크와 전제 조건을 나누어 적으세요.\n"
      "3. 다른 임원이 검토해야 할 질문을 남기세요.\n"
      "4. CEO 에게 드리는 1~2문장 실행 제안으로 마무리하세요.\n"
      "\n"
      "분석을 마치면 submit_executive_meeting_report 로 보고서를 제출하세요. 회의 보고서는 "
      "submit_executive_meeting_report 가 저장하므로 dispatch_to_agent 로 CEO 에게 따로 보고하지 마세요.\n"
      "\n"
      "submit_executive_meeting_report 입력:\n"
      "- meeting_id: {0}\n"
      "- summary: 핵심 판단 3~5개\n"
      "- risks: 리스크와 전제 조건\n"
      "- questions: 다른 임원에게 묻는 질문\n"
      "- recommendation: CEO 에게 드리는 1~2문장 실행 제안",
      meeting_id, chair_id, rounds, topic, IsBlankMeetingText(context) ? std::string("추가 배경 없음") : context,
      MeetingPerspective(class_id));
}

// Shows the count as reports/participants, for example 2/2, and repeats the meeting id inside the
// call the chair is asked to make, so the chair need not look it up.
std::string detail::FormatMeetingReadyMessage(const store::ExecutiveMeeting& meeting, int64_t report_count) {
  return fmt::format(
      "[임원 회의 취합 가능 — 시스템]\n"
      "meeting_id: {0}\n"
      "status: {1}\n"
      "reports: {2}/{3}\n"
      "\n"
      "안건:\n"
      "{4}\n"
      "\n"
      "모든 임원 보고가 도착했습니다. 이 메시지를 받으면 get_executive_meeting(meeting_id={0}) 을 한 번만 호출한 "
      "뒤, CEO 관점에서 최종 종합과 결론을 작성하세요. 대기 상태를 확인하려고 get_executive_meeting 을 반복해서 "
      "호출하지 마세요.",
      meeting.id, meeting.status, report_count, ParticipantCount(meeting), meeting.topic);
}

std::vector<ToolRow> MeetingToolRows(MeetingToolOptions options) {
  // Each handler holds a share of this one const copy of the options, so the rows may be copied or
  // outlive the caller's options. What the raw pointers inside refer to is not kept alive by it.
  MeetingToolsShared shared = std::make_shared<const MeetingToolOptions>(std::move(options));
  // Turns a plain handler function into a row's callable. All handlers have the same signature, so
  // a new tool needs one more function and one more row.
  auto bind = [shared](base::Result<std::string> (*run)(const MeetingToolOptions&, ToolCall&)) {
    return [shared, run](ToolCall& call) { return run(*shared, call); };
  };
  // No capability of their own (they store meetings and wake agents): exec
  // for the policy.
  return {
      {.name = "start_executive_meeting", .capability = runtime::CapExec, .handler = bind(RunStartExecutiveMeeting)},
      {.name = "submit_executive_meeting_report",
       .capability = runtime::CapExec,
       .handler = bind(RunSubmitExecutiveMeetingReport)},
      {.name = "list_executive_meetings",
       .capability = runtime::CapExec,
       .empty_input = EmptyInput::kEmptyObject,
       .handler = bind(RunListExecutiveMeetings)},
      {.name = "get_executive_meeting", .capability = runtime::CapExec, .handler = bind(RunGetExecutiveMeeting)},
      {.name = "complete_executive_meeting",
       .capability = runtime::CapExec,
       .handler = bind(RunCompleteExecutiveMeeting)},
      {.name = "draft_executive_meeting_summary",
       .capability = runtime::CapExec,
       .handler = bind(detail::RunDraftExecutiveMeetingSummary)},
  };
}

}  // namespace velmar::tools
