/*
 * Drives the agent state routes through a running front door over HTTP and checks replies, files
 * on disk and stored records. The fixture creates one managed agent with its instruction files on
 * disk, and its helpers send requests or plant backup files directly. A derived fixture turns the
 * database on for working state and token use, while a plain test starts without the stores to
 * check the unavailable answers. Several tests run a table of steps against the same agent, so the
 * order of the rows matters there.
 */
#include "server/org/agent_state_routes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/agent_store.h"
#include "agents/classes/startup.h"
#include "agents/instructions/instructions.h"
#include "base/files.h"
#include "base/json.h"
#include "server/server_test_fixture.h"
#include "tools/self/working_state_tools.h"

namespace velmar::server::org {
namespace {

using testing::FrontDoor;
using testing::FrontDoorOptions;

// Every path under root, for proving that a refused request made nothing.
std::set<std::string> AgentStateTreeSnapshot(const std::string& root) {
  // Collects paths without contents, so a test that must rule out changed files has to read them
  // as well.
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) out.insert(e.path().string());
  return out;
}

// A front door with the workspace's agent store and an agent of the
// developer class whose five instruction files exist.
class AgentStateRoutesTest : public ::testing::Test {
 protected:
  // The options let a derived fixture choose what the front door is built with, such as a
  // database.
  explicit AgentStateRoutesTest(FrontDoorOptions options = {}) : door_(options) {}
  void SetUp() override {
    // The class registry belongs to the process and outlives a single test, so it is filled by the
    // first test that finds it empty.
    if (classes::ProcessRegistryIfFilled() == nullptr) {
      ASSERT_FALSE(classes::RegisterBuiltinsAndPersonas(stderr));
    }
    store_ = agents::NewStore(agents::AgentsDir(door_.deps().workspace)).value();
    door_.deps().agent_store = store_.get();
    // Without a database the working-state store stays unset, and the routes that need it answer
    // 503 once the agent id has passed.
    if (door_.deps().database != nullptr) {
      door_.deps().working_states = std::make_unique<store::WorkingStateStore>(*door_.deps().database);
    }
    agents::CreateOptions o;
    o.name = "Dev";
    o.class_id = "developer";
    o.system_prompt = "You build things.";
    // The mode is set explicitly so that this agent does not count as a record without a mode,
    // which the routes treat differently.
    o.instructions_mode = "managed";
    dev_ = store_->Create(o).value();
    const classes::Registry& registry = classes::ProcessRegistry();
    classes::InstructionSet defaults = registry.DefaultInstructions(*registry.Lookup("developer"));
    // A short known text stands in for the agents file so tests can compare it exactly; the other
    // four keep the class defaults.
    defaults.agents = "agents v1";
    ASSERT_FALSE(instructions::NewManager(door_.deps().cfg.workspace)
                     .Init(dev_.id, instructions::kModeManaged, "", defaults));
    door_.Start();
  }
  // Returns the reply whatever its status, so refusals can be checked by the caller. A failed
  // exchange marks the test as failed and gives an empty response, which lets the rest of the test
  // run on.
  testsupport::HttpTestResponse Call(std::string_view method, std::string_view target, std::string_view body = {}) {
    auto r = door_.Do(method, target, door_.Auth(), body);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.value_or(testsupport::HttpTestResponse{});
  }
  // For requests that must succeed: expects 200 and the JSON content type. A body that does not
  // parse gives a null value instead of stopping the test.
  base::Json CallJson(std::string_view method, std::string_view target, std::string_view body = {}) {
    auto r = Call(method, target, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    return base::ParseJson(r.body).value_or(base::Json());
  }
  std::string AgentDir() { return agents::AgentsDir(door_.deps().workspace) + "/" + dev_.id; }
  std::string History() { return AgentDir() + "/.history"; }
  // Writes a backup straight to disk, past the routes, so that a test can choose the name and with
  // it the version.
  void Backup(const std::string& name, const std::string& text) {
    ASSERT_FALSE(base::MkdirAll(History(), 0700));
    ASSERT_FALSE(base::WriteFileAtomic(History() + "/" + name, text, 0600));
  }
  // The marker keeps a file that cannot be read apart from one that is empty.
  std::string Agents() { return base::ReadFile(AgentDir() + "/AGENTS.md").value_or("<missing>"); }

  // Members are destroyed in reverse order, so declaring the store ahead of door_ keeps the raw
  // pointer in the front door's deps valid until the door is gone.
  std::unique_ptr<agents::Store> store_;  // outlives the front door
  FrontDoor door_;
  agents::Agent dev_;
};

TEST_F(AgentStateRoutesTest, StatusAndTodos) {
  // The whole body is compared, which fixes the key order and the closing newline as well as the
  // values.
  EXPECT_EQ(Call("GET", "/v1/agents/never/status").body, "{\"id\":\"never\",\"state\":\"unknown\"}\n");
  EXPECT_EQ(Call("GET", "/v1/agents/" + dev_.id + "/todos").body,
            "{\"agent_id\":\"" + dev_.id + "\",\"todos\":[]}\n");
  // Up to this line the server had no to-do store and answered with an empty list; the same
  // request is now repeated with one.
  door_.deps().todos = std::make_shared<tools::TodoStore>();
  door_.deps().todos->Set(dev_.id, {{"write <tests>", "in_progress"}, {"ship", "pending"}});
  EXPECT_EQ(Call("GET", "/v1/agents/" + dev_.id + "/todos").body,
            "{\"agent_id\":\"" + dev_.id +
                "\",\"todos\":[{\"content\":\"write \\u003ctests\\u003e\",\"status\":\"in_progress\"},"
                "{\"content\":\"ship\",\"status\":\"pending\"}]}\n");
  // The to-do route makes no existence check.
  EXPECT_EQ(CallJson("GET", "/v1/agents/nobody/todos")["todos"], base::Json::array());
}

TEST_F(AgentStateRoutesTest, InstructionsWriteBacksUpAndRevertRestores) {
  const std::string base = "/v1/agents/" + dev_.id + "/instructions";
  base::Json read = CallJson("GET", base);
  EXPECT_EQ(read["mode"], "managed");
  EXPECT_EQ(read["root"], AgentDir());
  EXPECT_EQ(read["files"]["agents"], "agents v1");
  // The old text must not be empty, because an empty text is not backed up and the revert below
  // would find nothing to restore.
  const std::string old_soul = read["files"]["soul"].get<std::string>();
  EXPECT_FALSE(old_soul.empty());

  // Blank texts leave their files alone and are not backed up; the text a
  // write replaces is, so the edit can be taken back.
  base::Json wrote = CallJson("PUT", base, R"({"files":{"soul":"New soul","agents":"  ","tools":null},"extra":1})");
  EXPECT_EQ(wrote["files"]["soul"], "New soul");
  EXPECT_EQ(wrote["files"]["agents"], "agents v1");
  EXPECT_EQ(Agents(), "agents v1");
  base::Json history = CallJson("GET", base + "/history");
  ASSERT_EQ(history["entries"].size(), 1u) << history;
  EXPECT_EQ(history["entries"][0]["file"], "soul");
  // The same text again changes nothing and backs up nothing.
  (void)CallJson("PUT", base, R"({"files":{"soul":"New soul"}})");
  EXPECT_EQ(CallJson("GET", base + "/history")["entries"].size(), 1u);

  // No version is sent, so the newest soul backup is used. The revert also backs up "New soul",
  // perhaps under the same name within one second, yet the old text was read before that and still
  // comes back.
  base::Json reverted = CallJson("POST", base + "/revert", R"({"file":"soul"})");
  EXPECT_EQ(reverted["status"], "reverted");
  EXPECT_EQ(CallJson("GET", base)["files"]["soul"], old_soul);
}

// The rows run in order against one agent, and each starts from the mode and root the row before
// it left. The row without a root works because the row before it stored one, and the last row has
// a root to clear.
TEST_F(AgentStateRoutesTest, InstructionWriteModes) {
  testsupport::TempDir external;
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string want_prefix;   // error body prefix
    // Checked after refused requests too, which shows that a failed write leaves the record as it
    // was.
    std::string mode, root;    // stored afterwards
  };
  const std::vector<Case> cases = {
      {"a relative external root", R"({"mode":"external","root":"rel/dir","files":{"soul":"x"}})", 500,
       "instructions write: ", "managed", ""},
      {"an unknown mode", R"({"mode":"shared","files":{"soul":"x"}})", 500, "instructions write: ", "managed", ""},
      {"a wrong type", R"({"files":{"soul":5}})", 400, "decode: json: ", "managed", ""},
      {"not an object", R"([1])", 400, "decode: ", "managed", ""},
      {"an absolute external root", R"({"mode":"external","root":")" + external.path() + R"(","files":{"soul":"ext"}})",
       200, "", "external", external.path()},
      {"external without root keeps the stored one", R"({"mode":"external","files":{"tools":"t"}})", 200, "",
       "external", external.path()},
      {"managed clears the root", R"({"mode":"managed"})", 200, "", "managed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("PUT", "/v1/agents/" + dev_.id + "/instructions", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      // Just the start of the error is compared: the prefix tells which step refused the request,
      // and the rest is the wording of the layer below.
      EXPECT_EQ(r.body.rfind(c.want_prefix, 0), 0u) << r.body;
    } else {
      base::Json j = base::ParseJson(r.body).value();
      EXPECT_EQ(j["mode"], c.mode);
      // In managed mode the reply names the agent's folder although the stored root is empty.
      EXPECT_EQ(j["root"], c.mode == "external" ? c.root : AgentDir());
    }
    agents::Agent stored = store_->Load(dev_.id).value();
    EXPECT_EQ(stored.instructions_mode, c.mode);
    EXPECT_EQ(stored.instructions_root, c.root);
  }
  // "ext" and "t" were written by two requests, the second of which named no root, so finding both
  // in this folder shows that the stored root was reused.
  EXPECT_EQ(base::ReadFile(external.path() + "/SOUL.md").value_or(""), "ext");
  EXPECT_EQ(base::ReadFile(external.path() + "/TOOLS.md").value_or(""), "t");
}

TEST_F(AgentStateRoutesTest, InstructionBodiesOver8MiBAreRefused) {
  const std::string path = "/v1/agents/" + dev_.id + "/instructions";
  // Above the usual 1 MiB, below 8 MiB: taken.
  const std::string two_mib(2 << 20, 's');
  // Two mebibytes fit under this route's own limit of 8 MiB, so the text has to arrive and be
  // stored whole.
  EXPECT_EQ(Call("PUT", path, R"({"files":{"soul":")" + two_mib + R"("}})").status, 200);
  EXPECT_EQ(base::ReadFile(AgentDir() + "/SOUL.md").value_or(""), two_mib);
  // Above 8 MiB: refused as soon as the length is known, nothing written.
  auto client = testsupport::HttpTestClient::Connect(door_.addr());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  testsupport::HttpTestHeaders headers = door_.Auth();
  // The header announces 8388609 bytes, one more than the limit, and no body is sent. A server
  // that waited for the bytes before refusing would not answer this request.
  headers.emplace_back("Content-Length", std::to_string((8 << 20) + 1));
  ASSERT_FALSE((*client)->SendRequest("PUT", path, headers, {}));
  auto r = (*client)->ReadResponse();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 400);
  // The "decode: " prefix shows that the refusal comes back through the write handler's own body
  // decoding.
  EXPECT_EQ(r->body, "decode: http: request body too large\n");
  EXPECT_EQ(base::ReadFile(AgentDir() + "/SOUL.md").value_or(""), two_mib);
}

// Creates a record without an instructions mode. The read route must build its answer from the
// class defaults, with the record's prompt as the agents text, and report the mode as managed.
TEST_F(AgentStateRoutesTest, LegacyRecordReadsTheClassDefaultsWithItsPrompt) {
  agents::CreateOptions o;
  o.name = "Old";
  o.class_id = "developer";
  o.system_prompt = "legacy prompt";
  agents::Agent old = store_->Create(o).value();
  base::Json read = CallJson("GET", "/v1/agents/" + old.id + "/instructions");
  const classes::Registry& registry = classes::ProcessRegistry();
  classes::InstructionSet defaults = registry.DefaultInstructions(*registry.Lookup("developer"));
  EXPECT_EQ(read["mode"], "managed");
  EXPECT_EQ(read["files"]["agents"], "legacy prompt");
  EXPECT_EQ(read["files"]["soul"], defaults.soul);
  EXPECT_EQ(read["files"]["heartbeat"], defaults.heartbeat);
  // The read must not create the agent's folder; files for such a record appear with the first
  // write.
  EXPECT_FALSE(std::filesystem::exists(agents::AgentsDir(door_.deps().workspace) + "/" + old.id));  // nothing written
}

// Plants names that must be listed next to ones that must be skipped: another ending, no version,
// a longer key or an unknown key.
TEST_F(AgentStateRoutesTest, HistoryNamesKeptAndSkipped) {
  Backup("AGENTS-20240101-000000.md", "agents 2024");
  Backup("AGENTS-20250102-030405.md", "agents 2025");
  Backup("agents-20230101-000000.md", "lower case");
  Backup("Soul-20240101-000000.md", "soul");
  Backup("README.md", "x");
  Backup("AGENTS.md", "x");
  Backup("AGENTS-20240101-000000.txt", "x");
  Backup("AGENTSX-20240101-000000.md", "x");
  Backup("MEMORY-20240101-000000.md", "x");
  // The folder, the link and the pipe have names that would pass the name test, so the empty
  // result for "tools" shows that they are dropped for what they are, not for how they are called.
  ASSERT_FALSE(base::MkdirAll(History() + "/TOOLS-folder.md", 0700));
  ASSERT_EQ(::symlink("/etc/hostname", (History() + "/TOOLS-link.md").c_str()), 0);
  ASSERT_EQ(::mkfifo((History() + "/TOOLS-fifo.md").c_str(), 0600), 0);

  struct Case {
    std::string query;
    std::vector<std::string> want;  // file/version/size
  };
  // An entry is flattened to file/version/size, where the size is the length of the planted text:
  // "agents 2024" has 11 bytes, "lower case" 10 and "soul" 4. Within a file the newest version
  // comes first, and the case of the name on disk makes no difference.
  const std::vector<Case> cases = {
      {"",
       {"agents/20250102-030405/11", "agents/20240101-000000/11", "agents/20230101-000000/10",
        "soul/20240101-000000/4"}},
      {"?file=%20Agents%20", {"agents/20250102-030405/11", "agents/20240101-000000/11", "agents/20230101-000000/10"}},
      {"?file=tools", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    base::Json j = CallJson("GET", "/v1/agents/" + dev_.id + "/instructions/history" + c.query);
    std::vector<std::string> got;
    for (const base::Json& e : j["entries"]) {
      got.push_back(e["file"].get<std::string>() + "/" + e["version"].get<std::string>() + "/" +
                    std::to_string(e["size"].get<int64_t>()));
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(j["agent_id"], dev_.id);
  }
  // MEMORY has a file in the history folder but no route key, so asking for it is an error and not
  // an empty list.
  auto bad = Call("GET", "/v1/agents/" + dev_.id + "/instructions/history?file=Memory");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid file: memory\n");
}

TEST_F(AgentStateRoutesTest, RevertRestoresAndBacksUpTheCurrentText) {
  Backup("AGENTS-20240101-000000.md", "agents 2024");
  Backup("AGENTS-20250102-030405.md", "agents 2025");
  const std::string revert = "/v1/agents/" + dev_.id + "/instructions/revert";
  struct Step {
    std::string body;
    int status;
    std::string want;  // error body, or the restored AGENTS text
  };
  // The first row sends no version and must get the newest backup, the second asks for the older
  // one by name. The remaining rows must fail and leave the file alone: versions shaped like paths
  // or file names, a file without backups, an unknown file, a wrong type and broken JSON.
  const std::vector<Step> steps = {
      {R"({"file":"Agents"})", 200, "agents 2025"},
      {R"({"file":"agents","version":"20240101-000000"})", 200, "agents 2024"},
      {R"({"file":"agents","version":"../../../etc/passwd"})", 404, "version not found: ../../../etc/passwd\n"},
      {R"({"file":"agents","version":"20240101-000000.md"})", 404, "version not found: 20240101-000000.md\n"},
      {R"({"file":"soul"})", 404, "no backups for file soul\n"},
      {R"({"file":"../AGENTS"})", 400, "invalid file: ../agents\n"},
      {R"({"file":1})", 400, "decode: json: field \"file\" must be a string\n"},
      {"{", 400, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.body);
    auto r = Call("POST", revert, s.body);
    EXPECT_EQ(r.status, s.status) << r.body;
    if (s.status != 200) {
      // An empty expectation stands for a body that is not JSON, where the parser's wording is
      // left open and the prefix alone is checked.
      if (!s.want.empty()) {
        EXPECT_EQ(r.body, s.want);
      } else {
        EXPECT_EQ(r.body.rfind("decode: ", 0), 0u) << r.body;
      }
      continue;
    }
    base::Json j = base::ParseJson(r.body).value();
    EXPECT_EQ(j["status"], "reverted");
    EXPECT_EQ(j["file"], "agents");
    EXPECT_EQ(j["body"], s.want);
    EXPECT_EQ(j["size"], s.want.size());
    // Compares the file on disk as well, since the reply's body is built from the backup and not
    // read back from the file.
    EXPECT_EQ(Agents(), s.want);
  }
  // Each revert first kept the text it replaced: "agents v1", then "agents 2025"
  // (within one second they share a name and the later wins).
  base::Json history = CallJson("GET", "/v1/agents/" + dev_.id + "/instructions/history?file=agents");
  std::set<std::string> kept;
  for (const base::Json& e : history["entries"]) {
    const std::string version = e["version"].get<std::string>();
    // The two planted versions are passed over, so the set holds the texts that the reverts
    // themselves kept.
    if (version == "20240101-000000" || version == "20250102-030405") continue;
    kept.insert(base::ReadFile(History() + "/AGENTS-" + version + ".md").value_or(""));
  }
  // The second revert replaced "agents 2025", so that text must be kept whatever the timing.
  // "agents v1" is there too if the reverts fell in different seconds, hence one or two texts.
  EXPECT_TRUE(kept.count("agents 2025") == 1) << history.dump();
  EXPECT_LE(kept.size(), 2u);
}

TEST_F(AgentStateRoutesTest, UnsafeIdsTouchNothingOutsideTheAgentsFolder) {
  const std::string root = door_.deps().workspace;
  // Plants a folder beside the agents folder with a history of its own, so an id such as
  // "../secret" would find something to read or change if it were simply joined to a path.
  ASSERT_FALSE(base::MkdirAll(root + "/.velmar/secret/.history", 0700));
  ASSERT_FALSE(base::WriteFileAtomic(root + "/.velmar/secret/.history/AGENTS-20240101-000000.md", "x", 0600));
  ASSERT_FALSE(base::WriteFileAtomic(root + "/.velmar/secret/AGENTS.md", "secret", 0600));
  const std::set<std::string> before = AgentStateTreeSnapshot(root);
  // The separators are percent-encoded so that they stay inside one path segment and reach the
  // route as part of the id: %2E%2E is "..", %2F a slash and %5C a backslash.
  const std::vector<std::string> ids = {"%2E%2E", "..%2Fsecret", "%2E%2E%2Fsecret", "a%2Fb", "%5C", "..%5Csecret",
                                        "x%00y"};
  struct Route {
    std::string method, suffix, body;
  };
  const std::vector<Route> routes = {
      {"GET", "/instructions", ""},
      {"PUT", "/instructions", R"({"files":{"agents":"pwned"}})"},
      {"GET", "/instructions/history", ""},
      {"POST", "/instructions/revert", R"({"file":"agents"})"},
      {"GET", "/working-state", ""},
      {"PATCH", "/working-state", "{}"},
      {"GET", "/token-budget", ""},
  };
  // Sends each of the seven ids to each of the seven routes, 49 requests in all. The id is checked
  // before the working-state and turn stores, so 404 is expected whether or not the server has
  // those.
  for (const std::string& id : ids) {
    for (const Route& route : routes) {
      SCOPED_TRACE(route.method + " " + id + route.suffix);
      auto r = Call(route.method, "/v1/agents/" + id + route.suffix, route.body);
      // A NUL is refused at the front door, before any route looks at the id.
      EXPECT_EQ(r.status, id == "x%00y" ? 400 : 404) << r.body;
    }
  }
  // The snapshot shows that no path appeared or vanished; the read after it shows that the planted
  // text was not overwritten.
  EXPECT_EQ(AgentStateTreeSnapshot(root), before);
  EXPECT_EQ(base::ReadFile(root + "/.velmar/secret/AGENTS.md").value_or(""), "secret");
}

// The rows run in order and share the disk: a row with an empty arrange step reuses what the row
// before it set up, so the revert route meets the same broken folder as the history route.
TEST_F(AgentStateRoutesTest, FilesThatAreNotWhatTheySeemAnswer500) {
  testsupport::TempDir outside;
  ASSERT_FALSE(base::WriteFileAtomic(outside.Join("AGENTS-20240101-000000.md"), "outside", 0600));
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string method, suffix, body, want_prefix;
  };
  const std::vector<Case> cases = {
      {"history is a file", [&] { ASSERT_FALSE(base::WriteFileAtomic(History(), "x", 0600)); }, "GET",
       "/instructions/history", "", "read history: "},
      {"history is a file (revert)", [] {}, "POST", "/instructions/revert", R"({"file":"agents"})",
       "read history: "},
      {"history is a link to elsewhere",
       [&] {
         // Removes the plain file that the first row left in the folder's place before putting a
         // link there.
         ASSERT_EQ(::unlink(History().c_str()), 0);
         ASSERT_EQ(::symlink(outside.path().c_str(), History().c_str()), 0);
       },
       "GET", "/instructions/history", "", "read history: "},
      {"history is a link (revert)", [] {}, "POST", "/instructions/revert", R"({"file":"agents"})",
       "read history: "},
      {"an instruction file is a pipe",
       [&] {
         ASSERT_EQ(::unlink((AgentDir() + "/AGENTS.md").c_str()), 0);
         // A plain blocking open of a pipe with no writer would wait without end, so the route has
         // to notice the kind of file and answer with an error.
         ASSERT_EQ(::mkfifo((AgentDir() + "/AGENTS.md").c_str(), 0600), 0);
       },
       "GET", "/instructions", "", "instructions read: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = Call(c.method, "/v1/agents/" + dev_.id + c.suffix, c.body);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.body.rfind(c.want_prefix, 0), 0u) << r.body;
  }
  EXPECT_EQ(base::ReadFile(outside.Join("AGENTS-20240101-000000.md")).value_or(""), "outside");
}

// Uses no fixture, because the fixture would set up the very stores whose absence is checked here.
TEST(AgentStateRoutesUnavailable, MissingStoresAndWorkspace) {
  FrontDoor door;
  // Clears the configured workspace that the instruction routes use; deps().workspace is a
  // separate value and still locates the agent store further down.
  door.deps().cfg.workspace.clear();
  door.Start();
  // Agent "a" does not exist, but without an agent store the existence check is passed over and
  // the missing store is reported. The instruction rows also show that the store is tested before
  // the workspace, since both are missing.
  struct Case {
    std::string method, path;
    int status;
    std::string want;
  } cases[] = {
      {"GET", "/v1/agents/a/instructions", 500, "store not initialised\n"},
      {"GET", "/v1/agents/a/instructions/history", 500, "store not initialised\n"},
      {"GET", "/v1/agents/a/working-state", 503, "working state store not initialised\n"},
      {"PATCH", "/v1/agents/a/working-state", 503, "working state store not initialised\n"},
      {"GET", "/v1/agents/a/token-budget", 503, "turn store not initialised\n"},
  };
  for (const Case& c : cases) {
    auto r = door.Do(c.method, c.path, door.Auth());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.want) << c.path;
  }
  // With a store in place the next check comes into view: the agent loads, and the empty workspace
  // is what stops the request.
  std::unique_ptr<agents::Store> store = agents::NewStore(agents::AgentsDir(door.deps().workspace)).value();
  door.deps().agent_store = store.get();
  agents::CreateOptions o;
  o.name = "a";
  agents::Agent a = store->Create(o).value();
  auto r = door.Do("GET", "/v1/agents/" + a.id + "/instructions", door.Auth());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "workspace not configured\n");
  // An unknown agent is reported ahead of the missing workspace, and the text is the store's own,
  // not the quoted form that the working-state routes use.
  auto missing = door.Do("GET", "/v1/agents/nobody/instructions", door.Auth());
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "agents: agent not found\n");
  // The store is declared after the door and so is destroyed before it; clearing the raw pointer
  // keeps the door from holding one to a store that is gone.
  door.deps().agent_store = nullptr;
}

// The same fixture with a database, for the routes that need the working-state store or recorded
// turns.
class AgentStateDatabaseTest : public AgentStateRoutesTest {
 protected:
  AgentStateDatabaseTest() : AgentStateRoutesTest({.with_database = true}) {}
};

TEST_F(AgentStateDatabaseTest, WorkingStatePatches) {
  const std::string path = "/v1/agents/" + dev_.id + "/working-state";
  // Before the first patch there is no row, so the answer has "empty" true and no texts.
  EXPECT_EQ(Call("GET", path).body, "{\"empty\":true,\"agent_id\":\"" + dev_.id + "\"}\n");
  struct Step {
    std::string body;
    int status;
    // The values carry over from row to row: a field the body leaves out or sends as null keeps
    // what an earlier row stored, while an empty string clears it. Refused rows repeat the values
    // of the row before them.
    std::string goal, work, source;  // stored afterwards ("" = key omitted)
  };
  const std::vector<Step> steps = {
      {"", 200, "", "", "manual"},
      {R"({"current_goal":"  ship it  ","current_work":"tests","reason":"  standup "})", 200, "ship it", "tests",
       "manual: standup"},
      {R"({"current_work":null,"reason":"   "})", 200, "ship it", "tests", "manual"},
      {R"({"current_goal":""})", 200, "", "tests", "manual"},
      {R"({"goal":"x"})", 400, "", "tests", "manual"},
      {R"({"current_goal":7})", 400, "", "tests", "manual"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.body);
    auto r = Call("PATCH", path, s.body);
    EXPECT_EQ(r.status, s.status) << r.body;
    if (s.status == 400) {
      EXPECT_EQ(r.body.rfind("json: ", 0), 0u) << r.body;  // the decoder's words, no prefix
    }
    base::Json j = CallJson("GET", path);
    // The first row sends no body at all and still creates the record, so from then on "empty" is
    // false even when the texts are blank.
    EXPECT_EQ(j["empty"], false);
    EXPECT_EQ(j.value("current_goal", ""), s.goal);
    EXPECT_EQ(j.value("current_work", ""), s.work);
    EXPECT_EQ(j["source"], s.source);
    // A time such as 2024-01-01T00:00:00Z has 20 characters; fractions of a second or a numeric
    // offset would make it longer.
    EXPECT_EQ(j["updated_at"].get<std::string>().size(), 20u);  // whole seconds, UTC
  }
  auto unknown = Call("GET", "/v1/agents/nobody/working-state");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "agent \"nobody\" not found\n");
}

TEST_F(AgentStateDatabaseTest, TokenBudgetOfTheCallerOrAnotherAgent) {
  const std::string ws = door_.deps().CurrentWorkspaceID();
  store::TurnStore& turns = *door_.deps().turn_store;
  // The two turns of this agent add up to 10 + 1 = 11 input and 5 + 2 = 7 output tokens, 18 in
  // total. The third turn belongs to another agent and must not be counted with them.
  ASSERT_TRUE(turns.Append(base::Context::Background(),
                           {.workspace_id = ws, .agent_id = dev_.id, .input_tokens = 10, .output_tokens = 5,
                            .context_breakdown = R"({"system":3})"})
                  .ok());
  ASSERT_TRUE(turns.Append(base::Context::Background(),
                           {.workspace_id = ws, .agent_id = dev_.id, .input_tokens = 1, .output_tokens = 2})
                  .ok());
  ASSERT_TRUE(turns.Append(base::Context::Background(),
                           {.workspace_id = ws, .agent_id = "other", .input_tokens = 7, .output_tokens = 0})
                  .ok());
  struct Case {
    std::string query;
    std::string want;
  } cases[] = {
      {"", R"({"agent_id":"ID","input_tokens":11,"output_tokens":7,"total_tokens":18,"turns":2})"},
      {"?agent_id=%20other%20", R"({"agent_id":"other","input_tokens":7,"output_tokens":0,"total_tokens":7,"turns":1})"},
      {"?agent_id=idle", R"({"agent_id":"idle","input_tokens":0,"output_tokens":0,"total_tokens":0,"turns":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    base::Json j = CallJson("GET", "/v1/agents/" + dev_.id + "/token-budget" + c.query);
    base::Json want = base::Json::parse(c.want);
    // The real id is known only at run time, so the expected text carries a marker that is
    // replaced here.
    if (want["agent_id"] == "ID") want["agent_id"] = dev_.id;
    // The breakdown is taken out before comparing, so this test checks the counts and says nothing
    // about that field.
    j.erase("latest_context_breakdown");
    EXPECT_EQ(j, want);
  }
  // The query names an agent that exists, but the one in the path does not, and that decides the
  // answer.
  auto unknown = Call("GET", "/v1/agents/nobody/token-budget?agent_id=" + dev_.id);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "agent \"nobody\" not found\n");
}

}  // namespace
}  // namespace velmar::server::org
