/*
 * Exercises the agent routes at two levels. Plain tests drive the parsers, the matching of older
 * turns, the merging of interrupted turns and the agent JSON with tables of inputs. Fixture tests
 * seed stores backed by a database, start a front door and compare the replies to authenticated
 * requests. Data is seeded before the server is started in each of these, except for changes a
 * test makes between requests. Short sleeps separate run start times wherever an expected order
 * depends on them. The tests also cover functions used elsewhere: outcome classification, recovery
 * of orphaned and stale runs, and usage backfill.
 */
#include "server/turns/agent_run_routes.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "clirunner/failure.h"
#include "server/domain_services.h"
#include "server/server_test_fixture.h"
#include "server/turns/agent_runs.h"
#include "server/turns/turn_path_test_fixture.h"

namespace velmar::server::turns {
namespace {

using namespace std::chrono_literals;
using testing::FrontDoor;

// Covers the accepted spellings, the surrounding spaces and the edges of each range for the five
// query parsers.
TEST(AgentRunQueries, ParsingTables) {
  struct StatusCase {
    std::string text;
    std::vector<std::string> want;
    bool invalid;
  };
  // The trailing comma in "running," yields an empty item, which is refused like the unknown word
  // "done".
  const std::vector<StatusCase> statuses = {
      {"", {"queued", "running", "streaming"}, false},
      {" active ", {"queued", "running", "streaming"}, false},
      {"all", {}, false},
      {"running, failed", {"running", "failed"}, false},
      {"streaming", {"streaming"}, false},
      {"running,", {}, true},
      {"done", {}, true},
  };
  for (const StatusCase& c : statuses) {
    SCOPED_TRACE("status " + c.text);
    ParsedRunStatuses got = ParseAgentRunStatuses(c.text);
    EXPECT_EQ(got.invalid, c.invalid);
    // The list is compared for accepted input only, since callers ignore it when invalid is set.
    if (!c.invalid) {
      EXPECT_EQ(got.statuses, c.want);
    }
  }
  const std::vector<std::pair<std::string, std::optional<std::string>>> sorts = {
      {"", "started_at_desc"}, {" started_at_asc", "started_at_asc"}, {"status", "status"}, {"newest", std::nullopt}};
  for (const auto& [text, want] : sorts) EXPECT_EQ(ParseAgentRunSort(text), want) << text;
  // The turn id may be empty, as in "legacy:5:", but the second colon is required; times of zero
  // or below are refused.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cursors = {{"legacy:5:t", 5},
                                                                               {"legacy:5:", 5},
                                                                               {"legacy:0:t", std::nullopt},
                                                                               {"legacy:-3:t", std::nullopt},
                                                                               {"legacy:5", std::nullopt},
                                                                               {"other:5:t", std::nullopt},
                                                                               {"legacy:x:t", std::nullopt}};
  for (const auto& [text, want] : cursors) EXPECT_EQ(ParseLegacyRunCursor(text), want) << text;
  // The two dates differ by 123456789 ns, which shows that the fraction is kept to the nanosecond
  // and that "+00:00" means the same as "Z". Here "1" is a plain Unix nanosecond count.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> befores = {
      {"1", 1},
      {"2024-01-02T03:04:05Z", 1704164645'000'000'000},
      {"2024-01-02T03:04:05.123456789+00:00", 1704164645'123'456'789},
      {"0", std::nullopt},
      {"yesterday", std::nullopt}};
  for (const auto& [text, want] : befores) EXPECT_EQ(ParseHistoryBefore(text), want) << text;
  // Out-of-range limits give the default and are not clamped: 200 is accepted, while 201 gives 30.
  const std::vector<std::pair<std::string, int>> limits = {{"0", 30}, {" 5 ", 5}, {"200", 200}, {"201", 30}, {"x", 30}};
  for (const auto& [text, want] : limits) EXPECT_EQ(ParseSessionLimit(text), want) << text;
}

// Checks first how a stop reason becomes a status and error, then which stored run is accepted for
// a turn and what changes in it.
TEST(AgentRunQueries, LegacyTurnsAndTheirMatchingRuns) {
  struct StopCase {
    std::string stop_reason, status, error;
  };
  // The reason " Error " shows that case and spaces are ignored when matching but kept in the
  // stored error; cancelled and completed turns get no error text.
  const std::vector<StopCase> stops = {
      {"max_iterations", "failed", "max_iterations"},
      {" Error ", "failed", " Error "},
      {"user_interrupt", "cancelled", ""},
      {"end_turn", "completed", ""},
  };
  for (const StopCase& c : stops) {
    store::Turn t{.id = "t1", .agent_id = "a", .stop_reason = c.stop_reason, .created_at = 7};
    store::AgentRun r = LegacyTurnAsAgentRun(t);
    EXPECT_EQ(r.status, c.status) << c.stop_reason;
    EXPECT_EQ(r.error, c.error);
    // Built from the creation time 7 and the turn id t1, the form that ParseLegacyRunCursor reads
    // back.
    EXPECT_EQ(r.id, "legacy:7:t1");
    EXPECT_EQ(r.source, "legacy_turn");
  }
  // A large base time, so that the negative offsets below still give positive timestamps.
  const int64_t created = 1'000'000'000'000'000'000;
  store::Turn turn{.id = "t",
                   .workspace_id = "w",
                   .agent_id = "a",
                   .input = "hi",
                   .output = "answer",
                   .stop_reason = "end_turn",
                   .input_tokens = 3,
                   .output_tokens = 4,
                   .created_at = created};
  const int64_t sec = 1'000'000'000;
  struct Run {
    std::string input, status;
    int64_t started_offset_seconds;
    std::optional<int64_t> completed_offset_seconds;  // none: still open
  };
  struct MatchCase {
    std::string name;
    std::vector<Run> runs;
    std::vector<bool> want_taken;
  };
  // The window of 300 s includes its edge on both sides, so 300 matches and 301 does not. An open
  // run may have started 900 s earlier, because only a late start rules it out. Of the two runs in
  // the last row, the gaps are 100 s and 1 s, so the second is flagged.
  const std::vector<MatchCase> matches = {
      {"completed 300 s after", {{"hi", "completed", 0, 300}}, {true}},
      {"completed 300 s before", {{"hi", "completed", -400, -300}}, {true}},
      {"completed 301 s after", {{"hi", "completed", 0, 301}}, {false}},
      {"cancelled run, turn stopped end_turn", {{"hi", "cancelled", -5, 1}}, {true}},
      {"failed run with other token counts", {{"hi", "failed", -5, 0}}, {true}},
      {"still running, started before", {{"hi", "running", -900, std::nullopt}}, {true}},
      {"still running, started long after", {{"hi", "running", 301, std::nullopt}}, {false}},
      {"another input", {{"hello", "completed", -5, 0}}, {false}},
      {"the nearest of two", {{"hi", "completed", -200, -100}, {"hi", "completed", -5, 1}}, {false, true}},
  };
  for (const MatchCase& c : matches) {
    SCOPED_TRACE(c.name);
    std::vector<store::AgentRun> runs;
    for (const Run& r : c.runs) {
      // A failed run gets 9 input tokens while the turn has 3, to show that differing token counts
      // do not prevent a match.
      runs.push_back(
          store::AgentRun{.id = "r" + std::to_string(runs.size()),
                          .workspace_id = "w",
                          .agent_id = "a",
                          .source = "user",
                          .status = r.status,
                          .input = r.input,
                          .input_tokens = r.status == "failed" ? 9 : 3,
                          .output_tokens = 4,
                          .started_at = created + r.started_offset_seconds * sec,
                          .completed_at = r.completed_offset_seconds
                                              ? std::optional<int64_t>(created + *r.completed_offset_seconds * sec)
                                              : std::nullopt});
    }
    // Passed in empty on purpose: the function grows it to one flag per run, which the comparison
    // with want_taken below depends on.
    std::vector<bool> taken;
    const bool backed = LegacyTurnBackedByAgentRun(runs, taken, LegacyTurnAsAgentRun(turn));
    // The return value must be true exactly when some run is expected to be flagged.
    EXPECT_EQ(backed, std::find(c.want_taken.begin(), c.want_taken.end(), true) != c.want_taken.end());
    EXPECT_EQ(taken, c.want_taken);
    // Only the flagged run receives the turn's output; the runs start with none, so the others
    // must still be empty.
    for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].output, c.want_taken[i] ? "answer" : "") << i;
    // A run backs one turn: the same turn again finds no second run.
    if (c.runs.size() == 1) {
      EXPECT_FALSE(LegacyTurnBackedByAgentRun(runs, taken, LegacyTurnAsAgentRun(turn)));
    }
  }
}

// Status and kind are decided separately. In the wrapped case the cause is a cancellation, so the
// status is cancelled, while the kind is still the runner's own "timeout". A plain error has no
// kind.
TEST(AgentRunQueries, RunOutcomeKinds) {
  struct Case {
    std::string name;
    base::Error err;
    std::string status, kind;
  };
  const std::vector<Case> cases = {
      {"none", base::Error(), "completed", ""},
      {"cancelled", base::Error::Of(base::kErrCanceled), "cancelled", "cancelled"},
      {"deadline", base::Error::Of(base::kErrDeadlineExceeded), "failed", "timeout"},
      {"coding runner",
       clirunner::FailureError{.provider = "claude", .kind = "auth_required", .detail = "claude x"}.ToError(), "failed",
       "auth_required"},
      {"wrapped coding runner",
       base::Error::Wrap("turn", clirunner::FailureError{.provider = "codex",
                                                         .kind = "timeout",
                                                         .detail = "codex t",
                                                         .cause = base::Error::Of(base::kErrCanceled)}
                                     .ToError()),
       "cancelled", "timeout"},
      {"plain", base::Error::New("boom"), "failed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRunOutcome o = AgentRunOutcomeFor(c.err);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.error_kind, c.kind);
  }
}

// Gives each test its own front door with a database, plus an agent store in that door's workspace
// directory. Tests seed data through deps() and call Start() themselves before the first request.
class AgentRunRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    door_ = std::make_unique<FrontDoor>(testing::FrontDoorOptions{.with_database = true});
    auto agents = agents::NewStore(agents::AgentsDir(door_->deps().workspace));
    ASSERT_TRUE(agents.ok());
    agent_store_ = std::move(*agents);
    // The services get a plain pointer, so ownership stays with the fixture. Members are destroyed
    // in reverse order, which is why agent_store_ is declared before door_.
    door_->deps().agent_store = agent_store_.get();
    ws_ = door_->deps().CurrentWorkspaceID();
  }
  // Creates a run in the wanted state. A run is started as queued or running; any other status is
  // reached by finishing it, and the finished record is returned.
  store::AgentRun Run(const std::string& agent, const std::string& status, const std::string& input = "in") {
    auto r = door_->deps().agent_run_store->Start(
        base::Context(),
        {.workspace_id = ws_, .agent_id = agent, .status = status == "queued" ? "queued" : "running", .input = input});
    EXPECT_TRUE(r.ok());
    if (status != "queued" && status != "running") {
      auto f = door_->deps().agent_run_store->Finish(base::Context(), r->id, {.status = status});
      EXPECT_TRUE(f.ok());
      return *f;
    }
    return *r;
  }
  // Shortens a listing to "status:input" strings in reply order. A body that is not a JSON array
  // is returned whole as the single element, so error texts can be compared in the same table as
  // listings.
  std::vector<std::string> Statuses(const std::string& query, int* status = nullptr) {
    auto resp = door_->Do("GET", "/v1/agents/a/runs" + query, door_->Auth());
    EXPECT_TRUE(resp.ok());
    if (status) *status = resp->status;
    std::vector<std::string> out;
    auto j = base::ParseJson(resp->body);
    if (!j.ok() || !j->is_array()) {
      out.push_back(resp->body);
      return out;
    }
    for (const auto& r : *j) out.push_back(r["status"].get<std::string>() + ":" + r["input"].get<std::string>());
    return out;
  }

  std::unique_ptr<agents::Store> agent_store_;  // outlives the front door
  std::unique_ptr<FrontDoor> door_;
  std::string ws_;
};

TEST_F(AgentRunRoutesTest, RunsListingFiltersSortsPagesAndMergesLegacyTurns) {
  Run("a", "completed", "c1");
  // Keeps the start times apart, so that the order by time does not have to be settled by the ids.
  std::this_thread::sleep_for(2ms);
  Run("a", "running", "r1");
  std::this_thread::sleep_for(2ms);
  Run("a", "queued", "q1");
  std::this_thread::sleep_for(2ms);
  Run("a", "failed", "f1");
  std::this_thread::sleep_for(2ms);
  Run("a", "cancelled", "x1");
  // Has the same workspace but another agent, so it must not appear in any listing of agent a.
  Run("b", "running", "other agent");
  // The turn records of a cancelled turn (its model stopped with end_turn)
  // and of a turn whose run is still being closed: each is its run, once.
  for (const std::string input : {"x1", "r1"}) {
    ASSERT_TRUE(
        door_->deps()
            .turn_store
            ->Append(base::Context(), {.workspace_id = ws_, .agent_id = "a", .input = input, .stop_reason = "end_turn"})
            .ok());
  }
  // A legacy turn equal to the completed run (merged) and one of its own.
  ASSERT_TRUE(
      door_->deps()
          .turn_store
          ->Append(
              base::Context(),
              {.workspace_id = ws_, .agent_id = "a", .input = "c1", .output = "from turn", .stop_reason = "end_turn"})
          .ok());
  // Has no run with the same input, so it is listed as a run of its own, failed because of its
  // stop reason, and is the newest entry.
  ASSERT_TRUE(door_->deps()
                  .turn_store
                  ->Append(base::Context(),
                           {.workspace_id = ws_, .agent_id = "a", .input = "old", .stop_reason = "max_iteration"})
                  .ok());
  door_->Start();
  struct Case {
    std::string query;
    int status;
    std::vector<std::string> want;
  };
  // Order of creation is c1, r1, q1, f1, x1, then the turn "old". The default filter shows active
  // runs, newest first. Sorting by status puts queued before running, then failed, cancelled and
  // completed, with the newest first inside a status. Status is checked before sort, so a request
  // with both wrong reports the status.
  const std::vector<Case> cases = {
      {"", 200, {"queued:q1", "running:r1"}},
      {"?status=all", 200, {"failed:old", "cancelled:x1", "failed:f1", "queued:q1", "running:r1", "completed:c1"}},
      // The cancelled run is filtered out; its turn still is not a run.
      {"?status=completed", 200, {"completed:c1"}},
      {"?status=running,failed&sort=started_at_asc", 200, {"running:r1", "failed:f1", "failed:old"}},
      {"?status=all&sort=status",
       200,
       {"queued:q1", "running:r1", "failed:old", "failed:f1", "cancelled:x1", "completed:c1"}},
      // The newest two of each source, merged, then cut: the unmatched legacy
      // copy of c1 shows because c1 itself was cut from the runs.
      {"?status=all&limit=2", 200, {"failed:old", "completed:c1"}},
      {"?status=running,", 400, {"invalid status\n"}},
      {"?status=bogus&sort=newest", 400, {"invalid status\n"}},
      {"?sort=newest", 400, {"invalid sort\n"}},
      {"?before=nope", 500, {"store: agent run not found\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    int status = 0;
    EXPECT_EQ(Statuses(c.query, &status), c.want);
    EXPECT_EQ(status, c.status);
  }
  // The merged run shows the turn's output; paging by a run id.
  auto all = base::ParseJson(door_->Do("GET", "/v1/agents/a/runs?status=all", door_->Auth())->body).value();
  // Index 5 is c1, the oldest entry. Its run had no output, so it took over the text of the
  // matching turn.
  EXPECT_EQ(all[5]["output"], "from turn");
  const std::string f1 = all[2]["id"];
  // Before f1 there are q1, r1 and c1. All turns were appended after f1 started, so the cursor's
  // time keeps them out too, and c1 is listed without a partner.
  EXPECT_EQ(Statuses("?status=all&before=" + f1),
            (std::vector<std::string>{"queued:q1", "running:r1", "completed:c1"}));
  // The first entry is the unmatched turn, whose id carries its time. Paging before it leaves the
  // five runs; the turn itself is excluded, and the three older turns are hidden behind their
  // runs.
  const std::string legacy = all[0]["id"];
  EXPECT_EQ(legacy.rfind("legacy:", 0), 0u);
  EXPECT_EQ(Statuses("?status=all&before=" + legacy).size(), 5u);
}

TEST_F(AgentRunRoutesTest, ChatEventsAndHistory) {
  auto& chats = *door_->deps().chat_event_store;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto e = chats.Append(base::Context(), {.workspace_id = ws_,
                                            .agent_id = "a",
                                            .type = "turn.completed",
                                            .payload = "{\"n\":" + std::to_string(i) + "}"});
    ASSERT_TRUE(e.ok());
    ids.push_back(e->id);
  }
  // Five more than the default of 50, so that a reply of 50 proves the limit was applied and did
  // not just return everything.
  for (int i = 0; i < 55; ++i) {
    ASSERT_TRUE(
        door_->deps()
            .turn_store->Append(base::Context(), {.workspace_id = ws_, .agent_id = "a", .input = std::to_string(i)})
            .ok());
  }
  door_->Start();
  struct Case {
    std::string target;
    int status;
    std::string body_prefix;
    int count;  // array length, -1 for errors
  };
  // The event named by since_id is itself excluded, which leaves two of three. A history limit of
  // 500 gives 50, because values above 200 fall back to the default. Unknown agents get an empty
  // list and not 404, since these two routes do not load the agent.
  const std::vector<Case> cases = {
      {"/v1/agents/a/chat-events", 200, "[", 3},
      {"/v1/agents/a/chat-events?since_id=" + ids[0], 200, "[", 2},
      {"/v1/agents/a/chat-events?before=" + ids[2] + "&limit=1", 200, "[", 1},
      {"/v1/agents/a/chat-events?before=x&since_id=y", 500,
       "store: chat event before_id and since_id are mutually exclusive\n", -1},
      {"/v1/agents/nobody/chat-events", 200, "[]\n", 0},
      {"/v1/agents/a/history?limit=500", 200, "[", 50},
      {"/v1/agents/a/history?limit=5", 200, "[", 5},
      {"/v1/agents/a/history?before=1", 200, "[]\n", 0},
      {"/v1/agents/a/history?before=2100-01-01T00:00:00Z&limit=3", 200, "[", 3},
      {"/v1/agents/a/history?before=word", 400, "invalid before cursor\n", -1},
      {"/v1/agents/nobody/history", 200, "[]\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto resp = door_->Do("GET", c.target, door_->Auth());
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body.rfind(c.body_prefix, 0), 0u) << resp->body;
    // Error bodies are plain text, so only list replies are parsed and counted.
    if (c.count >= 0) {
      EXPECT_EQ(base::ParseJson(resp->body).value().size(), static_cast<size_t>(c.count));
    }
  }
  // History is oldest first: the newest five, in order.
  auto five = base::ParseJson(door_->Do("GET", "/v1/agents/a/history?limit=5", door_->Auth())->body).value();
  // Of the inputs 0 to 54 the newest five are 50 to 54, returned in ascending order; the keys of a
  // turn's JSON start with a capital.
  EXPECT_EQ(five[0]["Input"], "50");
  EXPECT_EQ(five[4]["Input"], "54");
}

// Walks through the repairs in sequence: runs left open, then missing token counts, then a run
// with an old heartbeat.
TEST_F(AgentRunRoutesTest, StartUpRepairsOrphanedRunsAndBackfillsUsage) {
  store::AgentRun active = Run("a", "running");
  store::AgentRun queued = Run("b", "queued");
  store::AgentRun done = Run("a", "completed");
  auto& chats = *door_->deps().chat_event_store;
  // The event names the completed run and carries its usage; the run itself was finished without
  // token counts, so the backfill has something to add.
  ASSERT_TRUE(
      chats
          .Append(base::Context(), {.workspace_id = ws_,
                                    .agent_id = "a",
                                    .type = "turn.completed",
                                    .payload = R"({"run_id":")" + done.id +
                                               R"(","summary":{"Usage":{"input_tokens":11,"output_tokens":7}}})"})
          .ok());
  auto* runs = door_->deps().agent_run_store.get();
  // Both the running and the queued run are closed, the completed one is not. The second call
  // returns 0, which shows that the repair can be repeated without effect.
  EXPECT_EQ(RecoverOrphanedAgentRuns(base::Context(), runs, &chats, ws_), 2);
  EXPECT_EQ(RecoverOrphanedAgentRuns(base::Context(), runs, &chats, ws_), 0);
  // These copies were taken before the repair and still hold the old status, so each run is read
  // again by id.
  for (const store::AgentRun& r : {active, queued}) {
    auto got = runs->Get(base::Context(), r.id).value();
    EXPECT_EQ(got.status, "failed");
    EXPECT_EQ(got.error_kind, "orphaned");
    EXPECT_EQ(got.error, kOrphanedRunError);
    auto timeline = chats.List(base::Context(), {.workspace_id = ws_, .agent_id = r.agent_id}).value();
    ASSERT_FALSE(timeline.empty());
    // Agent a also has the earlier turn.completed event; finding turn.failed at index 0 shows that
    // the list starts with the newest.
    EXPECT_EQ(timeline[0].type, "turn.failed");
    EXPECT_EQ(timeline[0].source, "system");
    EXPECT_EQ(base::ParseJson(timeline[0].payload).value()["run_id"], r.id);
  }
  // One run is filled, with 11 and 7 taken from the event's usage.
  EXPECT_EQ(BackfillAgentRunUsageFromChatEvents(base::Context(), runs, &chats, ws_), 1);
  auto filled = runs->Get(base::Context(), done.id).value();
  EXPECT_EQ(filled.input_tokens, 11);
  EXPECT_EQ(filled.output_tokens, 7);

  // A run whose heartbeat stopped, of an agent that is not busy.
  store::AgentRun stale = Run("c", "running");
  std::this_thread::sleep_for(20ms);
  // The 20 ms sleep exceeds the 5 ms threshold, so the run counts as stale. The error below says
  // "0s" because the threshold is shown in whole seconds.
  EXPECT_EQ(RecoverStaleAgentRuns(base::Context(), AgentRunServicesOf(door_->deps()), std::chrono::milliseconds(5)), 1);
  auto closed = runs->Get(base::Context(), stale.id).value();
  EXPECT_EQ(closed.status, "failed");
  EXPECT_EQ(closed.error_kind, "stale_heartbeat");
  EXPECT_EQ(closed.error, "agent run heartbeat stale for more than 0s");
}

// Reads a long session, refuses to restart an archived agent, then restarts the live one and reads
// its session again.
TEST_F(AgentRunRoutesTest, SessionAndRestart) {
  auto& store = *door_->deps().agent_store;
  agents::CreateOptions opts;
  opts.name = "Ann";
  auto agent = store.Create(opts);
  ASSERT_TRUE(agent.ok());
  agent->session_id = "old-session";
  // Update returns an error object that is false on success, hence ASSERT_FALSE. The stored id is
  // what the restart must later report as the previous session.
  ASSERT_FALSE(store.Update(*agent));
  auto archived = store.Create(opts);
  ASSERT_TRUE(store.Archive(archived->id).ok());
  auto runner = testing::RegisterScripted(*door_->deps().sup, agent->id, door_->deps().bus);
  for (int i = 0; i < 40; ++i) runner->transcript.push_back(runtime::Message::UserText("m" + std::to_string(i)));
  int registrations = 0;
  // Registers a fresh runner with an empty transcript and counts the calls. It does not give the
  // agent a session id, which the checks after the restart depend on.
  door_->deps().agents.register_one = [&](const base::Context&, const std::string& id) {
    ++registrations;
    auto r = std::make_shared<testing::ScriptedRunner>();
    runtime::TenantContext t;
    t.id = id;
    return door_->deps().sup->Register(t, r, {});
  };
  door_->Start();

  auto session = base::ParseJson(door_->Do("GET", "/v1/agents/" + agent->id + "/session?limit=0", door_->Auth())->body);
  ASSERT_TRUE(session.ok());
  EXPECT_EQ((*session)["messages"].size(), 30u);
  // A limit of 0 means the default of 30, so of the messages m0 to m39 the last thirty remain and
  // the first shown is m10.
  EXPECT_EQ((*session)["messages"][0]["content"][0]["text"], "m10");
  EXPECT_EQ(door_->Do("GET", "/v1/agents/nobody/session", door_->Auth())->status, 404);

  auto refused = door_->Do("POST", "/v1/agents/" + archived->id + "/session/restart", door_->Auth());
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->body, "agent is archived; restore before restarting session\n");
  // The archived agent must be refused before anything is registered.
  EXPECT_EQ(registrations, 0);

  auto restarted = door_->Do("POST", "/v1/agents/" + agent->id + "/session/restart", door_->Auth());
  ASSERT_EQ(restarted->status, 200) << restarted->body;
  auto j = base::ParseOrderedJson(restarted->body).value();
  EXPECT_EQ(j["previous_session_id"], "old-session");
  // The registration callback set no session id, so the stored one is still empty and the key is
  // left out of the reply.
  EXPECT_FALSE(j.contains("current_session_id"));
  EXPECT_EQ(j["restarted"], true);
  EXPECT_EQ(j["agent"]["id"], agent->id);
  EXPECT_EQ(j["agent"]["name"], "Ann");
  EXPECT_TRUE(j["agent"]["allowed_mcp_servers"].is_null());
  EXPECT_EQ(registrations, 1);
  EXPECT_EQ(store.Load(agent->id)->session_id, "");
  auto null_session = base::ParseJson(door_->Do("GET", "/v1/agents/" + agent->id + "/session", door_->Auth())->body);
  // The new runner has an empty transcript and no interrupted run exists, so messages is null and
  // not an empty array.
  EXPECT_TRUE((*null_session)["messages"].is_null());
}

namespace {

// Starts from a user message to get a text block, then overwrites the role, so the same helper
// makes assistant messages.
runtime::Message Stamped(std::string_view role, std::string text, int64_t millis) {
  runtime::Message m = runtime::Message::UserText(std::move(text));
  m.role = std::string(role);
  m.created_at = millis;
  return m;
}

// Times are given in milliseconds and stored in nanoseconds. A completed_ms of 0 leaves
// completed_at unset, which makes the run still open.
store::AgentRun ClosedRun(std::string input, std::string status, int64_t started_ms, int64_t completed_ms,
                          std::string error = "", std::string kind = "") {
  store::AgentRun r;
  r.input = std::move(input);
  r.status = std::move(status);
  r.error = std::move(error);
  r.error_kind = std::move(kind);
  r.started_at = started_ms * 1'000'000 + 123;  // the sub-millisecond part is cut
  if (completed_ms > 0) r.completed_at = completed_ms * 1'000'000;
  return r;
}

// Each message as "role/source:text@millis".
std::vector<std::string> Shown(const std::vector<runtime::Message>& messages) {
  std::vector<std::string> out;
  for (const runtime::Message& m : messages) {
    std::string text = m.content.empty() ? "" : m.content[0].text;
    out.push_back(m.role + (m.source.empty() ? "" : "/" + m.source) + ":" + text + "@" + std::to_string(m.created_at));
  }
  return out;
}

}  // namespace

TEST(InterruptedTurns, MergedByTimeAfterTheirUserMessage) {
  const std::vector<runtime::Message> session = {
      Stamped("user", "first", 1000), Stamped("assistant", "answer one", 1001), Stamped("user", "second", 3000),
      Stamped("assistant", "answer two", 3001), Stamped("user", "kept by the runner", 5000)};
  // Listed out of time order, to show that the merge sorts them. Completed, put-back, not-started
  // and open runs must all be left out.
  const std::vector<store::AgentRun> runs = {
      ClosedRun("stopped", "cancelled", 4000, 4100, "context canceled", "cancelled"),
      ClosedRun("cut off", "failed", 2000, 2500, "server restarted while run was active", "orphaned"),
      ClosedRun("done", "completed", 1500, 1600),
      ClosedRun("queued again", "failed", 1700, 1800, kPutBackRunError, "shutdown"),
      ClosedRun("not ready", "failed", 1700, 1800, kNotStartedRunError, "not_started"),
      ClosedRun("still running", "running", 1900, 0),
      ClosedRun("kept by the runner", "failed", 5000, 5200, "boom"),
      ClosedRun("last", "failed", 6000, 6100, "provider down"),
  };
  // "cut off" started at 2000 and is written before the message of 3000, "stopped" before that of
  // 5000, and "last" after the end. The run "kept by the runner" started in the same millisecond
  // as the message holding its text, so it is not added a second time.
  EXPECT_EQ(Shown(MergeInterruptedTurns(session, runs)),
            (std::vector<std::string>{
                "user:first@1000",
                "assistant:answer one@1001",
                "user:cut off@2000",
                "assistant/turn_failed:server restarted while run was active@2500",
                "user:second@3000",
                "assistant:answer two@3001",
                "user:stopped@4000",
                "assistant/turn_cancelled:context canceled@4100",
                "user:kept by the runner@5000",
                "user:last@6000",
                "assistant/turn_failed:provider down@6100",
            }));
  // An empty session: only the cut-off turns; no runs: the session untouched.
  EXPECT_EQ(Shown(MergeInterruptedTurns({}, {runs[1]})),
            (std::vector<std::string>{"user:cut off@2000",
                                      "assistant/turn_failed:server restarted while run was active@2500"}));
  EXPECT_EQ(Shown(MergeInterruptedTurns(session, {})), Shown(session));
}

// Runs of several kinds are seeded in two sessions; only the cancelled and the killed turn of the
// current session may appear in the reply.
TEST_F(AgentRunRoutesTest, SessionShowsTurnsCutOffInItsSessionWithTheirOutcome) {
  auto& agents = *door_->deps().agent_store;
  agents::CreateOptions opts;
  opts.name = "Kim";
  auto agent = agents.Create(opts);
  ASSERT_TRUE(agent.ok());
  agent->session_id = "0123456789abcdef";
  ASSERT_FALSE(agents.Update(*agent));
  auto runner = testing::RegisterScripted(*door_->deps().sup, agent->id, door_->deps().bus);
  // Stamped about a minute in the past, so that both messages come before the runs started below.
  runner->transcript.push_back(Stamped("user", "hello", base::NowUnixMillis() - 60'000));
  runner->transcript.push_back(Stamped("assistant", "hi", base::NowUnixMillis() - 59'000));
  auto* runs = door_->deps().agent_run_store.get();
  auto start = [&](const std::string& input, const std::string& session) {
    auto r = runs->Start(base::Context(),
                         {.workspace_id = ws_, .agent_id = agent->id, .input = input, .session_id = session});
    EXPECT_TRUE(r.ok());
    // Puts the runs in different milliseconds, the precision at which the merge places them.
    std::this_thread::sleep_for(2ms);
    return *r;
  };
  // Left open, so the recovery below closes it as failed too. Its session id is then the one thing
  // that keeps it out of the reply.
  start("from the old session", "fedcba9876543210");
  store::AgentRun cancelled = start("reloaded mid-stream", agent->session_id);
  ASSERT_TRUE(runs->Finish(base::Context(), cancelled.id,
                           {.status = "cancelled", .error = "context canceled", .error_kind = "cancelled"})
                  .ok());
  store::AgentRun completed = start("answered", agent->session_id);
  // A completed run is not added to the session; its messages would have to come from the
  // transcript, which here does not hold them.
  ASSERT_TRUE(runs->Finish(base::Context(), completed.id, {}).ok());
  // The daemon is killed during this one; the next start closes it.
  store::AgentRun killed = start("killed mid-turn", agent->session_id);
  auto& chats = *door_->deps().chat_event_store;
  RecoverOrphanedAgentRuns(base::Context(), runs, &chats, ws_);
  door_->Start();

  auto get = [&](const std::string& query) {
    auto resp = door_->Do("GET", "/v1/agents/" + agent->id + "/session" + query, door_->Auth());
    EXPECT_TRUE(resp.ok());
    EXPECT_EQ(resp->status, 200) << resp->body;
    return base::ParseJson(resp->body).value();
  };
  auto texts = [](const base::Json& answer) {
    std::vector<std::string> out;
    if (!answer["messages"].is_array()) return out;
    for (const auto& m : answer["messages"]) {
      out.push_back(m["role"].get<std::string>() + "/" + m.value("source", "") + ":" +
                    m["content"][0].value("text", ""));
    }
    return out;
  };
  base::Json answer = get("");
  EXPECT_EQ(texts(answer), (std::vector<std::string>{
                               "user/:hello",
                               "assistant/:hi",
                               "user/:reloaded mid-stream",
                               "assistant/turn_cancelled:context canceled",
                               "user/:killed mid-turn",
                               std::string("assistant/turn_failed:") + kOrphanedRunError,
                           }));
  // Times come from the run: the message at its start, the outcome at its end.
  const auto& killed_msg = answer["messages"][4];
  EXPECT_EQ(killed_msg["created_at"].get<int64_t>(), killed.started_at / 1'000'000);
  EXPECT_GE(answer["messages"][5]["created_at"].get<int64_t>(), killed_msg["created_at"].get<int64_t>());
  // The limit counts the added messages too.
  EXPECT_EQ(texts(get("?limit=2")).front(), "user/:killed mid-turn");

  // A restarted session starts empty: the cut-off turns stay with the old one.
  agent = agents.Load(agent->id);
  agent->session_id = "00000000000000aa";
  ASSERT_FALSE(agents.Update(*agent));
  runner->transcript.clear();
  // With the transcript cleared and no run carrying the new session id, nothing is left to show
  // and the key is null.
  EXPECT_TRUE(get("")["messages"].is_null());
}

// Compares whole strings, so the order of the keys is part of the check and not just their values.
TEST(AgentToResponse, KeysInOrderAndOmissions) {
  agents::Agent a;
  a.id = "id1";
  a.name = "N";
  a.class_id = "developer";
  a.created_at = 1'700'000'000'123'456'789;
  // Set but empty, to show that the tools key is left out in this case as well as when no list is
  // set.
  a.tools = std::vector<std::string>{};
  a.session_id = "never shown";
  a.instructions_mode = "managed";
  // The session id and the instructions mode were set above but must not appear, and the fraction
  // of created_at is dropped.
  EXPECT_EQ(AgentToResponse(a),
            R"({"id":"id1","name":"N","class":"developer","system_prompt":"","created_at":"2023-11-14T22:13:20Z",)"
            R"("allowed_mcp_servers":null})");
  a.provider = "codex-cli";
  a.tools = std::vector<std::string>{"bash"};
  a.archived = true;
  a.archived_at = 1'700'000'001'000'000'000;
  a.last_active_at = 1'700'000'000'000'000'000;
  a.allowed_mcp_servers = {"fs"};
  // Once filled, the optional keys take their fixed places: provider directly after id, tools
  // after the prompt, and the archive fields after last_active_at.
  EXPECT_EQ(AgentToResponse(a),
            R"({"id":"id1","provider":"codex-cli","name":"N","class":"developer","system_prompt":"","tools":["bash"],)"
            R"("created_at":"2023-11-14T22:13:20Z","last_active_at":"2023-11-14T22:13:20Z","archived":true,)"
            R"("archived_at":"2023-11-14T22:13:21Z","allowed_mcp_servers":["fs"]})");
}

}  // namespace
}  // namespace velmar::server::turns
