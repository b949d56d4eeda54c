// ExecutiveMeetingStore: executive meetings (table executive_meetings) and
// the reports of their participants (table executive_meeting_reports).
//
// A chair agent puts a question to a fixed list of participants; each files
// one report (a later one replaces it). Once every participant has reported
// the meeting is "ready_to_synthesize", and only its chair can then complete
// it ("synthesized"). "synthesized" and "cancelled" are closed.
//
// AddReport and Complete lock the meeting row for their transaction, so
// reports arriving together refresh the status in turn and the last refresh
// sees every report; Delete takes the same lock first and removes a meeting
// and its reports together.
//
// Thread safety: stateless over the shared Store; any thread may call it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/enum_text.h"
#include "base/error.h"
#include "store/store.h"

namespace velmar::store {

// A meeting's statuses; the texts are the stored and API forms
// (ExecutiveMeeting::status). Reports move an open meeting between collecting
// and ready_to_synthesize; the chair's Complete moves ready_to_synthesize to
// synthesized. A synthesized or cancelled meeting takes no more reports.
enum class ExecutiveMeetingStatus { kAnalysisRequested, kCollecting, kReadyToSynthesize, kSynthesized, kCancelled };
inline constexpr std::array<std::string_view, 5> kExecutiveMeetingStatusTexts = {
    "analysis_requested", "collecting", "ready_to_synthesize", "synthesized", "cancelled"};
constexpr std::string_view ToString(ExecutiveMeetingStatus s) {
  return base::EnumText(kExecutiveMeetingStatusTexts, s);
}
constexpr std::optional<ExecutiveMeetingStatus> ParseExecutiveMeetingStatus(std::string_view text) {
  return base::ParseEnumText<ExecutiveMeetingStatus>(kExecutiveMeetingStatusTexts, text);
}

struct ExecutiveMeeting {
  std::string id{};
  std::string workspace_id{};
  std::string chair_agent_id{};
  std::string topic{};
  std::string context{};
  std::string status{};
  // Absent when the meeting was created without a list (stored as JSON null).
  std::optional<std::vector<std::string>> participant_ids{};
  int64_t rounds = 0;
  int64_t report_count = 0;
  std::string final_summary{};
  std::string final_decision{};
  std::string next_actions{};
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> completed_at{};
};

struct ExecutiveMeetingReport {
  std::string id{};
  std::string workspace_id{};
  std::string meeting_id{};
  std::string participant_agent_id{};
  std::string message{};
  int64_t created_at = 0;  // the latest submission
};

std::string ExecutiveMeetingJson(const ExecutiveMeeting& meeting);
std::string ExecutiveMeetingReportJson(const ExecutiveMeetingReport& report);

struct ExecutiveMeetingCreateOptions {
  std::string id{};  // "mtg-<uuid>" when empty
  std::string workspace_id{};
  std::string chair_agent_id{};
  std::string topic{};
  std::string context{};
  std::string status{};  // "analysis_requested" when empty
  std::optional<std::vector<std::string>> participant_ids{};
  int64_t rounds = 0;  // 1 when below 1
};

struct ExecutiveMeetingListOptions {
  std::string workspace_id{};
  std::string status{};
  std::string query{};
  // "updated_at_desc", "completed_at_desc", "report_count_desc",
  // "created_at_asc"; anything else is newest created first.
  std::string sort{};
  int limit = 0;  // 20 when below 1, at most 500
};

struct ExecutiveMeetingReportOptions {
  std::string workspace_id{};
  std::string meeting_id{};
  std::string participant_agent_id{};
  std::string message{};
};

struct ExecutiveMeetingCompleteOptions {
  std::string workspace_id{};
  std::string meeting_id{};
  std::string chair_agent_id{};
  std::string final_summary{};
  std::string final_decision{};
  std::string next_actions{};
};

class ExecutiveMeetingStore {
 public:
  explicit ExecutiveMeetingStore(Store& s) : s_(s) {}

  Result<ExecutiveMeeting> Create(const base::Context& ctx, const ExecutiveMeetingCreateOptions& opts);
  Result<ExecutiveMeeting> Get(const base::Context& ctx, const std::string& workspace_id, const std::string& id);
  Result<std::vector<ExecutiveMeeting>> List(const base::Context& ctx, const ExecutiveMeetingListOptions& opts);
  // Files or replaces the participant's report and refreshes the meeting's
  // status; returns the report as stored (a replaced report keeps its id).
  Result<ExecutiveMeetingReport> AddReport(const base::Context& ctx, const ExecutiveMeetingReportOptions& opts);
  Result<ExecutiveMeeting> Complete(const base::Context& ctx, const ExecutiveMeetingCompleteOptions& opts);
  Error Delete(const base::Context& ctx, const std::string& workspace_id, const std::string& id);
  // Oldest submission first.
  Result<std::vector<ExecutiveMeetingReport>> Reports(const base::Context& ctx, const std::string& workspace_id,
                                                      const std::string& meeting_id);

 private:
  Store& s_;
};

inline ExecutiveMeetingStore NewExecutiveMeetingStore(Store& s) { return ExecutiveMeetingStore(s); }

}  // namespace velmar::store
