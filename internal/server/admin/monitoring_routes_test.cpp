/*
 * Exercises the monitoring routes over HTTP against a test server, with an agent store placed in
 * the server's workspace. Tests put agents and sources into the server's dependencies, call Start,
 * and then compare the JSON replies with rows they wrote directly into the stores. A second
 * fixture runs the same server without a database to reach the fallback paths.
 */
#include "server/admin/monitoring_routes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "agents/agent_store.h"
#include "agents/classes/startup.h"
#include "base/json.h"
#include "server/core/activity_ring.h"
#include "server/core/budget_tracker.h"
#include "server/server_test_fixture.h"
#include "settings/settings.h"
#include "store/egress_audit_store.h"
#include "store/turn_store.h"

namespace velmar::server::admin {
namespace {

using testing::FrontDoor;

// Provider and model default to empty, which leaves them to be filled from the settings when the
// budget route builds its rows.
agents::Agent MonitoringAgent(agents::Store& store, const std::string& name, const std::string& class_id,
                              const std::string& provider = "", const std::string& model = "") {
  agents::CreateOptions o;
  o.name = name;
  o.class_id = class_id;
  o.provider = provider;
  o.model_override = model;
  return store.Create(o).value();
}

// SetUp opens the agent store and lends it to the server as a raw pointer, while the fixture keeps
// ownership. Start is left to each test so that it can change the dependencies first.
class MonitoringRoutesTest : public ::testing::Test {
 protected:
  explicit MonitoringRoutesTest(bool with_database = true) : door_({.with_database = with_database}) {}
  void SetUp() override {
    agent_store_ = agents::NewStore(agents::AgentsDir(door_.deps().workspace)).value();
    door_.deps().agent_store = agent_store_.get();
  }
  // A failed request is recorded as a test failure and yields a blank response, so the calling
  // test can go on without handling an error.
  testsupport::HttpTestResponse Get(const std::string& target) {
    auto r = door_.Do("GET", target, door_.Auth());
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.value_or(testsupport::HttpTestResponse{});
  }
  // A body that does not parse becomes a null value, which then fails the caller's own check on
  // type or size.
  base::Json GetJson(const std::string& target) {
    testsupport::HttpTestResponse r = Get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return base::ParseJson(r.body).value_or(base::Json());
  }

  // Members are destroyed in reverse order, so the server goes away before the store it points to.
  // Swapping these two lines would leave the server with a dangling pointer during teardown.
  std::unique_ptr<agents::Store> agent_store_;
  FrontDoor door_;
};

// Covers each way the agent_id filter can turn out, including an ID that does not load, which is
// limited to "all", and no ID at all, which sees everything.
TEST_F(MonitoringRoutesTest, ToolsFollowTheAgentsScope) {
  const agents::Agent worker = MonitoringAgent(*agent_store_, "Dev", "developer");
  const agents::Agent ceo = MonitoringAgent(*agent_store_, "CEO", "ceo");
  const agents::Agent cto = MonitoringAgent(*agent_store_, "CTO", "CTO");  // executive in any case
  door_.Start();
  struct Case {
    const char* name;
    std::string query;
    std::set<std::string> scopes;
  } cases[] = {
      {"worker", "?agent_id=" + worker.id, {"all"}},
      {"CEO", "?agent_id=" + ceo.id, {"all", "ceo", "executive"}},
      {"executive", "?agent_id=" + cto.id, {"all", "executive"}},
      {"unknown id", "?agent_id=nobody", {"all"}},
      {"no agent", "", {"all", "ceo", "executive"}},
  };
  // Comparing whole sets catches both a scope that is missing and one that should have been
  // filtered out.
  for (const Case& c : cases) {
    base::Json tools = GetJson("/v1/tools" + c.query);
    ASSERT_TRUE(tools.is_array()) << c.name;
    std::set<std::string> scopes;
    for (const base::Json& t : tools) scopes.insert(t["scope"].get<std::string>());
    EXPECT_EQ(scopes, c.scopes) << c.name;
  }
  // An entry without an "available" field counts as available and must carry no reason. The flag
  // makes sure at least one unavailable entry was met; otherwise the loop could pass without
  // checking a single reason text.
  bool web_search_seen = false;
  for (const base::Json& t : GetJson("/v1/tools")) {
    if (t.value("available", true)) {
      EXPECT_FALSE(t.contains("reason")) << t.dump();
      continue;
    }
    web_search_seen = true;
    EXPECT_NE(t.value("reason", std::string()).find("BRAVE_SEARCH_API_KEY"), std::string::npos) << t.dump();
  }
  EXPECT_TRUE(web_search_seen);
}

TEST_F(MonitoringRoutesTest, BudgetRowsFromTheTurnStoreLargestFirst) {
  const agents::Agent plain = MonitoringAgent(*agent_store_, "Plain", "developer");
  const agents::Agent coder = MonitoringAgent(*agent_store_, "Coder", "developer", "codex-cli", "gpt-x");
  door_.Start();
  store::TurnStore& turns = *door_.deps().turn_store;
  const std::string ws = door_.deps().CurrentWorkspaceID();
  struct Turn {
    std::string agent;
    // Two turns for the plain agent add up to 10+5+1+1 = 17, the coder has 200 and the unknown
    // agent 40, so the expected order is 200, 40, 17, which differs from the order of insertion.
    int64_t in, out;
  } appended[] = {{plain.id, 10, 5}, {plain.id, 1, 1}, {coder.id, 100, 100}, {"gone", 40, 0}};
  for (const Turn& t : appended) {
    store::TurnAppendOptions o;
    // Must be the workspace the handler asks for, since usage is aggregated per workspace.
    o.workspace_id = ws;
    o.agent_id = t.agent;
    o.input_tokens = t.in;
    o.output_tokens = t.out;
    ASSERT_TRUE(turns.Append(base::Context::Background(), o).ok());
  }
  const settings::Settings defaults = settings::DefaultSettings();
  base::Json rows = GetJson("/v1/budget");
  // Stops the test here on a wrong count, because the loop below indexes three rows.
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  struct Want {
    std::string id, name, provider, model;
    int64_t total, turns;
  } want[] = {
      {coder.id, "Coder", "codex-cli", "gpt-x", 200, 1},
      {"gone", "", "", "", 40, 1},  // no record: no name, provider or model
      {plain.id, "Plain", defaults.provider, defaults.ModelForProvider(defaults.provider), 17, 2},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(rows[i]["agent_id"], want[i].id);
    EXPECT_EQ(rows[i]["agent_name"], want[i].name);
    EXPECT_EQ(rows[i]["provider"], want[i].provider);
    // An empty model must be left out of the row, not sent as an empty string. The marker text
    // tells those two cases apart, while name and provider are expected as empty strings.
    EXPECT_EQ(rows[i].value("model", std::string("<absent>")), want[i].model.empty() ? "<absent>" : want[i].model);
    EXPECT_EQ(rows[i]["total_tokens"], want[i].total);
    EXPECT_EQ(rows[i]["turns"], want[i].turns);
  }
}

TEST_F(MonitoringRoutesTest, EgressAuditLimitsAgentsAndNull) {
  door_.Start();
  // Compares the raw body to pin down that no entries means an empty array and not null.
  EXPECT_EQ(Get("/v1/security/egress-audit").body, "[]\n");
  store::EgressAuditStore& audit = *door_.deps().egress_audit_store;
  const base::Context tenant = store::WithTenantID(base::Context::Background(), "default");
  for (const char* agent : {"a", "a", "b"}) {
    store::EgressAuditAppendOptions o;
    o.workspace_id = door_.deps().CurrentWorkspaceID();
    o.agent_id = agent;
    o.report.decision = "mask";
    ASSERT_TRUE(audit.Append(tenant, o).ok());
  }
  // A fourth entry in a different workspace. It must never be counted, which is why the largest
  // expected result below is 3.
  store::EgressAuditAppendOptions other;
  other.workspace_id = "/elsewhere";
  other.report.decision = "block";
  ASSERT_TRUE(audit.Append(tenant, other).ok());
  // Unusable limits such as 0, -1 and abc fall back to the default of 100, which is above the
  // three stored entries, so all three come back. With both parameters, the agent filter leaves
  // two entries and the limit cuts them to one.
  struct Case {
    std::string query;
    size_t want;
  } cases[] = {
      {"", 3},          {"?limit=2", 2},     {"?limit=0", 3},    {"?limit=abc", 3},
      {"?limit=-1", 3}, {"?limit=10000", 3}, {"?agent_id=b", 1}, {"?agent_id=a&limit=1", 1},
  };
  for (const Case& c : cases) {
    base::Json entries = GetJson("/v1/security/egress-audit" + c.query);
    ASSERT_TRUE(entries.is_array()) << c.query;
    EXPECT_EQ(entries.size(), c.want) << c.query;
  }
  base::Json newest = GetJson("/v1/security/egress-audit?agent_id=a");
  // Greater or equal, because two entries appended in quick succession may carry the same time.
  EXPECT_GE(newest[0]["created_at"].get<std::string>(), newest[1]["created_at"].get<std::string>());
}

TEST_F(MonitoringRoutesTest, ActivityNewestFirstAndEmptyAsArray) {
  door_.deps().activity = std::make_shared<ActivityRing>();
  door_.Start();
  EXPECT_EQ(Get("/v1/activity").body, "[]\n");
  for (const char* id : {"1", "2", "3"}) {
    door_.deps().activity->Push(BuildActivityEvent(id, "turn.started", "t", "", R"({"k":"<b>"})", 0, nullptr));
  }
  testsupport::HttpTestResponse r = Get("/v1/activity");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_NE(r.body.find("\\u003cb\\u003e"), std::string::npos) << r.body;
  base::Json feed = base::ParseJson(r.body).value();
  ASSERT_EQ(feed.size(), 3u);
  EXPECT_EQ(feed[0]["id"], "3");
  EXPECT_EQ(feed[2]["id"], "1");
}

TEST_F(MonitoringRoutesTest, ClassesAndCodingCLIStatus) {
  // The registry belongs to the whole process, so an earlier test may already have filled it. It
  // is filled here only if needed, with the messages sent to a temporary file.
  if (classes::ProcessRegistryIfFilled() == nullptr) {
    std::FILE* quiet = std::tmpfile();
    ASSERT_FALSE(classes::RegisterBuiltinsAndPersonas(quiet));
    std::fclose(quiet);
  }
  door_.Start();
  base::Json list = GetJson("/v1/classes");
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), classes::ProcessRegistry().size());
  bool empty_list_seen = false;
  std::string previous;
  for (const base::Json& c : list) {
    const std::string id = c["id"].get<std::string>();
    // Strictly increasing from the empty string proves three things at once: the IDs are sorted,
    // none repeats and none is empty.
    EXPECT_LT(previous, id);
    previous = id;
    for (const char* key : {"baseline_skills", "primary_skills", "secondary_skills", "default_tools"}) {
      ASSERT_TRUE(c[key].is_array()) << id << " " << key;
      empty_list_seen = empty_list_seen || c[key].empty();
    }
    EXPECT_FALSE(c.contains("prompt_template")) << id;
    EXPECT_FALSE(c.contains("allowed_mcp_servers")) << id;
  }
  // Without at least one empty list among the classes, the array checks above would say nothing
  // about how empty lists are written.
  EXPECT_TRUE(empty_list_seen);

  testsupport::HttpTestResponse r = Get("/v1/cli-runners/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  base::Json status = base::ParseJson(r.body).value_or(base::Json());
  std::vector<std::string> runners;
  for (const base::Json& s : status["runners"]) runners.push_back(s["runner"].get<std::string>());
  EXPECT_EQ(runners, (std::vector<std::string>{"claude-code", "codex-cli", "gemini-cli"}));
}

// Passes false to the base fixture, so the server has no turn store and no egress audit store.
class MonitoringWithoutDatabaseTest : public MonitoringRoutesTest {
 protected:
  MonitoringWithoutDatabaseTest() : MonitoringRoutesTest(false) {}
};

TEST_F(MonitoringWithoutDatabaseTest, BudgetFromTheTrackerOrEmpty) {
  door_.deps().budget = std::make_shared<BudgetTracker>();
  door_.Start();
  EXPECT_EQ(Get("/v1/budget").body, "[]\n");
  EXPECT_EQ(Get("/v1/security/egress-audit").status, 503);
  // Recorded while the server is running, which shows that the tracker is read on each request.
  // The smaller total (1+1 = 2) goes in first, so the larger one (50+50 = 100) leads only if the
  // handler sorts.
  door_.deps().budget->Record("small", "S", "openai", "", 1, 1, 0);
  door_.deps().budget->Record("large", "L", "openai", "", 50, 50, 0);
  base::Json rows = GetJson("/v1/budget");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["agent_id"], "large");
  EXPECT_FALSE(rows[0].contains("model"));
}

}  // namespace
}  // namespace velmar::server::admin
