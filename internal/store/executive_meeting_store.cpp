/*
 * Stores executive meetings and their participants' reports in two tables and renders both as
 * JSON. Reports move a meeting from collecting to ready, and its chair then completes it with a
 * summary and a decision. AddReport, Complete and Delete each lock the meeting's row before they
 * decide or write, so changes to one meeting take turns and a status read under the lock stays
 * true until the commit. Create and Complete return the meeting through Get, so the caller sees
 * the stored row with its report count.
 */
#include "store/executive_meeting_store.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "store/encoding.h"
#include "store/record_helpers.h"

namespace velmar::store {

using base::Context;
using base::Error;

namespace {

// The LEFT JOIN keeps meetings without reports, and COUNT(r.id) skips the null it yields for them,
// giving 0 where COUNT(*) would give 1. A caller must append its WHERE and then GROUP BY m.id;
// Postgres accepts the other m columns ungrouped because they depend on the primary key.
// ScanExecutiveMeeting reads the columns in this order.
constexpr const char* kSelectMeetings =
    "SELECT m.id, m.workspace_id, m.chair_agent_id, m.topic, m.context, m.status, m.participant_ids, m.rounds, "
    "m.final_summary, m.final_decision, m.next_actions, m.created_at, m.updated_at, m.completed_at, COUNT(r.id) "
    "FROM executive_meetings m LEFT JOIN executive_meeting_reports r ON r.meeting_id = m.id ";

// A list of strings, or nothing for JSON null and text that does not decode.
std::optional<std::vector<std::string>> DecodeParticipants(std::string_view text) {
  auto parsed = base::ParseJson(text);
  // An empty array passes and gives an empty list, which stays distinct from no list at all.
  if (!parsed.ok() || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const base::Json& item : *parsed) {
    // One item that is not a string discards the whole list, so no caller works with part of the
    // participants.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<ExecutiveMeeting> ScanExecutiveMeeting(const Row& row) {
  // The reader below goes by position, so the width is checked first: 14 meeting columns and the
  // report count. A column added to kSelectMeetings needs a change here and a read at the matching
  // place.
  if (row.Columns() != 15) return Error::New("executive meeting row has " + std::to_string(row.Columns()) + " columns");
  // Each call on the reader takes the next column, so these statements must stay in the order of
  // the SELECT list.
  detail::RowReader r(row);
  ExecutiveMeeting m;
  m.id = r.Text();
  m.workspace_id = r.Text();
  m.chair_agent_id = r.Text();
  m.topic = r.Text();
  m.context = r.Text();
  m.status = r.Text();
  m.participant_ids = DecodeParticipants(r.Text());
  m.rounds = r.Int();
  m.final_summary = r.Text();
  m.final_decision = r.Text();
  m.next_actions = r.Text();
  m.created_at = r.Int();
  m.updated_at = r.Int();
  const int64_t completed = r.Int();
  // The column holds 0 until the meeting is completed; that becomes an empty completed_at.
  if (completed > 0) m.completed_at = completed;
  m.report_count = r.Int();
  return m;
}

Result<ExecutiveMeetingReport> ScanReport(const Row& row) {
  ExecutiveMeetingReport rep;
  // The targets follow the column order of the query in Reports.
  VELMAR_RETURN_IF_ERROR(row.Scan(&rep.id, &rep.workspace_id, &rep.meeting_id, &rep.participant_agent_id, &rep.message,
                        &rep.created_at));
  return rep;
}

// The workspace is checked first, so when both are empty the error names workspace_id. An empty
// meeting id is reported as id, also when it comes from Reports.
Error CheckIDs(const std::string& workspace_id, const std::string& id) {
  if (workspace_id.empty()) return RequiredError("executive meeting", "workspace_id");
  if (id.empty()) return RequiredError("executive meeting", "id");
  return Error();
}

// The part of a meeting that is read under its row lock. It can be relied on only until that
// transaction ends.
struct LockedMeeting {
  std::string chair_agent_id;
  std::string status;
  std::optional<std::vector<std::string>> participant_ids;
};

// Reads what AddReport and Complete decide on and holds the meeting's row
// lock until the transaction ends.
Result<LockedMeeting> LockMeeting(const Context& ctx, Tx& tx, const std::string& workspace_id, const std::string& id) {
  // FOR UPDATE makes a second transaction that wants this row wait here until the first one ends.
  // It then decides on the status the first one left, not on an older one.
  auto row = tx.QueryRow(ctx,
                         "SELECT chair_agent_id, status, participant_ids FROM executive_meetings "
                         "WHERE workspace_id = ? AND id = ? FOR UPDATE",
                         workspace_id, id);
  // Tested before the general check, since a missing row also arrives as an error and needs its
  // own message.
  if (base::Is(row.error(), kErrNoRows)) return Error::New("store: executive meeting not found");
  if (!row.ok()) return Error::Wrap("store: get executive meeting", row.error());
  LockedMeeting m;
  std::string participants;
  VELMAR_RETURN_IF_ERROR_WRAP(row->Scan(&m.chair_agent_id, &m.status, &participants), "store: get executive meeting");
  // Text that does not decode is not an error here; the meeting then counts as having no
  // participant list.
  m.participant_ids = DecodeParticipants(participants);
  return m;
}

}  // namespace

std::string ExecutiveMeetingJson(const ExecutiveMeeting& m) {
  using namespace detail;
  base::JsonWriter w;
  w.BeginObject();
  w.Key("id").String(m.id);
  w.Key("workspace_id").String(m.workspace_id);
  w.Key("chair_agent_id").String(m.chair_agent_id);
  w.Key("topic").String(m.topic);
  w.Key("context").String(m.context);
  w.Key("status").String(m.status);
  // A missing list is written as null and an empty one as an empty array, so readers can tell them
  // apart.
  if (m.participant_ids) {
    AppendStringList(w, "participant_ids", *m.participant_ids);
  } else {
    w.Key("participant_ids").Null();
  }
  w.Key("rounds").Int(m.rounds);
  w.Key("report_count").Int(m.report_count);
  AppendOptionalText(w, "final_summary", m.final_summary);
  AppendOptionalText(w, "final_decision", m.final_decision);
  AppendOptionalText(w, "next_actions", m.next_actions);
  AppendTime(w, "created_at", m.created_at);
  AppendTime(w, "updated_at", m.updated_at);
  AppendOptionalTime(w, "completed_at", m.completed_at);
  w.EndObject();
  return w.Take();
}

std::string ExecutiveMeetingReportJson(const ExecutiveMeetingReport& r) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("id").String(r.id);
  w.Key("workspace_id").String(r.workspace_id);
  w.Key("meeting_id").String(r.meeting_id);
  w.Key("participant_agent_id").String(r.participant_agent_id);
  w.Key("message").String(r.message);
  detail::AppendTime(w, "created_at", r.created_at);
  w.EndObject();
  return w.Take();
}

// Checks the required fields before any statement, fills in defaults, inserts one row and reads it
// back through Get.
Result<ExecutiveMeeting> ExecutiveMeetingStore::Create(const Context& ctx, const ExecutiveMeetingCreateOptions& o) {
  if (o.workspace_id.empty()) return RequiredError("executive meeting", "workspace_id");
  if (o.chair_agent_id.empty()) return RequiredError("executive meeting", "chair_agent_id");
  if (o.topic.empty()) return RequiredError("executive meeting", "topic");
  // A caller's own id is kept as given. The insert has no conflict clause, so an id already in use
  // makes Create fail and leaves the existing meeting as it was.
  const std::string id = o.id.empty() ? NewPrefixedID(kExecutiveMeetingIDPrefix) : o.id;
  // With no list given the column gets the JSON text null, which DecodeParticipants turns back
  // into no list. AddReport refuses everyone for such a meeting.
  std::string participants = "null";
  if (o.participant_ids) {
    auto encoded =
        VELMAR_TRY_WRAP(MarshalStringList(*o.participant_ids), "store: marshal executive meeting participants");
    participants = std::move(encoded);
  }
  const int64_t now = base::NowUnixNanos();
  // An empty status becomes kAnalysisRequested, and rounds of 0 or less become 1. The same time
  // goes into created_at and updated_at, and completed_at starts at 0, which reads back as not
  // completed. The final fields are not named, so they take their column defaults.
  VELMAR_TRY_WRAP(
      s_.Exec(ctx,
              "INSERT INTO executive_meetings (id, workspace_id, chair_agent_id, topic, context, status, "
              "participant_ids, rounds, created_at, updated_at, completed_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
              id, o.workspace_id, o.chair_agent_id, o.topic, o.context,
              o.status.empty() ? std::string(ToString(ExecutiveMeetingStatus::kAnalysisRequested)) : o.status,
              participants, o.rounds > 0 ? o.rounds : int64_t{1}, now, now),
      "store: create executive meeting");
  return Get(ctx, o.workspace_id, id);
}

Result<ExecutiveMeeting> ExecutiveMeetingStore::Get(const Context& ctx, const std::string& workspace_id,
                                                    const std::string& id) {
  VELMAR_RETURN_IF_ERROR(CheckIDs(workspace_id, id));
  // With GROUP BY a meeting that does not exist forms no group, so the query returns no row and
  // not a row with count 0.
  auto row = s_.QueryRow(ctx, std::string(kSelectMeetings) + "WHERE m.workspace_id = ? AND m.id = ? GROUP BY m.id",
                         workspace_id, id);
  if (base::Is(row.error(), kErrNoRows)) return Error::New("store: executive meeting not found");
  if (!row.ok()) return Error::Wrap("store: get executive meeting", row.error());
  return VELMAR_TRY_WRAP(ScanExecutiveMeeting(*row), "store: get executive meeting");
}

// Builds the statement in pieces. Each piece that adds a placeholder also adds its value to args,
// and both must stay in the same order.
Result<std::vector<ExecutiveMeeting>> ExecutiveMeetingStore::List(const Context& ctx,
                                                                  const ExecutiveMeetingListOptions& o) {
  if (o.workspace_id.empty()) return RequiredError("executive meeting", "workspace_id");
  // A limit of 0 gives 20, one of 900 gives 500.
  const int limit = o.limit < 1 ? 20 : std::min(o.limit, 500);
  std::string sql = std::string(kSelectMeetings) + "WHERE m.workspace_id = ?";
  std::vector<Param> args{Param(o.workspace_id)};
  if (!o.status.empty()) {
    sql += " AND m.status = ?";
    args.emplace_back(o.status);
  }
  // A query of blanks alone is trimmed to nothing and adds no filter.
  const std::string query = detail::TrimSpace(o.query);
  if (!query.empty()) {
    sql += " AND (LOWER(m.id) LIKE LOWER(?) OR LOWER(m.topic) LIKE LOWER(?) OR LOWER(m.context) LIKE LOWER(?) "
           "OR LOWER(COALESCE(m.final_summary, '')) LIKE LOWER(?) "
           "OR LOWER(COALESCE(m.final_decision, '')) LIKE LOWER(?) "
           "OR LOWER(COALESCE(m.next_actions, '')) LIKE LOWER(?))";
    const std::string pattern = "%" + query + "%";
    // One value for each of the six LIKE placeholders above: id, topic, context, summary, decision
    // and next actions. A further searched column needs this count raised too.
    for (int i = 0; i < 6; ++i) args.emplace_back(pattern);
  }
  // The sort name is compared with known values and its text does not enter the statement; an
  // unknown name gives newest first. The orders end with the id, so meetings with equal times or
  // counts keep a fixed order from one call to the next.
  sql += " GROUP BY m.id ORDER BY ";
  if (o.sort == "updated_at_desc") {
    sql += "m.updated_at DESC, m.id DESC";
  } else if (o.sort == "completed_at_desc") {
    // Meetings still open hold 0 in completed_at and so come last in descending order; the first
    // term puts rows with a null there last as well.
    sql += "(m.completed_at IS NULL) ASC, m.completed_at DESC, m.updated_at DESC, m.id DESC";
  } else if (o.sort == "report_count_desc") {
    sql += "COUNT(r.id) DESC, m.updated_at DESC, m.id DESC";
  } else if (o.sort == "created_at_asc") {
    sql += "m.created_at ASC, m.id ASC";
  } else {
    sql += "m.created_at DESC, m.id DESC";
  }
  sql += " LIMIT ?";
  args.emplace_back(limit);
  auto rows = VELMAR_TRY_WRAP(s_.QueryParams(ctx, sql, args), "store: list executive meetings");
  std::vector<ExecutiveMeeting> out;
  out.reserve(rows.size());
  // A row that does not scan fails the whole call, so a caller does not get a shortened list.
  for (const Row& row : rows) {
    auto m = VELMAR_TRY_WRAP(ScanExecutiveMeeting(row), "store: scan executive meeting");
    out.push_back(std::move(m));
  }
  return out;
}

// Stores one report and moves the meeting's status in the same transaction, so a report is not
// visible without the status that goes with it. A return before the commit gives up the whole
// transaction.
Result<ExecutiveMeetingReport> ExecutiveMeetingStore::AddReport(const Context& ctx,
                                                                const ExecutiveMeetingReportOptions& o) {
  if (o.workspace_id.empty()) return RequiredError("executive meeting report", "workspace_id");
  if (o.meeting_id.empty()) return RequiredError("executive meeting report", "meeting_id");
  if (o.participant_agent_id.empty()) return RequiredError("executive meeting report", "participant_agent_id");
  auto tx = VELMAR_TRY_WRAP(s_.Begin(ctx), "store: add executive meeting report begin");
  const LockedMeeting m = VELMAR_TRY(LockMeeting(ctx, *tx, o.workspace_id, o.meeting_id));
  // Tested under the lock, so Complete cannot close the meeting between this check and the insert.
  if (m.status == ToString(ExecutiveMeetingStatus::kSynthesized) ||
      m.status == ToString(ExecutiveMeetingStatus::kCancelled)) {
    return Error::New("store: executive meeting " + base::Quote(o.meeting_id) + " is closed");
  }
  // False for a meeting without a list too. Past the check below participant_ids therefore has a
  // value, which the size() call further down depends on.
  const bool listed = m.participant_ids && std::find(m.participant_ids->begin(), m.participant_ids->end(),
                                                     o.participant_agent_id) != m.participant_ids->end();
  if (!listed) {
    return Error::New("store: participant " + base::Quote(o.participant_agent_id) + " is not in executive meeting " +
                      base::Quote(o.meeting_id));
  }

  // One time serves both the report's created_at and the meeting's updated_at.
  const int64_t now = base::NowUnixNanos();
  // A re-submission replaces the message and time and keeps the first id.
  auto stored = VELMAR_TRY_WRAP(
      tx->QueryRow(ctx,
                   "INSERT INTO executive_meeting_reports (id, workspace_id, meeting_id, participant_agent_id, "
                   "message, created_at) "
                   "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (meeting_id, participant_agent_id) "
                   "DO UPDATE SET message = EXCLUDED.message, created_at = EXCLUDED.created_at RETURNING id",
                   NewID(), o.workspace_id, o.meeting_id, o.participant_agent_id, o.message, now),
      "store: add executive meeting report");
  // Takes the id from RETURNING, because on a re-submission the freshly made id is dropped and the
  // row keeps its old one.
  ExecutiveMeetingReport report{stored.Text(0), o.workspace_id, o.meeting_id, o.participant_agent_id, o.message, now};

  // Under the meeting's lock the count includes every committed report, so
  // the last of several racing reports leaves the final status.
  auto count = VELMAR_TRY_WRAP(
      tx->QueryRow(ctx, "SELECT COUNT(*) FROM executive_meeting_reports WHERE workspace_id = ? AND meeting_id = ?",
                   o.workspace_id, o.meeting_id),
      "store: refresh executive meeting status");
  // With three participants, the second report gives 2 < 3 and the meeting stays collecting; the
  // third gives 3 < 3, which is false, and makes it ready. A re-submission replaces a row and
  // leaves the count as it was.
  const auto participants = static_cast<int64_t>(m.participant_ids->size());
  // Sets the status from the count alone, whatever open status came before. A meeting with a
  // single participant goes straight to ready with its first report.
  VELMAR_TRY_WRAP(
      tx->Exec(ctx, "UPDATE executive_meetings SET status = ?, updated_at = ? WHERE workspace_id = ? AND id = ?",
               ToString(count.Int64(0) < participants ? ExecutiveMeetingStatus::kCollecting
                                                      : ExecutiveMeetingStatus::kReadyToSynthesize),
               now, o.workspace_id, o.meeting_id),
      "store: refresh executive meeting status");
  // Ends the row lock as well; a report waiting in LockMeeting goes on from here and counts this
  // one.
  VELMAR_RETURN_IF_ERROR_WRAP(tx->Commit(), "store: add executive meeting report commit");
  return report;
}

// Closes a meeting that is ready, on behalf of its chair. Summary and decision are required, while
// next_actions may be empty.
Result<ExecutiveMeeting> ExecutiveMeetingStore::Complete(const Context& ctx, const ExecutiveMeetingCompleteOptions& o) {
  if (o.workspace_id.empty()) return RequiredError("executive meeting", "workspace_id");
  if (o.meeting_id.empty()) return RequiredError("executive meeting", "id");
  if (o.chair_agent_id.empty()) return RequiredError("executive meeting", "chair_agent_id");
  if (o.final_summary.empty()) return RequiredError("executive meeting", "final_summary");
  if (o.final_decision.empty()) return RequiredError("executive meeting", "final_decision");
  auto tx = VELMAR_TRY_WRAP(s_.Begin(ctx), "store: complete executive meeting");
  const LockedMeeting m = VELMAR_TRY(LockMeeting(ctx, *tx, o.workspace_id, o.meeting_id));
  // Comes before the status check, so a caller other than the chair gets the mismatch error in any
  // status.
  if (o.chair_agent_id != m.chair_agent_id) {
    return Error::New("store: executive meeting " + base::Quote(o.meeting_id) + " chair mismatch");
  }
  constexpr std::string_view kReady = ToString(ExecutiveMeetingStatus::kReadyToSynthesize);
  // This also stops a second completion: of two racing calls the later one waits for the lock,
  // then finds the status synthesized and fails without touching the first one's text.
  if (m.status != kReady) {
    return Error::New("store: executive meeting " + base::Quote(o.meeting_id) + " is " + base::Quote(m.status) +
                      ", not " + std::string(kReady));
  }
  const int64_t now = base::NowUnixNanos();
  // Status, texts and times change in one statement, so completed_at and updated_at are equal
  // right after completion.
  VELMAR_TRY_WRAP(tx->Exec(ctx,
                           "UPDATE executive_meetings SET status = ?, final_summary = ?, "
                           "final_decision = ?, next_actions = ?, updated_at = ?, completed_at = ? "
                           "WHERE workspace_id = ? AND id = ?",
                           ToString(ExecutiveMeetingStatus::kSynthesized), o.final_summary, o.final_decision,
                           o.next_actions, now, now, o.workspace_id, o.meeting_id),
                  "store: complete executive meeting");
  VELMAR_RETURN_IF_ERROR_WRAP(tx->Commit(), "store: complete executive meeting");
  // Get reads through the Store and not through the transaction, so it has to follow the commit to
  // see the new values.
  return Get(ctx, o.workspace_id, o.meeting_id);
}

// Removes a meeting together with its reports in one transaction, so neither goes without the
// other.
Error ExecutiveMeetingStore::Delete(const Context& ctx, const std::string& workspace_id, const std::string& id) {
  VELMAR_RETURN_IF_ERROR(CheckIDs(workspace_id, id));
  // Answers for an unknown meeting before a transaction is opened. The meeting can still vanish
  // after this read, so the locked read below repeats the test.
  if (auto m = Get(ctx, workspace_id, id); !m.ok()) return m.error();
  auto tx = VELMAR_TRY_WRAP(s_.Begin(ctx), "store: delete executive meeting begin");
  // The meeting's lock first, in the order AddReport takes its locks: a
  // report being added commits before the delete sees the reports (and goes
  // with them), or finds the meeting gone. The other order leaves orphan
  // reports or deadlocks.
  auto locked = tx->QueryRow(ctx, "SELECT id FROM executive_meetings WHERE workspace_id = ? AND id = ? FOR UPDATE",
                             workspace_id, id);
  if (base::Is(locked.error(), kErrNoRows)) return Error::New("store: executive meeting not found");
  if (!locked.ok()) return Error::Wrap("store: delete executive meeting", locked.error());
  // Runs under the meeting's lock, so AddReport cannot slip in a new report between this statement
  // and the delete of the meeting.
  VELMAR_TRY_WRAP(tx->Exec(ctx, "DELETE FROM executive_meeting_reports WHERE workspace_id = ? AND meeting_id = ?",
                           workspace_id, id),
                  "store: delete executive meeting reports");
  // The result is the number of rows deleted, which the check below uses.
  auto meeting = VELMAR_TRY_WRAP(
      tx->Exec(ctx, "DELETE FROM executive_meetings WHERE workspace_id = ? AND id = ?", workspace_id, id),
      "store: delete executive meeting");
  // Deleted meanwhile by someone else: undo the report delete as well.
  if (meeting == 0) return Error::New("store: executive meeting not found");
  VELMAR_RETURN_IF_ERROR_WRAP(tx->Commit(), "store: delete executive meeting commit");
  return Error();
}

Result<std::vector<ExecutiveMeetingReport>> ExecutiveMeetingStore::Reports(const Context& ctx,
                                                                           const std::string& workspace_id,
                                                                           const std::string& meeting_id) {
  // Checks just that the ids are given. A meeting that does not exist yields an empty list, not a
  // not-found error.
  VELMAR_RETURN_IF_ERROR(CheckIDs(workspace_id, meeting_id));
  // Oldest first, with the id settling equal times. A re-submitted report has a new created_at and
  // so moves behind reports sent before it.
  auto rows = VELMAR_TRY_WRAP(s_.Query(ctx,
                                       "SELECT id, workspace_id, meeting_id, participant_agent_id, message, created_at "
                                       "FROM executive_meeting_reports WHERE workspace_id = ? AND meeting_id = ? "
                                       "ORDER BY created_at ASC, id ASC",
                                       workspace_id, meeting_id),
                              "store: list executive meeting reports");
  std::vector<ExecutiveMeetingReport> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    auto r = VELMAR_TRY_WRAP(ScanReport(row), "store: scan executive meeting report");
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace velmar::store
