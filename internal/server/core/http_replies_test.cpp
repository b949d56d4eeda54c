/*
 * Checks how store errors become HTTP replies, with two tables of cases and one outage case. The
 * first table calls StoreErrorStatus alone; the second sends each error through WriteStoreError
 * into a new ResponseWriter, compares status, body and content type, and then asks
 * StoreErrorStatus for the same status. Errors are built bare, wrapped, or with misleading words,
 * so that a lookup by text instead of by kind would fail.
 */
#include "server/core/http_replies.h"

#include <gtest/gtest.h>

#include "agents/agent_store.h"
#include "departments/department_store.h"
#include "httpserver/response.h"
#include "store/database.h"
#include "store/store.h"

namespace velmar::server {
namespace {

// A kind picks the status wherever it sits in the chain of causes; words in
// a text never do.
TEST(StoreErrorStatus, TheKindTablePicksTheStatus) {
  // Used bare and as the cause of another error, to show that wrapping does not change the status.
  const base::Error not_found = base::Error::Of(store::kErrAgentTaskNotFound);
  const struct {
    const char* name;
    base::Error err;
    // In rows whose kind is listed this differs from want, so a pass proves that the table was
    // used and not the fallback. Only the two rows without a kind expect it back, 500 and 400.
    int otherwise;
    int want;
  } cases[] = {
      {"not found", not_found, 500, 404},
      {"wrapped not found", base::Error::Wrap("store: get active run task x", not_found), 500, 404},
      {"no rows", base::Error::Wrap("load", base::Error::Of(store::kErrNoRows)), 500, 404},
      {"words only", base::Error::New("driver: relation \"x\" not found"), 500, 500},
      {"outage", base::Error::Of(store::kErrUnreachable, "connection refused"), 404, 503},
      {"outage wrapping a not-found text", base::Error::Wrap("task not found", base::Error::Of(store::kErrUnreachable)),
       404, 503},
      {"bad input", base::Error::Of(store::kErrInvalidInput, "store: x required"), 500, 400},
      {"transition", base::Error::Of(store::kErrInvalidAgentTaskTransition, "no"), 400, 409},
      {"unknown kind keeps the caller's status", base::Error::New("boom"), 400, 400},
  };
  for (const auto& c : cases) EXPECT_EQ(StoreErrorStatus(c.err, c.otherwise), c.want) << c.name;
}

// Each kind answers the status and text its routes promise, wrapped or not;
// the prefix the caller gives only words an error of no listed kind.
TEST(WriteStoreError, EveryKindAnswersTheStatusAndTextOfItsRoutes) {
  const struct {
    const char* name;
    base::Error err;
    // Listed kinds must ignore it: the NUL row passes "x: " and the brain page row "brain page
    // get: ", and neither shows up in the expected body.
    std::string_view prefix;
    int want_status;
    // Ends in the newline that WriteError adds to the message.
    std::string want_body;
  } cases[] = {
      {"required field", store::RequiredError("issue", "title"), "", 400, "bad request: store: issue title required\n"},
      {"text holding a NUL", base::Error::Wrap("store: create goal", base::Error::Of(store::kErrTextHoldsNul)),
       "x: ", 400, "bad request: store: create goal: store: text holds a NUL byte\n"},
      {"invalid cron", base::Error::Of(store::kErrInvalidCron, "store: invalid cron expression: bad field"), "", 400,
       "store: invalid cron expression: bad field\n"},
      {"agent task transition", base::Error::Of(store::kErrInvalidAgentTaskTransition, "store: no"), "", 409,
       "store: no\n"},
      {"queued turn already running", base::Error::Of(store::kErrTurnQueueAlreadyProcessing), "", 409,
       "{\"error\":\"already_processing\"}\n"},
      {"agent task not found", base::Error::Wrap("load", base::Error::Of(store::kErrAgentTaskNotFound)), "", 404,
       "load: store: agent task not found\n"},
      {"brain page", base::Error::Of(store::kErrBrainPageNotFound), "brain page get: ", 404, "brain page not found\n"},
      {"issue", base::Error::Of(store::kErrIssueNotFound), "", 404, "not found\n"},
      {"goal", base::Error::Of(store::kErrGoalNotFound), "", 404, "not found\n"},
      {"lesson", base::Error::Of(store::kErrLessonNotFound), "", 404, "not found\n"},
      {"routine", base::Error::Of(store::kErrRoutineNotFound), "", 404, "not found\n"},
      {"queued turn", base::Error::Of(store::kErrTurnQueueNotFound), "", 404, "not found\n"},
      {"department", base::Error::Wrap("departments: load", base::Error::Of(departments::kErrDepartmentNotFound)),
       "internal error: ", 404, "department not found\n"},
      {"agent", base::Error::Of(agents::kErrAgentNotFound), "internal error: ", 404, "agent not found\n"},
      {"no kind, the default words", base::Error::New("disk full"), "internal error: ", 500,
       "internal error: disk full\n"},
      {"no kind, the store's text alone", base::Error::New("disk full"), kStoreTextOnly, 500, "disk full\n"},
      {"no kind, a step's words", base::Error::New("disk full"), "brain page create: ", 500,
       "brain page create: disk full\n"},
      {"not-found words without the kind", base::Error::New("agent not found"), "internal error: ", 500,
       "internal error: agent not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new writer for each case, so no status, header or body carries over from the row before.
    httpserver::ResponseWriter rw;
    // Rows that expect 500 also pass the check in WriteError that swaps in the outage reply when
    // store::DatabaseReachable() is false, so they rely on it being true in this test.
    WriteStoreError(rw, c.err, c.prefix);
    EXPECT_EQ(rw.Status(), c.want_status);
    EXPECT_EQ(rw.Body(), c.want_body);
    // Holds even for the already_processing row: its body is JSON text, but it goes out through
    // WriteError like the others.
    EXPECT_EQ(rw.Header().Get("Content-Type"), "text/plain; charset=utf-8");
    // Both functions look up the same table, and the default of 500 matches what WriteStoreError
    // answers for an unlisted kind, so the two must agree on every row.
    EXPECT_EQ(StoreErrorStatus(c.err), c.want_status);
  }

  // The outage answers the client to come back, without the driver's text.
  httpserver::ResponseWriter rw;
  // The outer text says "issue not found" and the cause says "refused"; the kind of the cause
  // decides, so the reply is 503 and not 404, and neither text reaches the body.
  WriteStoreError(rw, base::Error::Wrap("issue not found", base::Error::Of(store::kErrUnreachable, "refused")));
  EXPECT_EQ(rw.Status(), 503);
  EXPECT_EQ(rw.Body(), "{\"error\":\"database_unavailable\"}\n");
  // Set only by the outage reply, so it also shows that the answer did not take the plain error
  // path.
  EXPECT_EQ(rw.Header().Get("Retry-After"), "5");
}

}  // namespace
}  // namespace velmar::server
