// The executive-meeting family. The CEO starts a meeting on one strategic
// topic (`start_executive_meeting`): each C-level participant is briefed
// through a push trigger and files its analysis
// (`submit_executive_meeting_report`); the report that completes the set
// wakes the chair once. The chair finds and reads meetings
// (`list_executive_meetings`, `get_executive_meeting`), may ask for a draft
// built from the reports' sections without any model
// (`draft_executive_meeting_summary`) and closes the meeting
// (`complete_executive_meeting`). The meetings and reports live in the
// executive meeting store.
//
// The rows hold only values fixed when built and shared collaborators that
// allow concurrent calls, so calls may overlap.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/event_log.h"
#include "store/executive_meeting_store.h"
#include "tools/push_trigger.h"
#include "tools/tool_table.h"

namespace velmar::agents {
class Store;
}  // namespace velmar::agents
namespace velmar::events {
class EventBus;
}  // namespace velmar::events

namespace velmar::tools {

struct MeetingToolOptions {
  std::string caller_id{};          // the chair, or the reporting participant
  std::string workspace_id{};       // where the meetings are kept
  agents::Store* agents = nullptr;  // outlives the rows; start_executive_meeting only
  // Absent: start_executive_meeting still briefs (the meeting is kept
  // nowhere); every other tool fails "<tool>: meeting store unavailable".
  std::optional<store::ExecutiveMeetingStore> meetings{};
  events::EventBus* bus = nullptr;          // may be null: the events go to the log instead
  std::optional<store::EventLog> events{};  // used only without a bus (the bus's sink logs)
  // The participants' briefings (start) or the chair's wake-up (submit);
  // may be null.
  std::shared_ptr<PushTrigger> push{};
};

// The rows of the family, in this order: start_executive_meeting,
// submit_executive_meeting_report, list_executive_meetings,
// get_executive_meeting, complete_executive_meeting,
// draft_executive_meeting_summary.
std::vector<ToolRow> MeetingToolRows(MeetingToolOptions options = {});

namespace detail {

// A report's four inputs as the one Markdown text that is stored.
std::string FormatMeetingReport(const std::string& summary, const std::string& risks, const std::string& questions,
                                const std::string& recommendation);
// A participant's briefing; class_id chooses the perspective line.
std::string FormatMeetingBriefing(const std::string& meeting_id, const std::string& chair_id, int64_t rounds,
                                  const std::string& topic, const std::string& context, const std::string& class_id);
// The chair's wake-up once every report is in.
std::string FormatMeetingReadyMessage(const store::ExecutiveMeeting& meeting, int64_t report_count);

// A report message read back by its headings: key ("summary", "risks",
// "questions", "recommendation") -> text.
std::map<std::string, std::string> ParseMeetingReportSections(const std::string& message);

// The draft of a meeting's final texts, as its JSON object.
std::string BuildMeetingDraftJson(const store::ExecutiveMeeting& meeting,
                                  const std::vector<store::ExecutiveMeetingReport>& reports);

// The draft row's handler (meeting_draft.cpp).
base::Result<std::string> RunDraftExecutiveMeetingSummary(const MeetingToolOptions& options, ToolCall& call);

}  // namespace detail

}  // namespace velmar::tools
