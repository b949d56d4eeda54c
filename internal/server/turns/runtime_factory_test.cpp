/*
 * Checks what the factory makes of an agent record: the tools a native agent gets, the reply of
 * its turn, the files, flags and environment a coding CLI run sees, and the record changes that
 * reach the store. The fixture owns the stores, the temporary workspace and home and the shared
 * services, while Options() passes the stores on as raw pointers, so runners must not outlive the
 * fixture. A typical test adjusts Options(), makes a record with NewAgent(), builds a runner, runs
 * a turn and reads the results back. Replies come from a scripted stub, a fake CLI or a fake model
 * server, depending on the test.
 */
#include "server/turns/runtime_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "agents/agent_store.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "clirunner/fake_cli_test_support.h"
#include "departments/department_store.h"
#include "events/event_bus.h"
#include "runtime/engine.h"
#include "runtime/session.h"
#include "runtime/supervisor.h"
#include "server/turns/push_trigger.h"
#include "store/brain_page_store.h"
#include "store/event_log.h"
#include "store/executive_meeting_store.h"
#include "store/goal_store.h"
#include "store/issue_store.h"
#include "store/lesson_store.h"
#include "store/table_store_test_fixture.h"
#include "store/turn_store.h"
#include "store/working_state_store.h"
#include "testsupport/fake_model_server.h"
#include "tools/self/working_state_tools.h"

namespace velmar::server::turns {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A tool that only has a name, for the seams of families not built here.
class NamedSeamTool : public runtime::Tool {
 public:
  explicit NamedSeamTool(std::string name) : name_(std::move(name)) {}
  base::Result<std::string> Execute(const base::Context&, const std::string&) override { return std::string("ok"); }
  runtime::ToolSpec Spec() const override {
    runtime::ToolSpec s;
    s.name = name_;
    s.input_schema = R"({"type":"object"})";
    return s;
  }
  // The return type needs its namespace, because inside this class the plain name Capability means
  // this method.
  std::optional<runtime::Capability> Capability() const override { return runtime::CapRead; }

 private:
  std::string name_;
};

// The seam keeps its own copy of the names, so it can outlive the argument. It ignores the agent
// it is called for, and each call makes new tool objects, so two runtimes do not share one. A seam
// filled for all classes therefore shows which classes the factory asks it for.
ToolSeam SeamOf(std::vector<std::string> names) {
  return [names](const AgentToolContext&) {
    std::vector<std::shared_ptr<runtime::Tool>> out;
    for (const auto& n : names) out.push_back(std::make_shared<NamedSeamTool>(n));
    return out;
  };
}

// Workspace, home and stub script lie side by side under one temporary directory, while the table
// stores share the database of the base fixture. Agent and department records are kept as files
// under the workspace instead.
class RuntimeFactoryTest : public store::TableStoreTest {
 protected:
  void SetUp() override {
    // Must come first: the emplace calls below dereference db_, which belongs to the base fixture.
    TableStoreTest::SetUp();
    std::filesystem::create_directories(ws());
    std::filesystem::create_directories(home());
    agents_ = agents::NewStore(ws() + "/.velmar/agents").value();
    departments_ = departments::NewStore(ws() + "/.velmar/departments").value();
    issues_.emplace(*db_);
    goals_.emplace(*db_);
    lessons_.emplace(*db_);
    brain_.emplace(*db_);
    turns_.emplace(*db_);
    working_.emplace(*db_);
    meetings_.emplace(*db_);
    event_log_.emplace(*db_);
    // One scripted text reply for the "stub" provider. Options() passes this file's path as the
    // endpoint. The temporary stream is closed at the end of the statement, so the text is on disk
    // before a runtime reads it.
    std::ofstream(script()) << R"({"responses":[{"kind":"text","text":"stub says hi"}]})";
  }
  void TearDown() override {
    // The context is cancelled before the supervisor is closed and the push tasks are joined,
    // since the runtimes and the push tasks were made with it and should see the end before
    // anything waits for them.
    srv_.cancel();
    (void)sup_->Close(base::Context());
    push_tasks_->Join();
  }

  std::string ws() const { return dir_.Join("work"); }
  std::string home() const { return dir_.Join("home"); }
  std::string script() const { return dir_.Join("stub.json"); }

  FactoryOptions Options() {
    FactoryOptions o;
    o.ctx = srv_.ctx;
    o.agents = agents_.get();
    o.departments = departments_.get();
    o.supervisor = sup_;
    o.bus = bus_;
    // Takes the address of the value inside the optional, which is valid only after SetUp has
    // filled it and until the fixture is destroyed.
    o.issues = &*issues_;
    o.goals = &*goals_;
    o.lessons = &*lessons_;
    o.brain_pages = &*brain_;
    o.turns = &*turns_;
    o.working_states = &*working_;
    o.meetings = &*meetings_;
    o.event_log = &*event_log_;
    o.todos = std::make_shared<tools::TodoStore>();
    o.web_search_key = "key";
    o.push_tasks = push_tasks_;
    o.mcp_runs = clirunner::MCPRunRegistry::New();
    // Only these five seams are filled, and the tool lists in the tests name tools of these seams
    // alone. The rest stay empty and add nothing.
    o.seams.web_fetch = SeamOf({"WebFetch"});
    o.seams.web_search = SeamOf({"WebSearch"});
    o.seams.tool_help = SeamOf({"tool_help"});
    o.seams.list_agents = SeamOf({"list_agents"});
    o.seams.staff_tools = SeamOf({"hire_agent"});
    // Applies to records that name no provider; a record's own provider takes precedence, as the
    // settings test further down relies on.
    o.config.provider_name = "stub";
    o.config.endpoint = script();
    o.config.workspace = ws();
    o.config.home_dir = home();
    o.config.skip_mcp_bootstrap = true;
    // A program that exits at once with success, so starting it has no effect on the test.
    o.config.weftmap_bin = "/bin/true";
    return o;
  }

  // The class id doubles as the name, so two agents of one class share a name and must be told
  // apart by id. An empty provider makes a native agent; "claude-code" or "gemini-cli" makes a
  // coding agent.
  agents::Agent NewAgent(const std::string& class_id, const std::string& provider = "") {
    agents::CreateOptions c;
    c.name = class_id;
    c.class_id = class_id;
    c.system_prompt = "be useful";
    c.provider = provider;
    return agents_->Create(c).value();
  }

  // Builds one native runtime and returns its tool names in order, repeats included, so the caller
  // can look for duplicates. It takes the options by value because BuildFactory consumes them.
  std::vector<std::string> NativeTools(const agents::Agent& agent, FactoryOptions o) {
    agents::RuntimeFactory factory = BuildFactory(std::move(o));
    base::Result<agents::AgentRuntime> built = factory(base::Context(), agent);
    // ASSERT macros return without a value and cannot be used in a function that returns one, so a
    // failed build is recorded here and the next line leaves with an empty list.
    EXPECT_TRUE(built.ok()) << built.error().Message();
    if (!built.ok()) return {};
    // The tool list belongs to the native runtime class, not to the general runner interface,
    // hence the cast.
    auto rt = std::dynamic_pointer_cast<runtime::Runtime>(built->runner);
    EXPECT_NE(rt, nullptr);
    std::vector<std::string> names;
    for (const auto& t : rt->tools()) names.push_back(t->Spec().name);
    // The names are copied out before this call, and a runtime with nothing to clean up may leave
    // the function empty.
    if (built->clean_up) built->clean_up();
    return names;
  }

  testsupport::TempDir dir_;
  base::CancellableContext srv_ = base::WithCancel(base::Context());
  std::shared_ptr<runtime::Supervisor> sup_ = std::make_shared<runtime::Supervisor>();
  std::shared_ptr<events::EventBus> bus_ = std::make_shared<events::EventBus>();
  // Uses srv_.ctx in its initializer, so it must stay declared after srv_.
  std::shared_ptr<PushTasks> push_tasks_ = std::make_shared<PushTasks>(srv_.ctx);
  std::unique_ptr<agents::Store> agents_;
  std::unique_ptr<departments::Store> departments_;
  // The table stores are optionals because they need the database at construction, and that is not
  // there until SetUp runs.
  std::optional<store::IssueStore> issues_;
  std::optional<store::GoalStore> goals_;
  std::optional<store::LessonStore> lessons_;
  std::optional<store::BrainPageStore> brain_;
  std::optional<store::TurnStore> turns_;
  std::optional<store::WorkingStateStore> working_;
  std::optional<store::ExecutiveMeetingStore> meetings_;
  std::optional<store::EventLog> event_log_;
};

// Each row builds one agent and compares its tool names with groups that must be there and groups
// that must not. Names outside the groups are not judged, so a new tool does not break the test
// unless it repeats a name.
TEST_F(RuntimeFactoryTest, ToolsFollowTheClassAndTheStores) {
  // Asking for a plan review is for workers, while executives have review_worker_plan instead; the
  // groups check both directions.
  const std::vector<std::string> worker_only = {"request_plan_review"};
  const std::vector<std::string> executive = {"list_agents",    "dispatch_to_agent", "review_worker_plan",
                                              "submit_executive_meeting_report", "rebuild_knowledge_graph",
                                              "delegate_task",  "create_issue",      "list_stuck_issues",
                                              "create_goal",    "link_issue_to_goal"};
  const std::vector<std::string> ceo = {"hire_agent", "start_executive_meeting", "list_executive_meetings",
                                        "complete_executive_meeting"};
  const std::vector<std::string> common = {"WebFetch",     "TodoWrite",       "token_budget",
                                           "tool_help",    "get_working_state", "audit_log",
                                           "write_file",   "search_knowledge",  "update_knowledge_metadata",
                                           "bash"};
  // The change function edits the options before the factory is built, since a factory keeps the
  // services it was given.
  struct Case {
    const char* name;
    const char* class_id;
    std::function<void(FactoryOptions&)> change;
    std::vector<std::vector<std::string>> present;
    std::vector<std::vector<std::string>> absent;
  };
  auto none = [](FactoryOptions&) {};
  // The first three rows vary the class with all services present; the rest remove one service.
  // They depend on each other: WebSearch missing without a key means something because the worker
  // row has it with one. Removing a store must take only its own tools: without meetings a CEO
  // loses list_executive_meetings but keeps start_executive_meeting.
  const Case cases[] = {
      {"worker", "developer", none, {common, worker_only, {"list_issues", "update_issue", "WebSearch"}},
       {executive, ceo}},
      {"executive", "cto", none, {common, executive}, {worker_only, ceo}},
      {"ceo", "ceo", none, {common, executive, ceo}, {worker_only}},
      {"no search key", "developer", [](FactoryOptions& o) { o.web_search_key.clear(); }, {{"tool_help"}},
       {{"WebSearch"}}},
      {"no issue store", "developer", [](FactoryOptions& o) { o.issues = nullptr; }, {{"TodoWrite"}},
       {{"list_issues", "request_plan_review"}}},
      {"no brain store", "cto", [](FactoryOptions& o) { o.brain_pages = nullptr; }, {{"write_file", "dispatch_to_agent"}},
       {{"search_knowledge", "rebuild_knowledge_graph"}}},
      {"no meeting store", "ceo", [](FactoryOptions& o) { o.meetings = nullptr; }, {{"start_executive_meeting"}},
       {{"submit_executive_meeting_report", "list_executive_meetings"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FactoryOptions o = Options();
    c.change(o);
    const std::vector<std::string> names = NativeTools(NewAgent(c.class_id), std::move(o));
    const std::set<std::string> have(names.begin(), names.end());
    // The set drops repeats, so 30 names with one given twice would leave 29 and fail here.
    EXPECT_EQ(have.size(), names.size()) << "a tool appears twice";
    for (const auto& group : c.present) {
      for (const auto& n : group) EXPECT_TRUE(have.count(n)) << "missing " << n;
    }
    for (const auto& group : c.absent) {
      for (const auto& n : group) EXPECT_FALSE(have.count(n)) << "unexpected " << n;
    }
  }
}

TEST_F(RuntimeFactoryTest, NativeAgentAnswersThroughTheStubAndKeepsItsSession) {
  // One lesson belongs to another agent and one, in non-ASCII text, to the agent under test. The
  // checks below look at the reply and the record, not at the lessons.
  ASSERT_TRUE(lessons_->Create({}, {.workspace_id = ws(), .agent_id = "x", .lesson = "unrelated"}).ok());
  agents::Agent dev = NewAgent("developer");
  ASSERT_TRUE(lessons_->Create({}, {.workspace_id = ws(), .agent_id = dev.id, .lesson = "표로 답하라"}).ok());
  agents::RuntimeFactory factory = BuildFactory(Options());
  base::Result<agents::AgentRuntime> built = factory(base::Context(), dev);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_EQ(built->tenant.id, dev.id);
  EXPECT_EQ(built->tenant.workspace, ws());
  auto turn = built->runner->RunTurn(base::Context(), "hello");
  ASSERT_TRUE(turn.ok()) << turn.error().Message();
  EXPECT_EQ(LastAssistantText(*turn), "stub says hi");
  // Loaded again because the session id and the active time must have reached the store, not just
  // the runner. The id must also be the one the live session reports, or a later build would
  // resume a different conversation.
  agents::Agent stored = agents_->Load(dev.id).value();
  EXPECT_TRUE(runtime::IsNativeSessionID(stored.session_id)) << stored.session_id;
  ASSERT_NE(built->runner->Session(), nullptr);
  EXPECT_EQ(stored.session_id, built->runner->Session()->ID());
  ASSERT_TRUE(stored.last_active_at.has_value());
  auto rt = std::dynamic_pointer_cast<runtime::Runtime>(built->runner);
  ASSERT_NE(rt, nullptr);
  if (built->clean_up) built->clean_up();
}

TEST(RuntimeFactoryText, PromptBlocksAndReplies) {
  EXPECT_EQ(JoinPromptBlocks({" ", ""}), "");
  // The first block is trimmed to "a", the empty one is dropped, and a blank line goes before each
  // block that is left, the first included. That lets the result be appended straight to a prompt.
  EXPECT_EQ(JoinPromptBlocks({"\n a \n", "", "b"}), "\n\na\n\nb");
  const std::string policy = WorkingStateAutoUpdatePolicyPrompt();
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(policy.rfind("<working-state-policy>", 0), 0u);
  // The closing tag is 23 characters long, so this compares the very end of the text and also
  // rules out a trailing newline.
  EXPECT_EQ(policy.substr(policy.size() - 23), "</working-state-policy>");
  EXPECT_THAT(policy, HasSubstr("update_working_state"));

  runtime::TurnSummary s;
  EXPECT_EQ(LastAssistantText(s), "");
  runtime::Message first{.role = "assistant"};
  first.content = {runtime::ContentBlock::TextBlock("early")};
  runtime::Message last{.role = "assistant"};
  last.content = {runtime::ContentBlock::TextBlock("  "), runtime::ContentBlock::TextBlock(" late \n"),
                  runtime::ContentBlock::TextBlock("later")};
  runtime::Message tools_only{.role = "assistant"};
  tools_only.content = {runtime::ContentBlock::ToolUse("t1", "bash", "{}")};
  // The search goes from the newest message back. tools_only has no text and is passed over; in
  // last the blank block is skipped and " late \n" is trimmed to "late". Neither "later" nor the
  // older "early" is chosen.
  s.assistant_messages = {first, last, tools_only};
  EXPECT_EQ(LastAssistantText(s), "late");
  // A coding CLI's one message: the answer after its last tool call.
  runtime::Message cli{.role = "assistant"};
  cli.content = {runtime::ContentBlock::TextBlock("Checking first."), runtime::ContentBlock::ToolUse("t1", "bash", "{}"),
                 runtime::ContentBlock::TextBlock("Still going."), runtime::ContentBlock::ToolUse("t2", "ls", "{}"),
                 runtime::ContentBlock::TextBlock(" "), runtime::ContentBlock::TextBlock("Done.")};
  // Blocks 4 and 5 follow the last tool call; block 4 is blank, so the answer is "Done." from
  // block 5.
  s.assistant_messages = {first, cli};
  EXPECT_EQ(LastAssistantText(s), "Done.");
  // Blocks 0 to 3 remain, so the call t2 is now the last block. The result is block 0, not the
  // nearer "Still going." in block 2.
  cli.content.resize(4);  // nothing after the last call: the message's first text
  s.assistant_messages = {first, cli};
  EXPECT_EQ(LastAssistantText(s), "Checking first.");
  EXPECT_EQ(VelmarAPIURL(""), "http://127.0.0.1:8080");
  EXPECT_EQ(VelmarAPIURL("127.0.0.1:9"), "http://127.0.0.1:9");
}

// Coding agents: the native session becomes a hand-off unless the instruction
// body changed, which clears the session; an empty body writes no file.
TEST_F(RuntimeFactoryTest, CodingAgentSessionsAndInstructions) {
  clirunner::testing::FakeCLIEnvironment fakes;
  // The fake shows the run's own files (the MCP entry lives there).
  fakes.SetScenario("run_files");
  const std::string release = fakes.dir().Join("release");
  std::ofstream(release) << "go";
  ::setenv("FAKE_RELEASE", release.c_str(), 1);
  // No lessons are stored in this test, so the instruction body is exactly this text, and its hash
  // stands for an unchanged body.
  const std::string policy = WorkingStateAutoUpdatePolicyPrompt();
  struct Case {
    const char* name;
    bool stores;  // lessons and working states present
    bool same_hash;
    bool want_handoff;
    bool want_instructions;
  };
  // In the last row both stores are gone, so the body is empty. It still differs from the recorded
  // hash "0123", so the session is cleared as in the second row, and the stored hash becomes empty
  // too.
  const Case cases[] = {
      {"native id gives a hand-off", true, true, true, true},
      {"changed body clears the session", true, false, false, true},
      {"empty body: no file, hash cleared", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)!::truncate(fakes.log_path().c_str(), 0);
    // A real native session with one finished turn, closed before the factory looks for it under
    // the same home. "blue door" occurs nowhere else, so finding it in the CLI's input proves the
    // hand-off.
    std::shared_ptr<runtime::Session> native = runtime::NewSession(home() + "/.velmar/sessions").value();
    runtime::Message user = runtime::Message::UserText("remember the blue door");
    runtime::Message reply{.role = "assistant"};
    reply.content = {runtime::ContentBlock::TextBlock("noted: blue door")};
    ASSERT_FALSE(native->AppendTurn({user, reply}));
    ASSERT_FALSE(native->Close());
    agents::Agent agent = NewAgent("developer", "claude-code");
    agent.session_id = native->ID();
    agent.last_instructions_hash = c.same_hash ? base::Sha256Hex(policy) : "0123";
    // Stored before the build, so the record in the store and the copy given to the factory agree
    // and later differences come from the factory.
    ASSERT_FALSE(agents_->Update(agent));

    FactoryOptions o = Options();
    if (!c.stores) {
      o.lessons = nullptr;
      o.working_states = nullptr;
    }
    // Port 4567 must turn up in VELMAR_API_URL below, which shows that this function is asked
    // rather than the configured address.
    o.listen_addr = [] { return std::string("127.0.0.1:4567"); };
    agents::RuntimeFactory factory = BuildFactory(std::move(o));
    base::Result<agents::AgentRuntime> built = factory(base::Context(), agent);
    ASSERT_TRUE(built.ok()) << built.error().Message();
    // Read before the turn runs: clearing the session and storing the new hash happen during the
    // build. With an unchanged hash the native id stays in the record at this point.
    agents::Agent stored = agents_->Load(agent.id).value();
    if (c.same_hash) {
      EXPECT_EQ(stored.session_id, native->ID());
    } else {
      EXPECT_EQ(stored.session_id, "");
      EXPECT_EQ(stored.last_instructions_hash, c.stores ? base::Sha256Hex(policy) : "");
    }
    auto turn = built->runner->RunTurn(base::Context(), "what colour?");
    ASSERT_TRUE(turn.ok()) << turn.error().Message();
    clirunner::testing::FakeRun run = fakes.LastRun();
    EXPECT_EQ(run.program, "claude");
    if (c.want_handoff) {
      EXPECT_THAT(run.stdin_text, HasSubstr("blue door"));
    } else {
      EXPECT_THAT(run.stdin_text, Not(HasSubstr("blue door")));
    }
    // The result is empty when the flag was not passed, which is how the empty-body row shows that
    // no file was written.
    const std::string instructions = run.ArgAfter("--append-system-prompt-file");
    EXPECT_EQ(!instructions.empty(), c.want_instructions);
    if (!instructions.empty()) {
      // The file can still be read after the run because it belongs to the built runner and goes
      // with clean_up. The MCP file checked below lives only as long as its run.
      EXPECT_EQ(base::ReadFile(instructions).value(), policy);
      EXPECT_THAT(std::filesystem::path(instructions).filename().string(),
                  ::testing::StartsWith("velmar-claude-instructions-"));
    }
    const std::string mcp_config = run.ArgAfter("--mcp-config");
    ASSERT_FALSE(mcp_config.empty());
    EXPECT_EQ(mcp_config, run.env["TMPDIR"] + "/mcp.json");
    // Parsed from the copy the fake recorded, because the file itself is gone by now.
    base::Json cfg = base::ParseJson(run.files["mcp.json"]).value();
    EXPECT_EQ(cfg["mcpServers"]["velmar"]["env"]["VELMAR_API_URL"], "http://127.0.0.1:4567");
    EXPECT_EQ(cfg["mcpServers"]["velmar"]["env"]["VELMAR_AGENT_ID"], agent.id);
    // The environment carries the path of the token file inside the run's own directory, not the
    // token.
    EXPECT_EQ(cfg["mcpServers"]["velmar"]["env"]["VELMAR_MCP_RUN_TOKEN_FILE"], run.env["TMPDIR"] + "/mcp-run-token");
    EXPECT_FALSE(std::filesystem::exists(mcp_config));  // gone with its run
    std::string skills;
    // The flag can occur more than once, and the workspace may be one of its values; the other
    // directory is the one with the skills. The bound i + 1 keeps the look at the next argument
    // inside the list.
    for (size_t i = 0; i + 1 < run.args.size(); ++i) {
      if (run.args[i] == "--add-dir" && run.args[i + 1] != ws()) skills = run.args[i + 1];
    }
    ASSERT_FALSE(skills.empty());
    EXPECT_TRUE(std::filesystem::exists(skills + "/.claude/skills/velmar/SKILL.md"));
    built->clean_up();
    EXPECT_FALSE(std::filesystem::exists(skills));
    if (!instructions.empty()) {
      EXPECT_FALSE(std::filesystem::exists(instructions));
    }
    built->clean_up();  // once only
  }
  ::unsetenv("FAKE_RELEASE");
}

// Building coding agents writes no workspace file naming an agent: the
// workspace's .mcp.json stays as the user left it, and gemini's workspace
// settings get one entry whose values are references to each run's
// environment, whichever agent was built last.
TEST_F(RuntimeFactoryTest, CodingAgentsLeaveTheWorkspaceSettingsAlone) {
  clirunner::testing::FakeCLIEnvironment fakes;
  // Compared as text further down, so even reformatting the file without changing its meaning
  // would fail.
  const std::string project = R"({"mcpServers":{"git":{"command":"g"}},"x":1})";
  ASSERT_FALSE(base::WriteFileAtomic(ws() + "/.mcp.json", project, 0644));
  agents::RuntimeFactory factory = BuildFactory(Options());
  auto claude = factory(base::Context(), NewAgent("developer", "claude-code"));
  ASSERT_TRUE(claude.ok());
  const agents::Agent first_agent = NewAgent("developer", "gemini-cli");
  const agents::Agent second_agent = NewAgent("developer", "gemini-cli");
  auto gemini = factory(base::Context(), first_agent);
  ASSERT_TRUE(gemini.ok());
  // A second agent of the same kind is built while the first is still live; an entry holding agent
  // values would now name one of the two.
  auto second = factory(base::Context(), second_agent);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(base::ReadFile(ws() + "/.mcp.json").value(), project);
  const std::string settings = base::ReadFile(ws() + "/.gemini/settings.json").value();
  base::Json entry = base::ParseJson(settings).value()["mcpServers"]["velmar"];
  EXPECT_EQ(entry["trust"], true);
  EXPECT_EQ(entry["args"], base::Json::array({"-mcp-stdio"}));
  // The value must be the literal reference, such as "$VELMAR_AGENT_ID", so one shared entry
  // serves both agents.
  for (const char* var : {"VELMAR_AGENT_ID", "VELMAR_API_URL", "VELMAR_WORKSPACE", "VELMAR_PERMISSION_MODE",
                          "VELMAR_MCP_RUN_TOKEN_FILE", "VELMAR_MCP_DEPTH"}) {
    EXPECT_EQ(entry["env"][var], std::string("$") + var) << var;
  }
  // Searches the whole file, so an id outside the checked entry is found as well.
  EXPECT_EQ(settings.find(first_agent.id), std::string::npos);
  EXPECT_EQ(settings.find(second_agent.id), std::string::npos);
  claude->clean_up();
  gemini->clean_up();
  second->clean_up();
}

}  // namespace
}  // namespace velmar::server::turns

namespace velmar::server::turns {
namespace {

// The hiring tools get the factory through its cell and build runtimes for
// the agents they hire; the seams see the agent they are built for.
TEST_F(RuntimeFactoryTest, SeamsSeeTheAgentAndTheFactoryCell) {
  // Declared before the options because the seam below writes to it by reference during the build.
  std::shared_ptr<FactoryCell> cell;
  std::string seen_class;
  FactoryOptions o = Options();
  // Replaces the hire_agent seam from Options() and returns no tools; it only records what it was
  // given.
  o.seams.staff_tools = [&](const AgentToolContext& tc) {
    cell = tc.factory_cell;
    seen_class = tc.class_id;
    EXPECT_EQ(tc.workspace, ws());
    EXPECT_EQ(tc.home, home());
    return std::vector<std::shared_ptr<runtime::Tool>>{};
  };
  agents::RuntimeFactory factory = BuildFactory(std::move(o));
  auto ceo = factory(base::Context(), NewAgent("ceo"));
  ASSERT_TRUE(ceo.ok()) << ceo.error().Message();
  EXPECT_EQ(seen_class, "ceo");
  ASSERT_NE(cell, nullptr);
  ASSERT_TRUE(cell->factory);
  // Does what a hiring tool would do: builds another agent's runtime through the cell, with the
  // first factory still alive.
  auto hired = cell->factory(base::Context(), NewAgent("developer"));
  ASSERT_TRUE(hired.ok()) << hired.error().Message();
  EXPECT_NE(hired->runner, nullptr);
  if (hired->clean_up) hired->clean_up();
  if (ceo->clean_up) ceo->clean_up();
  // The CEO's runtime and the cell both still exist here, so neither keeps the factory's state
  // alive. The function in the cell can still be called but must answer with an error instead of
  // using services that are gone.
  factory = nullptr;  // the cell does not keep the factory alive
  auto gone = cell->factory(base::Context(), NewAgent("developer"));
  EXPECT_FALSE(gone.ok());
}

}  // namespace
}  // namespace velmar::server::turns

namespace velmar::server::turns {
namespace {

// A record naming a provider takes that provider's key, endpoint and model
// from the settings (OpenAI-compatible names answer as "openai"), and the
// record's model override wins over the settings' model.
TEST_F(RuntimeFactoryTest, RecordProviderComesFromTheSettings) {
  testsupport::FakeModelServer model;
  const std::string stream =
      base::ReadFile(testsupport::SourcePath("internal/provider/testdata/openai_text.sse")).value();
  struct Case {
    const char* name;
    std::string model_override;
    std::string want_model;
  };
  const Case cases[] = {{"settings model", "", "ds-model-x"}, {"record override", "ds-special", "ds-special"}};
  const std::string settings_path = dir_.Join("settings.json");
  // The settings' own provider differs from the one in the record, so a factory that followed the
  // settings alone would not reach the fake server with this key.
  base::Json s = {{"provider", "anthropic"},
                  {"keys", {{"deepseek", "sk-ds"}}},
                  {"endpoints", {{"deepseek", model.URL("/v1")}}},
                  {"models", {{"deepseek", "ds-model-x"}}}};
  std::ofstream(settings_path) << base::Dump(s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Queued before the turn, one reply for each case, as both cases share the server.
    model.Enqueue(testsupport::FakeReply::Stream(stream));
    agents::Agent agent = NewAgent("developer", "deepseek");
    agent.model_override = c.model_override;
    FactoryOptions o = Options();
    o.settings_path = settings_path;
    // The factory is a temporary destroyed at the end of this statement, so the runner has to
    // complete its turn without it.
    auto built = BuildFactory(std::move(o))(base::Context(), agent);
    ASSERT_TRUE(built.ok()) << built.error().Message();
    auto turn = built->runner->RunTurn(base::Context(), "hi");
    ASSERT_TRUE(turn.ok()) << turn.error().Message();
    EXPECT_EQ(LastAssistantText(*turn), "Hello, 세계");
    std::vector<testsupport::RecordedRequest> requests = model.Requests();
    ASSERT_FALSE(requests.empty());
    // The last request is the one this case just made; earlier ones may come from the case before.
    EXPECT_EQ(requests.back().Header("authorization"), "Bearer sk-ds");
    // With an empty override the settings' "ds-model-x" is sent; with "ds-special" in the record
    // that name is sent instead.
    EXPECT_EQ(base::ParseJson(requests.back().body).value()["model"], c.want_model);
    if (built->clean_up) built->clean_up();
  }
}

}  // namespace
}  // namespace velmar::server::turns
