/*
 * Drives the staff tools through their rows: JSON text goes in, then the answer, the stored
 * record, the supervisor's state, the events and the files on disk are compared. The fixture
 * supplies the collaborators, and its CEO agent acts as the caller. Where a turn has to be in
 * progress, a second thread runs it on a scripted runner that is held and later released. Deferred
 * registrations finish in the background, so those tests wait with a limit before they look at the
 * result.
 */
#include "tools/org/staff_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "testsupport/testsupport.h"
#include "tools/org/deferred_reregistration.h"
#include "tools/org/staff_tools_test_fixture.h"

namespace velmar::tools {
namespace {

using base::Context;
using testing::StaffRegistry;
using testing::StaffToolsFixture;

class StaffToolsTest : public StaffToolsFixture {
 protected:
  // Rows are built anew for each call, so whatever carries over between calls lives in the
  // fixture's store, supervisor and deferred set. Two updates sent through different rows can
  // therefore still join one waiter.
  std::vector<ToolRow> Rows() {
    return StaffToolRows({.caller_id = ceo_.id,
                          .agents = agents_.get(),
                          .supervisor = &supervisor_,
                          .bus = Bus(),
                          .factory = factory_.Factory(),
                          .classes = &StaffRegistry(),
                          .workspace = workspace_.path(),
                          .deferred = &deferred_});
  }
};

// Follows one hire through all its effects, then checks that refused input leaves no further
// record.
TEST_F(StaffToolsTest, HireWritesTheRecordTheInstructionFilesAndRegisters) {
  const std::string answer = Call(
      Rows(), "hire_agent", R"({"name":"백엔드","class":"developer","system_prompt":"API 담당","tools":["bash"]})");
  base::Json j = Parse(answer);
  // Compares the raw text, because the order of the keys is part of what is checked.
  EXPECT_EQ(KeysInOrder(answer), (std::vector<std::string>{"agent_id", "class", "name", "status"}));
  EXPECT_EQ(j["status"], "hired");
  EXPECT_EQ(j["class"], "developer");
  const std::string id = j["agent_id"];
  agents::Agent a = *agents_->Load(id);
  const classes::CharacterClass& dev = *StaffRegistry().Lookup("developer");
  // The stored prompt is the rendered class prompt, with the caller's "API 담당" as only one input
  // to it.
  EXPECT_EQ(a.system_prompt, StaffRegistry().RenderSystemPromptWithCEO(dev, "API 담당", ""));
  EXPECT_EQ(a.parent_id, ceo_.id);
  EXPECT_EQ(a.instructions_mode, "managed");
  EXPECT_EQ(a.allowed_mcp_servers, dev.allowed_mcp_servers);
  EXPECT_EQ(a.tools, std::vector<std::string>{"bash"});
  const std::string folder = agents::AgentsDir(workspace_.path()) + "/" + id;
  EXPECT_EQ(*base::ReadFile(folder + "/AGENTS.md"), a.system_prompt);
  for (const char* file : {"WORKFLOW.md", "SOUL.md", "HEARTBEAT.md", "TOOLS.md"}) {
    EXPECT_TRUE(base::FileExists(folder + "/" + file)) << file;
  }
  EXPECT_EQ(State(id), "idle");
  // An ASSERT, since the payload of element 0 is read below.
  ASSERT_EQ(Events("agent.hired").size(), 1u);
  EXPECT_EQ(LoggedFor("agent.hired", ceo_.id, ceo_.id), 1);
  const std::string payload(Events("agent.hired")[0].payload.view());
  // The event puts name before class and adds the time, unlike the answer checked above.
  EXPECT_EQ(KeysInOrder(payload), (std::vector<std::string>{"agent_id", "name", "class", "at"}));

  // Input rules and an unknown class, which lists every class id.
  std::string ids;
  // Joins the ids with single spaces, as the error text lists them: ids a and b would read [a b].
  for (const std::string& c : StaffRegistry().IDs()) ids += (ids.empty() ? "" : " ") + c;
  struct Case {
    const char* input;
    std::string want;
  };
  const Case cases[] = {
      {"{}", "hire_agent: name is required"},
      {R"({"name":"a"})", "hire_agent: class is required"},
      {R"({"name":"a","class":"ghost"})", "hire_agent: unknown class \"ghost\" (available: [" + ids + "])"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(Rows(), "hire_agent", c.input), c.want) << c.input;
  // Empty text is not the same as "{}": it fails while being decoded, before the check for a name
  // is reached.
  EXPECT_TRUE(Call(Rows(), "hire_agent", "").starts_with("hire_agent: invalid input: "))
      << Call(Rows(), "hire_agent", "");
  // The refused calls above stopped before the store's create, so the count has not grown.
  EXPECT_EQ(agents_->List()->size(), 2u);  // the CEO and the one hire
}

// The refusal text holds quotes and a line break, and so does the first agent's name hold quotes.
// Parsing the answers shows that both are escaped and come back unchanged. In all three tools the
// store change remains and no event is published.
TEST_F(StaffToolsTest, RefusedRegistrationsAnswerValidJsonWarnings) {
  factory_.Refuse("no \"runner\" here\nsecond line");
  const std::string hired = Call(Rows(), "hire_agent", R"({"name":"디자이너 \"A\"","class":"developer"})");
  base::Json j = Parse(hired);
  EXPECT_EQ(KeysInOrder(hired), (std::vector<std::string>{"agent_id", "name", "warning"}));
  EXPECT_EQ(j["name"], "디자이너 \"A\"");
  EXPECT_EQ(j["warning"],
            "registered in store but supervisor rejected: build runtime: no \"runner\" here\nsecond line");
  EXPECT_TRUE(agents_->Load(j["agent_id"].get<std::string>()).ok());  // the record stays
  EXPECT_TRUE(Events("agent.hired").empty());

  // Restoring an agent that is registered already: the supervisor refuses it.
  agents::Agent active = Hire("developer");
  // The fixture registers with a runner of its own, so this works although the factory is
  // refusing.
  Register(active.id);
  const std::string restored = Call(Rows(), "restore_agent", R"({"agent_id":")" + active.id + R"("})");
  EXPECT_EQ(KeysInOrder(restored), (std::vector<std::string>{"agent_id", "status", "warning"}));
  base::Json r = Parse(restored);
  EXPECT_EQ(r["status"], "restored");
  EXPECT_TRUE(r["warning"].get<std::string>().starts_with("supervisor re-register failed: ")) << restored;
  EXPECT_TRUE(Events("agent.restored").empty());

  // An immediate re-registration that fails.
  const std::string updated = Call(Rows(), "update_agent", R"({"agent_id":")" + active.id + R"("})");
  // The agent is neither the caller nor busy, so the update tries to replace the runtime at once
  // and meets the refusing factory.
  EXPECT_EQ(KeysInOrder(updated), (std::vector<std::string>{"agent_id", "status", "re_register", "warning"}));
  base::Json u = Parse(updated);
  EXPECT_EQ(u["re_register"], "failed");
  EXPECT_EQ(u["warning"], "supervisor re-register failed: build runtime: no \"runner\" here\nsecond line");
  EXPECT_TRUE(Events("agent.updated").empty());
}

// Covers refused ids first, then fires one agent twice and restores it, checking record,
// supervisor state and events along the way.
TEST_F(StaffToolsTest, FireAndRestore) {
  EXPECT_EQ(Call(Rows(), "fire_agent", R"({"agent_id":")" + ceo_.id + R"("})"),
            "fire_agent: CEO agent cannot be fired");
  EXPECT_EQ(Call(Rows(), "fire_agent", R"({"agent_id":"nobody"})"), "fire_agent: agent not found: nobody");
  EXPECT_EQ(Call(Rows(), "fire_agent", "{}"), "fire_agent: agent_id is required");
  EXPECT_EQ(Call(Rows(), "restore_agent", R"({"agent_id":"nobody"})"), "restore_agent: agent not found: nobody");

  agents::Agent cto = Hire("cto");
  Register(cto.id);
  const std::string input = R"({"agent_id":")" + cto.id + R"("})";
  EXPECT_EQ(Call(Rows(), "fire_agent", input), R"({"agent_id":")" + cto.id + R"(","status":"fired"})");
  // The supervisor answers "unknown" for an agent it does not hold, so this shows that the runtime
  // was unregistered.
  EXPECT_EQ(State(cto.id), "unknown");
  const int64_t first = *agents_->Load(cto.id)->archived_at;
  // Lets the clock move on, so that an archive time written again by the second call could be told
  // from the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Call(Rows(), "fire_agent", input), R"({"agent_id":")" + cto.id + R"(","status":"fired"})");
  EXPECT_EQ(*agents_->Load(cto.id)->archived_at, first);  // the first time stays
  // The second call changed nothing in the record but still published its event.
  EXPECT_EQ(Events("agent.fired").size(), 2u);
  EXPECT_EQ(LoggedFor("agent.fired", ceo_.id, ceo_.id), 2);

  base::Json restored = Parse(Call(Rows(), "restore_agent", input));
  EXPECT_EQ(restored, (base::Json{{"agent_id", cto.id}, {"class", "cto"}, {"name", "cto"}, {"status", "restored"}}));
  EXPECT_FALSE(agents_->Load(cto.id)->archived);
  EXPECT_EQ(State(cto.id), "idle");
  EXPECT_EQ(Events("agent.restored").size(), 1u);
}

TEST_F(StaffToolsTest, UpdateChangesOnlyTheGivenFieldsAndReregisters) {
  agents::Agent dev = Hire("developer", "dept-1");
  Register(dev.id);
  const std::string input = R"({"agent_id":")" + dev.id + R"("})";
  // The input names no setting at all, which is enough to have the runtime rebuilt.
  base::Json j = Parse(Call(Rows(), "update_agent", input));
  EXPECT_EQ(j, (base::Json{{"agent_id", dev.id},
                           {"model_override", ""},
                           {"name", "developer"},
                           {"provider", ""},
                           {"re_register", "applied"},
                           {"status", "updated"}}));
  EXPECT_EQ(*agents_->Load(dev.id), dev);  // nothing changed in the record
  // Registering through the fixture does not use the factory, so the single build belongs to the
  // update.
  ASSERT_EQ(factory_.Built().size(), 1u);  // but a new runtime was built
  EXPECT_EQ(State(dev.id), "idle");
  EXPECT_EQ(Events("agent.updated").size(), 1u);

  // An absent department stays; "" makes a freelancer.
  Call(Rows(), "update_agent", R"({"agent_id":")" + dev.id + R"(","name":"새 이름","model_override":"m"})");
  EXPECT_EQ(agents_->Load(dev.id)->department_id, "dept-1");
  EXPECT_EQ(agents_->Load(dev.id)->name, "새 이름");
  Call(Rows(), "update_agent", R"({"agent_id":")" + dev.id + R"(","department_id":""})");
  EXPECT_EQ(agents_->Load(dev.id)->department_id, "");
  // Set two calls earlier and not named since, so it must have survived the department patch.
  EXPECT_EQ(agents_->Load(dev.id)->model_override, "m");

  EXPECT_EQ(Call(Rows(), "update_agent", R"({"agent_id":"nobody"})"), "update_agent: agent not found: nobody");
  EXPECT_EQ(Call(Rows(), "update_agent", R"({"name":"x"})"), "update_agent: agent_id is required");
  // Without a supervisor the record still changes.
  std::vector<ToolRow> bare = StaffToolRows({.caller_id = ceo_.id, .agents = agents_.get()});
  // The agent is not the caller and there is no supervisor to report it busy, so the update
  // reaches its last branch.
  EXPECT_EQ(Parse(Call(bare, "update_agent", input))["re_register"], "skipped_supervisor_unavailable");
}

// Keeps two turns open at once, the CEO's and a worker's, and updates both agents meanwhile.
// Nothing may be built until the turns end, and afterwards each agent is built once from its
// latest record.
TEST_F(StaffToolsTest, ConcurrencySelfAndBusyUpdatesWaitForTheTurnAndTheNewestRecordWins) {
  // The CEO updates itself inside its own turn.
  std::shared_ptr<testing::ScriptedRunner> ceo_runner = Register(ceo_.id);
  // Held before the turn starts, so the turn cannot end on its own; WaitStarted then makes sure it
  // is running before the update is sent.
  ceo_runner->Hold();
  std::thread turn([&] { (void)supervisor_.RunTurn(Context(), ceo_.id, "go"); });
  ASSERT_TRUE(ceo_runner->WaitStarted());
  base::Json self = Parse(Call(Rows(), "update_agent", R"({"agent_id":")" + ceo_.id + R"(","name":"대표"})"));
  EXPECT_EQ(self["re_register"], "deferred_until_idle");
  EXPECT_EQ(self["name"], "대표");
  EXPECT_EQ(Events("agent.updated").size(), 1u);

  // A busy worker updated twice: one waiter, which applies the newer record.
  agents::Agent dev = Hire("developer");
  std::shared_ptr<testing::ScriptedRunner> dev_runner = Register(dev.id);
  dev_runner->Hold();
  std::thread dev_turn([&] { (void)supervisor_.RunTurn(Context(), dev.id, "work"); });
  ASSERT_TRUE(dev_runner->WaitStarted());
  const std::string first = R"({"agent_id":")" + dev.id + R"(","name":"첫째"})";
  const std::string second = R"({"agent_id":")" + dev.id + R"(","name":"둘째"})";
  EXPECT_EQ(Parse(Call(Rows(), "update_agent", first))["re_register"], "deferred_until_idle");
  EXPECT_EQ(Parse(Call(Rows(), "update_agent", second))["re_register"], "deferred_until_idle");
  // Three updates were deferred but only two agents are waiting, because the worker's second
  // update joined its first.
  EXPECT_EQ(deferred_.Pending(), 2u);     // the CEO's and the worker's
  EXPECT_TRUE(factory_.Built().empty());  // nothing replaced during the turns

  ceo_runner->Release();
  turn.join();
  dev_runner->Release();
  dev_turn.join();
  // Waiting for the builds alone is not enough: a waiter may still be pending after the factory
  // has recorded its build. The second wait lets both finish before states are read.
  ASSERT_TRUE(factory_.WaitBuilt(2));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return deferred_.Pending() == 0; }, std::chrono::seconds(20),
                                     "no deferred re-registration pending"));
  std::vector<agents::Agent> built = factory_.Built();
  ASSERT_EQ(built.size(), 2u);  // one re-registration per agent
  for (const agents::Agent& a : built) {
    // The worker's first name "첫째" must not appear, as the waiter reads the record when it runs
    // and finds "둘째".
    EXPECT_EQ(a.name, a.id == ceo_.id ? "대표" : "둘째");
  }
  EXPECT_EQ(State(ceo_.id), "idle");
  EXPECT_EQ(State(dev.id), "idle");
}

// Tests the set of waiters without the tools. One turn stays open across both blocks: the first
// stops the set while the turn runs, the second archives the agent before letting the turn end.
TEST(DeferredReregistrationsTest, ConcurrencyStopEndsWaitersAndFiredAgentsStayUnregistered) {
  runtime::Supervisor supervisor;
  testsupport::TempDir dir;
  std::unique_ptr<agents::Store> store = std::move(*agents::NewStore(dir.path()));
  agents::CreateOptions create;
  create.name = "w";
  agents::Agent a = *store->Create(create);
  auto runner = std::make_shared<testing::ScriptedRunner>();
  runtime::TenantContext tenant;
  tenant.id = a.id;
  // Register returns an Error, which is false on success.
  ASSERT_FALSE(supervisor.Register(tenant, runner, {}));
  runner->Hold();
  std::thread turn([&] { (void)supervisor.RunTurn(Context(), a.id, "x"); });
  ASSERT_TRUE(runner->WaitStarted());

  // Declared outside the block so that both outlive the set whose log callback writes to them. The
  // mutex is there because the callback can run on a waiter's thread.
  std::vector<std::string> lines;
  std::mutex mu;
  {
    DeferredReregistrations deferred(
        {.poll_interval = std::chrono::milliseconds(10), .log = [&](const std::string& line) {
           std::lock_guard lock(mu);
           lines.push_back(line);
         }});
    testing::FakeRuntimeFactory factory;
    ReregisterTarget target{.store = store.get(), .supervisor = &supervisor, .factory = factory.Factory()};
    EXPECT_TRUE(deferred.Schedule(a.id, target));
    EXPECT_FALSE(deferred.Schedule(a.id, target));  // joins the pending one
    EXPECT_EQ(deferred.Pending(), 1u);
    // The turn is still held, so the waiter ends by cancellation and not because the agent became
    // idle. That is why the factory has built nothing.
    deferred.Stop();
    EXPECT_FALSE(deferred.Schedule(a.id, target));  // stopped: dropped
    EXPECT_TRUE(factory.Built().empty());
  }
  // An agent fired while its waiter waits is not brought back.
  {
    // A new set is needed, since a stopped one drops what it is given.
    DeferredReregistrations deferred({.poll_interval = std::chrono::milliseconds(10)});
    testing::FakeRuntimeFactory factory;
    EXPECT_TRUE(
        deferred.Schedule(a.id, {.store = store.get(), .supervisor = &supervisor, .factory = factory.Factory()}));
    // Archived before the runner is released, so that the record is already archived when the
    // waiter first finds the agent idle.
    ASSERT_TRUE(store->Archive(a.id).ok());
    runner->Release();
    turn.join();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return deferred.Pending() == 0; }, std::chrono::seconds(20),
                                       "no deferred re-registration pending"));
    EXPECT_TRUE(factory.Built().empty());
  }
  // Only the first set was given the log callback, so the one line comes from the waiter that was
  // stopped.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "update_agent: deferred re-register agent " + base::Quote(a.id) + ": context canceled");
}

class HardFireTest : public StaffToolsFixture {
 protected:
  // Without stores the three optionals stay empty and their counts are missing from the report.
  // The routine store is left out in either case, so routines_deleted is expected nowhere. An
  // empty home keeps session files out of the test.
  ToolRow Row(bool with_stores = true, std::string home = "") {
    HardFireDeps deps{.store = agents_.get(),
                      .sup = &supervisor_,
                      .bus = Bus(),
                      .ceo_id = ceo_.id,
                      .workspace = workspace_.path(),
                      .home_dir = std::move(home)};
    if (with_stores) {
      deps.turns.emplace(*db_);
      deps.goals.emplace(*db_);
      deps.lessons.emplace(*db_);
    }
    return HardFireAgentToolRow(std::move(deps));
  }
  std::string Fire(ToolRow row, const std::string& id) {
    // The id is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    return Call({std::move(row)}, "hard_fire_agent", R"({"agent_id":")" + id + R"("})");
  }
};

// Gives one agent rows, a session file and a folder and expects each in the report; a second agent
// with none of these shows which keys remain.
TEST_F(HardFireTest, TheReportNamesWhatWasDeleted) {
  agents::Agent dev = Hire("developer");
  Register(dev.id);
  // Two turns, one goal and no lessons, which the report must give as 2, 1 and 0.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(store::NewTurnStore(*db_).Append(Context(), {.workspace_id = "/ws", .agent_id = dev.id}).ok());
  }
  ASSERT_TRUE(store::NewGoalStore(*db_)
                  .Create(Context(), {.workspace_id = "/ws", .title = "g", .owner_agent_id = dev.id})
                  .ok());
  testsupport::TempDir home;
  // Sixteen lower-case hex digits, the form that lets the session file be removed.
  dev.session_id = "0123456789abcdef";
  ASSERT_FALSE(agents_->Update(dev));
  const std::string sessions = home.path() + "/.velmar/sessions";
  ASSERT_FALSE(base::MkdirAll(sessions));
  ASSERT_FALSE(base::WriteFileAtomic(sessions + "/" + dev.session_id + ".jsonl", "{}\n"));
  const std::string folder = agents::AgentsDir(workspace_.path()) + "/" + dev.id;
  // The inner folder makes the removal recurse instead of only unlinking files.
  ASSERT_FALSE(base::MkdirAll(folder + "/.history"));
  ASSERT_FALSE(base::WriteFileAtomic(folder + "/AGENTS.md", "x"));

  const std::string answer = Fire(Row(true, home.path()), dev.id);
  EXPECT_EQ(Parse(answer), (base::Json{{"agent_id", dev.id},
                                       {"class", "developer"},
                                       {"goals_deleted", 1},
                                       {"lessons_deleted", 0},
                                       {"memory_dir_deleted", true},
                                       {"name", "developer"},
                                       {"session_file_deleted", true},
                                       {"status", "hard_fired"},
                                       {"turns_deleted", 2}}))
      << answer;
  EXPECT_FALSE(base::FileExists(folder));
  EXPECT_FALSE(base::FileExists(sessions + "/" + dev.session_id + ".jsonl"));
  EXPECT_TRUE(base::Is(agents_->Load(dev.id).error(), agents::kErrAgentNotFound));
  EXPECT_EQ(State(dev.id), "unknown");
  EXPECT_EQ(LoggedFor("agent.hard_fired", ceo_.id, ceo_.id), 1);

  // No stores, no home, no folder: only what always holds.
  agents::Agent other = Hire("cto");
  // memory_dir_deleted is still true, because a missing folder counts as removed.
  EXPECT_EQ(Parse(Fire(Row(false), other.id)), (base::Json{{"agent_id", other.id},
                                                           {"class", "cto"},
                                                           {"memory_dir_deleted", true},
                                                           {"name", "cto"},
                                                           {"status", "hard_fired"}}));

  EXPECT_EQ(Fire(Row(), ceo_.id), "hard_fire_agent: CEO agent cannot be hard-fired");
  EXPECT_EQ(Fire(Row(), "nobody"), "hard_fire_agent: agent not found: nobody");
  EXPECT_EQ(Fire(Row(), "../x"), "hard_fire_agent: agent not found: ../x");
  EXPECT_EQ(agents_->ListAll()->size(), 1u);  // the CEO stays
}

// Places files outside the agent's folder and points links and a session id at them; after each
// deletion the links must be gone and the files still there.
TEST_F(HardFireTest, LinksAndForeignSessionIdsAreNeverFollowed) {
  testsupport::TempDir outside;
  ASSERT_FALSE(base::WriteFileAtomic(outside.Join("keep.txt"), "keep"));
  ASSERT_FALSE(base::MkdirAll(outside.Join("sub")));
  ASSERT_FALSE(base::WriteFileAtomic(outside.Join("sub/keep.txt"), "keep"));
  testsupport::TempDir home;
  const std::string sessions = home.path() + "/.velmar/sessions";
  ASSERT_FALSE(base::MkdirAll(sessions));
  // One level above the sessions folder, exactly where "sessions/" joined with "../victim" and
  // ".jsonl" would lead.
  ASSERT_FALSE(base::WriteFileAtomic(home.Join(".velmar/victim.jsonl"), "keep"));

  // The agent's folder is a link to a folder elsewhere.
  agents::Agent linked = Hire("developer");
  const std::string linked_folder = agents::AgentsDir(workspace_.path()) + "/" + linked.id;
  ASSERT_EQ(::symlink(outside.path().c_str(), linked_folder.c_str()), 0);
  // A session id that is not one of ours would point outside the folder.
  linked.session_id = "../victim";
  ASSERT_FALSE(agents_->Update(linked));
  base::Json j = Parse(Fire(Row(false, home.path()), linked.id));
  EXPECT_EQ(j["memory_dir_deleted"], true);
  EXPECT_FALSE(j.contains("session_file_deleted"));
  EXPECT_TRUE(base::FileExists(home.Join(".velmar/victim.jsonl")));
  struct stat st {};
  // lstat looks at the link itself and not at its target, so a failure here means the link has
  // been removed.
  EXPECT_NE(::lstat(linked_folder.c_str(), &st), 0);  // the link itself is gone
  EXPECT_TRUE(base::FileExists(outside.Join("keep.txt")));

  // A link inside the folder.
  agents::Agent nested = Hire("developer");
  const std::string folder = agents::AgentsDir(workspace_.path()) + "/" + nested.id;
  ASSERT_FALSE(base::MkdirAll(folder + "/deep"));
  // A link to a folder and a link to a file, at different depths. The folder link is the harder
  // case: it has to be unlinked, not opened and emptied.
  ASSERT_EQ(::symlink(outside.Join("sub").c_str(), (folder + "/deep/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Join("keep.txt").c_str(), (folder + "/file-link").c_str()), 0);
  EXPECT_EQ(Parse(Fire(Row(false), nested.id))["memory_dir_deleted"], true);
  EXPECT_FALSE(base::FileExists(folder));
  EXPECT_TRUE(base::FileExists(outside.Join("sub/keep.txt")));
  EXPECT_TRUE(base::FileExists(outside.Join("keep.txt")));
  EXPECT_TRUE(detail::IsNativeSessionID("0123456789abcdef"));
  // Covers the length on both sides, with 15 and 17 characters, and upper-case digits. The path in
  // the last entry is exactly 16 characters long, so only the check of each character rejects it.
  for (const char* bad : {"", "0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0", "../../etc/passwd"}) {
    EXPECT_FALSE(detail::IsNativeSessionID(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmar::tools
