/*
 * Drives the department routes through a running front door and checks status, body, stored state
 * and published events. The fixture installs real stores in the workspace and subscribes to the
 * bus before a request is made, so the tests can compare what a client sees with what the stores
 * hold and what the bus carried. The last test leaves the fixture out, to get a front door without
 * those stores.
 */
#include "server/org/department_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/agent_store.h"
#include "base/json.h"
#include "departments/department_store.h"
#include "server/server_test_fixture.h"

namespace velmar::server::org {
namespace {

using testing::FrontDoor;

// A front door with the workspace's agent and department stores and a
// subscription that sees every event.
class DepartmentRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_store_ = agents::NewStore(agents::AgentsDir(door_.deps().workspace)).value();
    department_store_ = departments::NewStore(departments::Dir(door_.deps().workspace)).value();
    // The front door gets plain pointers; the fixture keeps ownership of both stores.
    door_.deps().agent_store = agent_store_.get();
    door_.deps().department_store = department_store_.get();
    events_ = door_.deps().bus->Subscribe(64);
    door_.Start();
  }
  // A transport failure is recorded as a test failure, and a default response is returned so that
  // the test can go on.
  testsupport::HttpTestResponse Call(std::string_view method, std::string_view target, std::string_view body = {}) {
    auto r = door_.Do(method, target, door_.Auth(), body);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.value_or(testsupport::HttpTestResponse{});
  }
  base::Json CreateOk(const std::string& body) {
    auto r = Call("POST", "/v1/departments", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return base::ParseJson(r.body).value_or(base::Json());
  }
  // "type department_id" of each event so far.
  std::vector<std::string> Events() {
    // Reading drains the subscription, so a second call returns only the events published after
    // the first.
    std::vector<std::string> out;
    while (auto e = events_->TryReceive()) {
      out.push_back(e->type + " " + base::ParseJson(e->payload.view()).value()["department_id"].get<std::string>());
    }
    return out;
  }

  // Declared first: they outlive the front door that points at them.
  std::unique_ptr<agents::Store> agent_store_;
  std::unique_ptr<departments::Store> department_store_;
  FrontDoor door_;
  std::shared_ptr<events::Subscription> events_;
};

// A create with sort_order absent or 0 gets the largest existing order plus 1000: a gets 1000, b
// gets 2000, c keeps its own 5, and d, with 2000 still the largest, gets 3000.
TEST_F(DepartmentRoutesTest, SortOrderNumbering) {
  struct Step {
    const char* body;
    int64_t want;  // 0: omitted
  } steps[] = {
      {R"({"name":"a"})", 1000},
      {R"({"name":"b","sort_order":0})", 2000},
      {R"({"name":"c","sort_order":5})", 5},
      {R"({"name":"d"})", 3000},
  };
  std::vector<std::string> ids;
  for (const Step& s : steps) {
    base::Json d = CreateOk(s.body);
    // The default of 0 stands in for an omitted key, which is how the response shows an order of
    // 0.
    EXPECT_EQ(d.value("sort_order", int64_t{0}), s.want) << s.body;
    ids.push_back(d["id"].get<std::string>());
  }
  // Moving the largest to 0 drops the key; the next is numbered from the
  // largest positive order left.
  auto patched = Call("PATCH", "/v1/departments/" + ids[3], R"({"sort_order":0,"color":""})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_FALSE(base::ParseJson(patched.body).value().contains("sort_order"));
  // With d at 0, the orders left are 1000, 2000 and 5, so e gets 2000 + 1000 = 3000, the number d
  // had before.
  EXPECT_EQ(CreateOk(R"({"name":"e"})")["sort_order"], 3000);

  auto list = Call("GET", "/v1/departments");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> names;
  const base::Json listed = base::ParseJson(list.body).value();
  for (const auto& d : listed) names.push_back(d["name"]);
  // The list is ascending by order: d 0, c 5, a 1000, b 2000, e 3000. An order of 0 set by a patch
  // therefore sorts first.
  EXPECT_EQ(names, (std::vector<std::string>{"d", "c", "a", "b", "e"}));
  // Five creates and one patch; the list request publishes nothing.
  EXPECT_EQ(Events().size(), 6u);
}

TEST_F(DepartmentRoutesTest, BadBodiesAndUnknownIds) {
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
    // A null text means that only the "bad request: " prefix is checked, not the full message.
    const char* text;
  } cases[] = {
      {"POST", "/v1/departments", R"({"name":"a","owner":"x"})", 400, "bad request: json: unknown field \"owner\"\n"},
      {"POST", "/v1/departments", R"({"description":"no name"})", 400, "bad request: name is required\n"},
      {"POST", "/v1/departments", R"({"name":7})", 400, "bad request: json: field \"name\" must be a string\n"},
      {"POST", "/v1/departments", "{", 400, nullptr},
      {"POST", "/v1/departments", R"({"name":")" + std::string(70 * 1024, 'x') + R"("})", 400, nullptr},
      {"PATCH", "/v1/departments/nope", R"({"name":"x"})", 404, "department not found\n"},
      {"PATCH", "/v1/departments/nope", R"({"bogus":1})", 400, "bad request: json: unknown field \"bogus\"\n"},
      {"DELETE", "/v1/departments/nope", "", 404, "department not found\n"},
  };
  // The long name is 70 * 1024 = 71680 characters, above the 65536-byte limit of the route, and is
  // refused with 400 like malformed JSON. The two PATCH cases share an unknown id and differ in
  // the body: a valid one reaches the store and gets 404, an unknown field gets 400 first.
  for (const Case& c : cases) {
    auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body.substr(0, 40) << ": " << r.body;
    if (c.text) {
      EXPECT_EQ(r.body, c.text);
    } else {
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the body begins with the prefix.
      EXPECT_EQ(r.body.rfind("bad request: ", 0), 0u) << r.body.substr(0, 80);
    }
  }
  EXPECT_TRUE(Events().empty());  // nothing published for a refused request
  // An empty list shows that no refused create left a record behind.
  EXPECT_EQ(Call("GET", "/v1/departments").body, "[]\n");
}

TEST_F(DepartmentRoutesTest, PatchReplacesPresentKeysAndDeleteCleansAgents) {
  base::Json d = CreateOk(R"({"name":"eng","lead_agent_id":"lead","icon":"gear"})");
  const std::string id = d["id"];
  // One body covers three kinds of value: an empty text clears, null leaves the field alone, and a
  // plain text replaces.
  auto patched = Call("PATCH", "/v1/departments/" + id, R"({"lead_agent_id":"","icon":null,"name":"Eng"})");
  ASSERT_EQ(patched.status, 200);
  base::Json p = base::ParseJson(patched.body).value();
  EXPECT_EQ(p["name"], "Eng");
  EXPECT_FALSE(p.contains("lead_agent_id"));  // cleared by the empty text
  EXPECT_EQ(p["icon"], "gear");               // null leaves it
  EXPECT_EQ(p["created_at"], d["created_at"]);

  // This is the store the routes use, so the loads below see what the delete handler changed.
  agents::Store& agents = *door_.deps().agent_store;
  auto make_agent = [&agents](const std::string& name, const std::string& department) {
    agents::CreateOptions opts;
    opts.name = name;
    opts.department_id = department;
    return agents.Create(opts).value().id;
  };
  const std::string kept = make_agent("kept", id);
  const std::string fired = make_agent("fired", id);
  const std::string other = make_agent("other", "elsewhere");
  // Archived before the delete, so the cleanup has to reach an agent that is no longer active.
  ASSERT_TRUE(agents.Archive(fired).ok());

  auto deleted = Call("DELETE", "/v1/departments/" + id);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(agents.Load(kept).value().department_id, "");
  EXPECT_EQ(agents.Load(fired).value().department_id, "");
  // Clearing the reference must not restore the agent.
  EXPECT_TRUE(agents.Load(fired).value().archived);
  EXPECT_EQ(agents.Load(other).value().department_id, "elsewhere");
  // The exact list also shows that creating, archiving and clearing agents put no further events
  // on this subscription.
  EXPECT_EQ(Events(), (std::vector<std::string>{"department.created " + id, "department.updated " + id,
                                                "department.deleted " + id}));
}

TEST(DepartmentRoutesUnavailableTest, EveryRouteAnswers503WithoutItsStores) {
  FrontDoor door;
  door.Start();
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/v1/departments"},
                                                        {"POST", "/v1/departments"},
                                                        {"PATCH", "/v1/departments/x"},
                                                        {"DELETE", "/v1/departments/x"}}) {
    // The body {} has no name and x is no stored department, so a handler would answer 400 or 404;
    // the 503 shows that the store check comes before the handler.
    auto r = door.Do(method, target, door.Auth(), "{}");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 503) << method << " " << target;
    EXPECT_EQ(r->body, "department store unavailable\n");
  }
}

}  // namespace
}  // namespace velmar::server::org
