// The durable turn queue over the real daemon and a real PostgreSQL: kill
// -9 at random points, a graceful stop, a database outage and repeated
// client ids. Turns are scripted stub turns whose one bash call appends the
// turn's name to a log, so a tool that ran twice shows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "server/server_test_fixture.h"
#include "server/turns/agent_runs.h"
#include "testsupport/database_link.h"

namespace velmar::server::turns {
namespace {

using namespace std::chrono_literals;
using testing::ServeProcess;

// A stub script with one scenario per turn name: a bash call that logs the
// name and sleeps, then a text answer naming the turn.
// A turn named in `gates` waits for that file instead of sleeping, so a test
// decides when it ends whatever the machine's load.
// A gated turn's tool waits for its gate file; with ended_path it then
// writes its name there, so a test sees the tool has ended.
std::string ScriptFor(const std::vector<std::pair<std::string, double>>& turns, const std::string& log_path,
                      const std::map<std::string, std::string>& gates = {}, const std::string& ended_path = "") {
  base::Json scenarios = base::Json::array();
  for (const auto& [name, sleep_seconds] : turns) {
    auto gate = gates.find(name);
    const std::string wait = gate == gates.end()
                                 ? "sleep " + std::to_string(sleep_seconds)
                                 : "while [ ! -e " + gate->second + " ]; do sleep 0.05; done" +
                                       (ended_path.empty() ? "" : "; echo " + name + " >> " + ended_path);
    base::Json tool = {{"kind", "tool_use"},
                       {"id", "call_" + name},
                       {"name", "bash"},
                       {"input", {{"command", "echo " + name + " >> " + log_path + "; " + wait}}}};
    base::Json text = {{"kind", "text"}, {"text", "done " + name}};
    scenarios.push_back({{"match_user_message", "\\b" + name + "\\b"}, {"responses", {tool, text}}});
  }
  return base::Json{{"scenarios", scenarios}}.dump();
}

// How often each name is in the tool log.
std::map<std::string, int> ToolRuns(const std::string& log_path) {
  std::map<std::string, int> out;
  const std::string text = base::ReadFile(log_path).value_or("");
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    if (nl > at) ++out[text.substr(at, nl - at)];
    at = nl + 1;
  }
  return out;
}

// One daemon over a fixed database and home, started again as often as
// asked.
class Daemon {
 public:
  Daemon(std::vector<std::string> flags, std::string dsn) : flags_(std::move(flags)), dsn_(std::move(dsn)) {}
  bool Start() {
    proc_.Start(flags_, dsn_);
    addr_ = proc_.WaitReady();
    if (addr_.empty()) return false;
    const std::string token = base::ReadFile(proc_.TokenPath()).value_or("").substr(0, 64);
    auth_ = {{"Authorization", "Bearer " + token}};
    // The agents are registered again once the MCP servers are up; a turn
    // posted in between would meet an agent being replaced.
    return testsupport::WaitUntil([&] { return Get("/v1/daemon/status").value("mcp_ready", false); }, 60s,
                                  "mcp_ready in the daemon's status");
  }
  ServeProcess& proc() { return proc_; }
  const std::string& addr() const { return addr_; }
  const testsupport::HttpTestHeaders& auth() const { return auth_; }

  base::Result<testsupport::HttpTestResponse> Post(const std::string& agent, const std::string& input,
                                                   const std::string& client_id, bool stream = false) const {
    testsupport::HttpTestHeaders h = auth_;
    if (stream) h.push_back({"Accept", "text/event-stream"});
    const base::Json body = {{"input", input}, {"client_id", client_id}};
    return testsupport::HttpDo(addr_, "POST", "/v1/agents/" + agent + "/turn", h, body.dump());
  }
  base::Json Get(const std::string& target) const {
    auto resp = testsupport::HttpDo(addr_, "GET", target, auth_);
    if (!resp.ok() || resp->status != 200) return base::Json();
    return base::ParseJson(resp->body).value_or(base::Json());
  }
  // The agents the daemon keeps (the CEO, the master), then its own tenant.
  std::vector<std::string> Agents() const {
    std::vector<std::string> ids;
    for (const auto& a : Get("/v1/agents")) {
      if (a.is_object() && a.contains("id")) ids.push_back(a["id"]);
    }
    ids.push_back("default");
    return ids;
  }

 private:
  std::vector<std::string> flags_;
  std::string dsn_;
  ServeProcess proc_;
  std::string addr_;
  testsupport::HttpTestHeaders auth_;
};

// A repeated client id answers the item: its status once it settled.
std::string SettledStatus(const Daemon& d, const std::string& agent, const std::string& name, std::string* error) {
  auto resp = d.Post(agent, name, name);
  if (!resp.ok() || resp->status != 200) return "";
  base::Json j = base::ParseJson(resp->body).value_or(base::Json());
  if (!j.is_object() || !j.value("already_exists", false)) return "";
  const std::string status = j.value("status", "");
  if (error != nullptr) *error = j["queue_item"].value("error", "");
  return status;
}

using testsupport::DatabaseLink;
using testsupport::PortOf;
using testsupport::WithPort;

std::vector<std::string> StubFlags(const std::string& script) { return {"-addr", "127.0.0.1:0", "-endpoint", script}; }

// kill -9 at random points while 30 turns on 3 agents are posted (and
// posted again after each restart, with the same client ids, as a client
// that lost its answer does): every turn ends exactly once, completed or
// failed with a reason; no item stays running; no tool ran twice; the
// agents keep one session file each.
TEST(TurnQueueRecoveryProcess, RandomKillsLoseNoTurnAndRunNoToolTwice) {
  testsupport::TempDir dir;
  const std::string log = dir.Join("ran.log");
  std::vector<std::pair<std::string, double>> turns;
  for (int i = 0; i < 30; ++i) turns.push_back({"turn" + std::to_string(100 + i), 0.3});
  const std::string script = dir.Join("script.json");
  ASSERT_FALSE(base::WriteFileAtomic(script, ScriptFor(turns, log)));
  Daemon d(StubFlags(script), testsupport::FreshDatabaseURL());
  ASSERT_TRUE(d.Start()) << d.proc().Stderr();
  const std::vector<std::string> agents = d.Agents();
  ASSERT_GE(agents.size(), 3u);
  auto agent_of = [&](size_t i) { return agents[i % 3]; };

  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> pause_ms(200, 2500);
  for (int round = 0; round < 6; ++round) {
    std::vector<std::thread> posts;
    for (size_t i = 0; i < turns.size(); ++i) {
      posts.emplace_back([&, i] { (void)d.Post(agent_of(i), turns[i].first, turns[i].first); });
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    d.proc().Kill();
    for (std::thread& t : posts) t.join();
    ASSERT_TRUE(d.Start()) << d.proc().Stderr();
  }

  // Every turn accepted at last (a post that never reached a daemon is
  // accepted now), then settled without further help.
  std::map<std::string, std::string> status;
  std::map<std::string, std::string> errors;
  testsupport::WaitUntil(
      [&] {
        for (size_t i = 0; i < turns.size(); ++i) {
          const std::string& name = turns[i].first;
          if (status.count(name)) continue;
          std::string error;
          const std::string s = SettledStatus(d, agent_of(i), name, &error);
          if (s == "completed" || s == "failed" || s == "cancelled") {
            status[name] = s;
            errors[name] = error;
          }
        }
        return status.size() >= turns.size();
      },
      120s, "every turn settled");
  ASSERT_EQ(status.size(), turns.size()) << d.proc().Stderr();
  const std::map<std::string, int> ran = ToolRuns(log);
  int completed = 0;
  for (const auto& [name, s] : status) {
    EXPECT_NE(s, "cancelled") << name;
    const int runs = ran.count(name) ? ran.at(name) : 0;
    EXPECT_LE(runs, 1) << name << " ran its tool " << runs << " times";
    if (s == "completed") {
      ++completed;
      EXPECT_EQ(runs, 1) << name;
    } else {
      EXPECT_FALSE(errors[name].empty()) << name;
    }
  }
  EXPECT_GT(completed, 0);
  for (const std::string& agent : agents) {
    EXPECT_EQ(d.Get("/v1/agents/" + agent + "/turn-queue"), base::Json::array()) << agent;
  }
  // The run ledger agrees: nothing active after the queue settled.
  EXPECT_EQ(d.Get("/v1/daemon/status").value("active_runs", -1), 0);
  d.proc().Kill();
}

// SIGTERM with running and queued turns: the daemon exits (a hang bound,
// not a speed), a turn longer than the stop's patience is put back and its
// streamed client is told so, and after the restart every accepted turn
// completes; no turn is cancelled.
TEST(TurnQueueRecoveryProcess, SigtermPutsUnfinishedWorkBackAndItAllCompletesAfterRestart) {
  testsupport::TempDir dir;
  const std::string log = dir.Join("ran.log");
  // Per agent: one turn that finishes within the stop's patience or not,
  // then two queued behind it.
  // The first turns hold their agents busy until the test opens their gate:
  // the short ones' gate just before SIGTERM (they end within the stop's
  // patience), the long one's only after the daemon has exited.
  std::vector<std::pair<std::string, double>> turns = {
      {"short0", 0}, {"long1", 0}, {"short2", 0}, {"q0a", 0.1}, {"q1a", 0.1},
      {"q2a", 0.1},  {"q0b", 0.1}, {"q1b", 0.1},  {"q2b", 0.1}};
  const std::string short_gate = dir.Join("short.gate");
  const std::string long_gate = dir.Join("long.gate");
  const std::string script = dir.Join("script.json");
  ASSERT_FALSE(base::WriteFileAtomic(
      script, ScriptFor(turns, log, {{"short0", short_gate}, {"short2", short_gate}, {"long1", long_gate}})));
  Daemon d(StubFlags(script), testsupport::FreshDatabaseURL());
  ASSERT_TRUE(d.Start()) << d.proc().Stderr();
  const std::vector<std::string> agents = d.Agents();
  ASSERT_GE(agents.size(), 3u);

  std::string bodies[3];
  std::vector<std::thread> firsts;
  for (int a = 0; a < 3; ++a) {
    firsts.emplace_back([&, a] {
      auto resp = d.Post(agents[a], turns[a].first, turns[a].first, /*stream=*/a == 1);
      if (resp.ok()) bodies[a] = resp->body;
    });
  }
  struct JoinAll {
    std::vector<std::thread>& threads;
    ~JoinAll() {
      for (std::thread& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } join_firsts{firsts};
  const std::string& streamed_body = bodies[1];
  // The three agents are busy once their turns' tools ran.
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return ToolRuns(log).size() == 3; }, 60s, "the three first turns' tools run"))
      << base::ReadFile(log).value_or("") << bodies[0] << bodies[1] << bodies[2] << d.proc().Stderr();
  for (size_t i = 3; i < turns.size(); ++i) {
    auto resp = d.Post(agents[i % 3], turns[i].first, turns[i].first);
    ASSERT_TRUE(resp.ok());
    ASSERT_EQ(resp->status, 200) << resp->body;
    EXPECT_EQ(base::ParseJson(resp->body).value()["queued"], true) << resp->body;
  }
  ASSERT_FALSE(base::WriteFileAtomic(short_gate, ""));
  d.proc().Signal(SIGTERM);
  ASSERT_TRUE(d.proc().WaitExit(30s).has_value()) << "no exit after SIGTERM";
  for (std::thread& t : firsts) t.join();
  ASSERT_FALSE(base::WriteFileAtomic(long_gate, ""));
  EXPECT_NE(streamed_body.find("event: turn.queued"), std::string::npos) << streamed_body;
  EXPECT_NE(streamed_body.find("\"requeued\":true"), std::string::npos) << streamed_body;

  ASSERT_TRUE(d.Start()) << d.proc().Stderr();
  std::set<std::string> completed;
  std::string ended_otherwise;  // a turn that failed or was cancelled ends the wait
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        for (size_t i = 0; i < turns.size(); ++i) {
          if (completed.count(turns[i].first)) continue;
          std::string error;
          const std::string s = SettledStatus(d, agents[i % 3], turns[i].first, &error);
          if (s == "failed" || s == "cancelled") {
            ended_otherwise = turns[i].first + ": " + s + " " + error;
            return true;
          }
          if (s == "completed") completed.insert(turns[i].first);
        }
        return completed.size() == turns.size();
      },
      90s, "every turn completed or one ended otherwise"));
  ASSERT_EQ(ended_otherwise, "");
  EXPECT_EQ(completed.size(), turns.size()) << d.proc().Stderr();
  for (const std::string& agent : agents) {
    for (const auto& run : d.Get("/v1/agents/" + agent + "/runs?status=all")) {
      EXPECT_NE(run.value("status", ""), "cancelled") << run.dump();
    }
  }
  const std::map<std::string, int> ran = ToolRuns(log);
  for (const auto& [name, _] : turns) {
    // The put-back turn ran its tool again after the restart; no other did.
    EXPECT_EQ(ran.count(name) ? ran.at(name) : 0, name == "long1" ? 2 : 1) << name;
  }
  d.proc().Kill();
}

// The database goes away for some seconds under running and queued turns:
// the store routes answer 503 with a short JSON error meanwhile; once it is
// back every queued turn of every agent runs without a new request, and
// no run is left active.
TEST(TurnQueueRecoveryProcess, ADatabaseOutageDelaysTurnsButLosesNone) {
  testsupport::TempDir dir;
  const std::string log = dir.Join("ran.log");
  std::vector<std::pair<std::string, double>> turns;
  for (int i = 0; i < 3; ++i) turns.push_back({"first" + std::to_string(i), 3.0});
  for (int i = 0; i < 9; ++i) turns.push_back({"next" + std::to_string(i), 0.1});
  const std::string script = dir.Join("script.json");
  // The first turns' tools hold until the outage is seen, so they end while
  // the database is away.
  const std::string gate = dir.Join("gate");
  const std::string ended = dir.Join("ended.log");
  ASSERT_FALSE(base::WriteFileAtomic(
      script, ScriptFor(turns, log, {{"first0", gate}, {"first1", gate}, {"first2", gate}}, ended)));
  const std::string dsn = testsupport::FreshDatabaseURL();
  DatabaseLink link(PortOf(dsn));
  ASSERT_TRUE(link.Up());
  Daemon d(StubFlags(script), WithPort(dsn, link.port()));
  ASSERT_TRUE(d.Start()) << d.proc().Stderr();
  const std::vector<std::string> agents = d.Agents();
  ASSERT_GE(agents.size(), 3u);

  std::vector<std::thread> firsts;
  for (int a = 0; a < 3; ++a) firsts.emplace_back([&, a] { (void)d.Post(agents[a], turns[a].first, turns[a].first); });
  struct JoinAll {
    std::vector<std::thread>& threads;
    ~JoinAll() {
      for (std::thread& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } join_firsts{firsts};
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return ToolRuns(log).size() == 3; }, 60s, "the three first turns' tools run"))
      << d.proc().Stderr();
  for (size_t i = 3; i < turns.size(); ++i) {
    auto resp = d.Post(agents[i % 3], turns[i].first, turns[i].first);
    ASSERT_TRUE(resp.ok());
    ASSERT_EQ(resp->status, 200) << resp->body;
  }
  link.Down();
  // The first turns end while the database is away.
  bool saw_503 = false;
  auto probe = [&] {
    auto resp = testsupport::HttpDo(d.addr(), "GET", "/v1/agents/" + agents[0] + "/runs", d.auth());
    if (resp.ok() && resp->status == 503) {
      saw_503 = true;
      EXPECT_EQ(resp->Header("Content-Type"), "application/json");
      EXPECT_EQ(base::ParseJson(resp->body).value_or(base::Json())["error"], "database_unavailable") << resp->body;
    } else if (resp.ok()) {
      EXPECT_EQ(resp->status, 200) << resp->body;  // before a statement found it away
    }
    return saw_503;
  };
  ASSERT_TRUE(testsupport::WaitUntil(probe, 60s, "a 503 for the runs while the database is away")) << d.proc().Stderr();
  EXPECT_TRUE(saw_503);
  ASSERT_FALSE(base::WriteFileAtomic(gate, "", 0644));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ToolRuns(ended).size() == 3; }, 60s, "the three first turns ended"))
      << d.proc().Stderr();
  ASSERT_TRUE(link.Up());

  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return ToolRuns(log).size() == turns.size(); }, 90s, "every turn's tool run"))
      << base::ReadFile(log).value_or("") << d.proc().Stderr();
  for (std::thread& t : firsts) t.join();
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        for (const std::string& agent : agents) {
          if (d.Get("/v1/agents/" + agent + "/turn-queue") != base::Json::array()) return false;
        }
        return d.Get("/v1/daemon/status").value("active_runs", -1) == 0;
      },
      60s, "empty queues and no active run"))
      << d.proc().Stderr();
  for (const auto& [name, count] : ToolRuns(log)) EXPECT_EQ(count, 1) << name;
  for (size_t i = 3; i < turns.size(); ++i) {
    EXPECT_EQ(SettledStatus(d, agents[i % 3], turns[i].first, nullptr), "completed") << turns[i].first;
  }
  d.proc().Kill();
}

// An agent task read while the database is away is the server's outage
// (503), never "not found".
TEST(TurnQueueRecoveryProcess, AnAgentTaskReadDuringAnOutageAnswers503) {
  testsupport::TempDir dir;
  const std::string script = dir.Join("script.json");
  ASSERT_FALSE(base::WriteFileAtomic(script, ScriptFor({{"idle", 0.1}}, dir.Join("ran.log"))));
  const std::string dsn = testsupport::FreshDatabaseURL();
  DatabaseLink link(PortOf(dsn));
  ASSERT_TRUE(link.Up());
  Daemon d(StubFlags(script), WithPort(dsn, link.port()));
  ASSERT_TRUE(d.Start()) << d.proc().Stderr();
  auto get = [&] { return testsupport::HttpDo(d.addr(), "GET", "/v1/agent-tasks/agt-none", d.auth()); };
  auto present = get();
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(present->status, 404) << present->body;
  link.Down();
  std::set<int> statuses;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        auto resp = get();
        if (!resp.ok()) return false;
        statuses.insert(resp->status);
        return resp->status == 503;
      },
      30s, "a 503 for the task while the database is away"));
  EXPECT_FALSE(statuses.contains(404));
  ASSERT_TRUE(link.Up());
  d.proc().Kill();
}

// A client id seen before answers the earlier item and never runs the turn
// again: queued, running, finished, failed; the same id for another agent
// is another turn.
TEST(TurnQueueRecoveryProcess, ARepeatedClientIdAnswersTheEarlierTurnOnEveryPath) {
  testsupport::TempDir dir;
  const std::string log = dir.Join("ran.log");
  const std::vector<std::pair<std::string, double>> turns = {
      {"busy", 2.0}, {"queuedone", 0.1}, {"finished", 0.1}, {"other", 0.1}};
  const std::string script = dir.Join("script.json");
  ASSERT_FALSE(base::WriteFileAtomic(script, ScriptFor(turns, log)));
  Daemon d(StubFlags(script), testsupport::FreshDatabaseURL());
  ASSERT_TRUE(d.Start()) << d.proc().Stderr();
  const std::vector<std::string> agents = d.Agents();
  ASSERT_GE(agents.size(), 2u);
  const std::string a = agents[0];
  const std::string b = agents[1];

  // Finished: an idle turn with a client id, then the id again.
  auto first = d.Post(a, "finished", "finished");
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->status, 200) << first->body;
  // Running and queued: a long turn, an item behind it, each posted twice.
  std::thread busy([&] { (void)d.Post(a, "busy", "busy"); });
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return ToolRuns(log).count("busy") == 1; }, 60s, "the busy turn's tool run"));
  ASSERT_EQ(d.Post(a, "queuedone", "queuedone")->status, 200);
  // Failed: a turn whose script has no scenario.
  auto failed = d.Post(b, "unscripted words", "broken");
  busy.join();
  ASSERT_TRUE(failed.ok());

  struct Case {
    std::string agent, client_id, input;
    std::vector<std::string> statuses;  // what the repeat may see
  };
  const std::vector<Case> cases = {
      {a, "finished", "finished", {"completed"}},
      {a, "busy", "busy", {"completed"}},
      {a, "queuedone", "queuedone", {"queued", "running", "completed"}},
      {b, "broken", "unscripted words", {"failed", "completed"}},
  };
  for (const Case& c : cases) {
    auto again = d.Post(c.agent, c.input, c.client_id);
    ASSERT_TRUE(again.ok());
    ASSERT_EQ(again->status, 200) << c.client_id << again->body;
    base::Json j = base::ParseJson(again->body).value_or(base::Json());
    EXPECT_EQ(j.value("already_exists", false), true) << c.client_id << again->body;
    EXPECT_EQ(j.value("queued", false), true) << c.client_id << again->body;
    EXPECT_EQ(j.value("client_id", ""), c.client_id);
    const std::string status = j.value("status", "");
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), status), c.statuses.end())
        << c.client_id << " " << status;
    if (status == "completed") {
      EXPECT_EQ(j["run"].value("output", ""), "done " + c.input) << again->body;
    }
  }
  // The same id for another agent is a turn of its own.
  auto other = d.Post(b, "other", "finished");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(base::ParseJson(other->body).value_or(base::Json()).value("already_exists", false), false) << other->body;
  ASSERT_TRUE(
      testsupport::WaitUntil([&] { return ToolRuns(log).count("queuedone") == 1; }, 30s, "the queued turn's tool run"));
  for (const auto& [name, count] : ToolRuns(log)) EXPECT_EQ(count, 1) << name;
  // One run per turn in the ledger: finished, busy, queuedone on a.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return d.Get("/v1/agents/" + a + "/runs?status=all").size() == 3; }, 30s,
                                     "three runs of a in the ledger"))
      << d.Get("/v1/agents/" + a + "/runs?status=all").dump();
  d.proc().Kill();
}

// Restarts, stopped either way, never start a new conversation: each agent
// keeps the one session file it wrote its first turn to.
TEST(TurnQueueRecoveryProcess, RestartsKeepOneSessionFilePerAgent) {
  testsupport::TempDir dir;
  const std::string log = dir.Join("ran.log");
  std::vector<std::pair<std::string, double>> turns;
  for (int i = 0; i < 5; ++i) turns.push_back({"first" + std::to_string(i), 0});
  const std::string script = dir.Join("script.json");
  ASSERT_FALSE(base::WriteFileAtomic(script, ScriptFor(turns, log)));
  Daemon d(StubFlags(script), testsupport::FreshDatabaseURL());
  ASSERT_TRUE(d.Start()) << d.proc().Stderr();
  // Two hired agents beside the CEO, the master and the daemon's own tenant.
  for (const std::string name : {"Dev", "Ops"}) {
    auto hired = testsupport::HttpDo(d.addr(), "POST", "/v1/agents", d.auth(),
                                     base::Json{{"name", name}, {"class", "developer"}}.dump());
    ASSERT_TRUE(hired.ok() && hired->status / 100 == 2) << (hired.ok() ? hired->body : hired.error().Message());
  }
  const std::vector<std::string> agents = d.Agents();
  ASSERT_EQ(agents.size(), 5u);
  for (size_t i = 0; i < agents.size(); ++i) {
    auto resp = d.Post(agents[i], turns[i].first, turns[i].first);
    ASSERT_TRUE(resp.ok() && resp->status == 200) << (resp.ok() ? resp->body : resp.error().Message());
  }
  const std::string sessions = d.proc().home() + "/.velmar/sessions";
  auto files = [&] {
    std::map<std::string, std::string> out;  // name -> text
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(sessions, ec)) {
      out[e.path().filename().string()] = base::ReadFile(e.path().string()).value_or("");
    }
    return out;
  };
  const std::map<std::string, std::string> before = files();
  for (int restart = 0; restart < 11; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    if (restart % 2 == 0) {
      d.proc().Signal(SIGTERM);
      ASSERT_TRUE(d.proc().WaitExit(30s).has_value()) << "no exit after SIGTERM";
    }
    d.proc().Kill();
    ASSERT_TRUE(d.Start()) << d.proc().Stderr();
  }
  const std::map<std::string, std::string> after = files();
  EXPECT_EQ(after.size(), agents.size()) << "files before the restarts: " << before.size();
  // The same files, each still holding its agent's turn.
  for (const auto& [name, text] : after) {
    EXPECT_TRUE(before.count(name)) << name;
    EXPECT_FALSE(text.empty()) << name;
  }
  d.proc().Kill();
}

// A turn cut off by kill -9 stays in the agent's conversation: after the
// restart the session route shows its message and the outcome the recovery
// recorded, before the turns that follow; the session file itself (the
// model's history) gets only the turns that finished.
TEST(TurnQueueRecoveryProcess, AKilledTurnStaysInTheConversationWithItsOutcome) {
  testsupport::TempDir dir;
  const std::string log = dir.Join("ran.log");
  const std::string gate = dir.Join("gate");
  const std::string script = dir.Join("script.json");
  ASSERT_FALSE(base::WriteFileAtomic(script, ScriptFor({{"cutoff", 0}, {"after", 0}}, log, {{"cutoff", gate}})));
  Daemon d(StubFlags(script), testsupport::FreshDatabaseURL());
  ASSERT_TRUE(d.Start()) << d.proc().Stderr();
  const std::string agent = d.Agents().front();
  std::thread poster([&] { (void)d.Post(agent, "cutoff", "cutoff-1", /*stream=*/true); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ToolRuns(log)["cutoff"] == 1; }, 30s, "the cut-off turn's tool run"))
      << d.proc().Stderr();
  d.proc().Kill();
  poster.join();
  ASSERT_TRUE(d.Start()) << d.proc().Stderr();

  auto shown = [&] {
    std::vector<std::string> out;
    const base::Json answer = d.Get("/v1/agents/" + agent + "/session");
    if (!answer.is_object() || !answer.contains("messages") || !answer.at("messages").is_array()) return out;
    for (const auto& m : answer.at("messages")) {
      out.push_back(m.value("role", "") + "/" + m.value("source", "") + ":" +
                    (m["content"].empty() ? "" : m["content"][0].value("text", "")));
    }
    return out;
  };
  const std::vector<std::string> cut = {"user/:cutoff", std::string("assistant/turn_failed:") + kOrphanedRunError};
  EXPECT_EQ(shown(), cut);
  auto next = d.Post(agent, "after", "after-1");
  ASSERT_TRUE(next.ok() && next->status == 200) << (next.ok() ? next->body : next.error().Message());
  const std::vector<std::string> got = shown();
  ASSERT_GE(got.size(), 4u) << ::testing::PrintToString(got);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3),
            (std::vector<std::string>{cut[0], cut[1], "user/:after"}));
  EXPECT_EQ(got.back(), "assistant/:done after");
  // The session file holds the finished turn only.
  const std::string sessions = d.proc().home() + "/.velmar/sessions";
  std::string files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(sessions, ec)) {
    files += base::ReadFile(e.path().string()).value_or("");
  }
  EXPECT_NE(files.find("\"after\""), std::string::npos);
  EXPECT_EQ(files.find("\"cutoff\""), std::string::npos);
  // The shell call the kill cut off is let go.
  ASSERT_FALSE(base::WriteFileAtomic(gate, "go"));
  d.proc().Kill();
}

}  // namespace
}  // namespace velmar::server::turns
