#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>

#include "agents/agent_store.h"
#include "agents/classes/startup.h"
#include "base/files.h"
#include "base/json.h"
#include "server/admin/startup_migrations.h"
#include "server/core/daemon_state.h"
#include "server/run.h"
#include "server/server_test_fixture.h"
#include "store/brain_page_store.h"
#include "store/store.h"
#include "store/test_database.h"
#include "testsupport/http_test_client.h"
#include "testsupport/testsupport.h"

namespace velmar::server {
namespace {

using namespace std::chrono_literals;

class PostTurnDatabaseURL {
 public:
  explicit PostTurnDatabaseURL(const std::string& url) {
    if (const char* old = std::getenv("DATABASE_URL")) old_ = old;
    ::setenv("DATABASE_URL", url.c_str(), 1);
  }
  ~PostTurnDatabaseURL() { old_ ? ::setenv("DATABASE_URL", old_->c_str(), 1) : ::unsetenv("DATABASE_URL"); }

 private:
  std::optional<std::string> old_;
};

// The daemon end to end: start-up migrates the stored agent's footer,
// creates the CEO and imports USER.md; a turn then shows up in the activity
// feed, the budget and the agent's work-log page.
TEST(ServePostTurnConcurrency, ATurnReachesActivityBudgetAndItsWorkLog) {
  const std::string url = store::MigratedTestDatabaseURL();
  PostTurnDatabaseURL dsn(url);
  testsupport::TempDir tmp;
  const std::string ws = tmp.Join("ws");
  auto store = agents::NewStore(ws + "/.velmar/agents").value();
  agents::CreateOptions dev_opts;
  dev_opts.name = "Dev";
  dev_opts.class_id = "developer";
  dev_opts.system_prompt = "you write code";
  const agents::Agent dev = store->Create(dev_opts).value();
  std::ofstream(tmp.Join("stub.json")) << R"({"responses":[{"kind":"text","text":"shipped"}]})";
  base::MkdirAll(tmp.Join("home/.velmar"));
  std::ofstream(tmp.Join("home/.velmar/USER.md")) << "Call me Sam.\n";

  cli::Config cfg;
  cfg.provider_name = "stub";
  cfg.endpoint = tmp.Join("stub.json");
  cfg.workspace = ws;
  cfg.home_dir = tmp.Join("home");
  cfg.addr = "127.0.0.1:0";
  testing::InProcessDaemon daemon(cfg, tmp.path());
  const std::string addr = daemon.Start();
  ASSERT_FALSE(addr.empty()) << daemon.Stderr();
  EXPECT_TRUE(daemon.WaitForAgentsRegistered());
  const testsupport::HttpTestHeaders auth = daemon.Auth();

  const std::string input(620, 'w');  // long enough to be remembered
  auto turn =
      testsupport::HttpDo(addr, "POST", "/v1/agents/" + dev.id + "/turn", auth, R"({"input":")" + input + R"("})");
  ASSERT_TRUE(turn.ok());
  EXPECT_EQ(turn->status, 200) << turn->body;

  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        auto activity = testsupport::HttpDo(addr, "GET", "/v1/activity", auth);
        if (!activity.ok() || activity->status != 200) return false;
        for (const base::Json& e : base::ParseJson(activity->body).value_or(base::Json::array())) {
          if (e.value("type", "") == "turn.completed" && e.value("actor_name", "") == "Dev") return true;
        }
        return false;
      },
      20s, "Dev's turn.completed in the activity feed"));
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        auto budget = testsupport::HttpDo(addr, "GET", "/v1/budget", auth);
        if (!budget.ok() || budget->status != 200) return false;
        for (const base::Json& e : base::ParseJson(budget->body).value_or(base::Json::array())) {
          if (e.value("agent_id", "") == dev.id) return e.value("agent_name", "") == "Dev" && e.value("turns", 0) == 1;
        }
        return false;
      },
      20s, "Dev's one turn in the budget"));
  auto db = store::Store::Open(base::Context::Background(), url).value();
  store::BrainPageStore pages(*db);
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        return pages.Get(base::Context::Background(), ws, "agent-work-log-" + store::SlugifyBrainTitle(dev.id)).ok();
      },
      20s, "Dev's work-log page"));
  base::Result<store::BrainPage> user = pages.Get(base::Context::Background(), ws, "legacy-user-memory");
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->body, "Call me Sam.");

  EXPECT_FALSE(daemon.Stop());
  (void)db->Close();
  const std::string printed = daemon.Stdout();
  EXPECT_NE(printed.find("[startup] agent footer migration: 1 migrated"), std::string::npos) << printed;
  const std::string migrated = store->Load(dev.id).value().system_prompt;
  EXPECT_EQ(migrated.rfind("you write code\n\n" + std::string(admin::kFooterMarkerCompletion), 0), 0u) << migrated;
  bool ceo_seen = false;
  const std::vector<agents::Agent> all = store->ListAll().value_or({});
  for (const agents::Agent& a : all) ceo_seen = ceo_seen || a.class_id == "ceo";
  EXPECT_TRUE(ceo_seen);
  EXPECT_NE(daemon.Stderr().find("legacy memory import: 1 file(s) imported"), std::string::npos);
}

}  // namespace
}  // namespace velmar::server
