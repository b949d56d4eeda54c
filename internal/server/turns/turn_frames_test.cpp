#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "agents/agent_store.h"
#include "base/files.h"
#include "base/json.h"
#include "server/core/daemon_state.h"
#include "server/run.h"
#include "server/server_test_fixture.h"
#include "testsupport/database.h"
#include "testsupport/http_test_client.h"

namespace velmar::server::turns {
namespace {

using namespace std::chrono_literals;

// DATABASE_URL for the life of a test, restored afterwards.
class TurnFramesDatabaseURL {
 public:
  explicit TurnFramesDatabaseURL(const std::string& url) {
    if (const char* old = std::getenv("DATABASE_URL")) old_ = old;
    ::setenv("DATABASE_URL", url.c_str(), 1);
  }
  ~TurnFramesDatabaseURL() { old_ ? ::setenv("DATABASE_URL", old_->c_str(), 1) : ::unsetenv("DATABASE_URL"); }

 private:
  std::optional<std::string> old_;
};

// One scripted turn: a tool call, then a text reply, for inputs matching pattern.
base::Json ScriptedTurn(const std::string& pattern, const std::string& tool, base::Json input, int n) {
  return base::Json{{"match_user_message", pattern},
                    {"responses",
                     base::Json::array({base::Json{{"kind", "tool_use"},
                                                   {"id", "call-" + std::to_string(n)},
                                                   {"name", tool},
                                                   {"input", std::move(input)}},
                                        base::Json{{"kind", "text"}, {"text", "reply " + std::to_string(n)}}})}};
}

struct SeenEvent {
  std::string type;
  std::string tenant;
};

// Reads GET /v1/events on a thread of its own, so the subscription's buffer
// never fills while the turns run.
class EventRecorder {
 public:
  EventRecorder(const std::string& addr, const testsupport::HttpTestHeaders& auth) {
    auto c = testsupport::HttpTestClient::Connect(addr);
    if (!c.ok()) return;
    client_ = std::move(*c);
    if (client_->SendRequest("GET", "/v1/events", auth) || !client_->ReadResponseHead().ok()) return;
    ok_ = true;
    reader_ = std::thread([this] {
      std::string buffer;
      while (!stop_.load()) {
        auto chunk = client_->ReadChunk(1s);
        if (!chunk.ok()) continue;
        if (chunk->empty()) return;
        buffer += *chunk;
        for (size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
          const std::string frame = buffer.substr(0, end);
          buffer.erase(0, end + 2);
          const size_t data = frame.find("data: ");
          if (data == std::string::npos) continue;
          base::Result<base::Json> ev = base::ParseJson(frame.substr(data + 6));
          if (!ev.ok()) continue;
          std::lock_guard<std::mutex> l(mu_);
          seen_.push_back({ev->value("type", ""), ev->value("tenant_id", "")});
        }
      }
    });
  }
  ~EventRecorder() {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
  }
  bool ok() const { return ok_; }
  std::vector<SeenEvent> Seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  int Count(const std::string& type, const std::string& tenant) {
    int n = 0;
    for (const SeenEvent& e : Seen()) n += e.type == type && e.tenant == tenant ? 1 : 0;
    return n;
  }
  // Waits (a hang bound, in seconds) until tenant's turn.completed came n times.
  bool WaitCompleted(const std::string& tenant, int n) {
    return testsupport::WaitUntil([&] { return Count("turn.completed", tenant) >= n; }, 90s,
                                  tenant + "'s turn.completed events");
  }

 private:
  std::unique_ptr<testsupport::HttpTestClient> client_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mu_;
  std::vector<SeenEvent> seen_;
};

// The live frames of an agent that came outside its turns: after a
// turn.completed and before the next turn.started.
int FramesOutsideTurns(const std::vector<SeenEvent>& seen, const std::string& agent) {
  bool in_turn = false;
  int outside = 0;
  for (const SeenEvent& e : seen) {
    if (e.tenant != agent) continue;
    if (e.type == "turn.started") in_turn = true;
    if (e.type == "turn.completed") in_turn = false;
    if (e.type == "workflow.chat.delta" && !in_turn) ++outside;
  }
  return outside;
}

// For every way a turn starts, every live frame of the turn on the event
// bus comes before the turn's own turn.completed. Several turns with a tool
// call each, so a frame published late shows.
TEST(TurnFramesConcurrency, EveryLiveFrameOfATurnPrecedesItsCompletion) {
  TurnFramesDatabaseURL dsn(testsupport::FreshDatabaseURL());
  testsupport::TempDir tmp;
  const std::string ws = tmp.Join("ws");
  auto store = agents::NewStore(ws + "/.velmar/agents");
  ASSERT_TRUE(store.ok()) << store.error().Message();
  auto make = [&](const std::string& name, const std::string& cls) {
    agents::CreateOptions o;
    o.name = name;
    o.class_id = cls;
    o.system_prompt = "you are " + name;
    return (*store)->Create(o).value().id;
  };
  const std::string ceo = make("CEO", "ceo");
  const std::string now_dev = make("now", "developer");
  const std::string queue_dev = make("queue", "developer");
  const std::vector<std::string> executives = {make("cto", "cto"), make("coo", "coo"), make("cpo", "cpo")};

  constexpr int kImmediate = 3;
  constexpr int kQueued = 4;
  base::Json scenarios = base::Json::array();
  int n = 0;
  for (int i = 0; i < kImmediate; ++i) {
    scenarios.push_back(ScriptedTurn("now-turn-" + std::to_string(i) + "$", "tool_help", base::Json::object(), ++n));
  }
  // Holds the queue agent busy until the test opens the gate.
  scenarios.push_back(ScriptedTurn(
      "hold-the-gate", "bash", base::Json{{"command", "while [ ! -e gate-open ]; do sleep 0.1; done; echo open"}}, ++n));
  for (int i = 0; i < kQueued; ++i) {
    scenarios.push_back(
        ScriptedTurn("queued-turn-" + std::to_string(i) + "$", "tool_help", base::Json::object(), ++n));
  }
  scenarios.push_back(ScriptedTurn("open-the-meeting",
                                   "start_executive_meeting",
                                   base::Json{{"topic", "frames"}, {"participant_ids", executives}},
                                   ++n));
  for (const char* perspective : {"기술/CTO", "운영/COO", "제품/CPO"}) {
    scenarios.push_back(ScriptedTurn(perspective, "tool_help", base::Json::object(), ++n));
  }
  std::ofstream(tmp.Join("stub.json")) << base::Dump(base::Json{{"scenarios", scenarios}});

  cli::Config cfg;
  cfg.provider_name = "stub";
  cfg.endpoint = tmp.Join("stub.json");
  cfg.workspace = ws;
  cfg.home_dir = tmp.Join("home");
  cfg.addr = "127.0.0.1:0";
  testing::InProcessDaemon daemon(cfg, tmp.path());
  const std::string addr = daemon.Start();
  ASSERT_FALSE(addr.empty()) << daemon.Stderr();
  (void)daemon.WaitForAgentsRegistered();
  const testsupport::HttpTestHeaders auth = daemon.Auth();
  EventRecorder events(addr, auth);
  ASSERT_TRUE(events.ok());
  auto post_turn = [&](const std::string& agent, const std::string& input) {
    return testsupport::HttpDo(addr, "POST", "/v1/agents/" + agent + "/turn", auth,
                               base::Dump(base::Json{{"input", input}}));
  };

  struct Kind {
    std::string name;
    std::vector<std::string> agents;
    int turns_each;
  };
  const std::vector<Kind> kinds = {
      {"immediate", {now_dev}, kImmediate},
      {"queued", {queue_dev}, 1 + kQueued},
      {"pushed", executives, 1},
  };

  // Immediate: one after another, each answered when done.
  for (int i = 0; i < kImmediate; ++i) {
    auto r = post_turn(now_dev, "now-turn-" + std::to_string(i));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // Queued: the gate turn holds the agent; what comes meanwhile is queued and
  // drained once the gate turn ends.
  std::thread gate([&] { (void)post_turn(queue_dev, "hold-the-gate"); });
  testsupport::WaitUntil(
      [&] {
        auto st = testsupport::HttpDo(addr, "GET", "/v1/agents/" + queue_dev + "/status", auth);
        return st.ok() && st->body.find("busy") != std::string::npos;
      },
      30s, "the gate turn's agent busy");
  for (int i = 0; i < kQueued; ++i) {
    auto r = post_turn(queue_dev, "queued-turn-" + std::to_string(i));
    ASSERT_TRUE(r.ok());
    EXPECT_NE(r->body.find("\"queued\":true"), std::string::npos) << r->body;
  }
  std::ofstream(ws + "/gate-open") << "go";
  gate.join();
  // Pushed: the CEO's meeting pushes a turn to each participant.
  auto opened = post_turn(ceo, "open-the-meeting");
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(opened->status, 200) << opened->body;

  bool all_done = true;
  for (const Kind& kind : kinds) {
    for (const std::string& agent : kind.agents) all_done = all_done && events.WaitCompleted(agent, kind.turns_each);
  }
  // A frame published late would come just after its turn's end: give it the
  // chance to show for the last turns too.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(all_done) << daemon.Stderr();
  for (const Kind& kind : kinds) {
    for (const std::string& agent : kind.agents) {
      ASSERT_TRUE(events.WaitCompleted(agent, kind.turns_each)) << kind.name << " " << agent << "\n" << daemon.Stderr();
      const std::vector<SeenEvent> seen = events.Seen();
      if (kind.name != "immediate") {
        // Forwarded frames exist for these kinds, so the check is not empty.
        EXPECT_GT(events.Count("workflow.chat.delta", agent), 0) << kind.name;
      }
      EXPECT_EQ(FramesOutsideTurns(seen, agent), 0) << kind.name << " " << agent;
    }
  }
  EXPECT_FALSE(daemon.Stop());
}

}  // namespace
}  // namespace velmar::server::turns
