#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "agents/agent_store.h"
#include "base/files.h"
#include "base/json.h"
#include "server/core/daemon_state.h"
#include "server/core/http_replies.h"
#include "server/run.h"
#include "server/server_test_fixture.h"
#include "server/turns/runtime_factory.h"
#include "store/test_database.h"
#include "testsupport/http_test_client.h"
#include "testsupport/testsupport.h"

namespace velmar::server {
namespace {

// DATABASE_URL for the life of a test, restored afterwards.
class ServeAgentsDatabaseURL {
 public:
  explicit ServeAgentsDatabaseURL(const std::string& url) {
    if (const char* old = std::getenv("DATABASE_URL")) old_ = old;
    ::setenv("DATABASE_URL", url.c_str(), 1);
  }
  ~ServeAgentsDatabaseURL() { old_ ? ::setenv("DATABASE_URL", old_->c_str(), 1) : ::unsetenv("DATABASE_URL"); }

 private:
  std::optional<std::string> old_;
};

// Agents stored before start-up are registered with the supervisor: a
// developer answers through the stub provider, and a coding agent's MCP
// entry names the port the kernel chose for "-addr 127.0.0.1:0".
TEST(ServeAgentsConcurrency, StoredAgentsAreRegisteredAtStartUp) {
  ServeAgentsDatabaseURL dsn(store::MigratedTestDatabaseURL());
  testsupport::TempDir tmp;
  const std::string ws = tmp.Join("ws");
  auto store = agents::NewStore(ws + "/.velmar/agents");
  ASSERT_TRUE(store.ok()) << store.error().Message();
  agents::CreateOptions dev_opts;
  dev_opts.name = "dev";
  dev_opts.class_id = "developer";
  dev_opts.system_prompt = "you write code";
  const agents::Agent dev = (*store)->Create(dev_opts).value();
  agents::CreateOptions coder_opts = dev_opts;
  coder_opts.name = "coder";
  coder_opts.provider = "claude-code";
  ASSERT_TRUE((*store)->Create(coder_opts).ok());
  std::ofstream(tmp.Join("stub.json")) << R"({"responses":[{"kind":"text","text":"developer here"}]})";

  const RouteReplacements replace_routes = [id = dev.id](ServerDeps& deps) {
    std::vector<RouteHandler> routes;
    routes.push_back({"POST", "/v1/turn", [&deps, id](httpserver::Request& req, httpserver::ResponseWriter& rw) {
                        // Patches and update_agent of busy agents have one owner.
                        EXPECT_NE(deps.deferred_reregistrations, nullptr);
                        auto summary = deps.sup->RunTurn(req.Context(), id, req.Body());
                        if (!summary.ok()) {
                          StatusForError(rw, summary.error());
                          return;
                        }
                        rw.Write(turns::LastAssistantText(*summary));
                      }});
    return routes;
  };
  cli::Config cfg;
  cfg.provider_name = "stub";
  cfg.endpoint = tmp.Join("stub.json");
  cfg.workspace = ws;
  cfg.home_dir = tmp.Join("home");
  cfg.addr = "127.0.0.1:0";
  testing::InProcessDaemon daemon(cfg, tmp.path());
  daemon.ReplaceRoutes(replace_routes);
  const std::string addr = daemon.Start();
  ASSERT_FALSE(addr.empty()) << daemon.Stderr();
  // The MCP start-up registers every agent again; a turn in that window
  // would find its agent briefly away, so wait until it is done.
  (void)daemon.WaitForAgentsRegistered();
  const std::string token = EnsureDaemonToken(DaemonTokenPath(cfg.home_dir)).value_or("");
  auto turn = testsupport::HttpDo(addr, "POST", "/v1/turn", {{"Authorization", "Bearer " + token}}, "hi");
  ASSERT_TRUE(turn.ok());
  EXPECT_EQ(turn->status, 200) << turn->body;
  EXPECT_EQ(turn->body, "developer here");

  // Hiring through the route: the real factory registers the agent and its
  // five instruction files are written.
  const testsupport::HttpTestHeaders auth = {{"Authorization", "Bearer " + token}};
  auto hired = testsupport::HttpDo(addr, "POST", "/v1/agents", auth, R"({"name":"Dev","class":"developer"})");
  ASSERT_TRUE(hired.ok());
  ASSERT_EQ(hired->status, 201) << hired->body;
  const std::string hired_id = base::ParseJson(hired->body).value()["id"].get<std::string>();
  for (const char* file : {"AGENTS.md", "WORKFLOW.md", "SOUL.md", "HEARTBEAT.md", "TOOLS.md"}) {
    EXPECT_TRUE(base::FileExists(ws + "/.velmar/agents/" + hired_id + "/" + file)) << file;
  }
  auto status = testsupport::HttpDo(addr, "GET", "/v1/agents/" + hired_id + "/status", auth);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->body, "{\"id\":\"" + hired_id + "\",\"state\":\"idle\"}\n");

  // The entry reaches each run through files of its own, not the workspace.
  EXPECT_FALSE(base::FileExists(ws + "/.mcp.json"));

  EXPECT_FALSE(daemon.Stop());
}

// The CEO and the master start without instruction files and keep their
// stored prompt (on a workspace made before the files existed: a CEO record
// without them; on a fresh one: the master made at start-up). Their first
// edit makes the files, with the stored prompt as the first AGENTS backup, so
// edit, history and revert work for both; and the daemon's own events
// outlive a restart in the activity feed.
TEST(ServeAgentsConcurrency, LeadAgentsKeepTheirPromptUntilTheFirstEditAndDaemonEventsAcrossARestart) {
  ServeAgentsDatabaseURL dsn(testsupport::FreshDatabaseURL());
  testsupport::TempDir tmp;
  const std::string ws = tmp.Join("ws");
  auto store = agents::NewStore(ws + "/.velmar/agents");
  ASSERT_TRUE(store.ok()) << store.error().Message();
  agents::CreateOptions old_ceo;
  old_ceo.name = "CEO";
  old_ceo.class_id = "ceo";
  old_ceo.system_prompt = "the CEO of an older workspace";
  const std::string ceo = (*store)->Create(old_ceo).value().id;
  std::ofstream(tmp.Join("stub.json")) << R"({"responses":[{"kind":"text","text":"ok"}]})";

  cli::Config cfg;
  cfg.provider_name = "stub";
  cfg.endpoint = tmp.Join("stub.json");
  cfg.workspace = ws;
  cfg.home_dir = tmp.Join("home");
  cfg.addr = "127.0.0.1:0";
  base::MkdirAll(tmp.Join("run1"));
  base::MkdirAll(tmp.Join("run2"));
  {
    testing::InProcessDaemon daemon(cfg, tmp.Join("run1"));
    const std::string addr = daemon.Start();
    ASSERT_FALSE(addr.empty()) << daemon.Stderr();
    const testsupport::HttpTestHeaders auth = daemon.Auth();
    std::string master;
    const std::vector<agents::Agent> listed = (*store)->List().value();
    for (const agents::Agent& a : listed) {
      if (a.class_id == "velmar_master") master = a.id;
    }
    ASSERT_FALSE(master.empty());
    EXPECT_EQ((*store)->Load(ceo)->system_prompt, "the CEO of an older workspace");
    for (const std::string& id : {ceo, master}) {
      const std::string dir = ws + "/.velmar/agents/" + id + "/";
      const std::string prompt = (*store)->Load(id)->system_prompt;
      EXPECT_FALSE(base::FileExists(dir + "AGENTS.md")) << id;
      EXPECT_EQ((*store)->Load(id)->instructions_mode, "");
      const std::string base = "/v1/agents/" + id + "/instructions";
      auto read = testsupport::HttpDo(addr, "GET", base, auth);
      ASSERT_TRUE(read.ok());
      const base::Json before = base::ParseJson(read->body).value();
      EXPECT_EQ(before["files"]["agents"], prompt);
      auto put = testsupport::HttpDo(addr, "PUT", base, auth, R"({"files":{"soul":"edited soul"}})");
      ASSERT_TRUE(put.ok());
      EXPECT_EQ(put->status, 200) << put->body;
      for (const char* file : {"AGENTS.md", "WORKFLOW.md", "SOUL.md", "HEARTBEAT.md", "TOOLS.md"}) {
        EXPECT_TRUE(base::FileExists(dir + file)) << id << " " << file;
      }
      EXPECT_EQ((*store)->Load(id)->instructions_mode, "managed");
      const base::Json edited = base::ParseJson(put->body).value();
      EXPECT_EQ(edited["files"]["agents"], prompt);
      EXPECT_EQ(edited["files"]["workflow"], before["files"]["workflow"]);
      EXPECT_EQ(edited["files"]["soul"], "edited soul");
      auto history = testsupport::HttpDo(addr, "GET", base + "/history?file=agents", auth);
      ASSERT_TRUE(history.ok());
      EXPECT_EQ(base::ParseJson(history->body).value()["entries"].size(), 1u) << history->body;
      auto revert = testsupport::HttpDo(addr, "POST", base + "/revert", auth, R"({"file":"agents"})");
      ASSERT_TRUE(revert.ok());
      EXPECT_EQ(revert->status, 200) << revert->body;
      EXPECT_EQ(base::ParseJson(revert->body).value()["body"], prompt);
      if (!before["files"]["soul"].get<std::string>().empty()) {
        revert = testsupport::HttpDo(addr, "POST", base + "/revert", auth, R"({"file":"soul"})");
        ASSERT_TRUE(revert.ok());
        EXPECT_EQ(revert->status, 200) << revert->body;
        auto after = testsupport::HttpDo(addr, "GET", base, auth);
        EXPECT_EQ(base::ParseJson(after->body).value()["files"]["soul"], before["files"]["soul"]);
      }
    }
    auto dept = testsupport::HttpDo(addr, "POST", "/v1/departments", auth, R"({"name":"Research"})");
    ASSERT_TRUE(dept.ok());
    EXPECT_EQ(dept->status, 201) << dept->body;
    EXPECT_FALSE(daemon.Stop());
    EXPECT_EQ(daemon.Stderr().find("event_log persist"), std::string::npos) << daemon.Stderr();
  }
  testing::InProcessDaemon again(cfg, tmp.Join("run2"));
  const std::string addr = again.Start();
  ASSERT_FALSE(addr.empty()) << again.Stderr();
  // This start's own daemon.started reaches the activity ring after Start
  // returns (through the post-turn loop): wait for it, within seconds.
  int started = 0;
  int departments = 0;
  std::string body;
  bool read_failed = false;
  (void)testsupport::WaitUntil(
      [&] {
        auto activity = testsupport::HttpDo(addr, "GET", "/v1/activity", again.Auth());
        if (!activity.ok()) return read_failed = true;
        body = activity->body;
        started = 0;
        departments = 0;
        const base::Json feed = base::ParseJson(body).value_or(base::Json::array());
        for (const base::Json& item : feed) {
          started += item["type"] == "daemon.started" ? 1 : 0;
          departments += item["type"] == "department.created" ? 1 : 0;
        }
        return started >= 2;
      },
      std::chrono::seconds(20), "both starts in the activity feed");
  ASSERT_FALSE(read_failed);
  EXPECT_GE(started, 2) << body;  // this start's and the one before
  EXPECT_EQ(departments, 1) << body;
  EXPECT_FALSE(again.Stop());
}

}  // namespace
}  // namespace velmar::server
