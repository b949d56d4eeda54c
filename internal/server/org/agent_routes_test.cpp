/*
 * Drives the agent routes through a real front door and checks four things after each request: the
 * answer, the stored record, the supervisor's state for the agent and the events published. The
 * fixture swaps in a factory whose runners block inside a turn until a gate is opened, so a test
 * can hold an agent busy while it sends requests. Agents added straight to the store are unknown
 * to the supervisor; tests that need a registered one first call the restore route. HTTP handlers,
 * turns and deferred waiters may run on other threads, so what they record in the fixture is
 * guarded by one mutex. Chart placement is also tested directly on hand-made records, without a
 * server.
 */
#include "server/org/agent_routes.h"

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/agent_store.h"
#include "agents/classes/startup.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "server/turns/agent_run_routes.h"
#include "server/org/org_tree.h"
#include "server/server_test_fixture.h"
#include "tools/org/deferred_reregistration.h"

namespace velmar::server::org {
namespace {

using namespace std::chrono_literals;
using testing::FrontDoor;

// Bounds each blocking wait here, so a broken test fails instead of hanging. It also frees a turn
// whose gate is never opened: the future of std::async blocks in its destructor, so a test that
// stops early at an ASSERT still ends once the runner's own wait runs out.
constexpr auto kAgentRouteHangBound = 10s;

// A runner whose turns wait until the test opens the gate.
class AgentRouteGateRunner : public runtime::Runner {
 public:
  // Reports entry before it waits, and the wait releases mu_, so WaitEntered and Open can get in.
  // The result of wait_for is ignored: after the bound the turn ends as a success, just as if the
  // gate had been opened.
  base::Result<runtime::TurnSummary> RunTurn(const base::Context&, const std::string&) override {
    std::unique_lock l(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(l, kAgentRouteHangBound, [&] { return open_; });
    return runtime::TurnSummary{};
  }
  // Works whether the turn entered before or after this call, since entered_ stays set. False
  // means that no turn arrived within the bound.
  bool WaitEntered() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kAgentRouteHangBound, [&] { return entered_; });
  }
  // The gate stays open for good: later turns on this runner pass straight through, and opening it
  // twice does no harm. TearDown relies on that, as it opens runners a test may have opened
  // already.
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  // One condition variable serves both directions, entry and opening. Each waiter therefore checks
  // its own flag, and both sides use notify_all.
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

// A front door with the workspace's agent store, a factory that hands out
// gate runners and remembers the record each was built from, the deferred
// waiters and a subscription that sees every event.
class AgentRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The class registry belongs to the process, not to the fixture, so only the first test to run
    // in a process fills it.
    if (classes::ProcessRegistryIfFilled() == nullptr) {
      ASSERT_FALSE(classes::RegisterBuiltinsAndPersonas(stderr));
    }
    store_ = agents::NewStore(agents::AgentsDir(door_.deps().workspace)).value();
    door_.deps().agent_store = store_.get();
    // Called on whichever thread registers an agent, hence the lock. built_ grows by one record
    // per call, while runners_ keeps only the newest runner of an id; comparing the two shows how
    // often an agent was rebuilt and whether its runner was replaced.
    door_.deps().factory = [this](const base::Context&, const agents::Agent& a) -> base::Result<agents::AgentRuntime> {
      std::lock_guard l(mu_);
      built_.push_back(a);
      auto runner = std::make_shared<AgentRouteGateRunner>();
      runners_[a.id] = runner;
      return agents::AgentRuntime{runner, runtime::TenantContext{"", "/ws", "/home"}, nullptr};
    };
    door_.deps().deferred_reregistrations = &deferred_;
    // Subscribed before the server starts, so no event caused by a request can be missed.
    events_ = door_.deps().bus->Subscribe(64);
    door_.Start();
  }
  void TearDown() override {
    // The gates are opened first so that a turn still waiting can finish before the waiters are
    // stopped. Runners() returns a copy, so mu_ is not held while the gates open.
    for (auto& [id, runner] : Runners()) runner->Open();
    deferred_.Stop();
  }
  // Only a failed exchange is reported here, and the caller then gets a default response. An HTTP
  // error status counts as a normal answer, which the caller must check.
  testsupport::HttpTestResponse Call(std::string_view method, std::string_view target, std::string_view body = {}) {
    auto r = door_.Do(method, target, door_.Auth(), body);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.value_or(testsupport::HttpTestResponse{});
  }
  // Writes to the store only: no route runs, so there is no event, no factory call and no
  // registration with the supervisor. A tools value of nullopt leaves the list unset, which
  // differs from an empty list.
  agents::Agent Add(const std::string& name, const std::string& class_id, const std::string& parent = "",
                    const std::string& provider = "", std::optional<std::vector<std::string>> tools = std::nullopt) {
    agents::CreateOptions o;
    o.name = name;
    o.class_id = class_id;
    o.parent_id = parent;
    o.provider = provider;
    o.tools = std::move(tools);
    o.system_prompt = "p";
    return store_->Create(o).value();
  }
  // "type agent_id" of each agent.* event so far (turns publish their own).
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    // Drains the subscription, so each call returns only the events since the last one. Tests also
    // call it and drop the result to discard what their setup published.
    while (auto e = events_->TryReceive()) {
      if (e->type.rfind("agent.", 0) != 0) continue;
      EXPECT_EQ(e->tenant_id, "");
      out.push_back(e->type + " " + base::ParseJson(e->payload.view()).value()["agent_id"].get<std::string>());
    }
    return out;
  }
  // Returns a copy taken under the lock, so callers can use the runners while handlers go on
  // registering agents. The shared pointers keep a runner alive even after the map entry is
  // replaced.
  std::map<std::string, std::shared_ptr<AgentRouteGateRunner>> Runners() {
    std::lock_guard l(mu_);
    return runners_;
  }
  std::vector<agents::Agent> Built() {
    std::lock_guard l(mu_);
    return built_;
  }

  std::unique_ptr<agents::Store> store_;  // outlives the front door
  std::vector<std::string> Logs() {
    std::lock_guard l(mu_);
    return logs_;
  }

  // Declaration order matters from here on. Members are destroyed in reverse, so the front door
  // goes before the waiters it points to, and both go before the mutex and the containers that the
  // factory and log callbacks write to.
  std::mutex mu_;
  std::vector<agents::Agent> built_;
  std::map<std::string, std::shared_ptr<AgentRouteGateRunner>> runners_;
  std::vector<std::string> logs_;
  // The short poll interval lets a waiter notice the end of a turn quickly. The log callback takes
  // mu_, so a caller must not hold mu_ while it waits for the waiters to stop.
  tools::DeferredReregistrations deferred_{{.poll_interval = 20ms, .log = [this](const std::string& line) {
                                              std::lock_guard l(mu_);
                                              logs_.push_back(line);
                                            }}};
  FrontDoor door_;
  std::shared_ptr<events::Subscription> events_;
};

TEST_F(AgentRoutesTest, CreateRefusalsAndForms) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string want;  // error body; for 201 the class stored
  };
  // Each refusal is compared with its exact text. The oversized body has a name of 1048576 bytes
  // plus 11 bytes of JSON around it, so it exceeds the 1 MiB limit by 11 bytes and is answered
  // with 400 like the other refusals. In the last case a null class counts as absent, so role and
  // system_prompt are enough.
  const std::vector<Case> cases = {
      {"no name", R"({"class":"developer"})", 400, "bad request: name required\n"},
      {"unknown class", R"({"name":"x","class":"wizard"})", 400, "bad request: unknown class wizard\n"},
      {"role without prompt", R"({"name":"x","role":"r"})", 400,
       "bad request: class OR (role + system_prompt) required\n"},
      {"unknown key", R"({"name":"x","extra":1})", 400, "bad request: json: unknown field \"extra\"\n"},
      {"wrong type", R"({"name":"x","tools":"bash"})", 400, "bad request: json: field \"tools\" must be a list of strings\n"},
      {"over 1 MiB", R"({"name":")" + std::string(1 << 20, 'a') + R"("})", 400,
       "bad request: http: request body too large\n"},
      {"free role", R"({"name":"x","role":"poet","system_prompt":"Write.","class":null})", 201, "poet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("POST", "/v1/agents", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 201) {
      EXPECT_EQ(r.body, c.want);
      continue;
    }
    base::Json j = base::ParseJson(r.body).value();
    // The free role is stored and returned in the class field.
    EXPECT_EQ(j["class"], c.want);
    EXPECT_EQ(j["system_prompt"], "Write.");
    EXPECT_TRUE(j["allowed_mcp_servers"].is_null());
    const std::string id = j["id"].get<std::string>();
    // A free role has no managed instructions: the mode stays empty and no agent folder is
    // created, unlike an agent hired with a known class.
    EXPECT_EQ(store_->Load(id)->instructions_mode, "");
    EXPECT_FALSE(std::filesystem::exists(agents::AgentsDir(door_.deps().workspace) + "/" + id));
  }
  // Seven requests leave one record, so none of the refused ones stored anything.
  EXPECT_EQ(store_->ListAll()->size(), 1u);
  // Each hire is announced as the CEO's tool announces it.
  EXPECT_EQ(Events(), std::vector<std::string>{"agent.hired " + store_->ListAll()->front().id});
}

TEST_F(AgentRoutesTest, CreateWithClassRegistersAndWritesTheInstructionFiles) {
  auto r = Call("POST", "/v1/agents", R"({"name":"Dev","class":"developer","tools":["bash"]})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  base::Json j = base::ParseJson(r.body).value();
  const std::string id = j["id"].get<std::string>();
  EXPECT_EQ(j["class"], "developer");
  EXPECT_EQ(j["tools"], base::Json::array({"bash"}));
  // The agent is already registered when the answer arrives; no restore call is needed after a
  // hire.
  EXPECT_EQ(door_.deps().sup->GetAgentState(id), "idle");
  agents::Agent stored = store_->Load(id).value();
  EXPECT_EQ(stored.instructions_mode, "managed");
  EXPECT_FALSE(stored.system_prompt.empty());
  const std::string folder = agents::AgentsDir(door_.deps().workspace) + "/" + id;
  for (const char* file : {"AGENTS.md", "WORKFLOW.md", "SOUL.md", "HEARTBEAT.md", "TOOLS.md"}) {
    EXPECT_TRUE(std::filesystem::exists(folder + "/" + file)) << file;
  }
  // A blank custom text: the rendered class prompt alone, also as AGENTS.md.
  EXPECT_EQ(base::ReadFile(folder + "/AGENTS.md").value(), stored.system_prompt);
  // Hiring builds the runtime exactly once, and for the id given in the answer.
  ASSERT_EQ(Built().size(), 1u);
  EXPECT_EQ(Built()[0].id, id);
}

TEST_F(AgentRoutesTest, ListStatesAndTheEmptyTree) {
  // The three empty answers differ in shape: an empty array for the list, null for the tree and an
  // object with an empty map for the states. Clients see these exact bytes, including the final
  // newline.
  EXPECT_EQ(Call("GET", "/v1/agents").body, "[]\n");
  EXPECT_EQ(Call("GET", "/v1/agents/tree").body, "null\n");
  EXPECT_EQ(Call("GET", "/v1/agents/states").body, "{\"states\":{}}\n");
  agents::Agent a = Add("a", "ceo");
  agents::Agent b = Add("b", "developer");
  ASSERT_TRUE(store_->Archive(b.id).ok());
  struct Case {
    std::string query;
    // Only the exact text "true" includes archived agents. "1" and "TRUE" act as if the parameter
    // were missing, so they yield one agent instead of two.
    size_t want;
  } cases[] = {{"", 1}, {"?include_archived=true", 2}, {"?include_archived=1", 1}, {"?include_archived=TRUE", 1}};
  for (const Case& c : cases) {
    base::Json list = base::ParseJson(Call("GET", "/v1/agents" + c.query).body).value();
    EXPECT_EQ(list.size(), c.want) << c.query;
    EXPECT_EQ(list[0]["id"], a.id);
  }
  // The list is the records' answers as written for one record, and a
  // record changed since (here: by a patch, then on disk) shows the change.
  auto want_list = [&](const std::vector<agents::Agent>& records) {
    std::string items;
    // The expected list is built from the single-record encoding, joined with commas and escaped
    // once as a whole. The comparison is on bytes, so a difference in key order or escaping fails
    // too.
    for (const agents::Agent& r : records) items += (items.empty() ? "" : ",") + turns::AgentToResponse(r);
    return base::EscapeHTMLInJSON("[" + items + "]") + "\n";
  };
  agents::UpdatePatch patch;
  // Mixes markup characters, quotes, a U+2028 line separator and Korean text, so that the list
  // must escape them just as the single answer does.
  patch.system_prompt = "<b>prompt</b> & \"quotes\" \xe2\x80\xa8 한";
  ASSERT_TRUE(store_->ApplyPatch(a.id, patch).ok());
  EXPECT_EQ(Call("GET", "/v1/agents").body, want_list(store_->List().value()));
  EXPECT_EQ(Call("GET", "/v1/agents?include_archived=true").body, want_list(store_->ListAll().value()));
  // Writes the record file behind the store's back. The next listing must show the new name, so
  // the route may not answer from an encoding it kept from before. Only this record is expected,
  // because b is archived.
  agents::Agent edited = store_->Load(a.id).value();
  edited.name = "renamed by hand";
  ASSERT_FALSE(base::WriteFileAtomic(store_->dir() + "/" + a.id + ".json", agents::EncodeAgent(edited)));
  EXPECT_EQ(Call("GET", "/v1/agents").body, want_list({edited}));
  // The agent was never archived, yet restore answers 200 and registers it. That is what makes it
  // appear in the states below, where started_at is 0 because it has not run a turn.
  ASSERT_EQ(Call("POST", "/v1/agents/" + a.id + "/restore").status, 200);
  base::Json states = base::ParseJson(Call("GET", "/v1/agents/states").body).value();
  EXPECT_EQ(states["states"][a.id]["state"], "idle");
  EXPECT_EQ(states["states"][a.id]["started_at"], 0);
}

// The chart as "id(child child)" with roots separated by spaces.
std::string AgentRouteOrgShape(const std::vector<OrgNode>& nodes) {
  std::string out;
  for (const OrgNode& n : nodes) {
    if (!out.empty()) out += ' ';
    out += n.name;
    // Each level builds its own string, so the separating space appears only between siblings: a
    // root c with the children x and y gives "c(x y)".
    if (!n.children.empty()) out += "(" + AgentRouteOrgShape(n.children) + ")";
  }
  return out;
}

// Feeds BuildOrgTree plain records, so placement depends only on class, parent and list order. No
// creation time is set, which makes the CEO that comes last in the list the newest one.
TEST(OrgTree, Placement) {
  struct Rec {
    std::string name, class_id, parent;
  };
  struct Case {
    std::string name;
    std::vector<Rec> records;  // creation order; parents by name
    std::string want;
  };
  // In the two-CEO case the list is c1, w, c2, and w lands under c2 although c2 comes after it.
  // The class match is case-sensitive: "Ceo" is no CEO, so a and b both stay roots. In the loop, x
  // and y each have a parent that exists, so neither becomes a root and both vanish from the
  // chart.
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"parent under parent", {{"c", "ceo", ""}, {"x", "cto", "c"}, {"y", "developer", "x"}}, "c(x(y))"},
      {"parent missing or archived gives a root", {{"c", "ceo", ""}, {"x", "developer", "gone"}}, "c x"},
      {"parentless non-CEO under the newest CEO",
       {{"c1", "ceo", ""}, {"w", "developer", ""}, {"c2", "ceo", ""}},
       "c1 c2(w)"},
      {"no CEO: parentless ones are roots", {{"a", "developer", ""}, {"b", "Ceo", ""}}, "a b"},
      {"a loop reaches no root", {{"c", "ceo", ""}, {"x", "developer", "y"}, {"y", "developer", "x"}}, "c"},
      {"a self loop too", {{"x", "developer", "x"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<agents::Agent> records;
    for (const Rec& r : c.records) {
      agents::Agent a;
      a.id = "id-" + r.name;
      a.name = r.name;
      a.class_id = r.class_id;
      // An empty parent stays empty, and other names are mapped to ids. "gone" becomes "id-gone",
      // which no record has, and so stands for a missing or archived parent.
      a.parent_id = r.parent.empty() ? "" : "id-" + r.parent;
      records.push_back(a);
    }
    std::vector<OrgNode> roots = BuildOrgTree(records);
    EXPECT_EQ(AgentRouteOrgShape(roots), c.want);
    if (c.want.empty()) {
      // A chart without roots is written as null, not as an empty array. This holds for the self
      // loop as well, where a record exists but cannot be reached.
      EXPECT_EQ(OrgTreeJson(roots), "null");
    }
  }
}

TEST_F(AgentRoutesTest, TreeKeepsTheParentIdOfARootWhoseParentIsArchived) {
  agents::Agent ceo = Add("ceo", "ceo");
  agents::Agent lead = Add("lead", "cto", ceo.id);
  agents::Agent dev = Add("dev", "developer", lead.id, "codex-cli");
  // Archiving the middle of the chain ceo, lead, dev cuts dev loose. It becomes a second root and
  // is not moved up under ceo, because it still names a parent.
  ASSERT_TRUE(store_->Archive(lead.id).ok());
  base::Json tree = base::ParseJson(Call("GET", "/v1/agents/tree").body).value();
  ASSERT_EQ(tree.size(), 2u) << tree.dump();
  EXPECT_EQ(tree[0]["id"], ceo.id);
  // Children are written even when there are none, whereas an empty parent_id or provider is left
  // out of the node altogether.
  EXPECT_EQ(tree[0]["children"], base::Json::array());
  EXPECT_FALSE(tree[0].contains("parent_id"));
  EXPECT_FALSE(tree[0].contains("provider"));
  EXPECT_EQ(tree[1]["id"], dev.id);
  EXPECT_EQ(tree[1]["parent_id"], lead.id);
  EXPECT_EQ(tree[1]["provider"], "codex-cli");
  EXPECT_EQ(tree[1]["created_at"], base::FormatRFC3339(dev.created_at, base::Zone::kUTC));
}

TEST_F(AgentRoutesTest, PatchRules) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::function<void(const base::Json& answer, const agents::Agent& stored)> check;
  };
  // Absent and null both mean "leave as it is", while an empty value is a real change: [] replaces
  // ["bash"] with an empty list, which the answer then omits. The session is tied to the provider.
  // The agent starts with provider "", so "claude-code" clears the session id and the instructions
  // hash, while "" is no change and keeps "s-1".
  const std::vector<Case> cases = {
      {"an empty tools list clears", R"({"tools":[]})", 200,
       [](const base::Json& j, const agents::Agent& a) {
         EXPECT_FALSE(j.contains("tools"));
         EXPECT_EQ(a.tools, std::vector<std::string>{});
       }},
      {"null tools leave them", R"({"tools":null,"name":null})", 200,
       [](const base::Json& j, const agents::Agent& a) {
         EXPECT_EQ(j["tools"], base::Json::array({"bash"}));
         EXPECT_EQ(a.name, "w");
       }},
      {"a provider change clears the session", R"({"provider":"claude-code"})", 200,
       [](const base::Json& j, const agents::Agent& a) {
         EXPECT_EQ(j["provider"], "claude-code");
         EXPECT_EQ(a.session_id, "");
         EXPECT_EQ(a.last_instructions_hash, "");
       }},
      {"the same provider keeps it", R"({"provider":"","avatar":"🦊"})", 200,
       [](const base::Json& j, const agents::Agent& a) {
         EXPECT_EQ(j["avatar"], "🦊");
         EXPECT_EQ(a.session_id, "s-1");
       }},
      {"empty texts replace", R"({"system_prompt":"","allowed_mcp_servers":["fs"]})", 200,
       [](const base::Json& j, const agents::Agent& a) {
         EXPECT_EQ(j["system_prompt"], "");
         EXPECT_EQ(j["allowed_mcp_servers"], base::Json::array({"fs"}));
         EXPECT_EQ(a.system_prompt, "");
       }},
      {"instructions fields are refused", R"({"instructions_mode":"external"})", 400, nullptr},
      {"a wrong type", R"({"tools":[1]})", 400, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agents::Agent w = Add("w", "developer", "", "", std::vector<std::string>{"bash"});
    // Add cannot set a session, so it is written to the record afterwards. Without it the cases
    // about clearing and keeping the session would prove nothing.
    w.session_id = "s-1";
    w.last_instructions_hash = "h";
    ASSERT_FALSE(store_->Update(w));
    auto r = Call("PATCH", "/v1/agents/" + w.id, c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body.rfind("bad request: json: ", 0), 0u) << r.body;
      // Compares the whole record, so a refused patch must not have changed any field that the
      // comparison covers.
      EXPECT_EQ(store_->Load(w.id).value(), w);
      continue;
    }
    c.check(base::ParseJson(r.body).value(), store_->Load(w.id).value());
    // Add did not register the agent, so "idle" can only come from the patch itself, which
    // registers an agent that is not busy before it answers.
    EXPECT_EQ(door_.deps().sup->GetAgentState(w.id), "idle");  // registered again at once
    EXPECT_EQ(Events(), std::vector<std::string>{"agent.updated " + w.id});
  }
}

TEST_F(AgentRoutesTest, PatchNamesOnlyADepartmentThatExists) {
  std::unique_ptr<departments::Store> depts =
      departments::NewStore(door_.deps().workspace + "/.velmar/departments").value();
  door_.deps().department_store = depts.get();
  const departments::Department lab = depts->Create({.name = "lab"}).value();
  agents::Agent w = Add("w", "developer", "", "", std::vector<std::string>{"bash"});
  auto moved = Call("PATCH", "/v1/agents/" + w.id, R"({"department_id":")" + lab.id + "\"}");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(store_->Load(w.id).value().department_id, lab.id);
  // The department is checked before anything is saved: the patch is refused with 400 and the
  // agent stays in lab. An empty id, as in the next request, skips that check and takes the agent
  // out of its department.
  auto gone = Call("PATCH", "/v1/agents/" + w.id, R"({"department_id":"no-such-dept"})");
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.body, "bad request: unknown department no-such-dept\n");
  EXPECT_EQ(store_->Load(w.id).value().department_id, lab.id);
  auto freelancer = Call("PATCH", "/v1/agents/" + w.id, R"({"department_id":""})");
  ASSERT_EQ(freelancer.status, 200) << freelancer.body;
  EXPECT_EQ(store_->Load(w.id).value().department_id, "");
  // The department store is local to this test and is destroyed before the front door, so the raw
  // pointer must be taken back here.
  door_.deps().department_store = nullptr;
}

TEST_F(AgentRoutesTest, LifecycleAnswers) {
  agents::Agent ceo = Add("ceo", "ceo");
  agents::Agent dev = Add("dev", "developer");
  door_.deps().ceo_id = ceo.id;
  ASSERT_EQ(Call("POST", "/v1/agents/" + dev.id + "/restore").status, 200);  // registers it
  // Drops the event of the restore above, so that the first step starts with an empty stream.
  Events();
  struct Step {
    std::string method, path, body;
    int status;
    std::string want_body;  // checked when not empty
    std::vector<std::string> events;
  };
  // The order of the steps matters, as each one acts on the state left by those before it. The
  // second delete finds dev already archived and still answers 204 with an event; the patch then
  // meets the archived record and gets 409 until the restore.
  const std::vector<Step> steps = {
      {"DELETE", "/v1/agents/" + ceo.id, "", 403, "forbidden: CEO agent cannot be deleted\n", {}},
      {"DELETE", "/v1/agents/" + dev.id, "", 204, "", {"agent.fired " + dev.id}},
      {"DELETE", "/v1/agents/" + dev.id, "", 204, "", {"agent.fired " + dev.id}},
      {"PATCH", "/v1/agents/" + dev.id, R"({"name":"x"})", 409, "agent is archived; restore before editing\n", {}},
      {"DELETE", "/v1/agents/nobody", "", 404, "agent not found\n", {}},
      {"PATCH", "/v1/agents/nobody", "{}", 404, "agent not found\n", {}},
      {"POST", "/v1/agents/nobody/restore", "", 404, "agent not found\n", {}},
      {"POST", "/v1/agents/" + dev.id + "/restore", "", 200, "", {"agent.restored " + dev.id}},
      // Not archived and still registered: the failed registration is only logged.
      {"POST", "/v1/agents/" + dev.id + "/restore", "", 200, "", {"agent.restored " + dev.id}},
  };
  int64_t first_archive = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.method + " " + s.path);
    auto r = Call(s.method, s.path, s.body);
    EXPECT_EQ(r.status, s.status) << r.body;
    if (!s.want_body.empty()) {
      EXPECT_EQ(r.body, s.want_body);
    }
    // Both deletes that answer 204 are of dev, so its id can be used here. "unknown" is the
    // supervisor's state for an agent it no longer has registered.
    if (s.status == 204) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(door_.deps().sup->GetAgentState(dev.id), "unknown");
      agents::Agent fired = store_->Load(dev.id).value();
      // Zero stands for "not seen yet": the first delete sets the time and the second is compared
      // with it.
      if (first_archive == 0) first_archive = fired.archived_at.value();
      EXPECT_EQ(fired.archived_at.value(), first_archive);  // the second delete keeps the first time
    }
    // Checked after every step, so a refused request must publish nothing.
    EXPECT_EQ(Events(), s.events);
  }
  EXPECT_EQ(door_.deps().sup->GetAgentState(dev.id), "idle");
  EXPECT_FALSE(store_->Load(dev.id)->archived);
  EXPECT_FALSE(store_->Load(ceo.id)->archived);
}

TEST_F(AgentRoutesTest, PatchOfABusyAgentReregistersFromTheNewestRecordConcurrency) {
  agents::Agent dev = Add("dev", "developer");
  ASSERT_EQ(Call("POST", "/v1/agents/" + dev.id + "/restore").status, 200);
  // Kept because the re-registration will put another runner under the same id, and the running
  // turn still waits on this one.
  std::shared_ptr<AgentRouteGateRunner> first = Runners().at(dev.id);
  Events();
  // Runs on its own thread, since RunTurn returns only after the gate opens.
  auto turn = std::async(std::launch::async, [&] {
    return door_.deps().sup->RunTurn(base::Context::Background(), dev.id, "work");
  });
  // Without this wait the patches could arrive before the turn has begun, and the agent would be
  // re-registered at once instead of deferred.
  ASSERT_TRUE(first->WaitEntered());
  ASSERT_EQ(door_.deps().sup->GetAgentState(dev.id), "busy");
  const size_t built_before = Built().size();
  for (const char* name : {"second", "third"}) {
    auto r = Call("PATCH", "/v1/agents/" + dev.id, std::string(R"({"name":")") + name + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;  // at once, while the turn still runs
    EXPECT_EQ(base::ParseJson(r.body).value()["name"], name);
  }
  EXPECT_EQ(Built().size(), built_before);  // nothing replaced during the turn
  EXPECT_EQ(Events(), (std::vector<std::string>{"agent.updated " + dev.id, "agent.updated " + dev.id}));
  first->Open();
  ASSERT_EQ(turn.wait_for(kAgentRouteHangBound), std::future_status::ready);
  // The end of the turn is not the end of the work: a waiter must first notice that the agent is
  // idle and then register it. The runtimes can be compared only when nothing is pending.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return deferred_.Pending() == 0; },
                                     std::chrono::ceil<std::chrono::seconds>(kAgentRouteHangBound),
                                     "no deferred re-registration pending"));
  std::vector<agents::Agent> built = Built();
  // Two patches lead to a single rebuild. The count goes from 1, made by the restore, to 2, and
  // the new runtime carries "third", so the record is read when the turn is over and not when the
  // patch arrives.
  ASSERT_EQ(built.size(), built_before + 1);
  EXPECT_EQ(built.back().name, "third");
  EXPECT_EQ(door_.deps().sup->GetAgentState(dev.id), "idle");
  // The pointer in first keeps the old runner alive, so its address cannot be reused and the
  // inequality proves a replacement.
  EXPECT_NE(Runners().at(dev.id), first);
}

TEST_F(AgentRoutesTest, ADeferredReregistrationStoppedWhileBusyIsReportedConcurrency) {
  agents::Agent dev = Add("dev", "developer");
  ASSERT_EQ(Call("POST", "/v1/agents/" + dev.id + "/restore").status, 200);
  std::shared_ptr<AgentRouteGateRunner> runner = Runners().at(dev.id);
  auto turn = std::async(std::launch::async, [&] {
    return door_.deps().sup->RunTurn(base::Context::Background(), dev.id, "work");
  });
  ASSERT_TRUE(runner->WaitEntered());
  ASSERT_EQ(Call("PATCH", "/v1/agents/" + dev.id, R"({"name":"late"})").status, 200);
  // The log is read straight afterwards, so Stop must not return before the waiter has given up
  // and reported. TearDown stops the same object again, so a second Stop must be harmless too.
  deferred_.Stop();  // as the daemon does at shutdown, while the turn still runs
  EXPECT_EQ(Logs(), std::vector<std::string>{"server: deferred re-register agent " + base::Quote(dev.id) +
                                             " after patch: context canceled"});
  runner->Open();
  ASSERT_EQ(turn.wait_for(kAgentRouteHangBound), std::future_status::ready);
  // Opening the gate after Stop shows that no waiter is left to act on the idle agent: the patch
  // is in the store, but the running registration is still the one from before it.
  EXPECT_EQ(Runners().at(dev.id), runner);  // the old registration stays
}

// Uses a bare front door, because the fixture would install an agent store. The supervisor is
// removed before the server starts.
TEST(AgentRoutesUnavailable, StoreFactoryAndSupervisor) {
  FrontDoor door;
  door.deps().sup.reset();
  door.Start();
  // The missing service is reported before the request itself is judged: the POST body has neither
  // class nor role and would otherwise get 400, and agent "a" does not exist, yet the answer is
  // 503.
  struct Case {
    std::string method, path, body;
    std::string want;
  } cases[] = {
      {"GET", "/v1/agents", "", "agent store unavailable\n"},
      {"GET", "/v1/agents/tree", "", "agent store unavailable\n"},
      {"POST", "/v1/agents", R"({"name":"x"})", "agent store unavailable\n"},
      {"DELETE", "/v1/agents/a", "", "agent store unavailable\n"},
      {"PATCH", "/v1/agents/a", "{}", "agent store unavailable\n"},
      {"POST", "/v1/agents/a/restore", "", "agent store unavailable\n"},
      {"GET", "/v1/agents/states", "", "supervisor unavailable\n"},
  };
  for (const Case& c : cases) {
    auto r = door.Do(c.method, c.path, door.Auth(), c.body);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 503) << c.method << " " << c.path;
    EXPECT_EQ(r->body, c.want);
  }
}

}  // namespace
}  // namespace velmar::server::org
