/*
 * Drives the organisation routes over HTTP through a FrontDoor and checks status, body and
 * published events. The tests on the OrgRoutesTest fixture run with a database and send authorised
 * requests through Call or CallJson, while Events reads what the daemon's bus received in the
 * meantime. Some records are put straight into the stores behind the door, and the routes are then
 * asked about them. Within a test the steps depend on each other: table rows often act on the same
 * record, so a later row or check sees what earlier ones left. A separate test starts a door
 * without a database and expects 503 from the routes.
 */
#include "server/org/org_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "server/server_test_fixture.h"

namespace velmar::server::org {
namespace {

using testing::FrontDoor;

// Each test gets its own door, subscription and list of event owners, because gtest builds a new
// fixture object per test. Nothing created in one test counts in another's list sizes.
class OrgRoutesTest : public ::testing::Test {
 protected:
  OrgRoutesTest() : door_({.with_database = true}) {}
  void SetUp() override {
    // Subscribing comes before Start so that no event published by a request can precede the
    // subscription.
    events_ = door_.deps().bus->Subscribe(64);
    door_.Start();
  }
  // A transport failure is recorded with EXPECT, since ASSERT cannot be used in a function that
  // returns a value. The caller then gets a default response, and its own checks run on that
  // rather than on a missing result.
  testsupport::HttpTestResponse Call(std::string_view method, const std::string& target, std::string_view body = {}) {
    auto r = door_.Do(method, target, door_.Auth(), body);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.value_or(testsupport::HttpTestResponse{});
  }
  // Checks status and content type before parsing, so it suits only answers that carry JSON; the
  // 204 answers and the plain-text errors go through Call. A body that does not parse comes back
  // as null instead of throwing here.
  base::Json CallJson(std::string_view method, const std::string& target, std::string_view body, int want) {
    auto r = Call(method, target, body);
    EXPECT_EQ(r.status, want) << method << " " << target << ": " << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    return base::ParseJson(r.body).value_or(base::Json());
  }
  // Events of one type so far, as their payloads.
  std::vector<base::Json> Events(const std::string& type) {
    std::vector<base::Json> out;
    // Drains the subscription, so events of other types are dropped and a second call sees only
    // what arrived since the first. The loop stops as soon as nothing is queued, so the event must
    // have been published by the time the route answered.
    while (auto e = events_->TryReceive()) {
      if (e->type == type) out.push_back(base::ParseJson(e->payload.view()).value());
      // Keeps the owner of each matching event as "tenant|actor". The list is not cleared between
      // calls, so it grows over the whole test.
      if (e->type == type) tenants_.push_back(e->tenant_id + "|" + e->actor_id);
    }
    return out;
  }
  // Asks the daemon for its workspace ID, so the expected value follows the same derivation as the
  // OrgServices method instead of a copy in the test.
  std::string Workspace() { return door_.deps().CurrentWorkspaceID(); }

  FrontDoor door_;
  // Declared after door_, so it is destroyed first and the subscription is released while the door
  // still exists.
  std::shared_ptr<events::Subscription> events_;
  std::vector<std::string> tenants_;
};

// Follows one issue from creation through listing, completion and deletion. A second issue without
// a workflow gives the list filters something to leave out.
TEST_F(OrgRoutesTest, IssuesInTheDaemonsWorkspaceAndDoneAnnounced) {
  base::Json made = CallJson("POST", "/v1/issues",
                             R"({"title":"t","workspace_id":"/elsewhere","assignee_id":"a1","workflow_id":"wf-1",)"
                             R"("step_id":"s1","depends_on":[]})",
                             201);
  EXPECT_EQ(made["WorkspaceID"], Workspace());
  const std::string id = made["ID"];
  CallJson("POST", "/v1/issues", R"({"title":"other","assignee_id":"a2"})", 201);

  // Two issues exist, and only the first has assignee a1 and a workflow, so both of those filters
  // give 1. Neither is done yet, hence 0. The TRUE in capitals shows that the flag is not limited
  // to lower case.
  struct ListCase {
    const char* query;
    size_t want;
  } lists[] = {{"", 2}, {"?assignee_id=a1", 1}, {"?status=done", 0}, {"?active_workflows_only=TRUE", 1}};
  for (const ListCase& c : lists) {
    base::Json list = CallJson("GET", std::string("/v1/issues") + c.query, "", 200);
    // Accepts null as an empty list, because this check is about the count;
    // EmptyListsAnswerEmptyArrays insists on [].
    EXPECT_EQ(list.is_null() ? 0u : list.size(), c.want) << c.query;
  }

  // A change that is not "done" announces nothing; "done" announces the
  // issue with its workflow and step, as the update_issue tool does.
  CallJson("PATCH", "/v1/issues/" + id, R"({"status":"in_progress"})", 200);
  // This call also drains whatever creating the issues and the first change published, so the next
  // call covers the "done" change alone.
  EXPECT_TRUE(Events("issue.completed").empty());
  base::Json done = CallJson("PATCH", "/v1/issues/" + id, R"({"status":"done","title":""})", 200);
  EXPECT_EQ(done["Status"], "done");
  EXPECT_EQ(done["Title"], "t");  // an empty text leaves the field
  std::vector<base::Json> completed = Events("issue.completed");
  // ASSERT stops the test here when the count is wrong, since the next line indexes the first
  // element.
  ASSERT_EQ(completed.size(), 1u);
  // Both sides are compared as parsed JSON, so the order of the keys in the payload does not
  // matter.
  EXPECT_EQ(completed[0], base::Json::parse(R"({"issue_id":")" + id + R"(","step_id":"s1","workflow_id":"wf-1"})"));
  // The completion event carries neither a tenant nor an actor, which leaves only the separator.
  // The meeting deletion event differs: it names the workspace and "system".
  EXPECT_EQ(tenants_, (std::vector<std::string>{"|"}));

  struct ErrorCase {
    const char* method;
    std::string target;
    const char* body;
    int status;
    const char* text;  // nullptr: starts with "bad request: "
  } errors[] = {
      {"PATCH", "/v1/issues/missing", R"({"status":"done"})", 404, "not found\n"},
      {"PATCH", "/v1/issues/" + id, "{", 400, nullptr},
      {"PATCH", "/v1/issues/" + id, R"({"status":5})", 400, nullptr},
      {"POST", "/v1/issues", "[1]", 400, nullptr},
      {"DELETE", "/v1/issues/" + id, "", 204, ""},
      {"DELETE", "/v1/issues/" + id, "", 404, "not found\n"},
  };
  // The order of the rows matters: the malformed changes need the issue to exist, the first DELETE
  // removes it, and the same DELETE again then finds nothing and answers 404.
  for (const ErrorCase& c : errors) {
    auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    if (c.text) {
      EXPECT_EQ(r.body, c.text);
    } else {
      // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
      // the message is left open.
      EXPECT_EQ(r.body.rfind("bad request: ", 0), 0u) << r.body;
    }
  }
  EXPECT_TRUE(Events("issue.completed").empty());  // a missing issue announces nothing
}

// The same finding is posted twice. The first answers 201 with "created", the second 200 with
// "duplicate" and the ID of the issue already stored, so a repeat is a success and not an error.
TEST_F(OrgRoutesTest, ScoutFindingsNewAndDuplicate) {
  const std::string finding =
      R"({"title":"Slow query in reports","finding":"f","reason":"r","evidence":["e"],"impact":"i",)"
      R"("recommendation":"rec","confidence":0.7})";
  base::Json created = CallJson("POST", "/v1/issues/scout", finding, 201);
  EXPECT_EQ(created["created"], true);
  EXPECT_EQ(created["issue"]["WorkspaceID"], Workspace());
  base::Json duplicate = CallJson("POST", "/v1/issues/scout", finding, 200);
  EXPECT_EQ(duplicate["duplicate"], true);
  EXPECT_EQ(duplicate["issue"]["ID"], created["issue"]["ID"]);
  auto invalid = Call("POST", "/v1/issues/scout", R"({"title":"no finding"})");
  EXPECT_EQ(invalid.status, 400) << invalid.body;
}

TEST_F(OrgRoutesTest, GoalsTargetDateAndLinkedIssues) {
  base::Json goal = CallJson("POST", "/v1/goals", R"({"title":"g","target_date":"2030-01-02T03:04:05Z"})", 201);
  const std::string id = goal["ID"];
  EXPECT_EQ(goal["WorkspaceID"], Workspace());
  // The rows change the same goal in turn. The first sends no date and must still show the one
  // from creation; the second replaces it; the third must tell an explicit null from an absent
  // field.
  struct PatchCase {
    const char* body;
    base::Json want_date;
  } patches[] = {
      {R"({"title":"g2"})", "2030-01-02T03:04:05Z"},  // absent: unchanged
      {R"({"target_date":"2031-05-06T00:00:00Z"})", "2031-05-06T00:00:00Z"},
      {R"({"target_date":null})", nullptr},  // null: cleared
  };
  for (const PatchCase& c : patches) {
    base::Json g = CallJson("PATCH", "/v1/goals/" + id, c.body, 200);
    EXPECT_EQ(g["TargetDate"], c.want_date) << c.body;
  }
  EXPECT_EQ(Call("PATCH", "/v1/goals/" + id, R"({"target_date":"soon"})").status, 400);

  const std::string issue = CallJson("POST", "/v1/issues", R"({"title":"linked"})", 201)["ID"];
  EXPECT_EQ(Call("POST", "/v1/goals/" + id + "/issues", "{}").body, "issue_id required\n");
  EXPECT_EQ(Call("POST", "/v1/goals/" + id + "/issues", R"({"issue_id":")" + issue + R"("})").status, 204);
  base::Json linked = CallJson("GET", "/v1/goals/" + id + "/issues", "", 200);
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0]["ID"], issue);
  base::Json listed = CallJson("GET", "/v1/goals", "", 200);
  ASSERT_EQ(listed.size(), 1u);
  // The list of goals carries a count of linked issues, which is 1 here because the link was made
  // just above and is removed only afterwards.
  EXPECT_EQ(listed[0]["IssueCount"], 1);
  EXPECT_EQ(Call("DELETE", "/v1/goals/" + id + "/issues/" + issue).status, 204);
  EXPECT_EQ(Call("DELETE", "/v1/goals/" + id).status, 204);
  EXPECT_EQ(Call("DELETE", "/v1/goals/" + id).body, "not found\n");
  EXPECT_EQ(Call("PATCH", "/v1/goals/" + id, "{}").status, 404);
}

// Improve now: an agent without past turns learns nothing and the model is
// not asked.
TEST_F(OrgRoutesTest, ImproveNowWithoutTurnsSavesNothing) {
  // These helpers return an error that is false on success, hence ASSERT_FALSE. The directory is
  // made before the settings file is written.
  ASSERT_FALSE(base::MkdirAll(door_.home() + "/.velmar"));
  ASSERT_FALSE(base::WriteFileAtomic(door_.deps().settings_path,
                                     std::string(R"({"provider":"stub","endpoint":")") + VELMAR_DEMO_SCRIPT + "\"}"));
  base::Json j = CallJson("POST", "/v1/agents/a1/improve", "", 200);
  EXPECT_EQ(j, base::Json::parse(R"({"saved":0})"));
}

TEST_F(OrgRoutesTest, LessonsAndRoutines) {
  // The lesson is created through the store, as the lesson routes exercised here only list, change
  // and delete.
  const std::string lesson = door_.deps()
                                 .lesson_store
                                 ->Create(base::Context(), {.workspace_id = Workspace(),
                                                            .agent_id = "a",
                                                            .lesson = "test first",
                                                            .category = "habit",
                                                            .source = "manual"})
                                 .value()
                                 .id;
  // A null text means that only the status is checked. An absent and a null "active" get the same
  // message, while a value of the wrong type is also 400. The accepted row comes last and leaves
  // the lesson inactive.
  struct LessonCase {
    const char* body;
    int status;
    const char* text;
  } lessons[] = {
      {"{}", 400, "active field required\n"},
      {R"({"active":null})", 400, "active field required\n"},
      {R"({"active":"no"})", 400, nullptr},
      {R"({"active":false})", 204, ""},
  };
  for (const LessonCase& c : lessons) {
    auto r = Call("PATCH", "/v1/lessons/" + lesson, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.text) {
      EXPECT_EQ(r.body, c.text) << c.body;
    }
  }
  base::Json listed = CallJson("GET", "/v1/lessons", "", 200);
  // A lesson that was switched off stays in the list; only its Active field changes.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["Active"], false);
  EXPECT_EQ(Call("PATCH", "/v1/lessons/missing", R"({"active":true})").body, "not found\n");
  EXPECT_EQ(Call("DELETE", "/v1/lessons/" + lesson).status, 204);

  // Minute 61 is outside the cron range of 0 to 59.
  auto bad_cron = Call("POST", "/v1/routines", R"({"name":"r","agent_id":"a","cron_expr":"61 * * * *"})");
  EXPECT_EQ(bad_cron.status, 400);
  // The store's message for a bad cron expression comes without the "bad request: " prefix that
  // other refusals carry, such as the missing routine name in RefusedValuesAnswerBadRequest.
  EXPECT_EQ(bad_cron.body.rfind("store: invalid cron expression: ", 0), 0u) << bad_cron.body;
  // A time zone prefix before the five cron fields is accepted as part of the expression.
  base::Json routine =
      CallJson("POST", "/v1/routines",
               R"({"name":"r","agent_id":"a","cron_expr":"TZ=Asia/Seoul 0 9 * * *","enabled":true})", 201);
  const std::string id = routine["ID"];
  EXPECT_EQ(routine["WorkspaceID"], Workspace());
  EXPECT_EQ(routine["Enabled"], true);
  base::Json changed = CallJson("PATCH", "/v1/routines/" + id, R"({"enabled":false,"prompt":"p"})", 200);
  EXPECT_EQ(changed["Enabled"], false);
  EXPECT_EQ(changed["Prompt"], "p");
  EXPECT_EQ(Call("PATCH", "/v1/routines/" + id, R"({"cron_expr":"@bogus"})").status, 400);
  EXPECT_EQ(CallJson("GET", "/v1/routines", "", 200).size(), 1u);
  EXPECT_EQ(Call("DELETE", "/v1/routines/" + id).status, 204);
  EXPECT_EQ(Call("PATCH", "/v1/routines/" + id, "{}").body, "not found\n");
}

TEST_F(OrgRoutesTest, MeetingLimitsReadAndDelete) {
  store::ExecutiveMeetingStore& meetings = *door_.deps().meeting_store;
  // 501 is one more than the largest page, so the answer of 500 to limit=1000 shows the cap and
  // not merely the number of meetings stored.
  for (int i = 0; i < 501; ++i) {
    ASSERT_TRUE(meetings
                    .Create(base::Context(),
                            {.workspace_id = Workspace(), .chair_agent_id = "ceo", .topic = "m" + std::to_string(i)})
                    .ok());
  }
  // Without a limit the page is 50. Zero, negative numbers, words and digits with trailing text
  // are refused. A number too large for 64 bits is still a number, so it is capped at 500 like
  // 1000 is.
  struct LimitCase {
    const char* query;
    int status;
    size_t want;
  } limits[] = {
      {"", 200, 50},
      {"?limit=1", 200, 1},
      {"?limit=1000", 200, 500},
      {"?limit=0", 400, 0},
      {"?limit=-3", 400, 0},
      {"?limit=ten", 400, 0},
      {"?limit=2x", 400, 0},
      {"?limit=99999999999999999999", 200, 500},
  };
  for (const LimitCase& c : limits) {
    auto r = Call("GET", std::string("/v1/executive-meetings") + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.status == 400) {
      EXPECT_EQ(r.body, "bad request: invalid limit\n");
    } else {
      EXPECT_EQ(base::ParseJson(r.body).value().size(), c.want) << c.query;
    }
  }
  // Meetings use a lower-case "id" key, unlike the "ID" of issues, goals and routines.
  const std::string id = CallJson("GET", "/v1/executive-meetings?limit=1", "", 200)[0]["id"];
  base::Json one = CallJson("GET", "/v1/executive-meetings/" + id, "", 200);
  EXPECT_EQ(one["meeting"]["id"], id);
  EXPECT_TRUE(one.contains("reports"));
  // %20 decodes to a single space, which counts as no ID at all and gives 400, whereas an unknown
  // ID gives 404.
  EXPECT_EQ(Call("GET", "/v1/executive-meetings/%20").body, "bad request: missing meeting id\n");
  EXPECT_EQ(Call("GET", "/v1/executive-meetings/mtg-missing").status, 404);

  EXPECT_EQ(Call("DELETE", "/v1/executive-meetings/" + id).status, 204);
  std::vector<base::Json> deleted = Events("executive_meeting.deleted");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0], base::Json::parse(R"({"meeting_id":")" + id + R"("})"));
  EXPECT_EQ(tenants_, (std::vector<std::string>{Workspace() + "|system"}));
  EXPECT_EQ(Call("DELETE", "/v1/executive-meetings/" + id).status, 404);
  // The failed second deletion must publish nothing; the successful one was already drained above.
  EXPECT_TRUE(Events("executive_meeting.deleted").empty());
}

// Uses a plain TEST with its own door, because the fixture's constructor always asks for a
// database.
TEST(OrgRoutesUnavailableTest, EveryRouteAnswers503WithoutADatabase) {
  FrontDoor door;
  door.Start();
  struct Case {
    const char* method;
    const char* target;
    const char* text;
  } cases[] = {
      {"GET", "/v1/issues", "issue store unavailable"},
      {"POST", "/v1/issues", "issue store unavailable"},
      {"POST", "/v1/issues/scout", "issue store unavailable"},
      {"PATCH", "/v1/issues/x", "issue store unavailable"},
      {"DELETE", "/v1/issues/x", "issue store unavailable"},
      {"GET", "/v1/goals", "goal store unavailable"},
      {"POST", "/v1/goals", "goal store unavailable"},
      {"PATCH", "/v1/goals/x", "goal store unavailable"},
      {"DELETE", "/v1/goals/x", "goal store unavailable"},
      {"GET", "/v1/goals/x/issues", "goal store unavailable"},
      {"POST", "/v1/goals/x/issues", "goal store unavailable"},
      {"DELETE", "/v1/goals/x/issues/y", "goal store unavailable"},
      {"GET", "/v1/lessons", "lesson store unavailable"},
      {"PATCH", "/v1/lessons/x", "lesson store unavailable"},
      {"DELETE", "/v1/lessons/x", "lesson store unavailable"},
      {"POST", "/v1/agents/x/improve", "improver unavailable"},
      {"GET", "/v1/routines", "routine store unavailable"},
      {"POST", "/v1/routines", "routine store unavailable"},
      {"PATCH", "/v1/routines/x", "routine store unavailable"},
      {"DELETE", "/v1/routines/x", "routine store unavailable"},
      {"GET", "/v1/executive-meetings", "executive meeting store unavailable"},
      {"GET", "/v1/executive-meetings/x", "executive meeting store unavailable"},
      {"DELETE", "/v1/executive-meetings/x", "executive meeting store unavailable"},
  };
  for (const Case& c : cases) {
    // Every request sends "{}", which some routes would refuse with 400, for example for a missing
    // issue_id or active field. Getting 503 shows that the store is checked before the body.
    auto r = door.Do(c.method, c.target, door.Auth(), "{}");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 503) << c.method << " " << c.target;
    EXPECT_EQ(r->body, std::string(c.text) + "\n") << c.method << " " << c.target;
  }
}

// What the web UI lists is never null: an empty list is [], also the reports
// of a meeting that has none yet.
TEST_F(OrgRoutesTest, EmptyListsAnswerEmptyArrays) {
  const std::string goal = CallJson("POST", "/v1/goals", R"({"title":"g"})", 201)["ID"];
  store::ExecutiveMeetingStore& meetings = *door_.deps().meeting_store;
  const std::string meeting =
      meetings.Create(base::Context(), {.workspace_id = Workspace(), .chair_agent_id = "ceo", .topic = "t"})->id;
  // The meeting created above has no reports, which covers the nested list. Since that meeting
  // exists, the list of meetings needs a status filter that it does not match in order to be
  // empty.
  struct Case {
    std::string target;
    std::string pointer;  // where the list is in the answer ("" for the whole body)
  } cases[] = {
      {"/v1/issues", ""},
      {"/v1/lessons", ""},
      {"/v1/routines", ""},
      {"/v1/goals/" + goal + "/issues", ""},
      {"/v1/executive-meetings?status=synthesized", ""},
      {"/v1/executive-meetings/" + meeting, "/reports"},
  };
  for (const Case& c : cases) {
    base::Json answer = CallJson("GET", c.target, "", 200);
    // An empty pointer selects the whole answer. Null does not equal an empty array, so a list
    // sent as null fails here.
    EXPECT_EQ(answer[base::Json::json_pointer(c.pointer)], base::Json::array()) << c.target << ": " << answer;
  }
}

// A value the store refuses, or one outside the lists the UI offers, is the
// client's error: 400 "bad request: ..." and nothing stored.
TEST_F(OrgRoutesTest, RefusedValuesAnswerBadRequest) {
  const std::string id = CallJson("POST", "/v1/issues", R"({"title":"kept","priority":"high"})", 201)["ID"];
  // The names must match exactly: "HIGH" is refused although "high" is valid. The single accepted
  // row sets both fields at once, and its values are what the checks after the loop look for.
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;  // the answer's body for a refusal
  } cases[] = {
      {"POST", "/v1/issues", R"({"description":"no title"})", 400, "bad request: store: issue title required\n"},
      {"POST", "/v1/issues", R"({"title":"t","priority":"urgent"})", 400,
       "bad request: invalid priority \"urgent\" (want low, normal, high or critical)\n"},
      {"POST", "/v1/issues", R"({"title":"t","initial_status":"later"})", 400,
       "bad request: invalid initial_status \"later\" (want open, in_progress, review, blocked, done or cancelled)\n"},
      {"PATCH", "/v1/issues/" + id, R"({"status":"finished"})", 400,
       "bad request: invalid status \"finished\" (want open, in_progress, review, blocked, done or cancelled)\n"},
      {"PATCH", "/v1/issues/" + id, R"({"priority":"HIGH"})", 400,
       "bad request: invalid priority \"HIGH\" (want low, normal, high or critical)\n"},
      {"PATCH", "/v1/issues/" + id, R"({"status":"review","priority":"critical"})", 200, ""},
      {"POST", "/v1/goals", R"({"description":"no title"})", 400, "bad request: store: goal title required\n"},
      {"POST", "/v1/routines", R"({"agent_id":"a","cron_expr":"* * * * *"})", 400,
       "bad request: store: routine name required\n"},
  };
  for (const Case& c : cases) {
    testsupport::HttpTestResponse r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
    // The accepted change answers with the issue itself, so only refusals have a fixed text to
    // compare.
    if (c.status == 400) {
      EXPECT_EQ(r.body, c.text) << c.body;
    }
  }
  base::Json issues = CallJson("GET", "/v1/issues", "", 200);
  // Only the issue made at the start may exist; a second one would mean that a refused POST had
  // stored something.
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0]["Status"], "review");
  EXPECT_EQ(issues[0]["Priority"], "critical");
  EXPECT_EQ(CallJson("GET", "/v1/goals", "", 200), base::Json::array());
}

}  // namespace
}  // namespace velmar::server::org
