// draft_executive_meeting_summary: the chair's draft of final summary,
// decision and next actions, read from the section headings that
// submit_executive_meeting_report writes. No model is asked.
#include <fmt/format.h>

#include "agents/classes/character_class.h"
#include "base/format.h"
#include "base/json.h"
#include "base/utf8.h"
#include "tools/coordination/meeting_tools.h"
#include "tools/tool_events.h"

namespace velmar::tools {

namespace {

// Characters of a report's short line before it is cut.
constexpr size_t kMeetingShortLineRunes = 140;

// Lower case by the simple per-character mapping, as class ids are compared.
std::string LowerMeetingText(std::string_view s) { return classes::detail::LowerCaseID(s); }

// The key a heading line opens, or "" for a line that is no heading:
// "## Summary", "**Risks / Assumptions:**", "questions: ...".
std::string MeetingSectionKey(std::string_view line) {
  // Decoration is stripped from both ends, then the text is lower-cased and cut at its first
  // colon. "### Risks / Assumptions:" becomes "risks / assumptions" and gives "risks"; "Summary of
  // work" matches nothing and gives "". A body line such as "Questions: two left" counts as a
  // heading as well.
  std::string_view s = base::TrimSpace(line);
  constexpr std::string_view kDecoration = "#*:- ";
  const size_t first = s.find_first_not_of(kDecoration);
  // A blank line or a rule such as "---" is all decoration. Returning here also guarantees that
  // the search from the end finds a character.
  if (first == std::string_view::npos) return "";
  s = s.substr(first, s.find_last_not_of(kDecoration) - first + 1);
  std::string key = LowerMeetingText(s);
  if (const size_t colon = key.find(':'); colon != std::string::npos) {
    key = std::string(base::TrimSpace(std::string_view(key).substr(0, colon)));
  }
  if (key == "summary") return "summary";
  if (key == "risks" || key == "risks/assumptions" || key == "risks / assumptions") return "risks";
  if (key == "questions") return "questions";
  if (key == "recommendation") return "recommendation";
  return "";
}

// "", "해당 없음", "none" or "n/a": a section that says nothing.
bool IsEmptyMeetingSection(std::string_view text) {
  // The whole section must equal a marker: "N/A" counts as empty, "none so far" does not.
  const std::string s = LowerMeetingText(base::TrimSpace(text));
  return s.empty() || s == "해당 없음" || s == "none" || s == "n/a";
}

// The message's words joined by single blanks, cut to 140 characters.
std::string ShortMeetingLine(std::string_view message) {
  std::string joined;
  size_t i = 0;
  // Each pass skips one space character or takes one whole word. Stepping by decoded characters
  // lets any Unicode space split words and keeps multi-byte characters whole.
  while (i < message.size()) {
    base::DecodedRune r = base::DecodeRune(message, i);
    const size_t start = i;
    if (base::IsSpaceRune(r.rune)) {
      i += r.size;
      continue;
    }
    while (i < message.size()) {
      r = base::DecodeRune(message, i);
      if (base::IsSpaceRune(r.rune)) break;
      i += r.size;
    }
    if (!joined.empty()) joined += ' ';
    joined.append(message.substr(start, i - start));
  }
  // The limit counts characters, not bytes, so Korean text gets the same length as English. The
  // dots come on top: a cut line has 143 characters.
  if (base::RuneCount(joined) <= kMeetingShortLineRunes) return joined;
  return base::TruncateRunes(joined, kMeetingShortLineRunes) + "...";
}

// Only the start of an item gets a dash; an item with line breaks, such as "cto: a\nb", continues
// undashed on the next line.
std::string DashLines(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += '\n';
    out += "- " + item;
  }
  return out;
}

void AppendMeetingDraftList(base::JsonWriter& w, std::string_view key, const std::vector<std::string>& items) {
  w.Key(key).BeginArray();  // an empty list, never null
  for (const std::string& item : items) w.String(item);
  w.EndArray();
}

}  // namespace

// Goes through the message once, line by line, collecting lines under the heading that is open.
// The result holds a key for each heading seen, even with empty text, and no key for a section
// that never appeared.
std::map<std::string, std::string> detail::ParseMeetingReportSections(const std::string& message) {
  std::map<std::string, std::string> sections;
  std::string open_key;
  std::vector<std::string_view> lines;
  // Stores the section being read and empties the line buffer for the next one; does nothing
  // before the first heading. It has to run before open_key changes, or the lines would be stored
  // under the new key.
  auto close = [&] {
    if (open_key.empty()) return;
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) text += '\n';
      text.append(lines[i]);
    }
    sections[open_key] = std::string(base::TrimSpace(text));  // a later section of the key replaces it
    lines.clear();
  };
  std::string_view rest = message;
  for (;;) {
    // On the last line end is npos, and substr then takes all that is left.
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (std::string key = MeetingSectionKey(line); !key.empty()) {
      close();
      open_key = std::move(key);
      const std::string_view trimmed = base::TrimSpace(line);
      // Text after the colon on the heading line is the section's first line: "Recommendation: 진행"
      // opens the section with "진행".
      if (const size_t colon = trimmed.find(':'); colon != std::string_view::npos) {
        const std::string_view after = base::TrimSpace(trimmed.substr(colon + 1));
        if (!after.empty()) lines.push_back(after);
      }
    } else if (!open_key.empty()) {
      lines.push_back(line);  // lines before the first heading are dropped
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // The last section has no heading after it to close it.
  close();
  return sections;
}

// Sorts the reports' sections into four lists, each item labelled with its participant, and builds
// the texts from them. Recommendations go only into the decision text, while the other three lists
// also appear as arrays.
std::string detail::BuildMeetingDraftJson(const store::ExecutiveMeeting& meeting,
                                          const std::vector<store::ExecutiveMeetingReport>& reports) {
  std::vector<std::string> highlights;
  std::vector<std::string> risks;
  std::vector<std::string> questions;
  std::vector<std::string> recommendations;
  for (const store::ExecutiveMeetingReport& report : reports) {
    const std::string label = report.participant_agent_id.empty() ? "participant" : report.participant_agent_id;
    std::map<std::string, std::string> sections = ParseMeetingReportSections(report.message);
    std::string summary = sections["summary"];
    // A missing or blank summary is replaced by a short line of the whole message, headings
    // included. A marker such as "none" is not blank and stays as the summary.
    if (base::TrimSpace(summary).empty()) summary = ShortMeetingLine(report.message);
    if (!base::TrimSpace(summary).empty()) highlights.push_back(label + ": " + summary);
    // Uses find because a section may be missing; missing sections and empty markers add no item.
    auto collect = [&](const char* key, std::vector<std::string>& into) {
      auto it = sections.find(key);
      if (it != sections.end() && !IsEmptyMeetingSection(it->second)) into.push_back(label + ": " + it->second);
    };
    collect("risks", risks);
    collect("questions", questions);
    collect("recommendation", recommendations);
  }
  std::string topic(base::TrimSpace(meeting.topic));
  if (topic.empty()) topic = meeting.id;
  // A meeting without a participant list counts as 0. The figure in the text is reports over
  // participants, so one report from two participants reads "1/2".
  const int64_t participants = meeting.participant_ids ? static_cast<int64_t>(meeting.participant_ids->size()) : 0;

  std::string final_summary =
      fmt::format("{} 회의에서 {}/{}명의 임원 보고가 수집되었습니다.", topic, reports.size(), participants);
  if (!highlights.empty()) final_summary += "\n" + DashLines(highlights);
  std::string decision = recommendations.empty()
                             ? std::string("보고서를 검토한 뒤 CEO 최종 결정을 입력하세요.")
                             : "임원 추천안 기준으로 진행 여부를 최종 판단하세요.\n" + DashLines(recommendations);
  // The numbers are fixed: with risks and no questions the list goes 1, 2, 4.
  std::string next_actions = "1. CEO가 초안을 검토해 최종 결정을 확정\n2. complete_executive_meeting으로 회의 종료";
  if (!questions.empty()) next_actions += "\n3. 미해결 질문 검토\n" + DashLines(questions);
  if (!risks.empty()) next_actions += "\n4. 주요 리스크 점검\n" + DashLines(risks);

  base::JsonWriter w;
  w.BeginObject();
  w.Key("final_summary").String(final_summary);
  w.Key("decision").String(decision);
  w.Key("next_actions").String(next_actions);
  AppendMeetingDraftList(w, "highlights", highlights);
  AppendMeetingDraftList(w, "risks", risks);
  AppendMeetingDraftList(w, "questions", questions);
  w.EndObject();
  return w.Take();
}

base::Result<std::string> detail::RunDraftExecutiveMeetingSummary(const MeetingToolOptions& options, ToolCall& call) {
  if (!options.meetings) return base::Error::New("draft_executive_meeting_summary: meeting store unavailable");
  // Copied because options is const, which gives the calls below a store object of their own.
  store::ExecutiveMeetingStore meetings = *options.meetings;
  std::string meeting_id;
  VELMAR_RETURN_IF_ERROR(call.Fields().String("meeting_id", &meeting_id).Decoded());
  meeting_id = std::string(base::TrimSpace(meeting_id));
  if (meeting_id.empty()) return base::Error::New("draft_executive_meeting_summary: meeting_id is required");
  const store::ExecutiveMeeting meeting = VELMAR_TRY(meetings.Get(call.ctx(), options.workspace_id, meeting_id));
  // Only the chair may draft, but the check applies just when both ids are known; an empty chair
  // or caller id lets the call through.
  if (!meeting.chair_agent_id.empty() && !options.caller_id.empty() && meeting.chair_agent_id != options.caller_id) {
    return base::Error::New("draft_executive_meeting_summary: meeting " + base::Quote(meeting_id) + " chair mismatch");
  }
  const std::vector<store::ExecutiveMeetingReport> reports =
      VELMAR_TRY(meetings.Reports(call.ctx(), options.workspace_id, meeting_id));
  base::JsonWriter w;
  w.BeginObject();
  // The draft is already JSON text, so it is inserted raw; String would turn it into one quoted
  // string.
  w.Key("draft").Raw(BuildMeetingDraftJson(meeting, reports));
  w.Key("meeting_id").String(meeting_id);
  w.Key("next_step")
      .String(
          "Review and edit draft fields, then call complete_executive_meeting with final_summary, decision, and "
          "next_actions.");
  w.Key("participant_count").Int(meeting.participant_ids ? static_cast<int64_t>(meeting.participant_ids->size()) : 0);
  w.Key("report_count").Int(static_cast<int64_t>(reports.size()));
  w.Key("status").String(meeting.status);
  w.EndObject();
  return ToolJsonText(w.str());
}

}  // namespace velmar::tools
