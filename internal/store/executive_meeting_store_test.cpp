/*
 * Takes executive meetings through creation, reports, completion, listing and deletion, and checks
 * both the stored state and the exact error texts. Small fixture helpers fill in the workspace and
 * a matching chair, so a test spells out only the fields it is about. Since a meeting becomes
 * ready through its reports, the tests file one for each participant before they complete it. The
 * last two tests start two calls at once, round after round, to check that the lock on the meeting
 * row puts them in order.
 */
#include "store/executive_meeting_store.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "store/table_store_test_fixture.h"

namespace velmar::store {
namespace {

using base::Context;

// The helpers' defaults fit together: Make creates a "/ws" meeting chaired by "ceo" with
// participants "cto" and "cfo", and Complete signs as "ceo", so a plain Complete succeeds once
// both have reported.
class ExecutiveMeetingStoreTest : public TableStoreTest {
 protected:
  ExecutiveMeeting Make(std::optional<std::vector<std::string>> participants =
                            std::vector<std::string>{"cto", "cfo"},
                        std::string topic = "Budget") {
    auto m = meetings().Create(Context(), {.workspace_id = "/ws", .chair_agent_id = "ceo", .topic = std::move(topic),
                                           .participant_ids = std::move(participants)});
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. A
    // failed create is recorded here and the test goes on with an empty meeting.
    EXPECT_TRUE(m.ok()) << m.error().Message();
    return m.ok() ? *m : ExecutiveMeeting{};
  }
  // The Result goes back unchecked, so a test can look at either the stored report or the refusal
  // text.
  Result<ExecutiveMeetingReport> Report(const std::string& id, const std::string& who, const std::string& msg = "ok") {
    return meetings().AddReport(Context(), {.workspace_id = "/ws", .meeting_id = id, .participant_agent_id = who,
                                            .message = msg});
  }
  Result<ExecutiveMeeting> Complete(const std::string& id, const std::string& chair = "ceo",
                                    const std::string& decision = "go") {
    return meetings().Complete(Context(), {.workspace_id = "/ws", .meeting_id = id, .chair_agent_id = chair,
                                           .final_summary = "sum", .final_decision = decision});
  }
  // For meetings that must exist, as it takes the value without checking; lookups expected to fail
  // call the store's Get directly.
  ExecutiveMeeting Get(const std::string& id) { return meetings().Get(Context(), "/ws", id).value(); }
  // A new store for each call loses nothing, because the class holds only a reference to the
  // Store.
  ExecutiveMeetingStore meetings() { return NewExecutiveMeetingStore(*db_); }
};

TEST_F(ExecutiveMeetingStoreTest, CreateDefaultsAndRefusals) {
  ExecutiveMeeting m = Make();
  // Make sets neither status nor rounds, so this and the next check see the defaults applied: an
  // empty status becomes "analysis_requested" and 0 rounds become 1.
  EXPECT_EQ(m.status, "analysis_requested");
  EXPECT_EQ(m.rounds, 1);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(m.id.rfind("mtg-", 0), 0u);
  EXPECT_EQ(m.report_count, 0);
  EXPECT_FALSE(m.completed_at.has_value());
  EXPECT_EQ(m.participant_ids, (std::vector<std::string>{"cto", "cfo"}));

  // Each case leaves out exactly one required field, and the error has to name that field.
  struct Case {
    ExecutiveMeetingCreateOptions opts;
    const char* want;
  } cases[] = {
      {{.chair_agent_id = "c", .topic = "t"}, "store: executive meeting workspace_id required"},
      {{.workspace_id = "/ws", .topic = "t"}, "store: executive meeting chair_agent_id required"},
      {{.workspace_id = "/ws", .chair_agent_id = "c"}, "store: executive meeting topic required"},
  };
  for (const Case& c : cases) EXPECT_EQ(meetings().Create(Context(), c.opts).error().Message(), c.want);
  EXPECT_EQ(meetings().Get(Context(), "/ws", "mtg-none").error().Message(), "store: executive meeting not found");

  // No list is JSON null and refuses every report; an empty list is [].
  ExecutiveMeeting nobody = Make(std::nullopt);
  EXPECT_FALSE(nobody.participant_ids.has_value());
  EXPECT_NE(ExecutiveMeetingJson(nobody).find("\"participant_ids\":null"), std::string::npos);
  // Even the chair is refused: chairing a meeting does not make "ceo" a participant.
  EXPECT_EQ(Report(nobody.id, "ceo").error().Message(),
            "store: participant \"ceo\" is not in executive meeting " + base::Quote(nobody.id));
  ExecutiveMeeting empty = Make(std::vector<std::string>{});
  EXPECT_NE(ExecutiveMeetingJson(empty).find("\"participant_ids\":[]"), std::string::npos);

  // The ordered parser keeps the keys as written, so the comparison pins their order. It also pins
  // what an open meeting leaves out: the final texts, next_actions and completed_at.
  base::OrderedJson j = base::ParseOrderedJson(ExecutiveMeetingJson(m)).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "workspace_id", "chair_agent_id", "topic", "context", "status",
                                            "participant_ids", "rounds", "report_count", "created_at", "updated_at"}));
}

TEST_F(ExecutiveMeetingStoreTest, ReportsMoveTheMeetingToReady) {
  ExecutiveMeeting m = Make();
  auto first = Report(m.id, "cto", "first");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // One of two participants has reported, so the meeting is collecting; the second report below
  // makes it ready.
  EXPECT_EQ(Get(m.id).status, "collecting");
  EXPECT_EQ(Get(m.id).report_count, 1);
  ASSERT_TRUE(Report(m.id, "cfo").ok());
  EXPECT_EQ(Get(m.id).status, "ready_to_synthesize");

  // A re-submission replaces the message, keeps the stored id (and says so)
  // and moves behind the others.
  auto again = Report(m.id, "cto", "revised");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->id, first->id);
  ExecutiveMeeting after = Get(m.id);
  EXPECT_EQ(after.status, "ready_to_synthesize");
  // Still 2, not 3: the count follows participants who have reported, not submissions.
  EXPECT_EQ(after.report_count, 2);
  auto reports = meetings().Reports(Context(), "/ws", m.id).value();
  ASSERT_EQ(reports.size(), 2u);
  // Reports come oldest submission first. The revision gave cto a newer time than cfo, so cto
  // moves from index 0 to index 1.
  EXPECT_EQ(reports[1].participant_agent_id, "cto");
  EXPECT_EQ(reports[1].message, "revised");
  EXPECT_EQ(reports[1].id, first->id);

  // A ready meeting is still open, so this refusal comes from the participant list and not from
  // the status.
  EXPECT_EQ(Report(m.id, "intern").error().Message(),
            "store: participant \"intern\" is not in executive meeting " + base::Quote(m.id));
  EXPECT_EQ(Report(m.id, "").error().Message(), "store: executive meeting report participant_agent_id required");
  EXPECT_EQ(Report("mtg-none", "cto").error().Message(), "store: executive meeting not found");
}

TEST_F(ExecutiveMeetingStoreTest, CompleteByTheChairWhenReady) {
  ExecutiveMeeting m = Make();
  ASSERT_TRUE(Report(m.id, "cto").ok());
  // With only cto's report in, the meeting is still collecting, so the cases also pin the order of
  // the checks. A missing field or a wrong chair is reported ahead of the status, and only the
  // last case, with everything else right, reaches the "not ready_to_synthesize" refusal.
  struct Case {
    ExecutiveMeetingCompleteOptions opts;
    std::string want;
  } cases[] = {
      {{.workspace_id = "/ws", .meeting_id = m.id, .chair_agent_id = "ceo", .final_summary = "s"},
       "store: executive meeting final_decision required"},
      {{.workspace_id = "/ws", .meeting_id = m.id, .final_summary = "s", .final_decision = "d"},
       "store: executive meeting chair_agent_id required"},
      {{.workspace_id = "/ws", .meeting_id = m.id, .chair_agent_id = "cto", .final_summary = "s", .final_decision = "d"},
       "store: executive meeting " + base::Quote(m.id) + " chair mismatch"},
      {{.workspace_id = "/ws", .meeting_id = m.id, .chair_agent_id = "ceo", .final_summary = "s", .final_decision = "d"},
       "store: executive meeting " + base::Quote(m.id) + " is \"collecting\", not ready_to_synthesize"},
  };
  for (const Case& c : cases) EXPECT_EQ(meetings().Complete(Context(), c.opts).error().Message(), c.want);

  ASSERT_TRUE(Report(m.id, "cfo").ok());
  auto done = Complete(m.id);
  ASSERT_TRUE(done.ok()) << done.error().Message();
  EXPECT_EQ(done->status, "synthesized");
  // Completion stamps both fields with the same time. An empty optional never equals a value, so
  // this also proves that completed_at was set.
  EXPECT_EQ(done->completed_at, done->updated_at);
  EXPECT_EQ(done->final_decision, "go");
  // Closed: refused before the participant is even looked at.
  EXPECT_EQ(Report(m.id, "intern").error().Message(), "store: executive meeting " + base::Quote(m.id) + " is closed");
}

TEST_F(ExecutiveMeetingStoreTest, ListSortsAndSearches) {
  // The three meetings end in different states: a has no report, b is synthesized, and c has one
  // report of two and stays collecting. The sort and filter checks below rest on these
  // differences.
  ExecutiveMeeting a = Make(std::vector<std::string>{"cto"}, "Hiring");
  ExecutiveMeeting b = Make(std::vector<std::string>{"cto"}, "Pricing");
  ExecutiveMeeting c = Make(std::vector<std::string>{"cto", "cfo"}, "Roadmap");
  // cto is b's only participant, so this single report makes b ready and lets the completion below
  // succeed.
  ASSERT_TRUE(Report(b.id, "cto").ok());
  ASSERT_TRUE(meetings().Complete(Context(), {.workspace_id = "/ws", .meeting_id = b.id, .chair_agent_id = "ceo",
                                              .final_summary = "Raise the PRICE by 5%", .final_decision = "d"}).ok());
  ASSERT_TRUE(Report(c.id, "cto").ok());
  auto ids = [&](ExecutiveMeetingListOptions o) {
    o.workspace_id = "/ws";
    std::vector<std::string> out;
    const std::vector<ExecutiveMeeting> listed = meetings().List(Context(), o).value();
    for (const auto& m : listed) out.push_back(m.id);
    return out;
  };
  EXPECT_EQ(ids({}), (std::vector<std::string>{c.id, b.id, a.id}));
  EXPECT_EQ(ids({.sort = "bogus"}), (std::vector<std::string>{c.id, b.id, a.id}));
  EXPECT_EQ(ids({.sort = "created_at_asc"}), (std::vector<std::string>{a.id, b.id, c.id}));
  // Creation and last change happen to agree here: a was never touched again, b was completed
  // next, and c received its report last.
  EXPECT_EQ(ids({.sort = "updated_at_desc"}), (std::vector<std::string>{c.id, b.id, a.id}));
  // Only b has a completion time, so it must come ahead of the meetings without one. The order of
  // a and c is left open.
  EXPECT_EQ(ids({.sort = "completed_at_desc"}).front(), b.id);
  // b and c tie at one report each, so only a's last place is certain.
  EXPECT_EQ(ids({.sort = "report_count_desc"}).back(), a.id);
  // The query is trimmed and matched without regard to case: " price " finds "PRICE" in b's
  // summary. The topic "Pricing" does not contain "price", so it cannot be what matches.
  EXPECT_EQ(ids({.query = " price "}), std::vector<std::string>{b.id});  // only the final summary matches
  EXPECT_EQ(ids({.status = "collecting"}), std::vector<std::string>{c.id});
  EXPECT_EQ(ids({.limit = 2}).size(), 2u);
  // Twenty more meetings make 23 in all. With no limit the default of 20 applies; 600 is above the
  // maximum of 500 and must be lowered to it rather than fall back to 20, so all 23 come back.
  for (int i = 0; i < 20; ++i) Make();
  EXPECT_EQ(ids({}).size(), 20u);
  EXPECT_EQ(ids({.limit = 600}).size(), 23u);
}

TEST_F(ExecutiveMeetingStoreTest, DeleteIsAllOrNothing) {
  ExecutiveMeeting m = Make();
  ASSERT_TRUE(Report(m.id, "cto").ok());
  ExecutiveMeeting keep = Make();
  ASSERT_TRUE(Report(keep.id, "cto").ok());
  EXPECT_EQ(meetings().Delete(Context(), "/ws", "mtg-none").Message(), "store: executive meeting not found");

  // Makes the delete of the meeting row fail, to show that the reports' removal is undone with it.
  FailOn("executive_meetings", "BEFORE DELETE");
  base::Error err = meetings().Delete(Context(), "/ws", m.id);
  EXPECT_EQ(err.Message().rfind("store: delete executive meeting: ", 0), 0u) << err.Message();
  // Two reports, one for each meeting: the failed delete took neither.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM executive_meeting_reports"), 2);
  // The trigger would also stop the delete below, so it has to go first.
  Sql("DROP TRIGGER velmar_test_fail_executive_meetings ON executive_meetings");

  // An Error tests true when it holds a failure, so false here means the delete succeeded.
  ASSERT_FALSE(meetings().Delete(Context(), "/ws", m.id));
  EXPECT_EQ(meetings().Get(Context(), "/ws", m.id).error().Message(), "store: executive meeting not found");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM executive_meeting_reports"), 1);
  // The other meeting keeps its report, so the delete is limited to the one meeting's rows.
  EXPECT_EQ(Get(keep.id).report_count, 1);
}

// The last two reports arriving together: each refresh runs under the
// meeting's lock and counts what the other committed, so the meeting ends
// ready whichever order they take.
TEST_F(ExecutiveMeetingStoreTest, RacingFinalReportsLeaveTheMeetingReady) {
  WarmPool(4);
  for (int round = 0; round < 20; ++round) {
    ExecutiveMeeting m = Make();
    // Holds both threads until each has arrived, so the two reports start as close together as
    // possible.
    std::latch go(2);
    base::Error e1, e2;
    std::thread a([&] {
      go.arrive_and_wait();
      e1 = Report(m.id, "cto").error();
    });
    std::thread b([&] {
      go.arrive_and_wait();
      e2 = Report(m.id, "cfo").error();
    });
    // Each thread writes only its own error, and both are read after the joins, so the test itself
    // has no data race.
    a.join();
    b.join();
    ASSERT_FALSE(e1) << e1.Message();
    ASSERT_FALSE(e2) << e2.Message();
    // Without the lock each refresh could count just its own report, 1 of 2, and leave the meeting
    // collecting for good.
    EXPECT_EQ(Get(m.id).status, "ready_to_synthesize") << "round " << round;
  }
}

// A report arriving while the meeting is deleted: Delete takes the meeting's
// lock first, as AddReport does, so either the report lands first and goes
// with the meeting, or it finds the meeting gone. Never an orphan report,
// never a deadlock.
TEST_F(ExecutiveMeetingStoreTest, ConcurrencyReportRacingDeleteLeavesNoOrphan) {
  WarmPool(4);
  // Failures are tallied instead of ending the test at the first one, so the final message shows
  // how often the race went wrong.
  int orphans = 0, failed = 0;
  std::string first_failure;
  for (int round = 0; round < kRaceRounds; ++round) {
    // Odd rounds race a re-submission, which rewrites the report row that
    // Delete removes.
    ExecutiveMeeting m = Make(std::vector<std::string>{"cto", "cfo"});
    if (round % 2 == 1) {
      ASSERT_TRUE(Report(m.id, "cto").ok());
    }
    const Context ctx = RaceRoundContext();
    base::Error report_err, delete_err;
    RunTogether({[&] {
                   report_err = meetings()
                                    .AddReport(ctx, {.workspace_id = "/ws", .meeting_id = m.id,
                                                     .participant_agent_id = "cto", .message = "late"})
                                    .error();
                 },
                 [&] { delete_err = meetings().Delete(ctx, "/ws", m.id); }});
    // The report may lose to the delete ("not found"); nothing else may fail.
    if (delete_err || (report_err && report_err.Message().find("not found") == std::string::npos)) {
      // The counter is 0 only at the first failure, so later rounds add to the count but keep the
      // first message.
      if (failed++ == 0) first_failure = "delete: " + delete_err.Message() + "; report: " + report_err.Message();
    }
    if (Count("SELECT COUNT(*) FROM executive_meeting_reports r WHERE NOT EXISTS "
              "(SELECT 1 FROM executive_meetings m WHERE m.id = r.meeting_id)") > 0) {
      ++orphans;
      // The query above looks at the whole table, so an orphan left behind would be counted again
      // in each later round.
      Sql("DELETE FROM executive_meeting_reports");
    }
  }
  EXPECT_EQ(orphans, 0) << "of " << kRaceRounds << " rounds";
  EXPECT_EQ(failed, 0) << "of " << kRaceRounds << " rounds, first: " << first_failure;
}

}  // namespace
}  // namespace velmar::store
