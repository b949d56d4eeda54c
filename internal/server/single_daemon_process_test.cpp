// One daemon per home and per workspace of a database, and nothing it
// started outliving it: velmar -serve as child processes over a real
// PostgreSQL, with scripted stub turns whose shell calls and hooks report
// their pids and write a marker late.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "server/server_test_fixture.h"
#include "store/store.h"
#include "store/workspace_lock.h"

namespace velmar::server {
namespace {

using namespace std::chrono_literals;
using testing::ServeProcess;

bool AliveNotZombie(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] != 'Z';
}

// A stub script: each named turn makes one bash call with its command,
// then answers "done <name>".
std::string ScriptOf(const std::vector<std::pair<std::string, std::string>>& turns) {
  base::Json scenarios = base::Json::array();
  for (const auto& [name, command] : turns) {
    base::Json tool = {
        {"kind", "tool_use"}, {"id", "call_" + name}, {"name", "bash"}, {"input", {{"command", command}}}};
    base::Json text = {{"kind", "text"}, {"text", "done " + name}};
    scenarios.push_back({{"match_user_message", "\\b" + name + "\\b"}, {"responses", {tool, text}}});
  }
  return base::Json{{"scenarios", scenarios}}.dump();
}

// A started daemon's address and token, once its agents are registered.
struct Running {
  std::string addr;
  testsupport::HttpTestHeaders auth;

  base::Json Get(const std::string& target) const {
    auto resp = testsupport::HttpDo(addr, "GET", target, auth);
    if (!resp.ok() || resp->status != 200) return base::Json();
    return base::ParseJson(resp->body).value_or(base::Json());
  }
  // A turn's answer may take as long as the test holds the turn open.
  base::Result<testsupport::HttpTestResponse> Turn(const std::string& agent, const std::string& input,
                                                   const std::string& client_id) const {
    const base::Json body = {{"input", input}, {"client_id", client_id}};
    auto client = VELMAR_TRY(testsupport::HttpTestClient::Connect(addr));
    VELMAR_RETURN_IF_ERROR(client->SendRequest("POST", "/v1/agents/" + agent + "/turn", auth, body.dump()));
    return client->ReadResponse(false, std::chrono::seconds(180));
  }
};

Running StartAndWait(ServeProcess& d, std::vector<std::string> flags, const std::string& dsn) {
  Running r;
  d.Start(std::move(flags), dsn);
  r.addr = d.WaitReady();
  if (r.addr.empty()) return r;
  r.auth = {{"Authorization", "Bearer " + base::ReadFile(d.TokenPath()).value_or("").substr(0, 64)}};
  if (!testsupport::WaitUntil([&] { return r.Get("/v1/daemon/status").value("mcp_ready", false); }, 60s,
                              "the daemon's MCP server ready")) {
    r.addr.clear();
  }
  return r;
}

// The pids a command wrote, one a line.
std::vector<pid_t> PidsIn(const std::string& path) {
  std::vector<pid_t> pids;
  const std::string text = base::ReadFile(path).value_or("");
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;  // a line still being written
    if (nl > at) pids.push_back(static_cast<pid_t>(std::atoi(text.substr(at, nl - at).c_str())));
    at = nl + 1;
  }
  return pids;
}

// Daemon A runs a turn and has one queued; a second daemon on A's home (on
// A's port and on another) and one on A's database and workspace from
// another home are each refused at once, naming A, with status 3 and
// without touching anything: A's turns finish, the due routine stays
// unfired, daemon.json still names A.
TEST(SingleDaemonProcess, ASecondDaemonIsRefusedAndTouchesNothing) {
  testsupport::TempDir dir;
  const std::string gate = dir.Join("gate");
  const std::string ran = dir.Join("ran");
  const std::string script = dir.Join("script.json");
  ASSERT_FALSE(base::WriteFileAtomic(
      script, ScriptOf({{"busy", "echo busy >> " + ran + "; while [ ! -e " + gate + " ]; do sleep 0.05; done"},
                        {"queuedone", "echo queuedone >> " + ran}})));
  const std::string dsn = testsupport::FreshDatabaseURL();
  ServeProcess a;
  const auto a_started = std::chrono::system_clock::now();
  const Running ra = StartAndWait(a, {"-addr", "127.0.0.1:0", "-endpoint", script}, dsn);
  ASSERT_FALSE(ra.addr.empty()) << a.Stderr();
  std::vector<std::string> agents;
  for (const auto& agent : ra.Get("/v1/agents")) agents.push_back(agent.value("id", ""));
  ASSERT_GE(agents.size(), 2u);

  // A running turn, and a queued one behind it.
  base::Result<testsupport::HttpTestResponse> busy_reply = base::Error::New("not yet");
  std::thread busy([&] { busy_reply = ra.Turn(agents[0], "busy", "busy"); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return base::ReadFile(ran).value_or("") == "busy\n"; }, 60s,
                                     "the busy turn running"));
  auto queued = ra.Turn(agents[0], "queuedone", "queuedone");
  ASSERT_TRUE(queued.ok());
  ASSERT_EQ(base::ParseJson(queued->body).value_or(base::Json()).value("status", ""), "queued") << queued->body;

  // A routine due now: A's scheduler looks again only a minute after its
  // start, a second daemon's would fire it at once.
  base::Json routine_body = {{"agent_id", agents[1]}, {"name", "nightly"}, {"prompt", "routine words"},
                             {"cron_expr", "* * * * *"}, {"enabled", true}};
  auto routine = testsupport::HttpDo(ra.addr, "POST", "/v1/routines", ra.auth, routine_body.dump());
  ASSERT_TRUE(routine.ok());
  ASSERT_EQ(routine->status, 201) << routine->body;
  const std::string routine_id = base::ParseJson(routine->body).value_or(base::Json()).value("ID", "");
  auto db = store::Store::Open(base::Context(), dsn);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  base::Result<int64_t> updated = (*db)->Exec(base::Context(), "UPDATE routines SET next_run_at = ? WHERE id = ?",
                                              base::NowUnixNanos() - int64_t{60'000'000'000}, routine_id);
  ASSERT_TRUE(updated.ok()) << updated.error().Message();
  ASSERT_EQ(*updated, 1);

  const std::string state_before = base::ReadFile(a.StatePath()).value_or("");
  ASSERT_FALSE(state_before.empty());
  const std::string names_a = "(pid " + std::to_string(a.Pid()) + ", listening on " + ra.addr + ")";
  testsupport::TempDir other;
  struct Case {
    std::string name, home, flag_addr, message;
  };
  const std::vector<Case> cases = {
      {"same home, same port", a.home(), ra.addr, "another daemon is already running for home " + a.home()},
      {"same home, another port", a.home(), "127.0.0.1:0", "another daemon is already running for home " + a.home()},
      {"same database and workspace, another home", other.Join("home"), "127.0.0.1:0",
       "another daemon is already serving workspace " + a.workspace() + " on this database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeProcess second;
    second.UseFolders(c.home, a.workspace());
    second.Start({"-addr", c.flag_addr, "-endpoint", script}, dsn);
    std::optional<base::ExitStatus> st = second.WaitExit(60s);
    ASSERT_TRUE(st.has_value()) << "still running";
    EXPECT_EQ(st->exit_code, 3) << second.Stderr();
    // The refusal is the last line; before it only the start-up's first
    // phase line and the class catalogue, nothing of the ledger or the loops.
    const std::string err = second.Stderr();
    const std::string refusal = "velmar: server: " + c.message + " " + names_a + "\n";
    EXPECT_TRUE(err.size() >= refusal.size() && err.compare(err.size() - refusal.size(), refusal.size(), refusal) == 0)
        << err;
    EXPECT_EQ(err.find("agent_runs:"), std::string::npos) << err;
    EXPECT_EQ(err.find("buildFactory"), std::string::npos) << err;
    EXPECT_EQ(second.Stdout(), "");  // no banner
    EXPECT_EQ(base::ReadFile(a.StatePath()).value_or(""), state_before);
    EXPECT_FALSE(base::FileExists(DaemonStatePath(c.home)) && c.home != a.home());
  }

  // A's turns end as they would have: the running one completes, then the
  // queued one runs, each once.
  ASSERT_FALSE(base::WriteFileAtomic(gate, "go"));
  busy.join();
  ASSERT_TRUE(busy_reply.ok()) << busy_reply.error().Message();
  EXPECT_EQ(busy_reply->status, 200) << busy_reply->body;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return base::ReadFile(ran).value_or("") == "busy\nqueuedone\n"; }, 60s,
                                     "the queued turn run after the busy one"))
      << base::ReadFile(ran).value_or("");
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        const base::Json runs = ra.Get("/v1/agents/" + agents[0] + "/runs?status=all");
        if (!runs.is_array() || runs.size() != 2) return false;
        for (const auto& run : runs) {
          if (run.value("status", "") != "completed") return false;
        }
        return true;
      },
      60s, "both runs completed"))
      << ra.Get("/v1/agents/" + agents[0] + "/runs?status=all").dump();
  auto again = ra.Turn(agents[0], "queuedone", "queuedone");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(base::ParseJson(again->body).value_or(base::Json()).value("status", ""), "completed") << again->body;

  // No second daemon fired the routine (A may have, a minute after it began).
  auto last = (*db)->QueryRow(base::Context(), "SELECT last_run_at FROM routines WHERE id = ?", routine_id);
  ASSERT_TRUE(last.ok()) << last.error().Message();
  if (std::optional<int64_t> fired = last->NullableInt64(0)) {
    const int64_t a_tick = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               (a_started + 59s).time_since_epoch())
                               .count();
    EXPECT_GE(*fired, a_tick) << "fired before A's scheduler looked again";
  }
  EXPECT_EQ(base::ReadFile(a.StatePath()).value_or(""), state_before);
  a.Kill();
}

// The workspace lock's session dropped (an administrator ended it) and
// another daemon took the workspace before this one could take it again:
// this one no longer owns it and stops, saying so.
TEST(SingleDaemonProcess, ADaemonThatLostItsWorkspaceStops) {
  const std::string dsn = testsupport::FreshDatabaseURL();
  ServeProcess a;
  const Running ra = StartAndWait(a, {"-addr", "127.0.0.1:0"}, dsn);
  ASSERT_FALSE(ra.addr.empty()) << a.Stderr();
  auto db = store::Store::Open(base::Context(), dsn);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  const std::string session = "velmar pid=" + std::to_string(a.Pid()) + " %";
  // The daemon takes its lock again within a second; ending its session
  // and taking the lock at once wins within a few tries.
  std::unique_ptr<store::WorkspaceLock> usurper;
  for (int attempt = 0; attempt < 50 && !usurper; ++attempt) {
    ASSERT_TRUE((*db)->Exec(base::Context(),
                            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name LIKE ?",
                            session)
                    .ok());
    if (auto taken = store::WorkspaceLock::Acquire(base::Context(), dsn, a.workspace()); taken.ok()) {
      usurper = std::move(*taken);
    }
  }
  ASSERT_TRUE(usurper) << "the daemon took its lock back every time";
  std::optional<base::ExitStatus> st = a.WaitExit(60s);
  ASSERT_TRUE(st.has_value()) << a.Stderr();
  EXPECT_EQ(st->exit_code, 3);
  const std::string err = a.Stderr();
  EXPECT_NE(err.find("velmar: server: workspace lock lost: another daemon took workspace " + a.workspace() +
                     " on this database (pid " + std::to_string(::getpid()) + ", still starting)\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(base::FileExists(a.StatePath()));  // an orderly stop
}

// kill -9 of the daemon during a turn: the shell call's process group, a
// subshell it started included, dies with it, and so does a hook's; none
// writes its late marker.
TEST(SingleDaemonProcess, AKilledDaemonLeavesNoChildOfATurnRunning) {
  struct Case {
    std::string name;
    bool in_hook;
  };
  for (const Case& c : std::vector<Case>{{"shell call", false}, {"hook", true}}) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string pids = dir.Join("pids");
    const std::string marker = dir.Join("late");
    const std::string late_work = "echo $$ >> " + pids + "; (sleep 3; echo late >> " + marker + ") & echo $! >> " +
                                  pids + "; sleep 3; echo late >> " + marker;
    ServeProcess d;
    if (c.in_hook) {
      base::Json hook = {{"matcher", "bash"}, {"command", "sh"}, {"args", {"-c", late_work}}, {"timeoutMs", 60000}};
      ASSERT_FALSE(base::MkdirAll(d.workspace() + "/.velmar"));
      ASSERT_FALSE(base::WriteFileAtomic(d.workspace() + "/.velmar/hooks.json",
                                         base::Json{{"preToolUse", {hook}}}.dump()));
    }
    const std::string script = dir.Join("script.json");
    ASSERT_FALSE(base::WriteFileAtomic(script, ScriptOf({{"sleepy", c.in_hook ? "true" : late_work}})));
    const Running r = StartAndWait(d, {"-addr", "127.0.0.1:0", "-endpoint", script}, testsupport::FreshDatabaseURL());
    ASSERT_FALSE(r.addr.empty()) << d.Stderr();
    std::thread turn([&] { (void)r.Turn("default", "sleepy", ""); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return PidsIn(pids).size() == 2; }, 60s, "both pids of the turn's work"))
        << d.Stderr();
    d.Signal(SIGKILL);
    ASSERT_TRUE(d.WaitExit(30s).has_value());
    turn.join();
    const std::vector<pid_t> started = PidsIn(pids);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return !AliveNotZombie(started[0]) && !AliveNotZombie(started[1]); }, 20s,
                                       "both processes of the turn's work gone"));
    EXPECT_FALSE(base::FileExists(marker));
  }
}

}  // namespace
}  // namespace velmar::server
