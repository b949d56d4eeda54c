/*
 * Drives the turn routes and event streams from outside: most cases send real HTTP requests to a
 * running front door, while the two stalled-reader cases call the handler or the stream function
 * directly on a writer whose frames nobody takes. A scripted runner registered as the agent
 * "default" stands in for the model, and its fields decide how many deltas a turn emits, whether
 * it fails and whether it is held. Those fields are set before the request that depends on them.
 * Event cases publish on the daemon's bus only after the response head has arrived, because a
 * subscription receives just what is published after it exists.
 */
#include "server/turns/turn_routes.h"

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/core/route_policy.h"
#include "server/domain_services.h"
#include "server/server_test_fixture.h"
#include "server/turns/turn_path_test_fixture.h"

namespace velmar::server::turns {
namespace {

using namespace std::chrono_literals;
using testing::FrontDoor;
using testing::ParseSSEFrames;
using testing::RegisterScripted;

// Each refused body must fail before a turn starts, which the list of inputs the runner saw
// confirms at the end. Refusals are compared as whole bodies, successes by prefix, since the
// summary's contents vary.
TEST(TurnRoute, RefusesBadBodiesAndAnswersJSON) {
  FrontDoor door;
  auto runner = RegisterScripted(*door.deps().sup, "default", door.deps().bus);
  door.Start();
  struct Case {
    std::string name, body;
    int status;
    std::string want;  // body, or a prefix of it for 200
  };
  const std::vector<Case> cases = {
      {"empty body", "", 400, "bad request: EOF\n"},
      {"blank input", R"({"input":"   "})", 400, "bad request: input is empty\n"},
      {"unknown key", R"({"input":"hi","x":1})", 400, "bad request: json: unknown field \"x\"\n"},
      {"cut short", R"({"input":"h)", 400, "bad request: unexpected EOF\n"},
      {"not an object", R"(["hi"])", 400, "bad request: json: cannot unmarshal array into an object\n"},
      {"wrong type", R"({"input":5})", 400,
       "bad request: json: cannot unmarshal number into field input of type string\n"},
      {"tail ignored", R"({"input":"hi","client_id":"c"} trailing {)", 200, R"({"tenant_id":"default","summary":{)"},
      {"tail after a MiB ignored", R"({"input":" hi "})" + std::string(1 << 20, ' ') + "x", 200,
       R"({"tenant_id":"default","summary":{)"},
  };
  // In the last case the JSON value takes 16 bytes and the padding a full MiB, so the "x" lies
  // beyond the part of the body that is read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = door.Do("POST", "/v1/turn", door.Auth(), c.body);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->status, c.status);
    if (c.status == 200) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(resp->body.rfind(c.want, 0), 0u) << resp->body;
      EXPECT_EQ(resp->Header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(resp->body, c.want);
    }
  }
  // Two entries for eight requests: none of the six refused bodies reached the runner. The blank
  // check does not alter the text, so " hi " keeps its spaces.
  EXPECT_EQ(runner->Inputs(), (std::vector<std::string>{"hi", " hi "}));  // passed on untrimmed
  // This comes last because the turns above need a daemon that still accepts work. The request
  // after it is still answered, with a 503 instead of a turn.
  door.deps().BeginShutdown(kShutdownGraceful);
  auto down = door.Do("POST", "/v1/turn", door.Auth(), R"({"input":"hi"})");
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(down->body, "service unavailable: daemon is shutting down\n");
}

TEST(TurnRoute, StreamsEveryEventThenExactlyOneFinalFrame) {
  FrontDoor door;
  auto runner = RegisterScripted(*door.deps().sup, "default", door.deps().bus);
  door.Start();
  struct Case {
    std::string name, accept, fail_with;
    bool stream;
  };
  const std::vector<Case> cases = {
      {"summary", "application/json, text/event-stream", "", true},
      {"error", "text/event-stream", "model exploded", true},
      {"json only", "application/json", "", false},
  };
  // The runner is shared by the cases, so the failure text is set again in each one; otherwise
  // "json only" would inherit "model exploded" from the case before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner->FailWith(c.fail_with);
    runner->deltas = 40;
    testsupport::HttpTestHeaders headers = door.Auth();
    headers.push_back({"Accept", c.accept});
    auto resp = door.Do("POST", "/v1/turn", headers, R"({"input":"hi"})");
    ASSERT_TRUE(resp.ok());
    // A failing turn also reports 200 when streamed: the headers go out before the outcome is
    // known, so the failure can only arrive as the final frame.
    EXPECT_EQ(resp->status, 200);
    if (!c.stream) {
      EXPECT_EQ(resp->Header("Content-Type"), "application/json");
      continue;
    }
    EXPECT_EQ(resp->Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(resp->Header("Cache-Control"), "no-cache");
    EXPECT_EQ(resp->Header("X-Accel-Buffering"), "no");
    auto frames = ParseSSEFrames(resp->body);
    // 40 deltas plus one final frame make 41. A second final frame or a lost delta would change
    // the count, and stopping here on a mismatch keeps the indexing below within bounds.
    ASSERT_EQ(frames.size(), 41u) << resp->body;
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(frames[i].name, "text.delta");
      EXPECT_EQ(frames[i].data, R"({"type":"text.delta","text":"d)" + std::to_string(i) + R"("})");
    }
    if (c.fail_with.empty()) {
      EXPECT_EQ(frames[40].name, "turn.summary");
      auto j = base::ParseJson(frames[40].data);
      ASSERT_TRUE(j.ok());
      EXPECT_EQ((*j)["tenant_id"], "default");
      EXPECT_EQ((*j)["summary"]["StopReason"], "end_turn");
    } else {
      EXPECT_EQ(frames[40].name, "turn.error");
      EXPECT_EQ(frames[40].data, R"({"error":"model exploded"})");
    }
  }
}

// The turn is held and has more to say than the buffers take, so only cancellation can make the
// agent idle again. The follow-up request then shows that the worker is usable and not merely
// reported idle.
TEST(TurnRouteConcurrency, AClientThatLeavesCancelsItsTurnAndFreesTheAgent) {
  FrontDoor door;
  auto runner = RegisterScripted(*door.deps().sup, "default", door.deps().bus);
  runner->gated = true;
  runner->deltas = 1000;  // far more than the sink and the socket hold
  door.Start();
  {
    // The connection belongs to this inner block, and leaving the block destroys it, which is how
    // the client disconnects.
    auto conn = testsupport::HttpTestClient::Connect(door.addr());
    ASSERT_TRUE(conn.ok());
    testsupport::HttpTestHeaders headers = door.Auth();
    headers.push_back({"Accept", "text/event-stream"});
    ASSERT_FALSE((*conn)->SendRequest("POST", "/v1/turn", headers, R"({"input":"long"})"));
    auto head = (*conn)->ReadResponseHead();
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(head->status, 200);
    // Reading one delta first makes sure the client leaves in the middle of a stream, not before
    // the turn has begun.
    auto chunk = (*conn)->ReadChunk();
    ASSERT_TRUE(chunk.ok());
    EXPECT_EQ(chunk->rfind("event: text.delta", 0), 0u);
    ASSERT_TRUE(runner->WaitStarted(1));
  }  // the client goes away without reading on
  // The disconnect reaches the turn asynchronously, so the state is polled for up to 20 seconds
  // rather than checked once.
  testsupport::WaitUntil([&] { return door.deps().sup->GetAgentState("default") == "idle"; }, 20s, "an idle agent");
  EXPECT_EQ(door.deps().sup->GetAgentState("default"), "idle");
  // The agent takes the next turn at once.
  runner->gated = false;
  runner->deltas = 0;
  auto next = door.Do("POST", "/v1/turn", door.Auth(), R"({"input":"again"})");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->status, 200);
}

TEST(EventsRoute, FiltersByAgentAndRefusesOtherMethods) {
  FrontDoor door;
  door.Start();
  auto head = door.Do("HEAD", "/v1/events", door.Auth());
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->status, 405);

  struct Case {
    std::string name, query;
    std::vector<std::string> want;  // event types received, in order
  };
  // An event without an agent id passes the filter, so "empty.one" is expected for agent A too.
  // "b.one" is published before "a.two": if it leaked through, the first three events would be
  // a.one, b.one, empty.one and the comparison would fail.
  const std::vector<Case> cases = {
      {"one agent", "?agent_id=A", {"a.one", "empty.one", "a.two"}},
      {"every event", "", {"a.one", "b.one", "empty.one", "a.two"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = testsupport::HttpTestClient::Connect(door.addr());
    ASSERT_TRUE(conn.ok());
    ASSERT_FALSE((*conn)->SendRequest("GET", "/v1/events" + c.query, door.Auth()));
    auto resp = (*conn)->ReadResponseHead();
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->Header("Content-Type"), "text/event-stream");
    // The subscription exists once the head is out; publish, then read.
    std::this_thread::sleep_for(50ms);
    auto& bus = *door.deps().bus;
    bus.Publish(events::NewEvent("A", "", "a.one", events::Payload(R"({"k":1})")));
    bus.Publish(events::NewEvent("B", "", "b.one", events::Payload()));
    bus.Publish(events::NewEvent("", "", "empty.one", events::Payload()));
    bus.Publish(events::NewEvent("A", "x", "a.two", events::Payload()));
    std::string body;
    std::vector<std::string> got;
    // Chunks need not line up with events, so the whole text received so far is parsed again after
    // each chunk and the list rebuilt, which keeps an event from being counted twice.
    while (got.size() < c.want.size()) {
      auto chunk = (*conn)->ReadChunk(10s);
      ASSERT_TRUE(chunk.ok()) << body;
      body += *chunk;
      got.clear();
      for (const auto& f : ParseSSEFrames(body)) got.push_back(f.name);
    }
    EXPECT_EQ(got, c.want);
    auto frames = ParseSSEFrames(body);
    // "a.one" is published first and passes both filters, so it is the first frame in either case.
    // Its second argument was empty, and an empty actor is left out of the JSON instead of being
    // sent as "".
    auto first = base::ParseJson(frames[0].data);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ((*first)["tenant_id"], "A");
    EXPECT_EQ((*first)["payload"]["k"], 1);
    EXPECT_FALSE(first->contains("actor_id"));
  }
}

// A reader that never reads loses its own events beyond its 128, counted;
// publishers never wait, and a reader that keeps up loses nothing.
TEST(EventsRouteConcurrency, AStalledReaderLosesOnlyItsOwnEvents) {
  FrontDoor door;
  door.Start();
  // The stalled reader: the handler called directly over a recording
  // writer, whose stream nobody pulls.
  TurnServices services = TurnServicesOf(door.deps());
  // Calling the handler directly bypasses the server but not the authentication wrapper, so the
  // request below needs its own bearer token.
  httpserver::Handler stalled_handler = RequireHTTPAuth(door.deps(), AuthScope::kStream, HandleEvents(services));
  httpserver::Request req;
  req.SetMethod("GET");
  auto target = httpserver::ParseTarget("/v1/events");
  ASSERT_TRUE(target.ok());
  req.SetTarget("/v1/events", *target);
  req.MutableHeader().Set("Authorization", "Bearer " + door.Token());
  httpserver::ResponseWriter stalled;
  stalled_handler(req, stalled);
  ASSERT_TRUE(stalled.Streaming()) << stalled.Status() << " " << stalled.Body();

  auto conn = testsupport::HttpTestClient::Connect(door.addr());
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE((*conn)->SendRequest("GET", "/v1/events", door.Auth()));
  ASSERT_TRUE((*conn)->ReadResponseHead().ok());
  std::this_thread::sleep_for(50ms);

  constexpr int kBatches = 10, kPerBatch = 100;
  std::string body;
  size_t seen = 0;
  // A batch of 100 fits in the 128-event buffer, and the next batch starts only after the reading
  // client has received the whole current one. That client therefore never has more than 100
  // events outstanding and has no reason to lose any.
  for (int b = 0; b < kBatches; ++b) {
    std::thread publisher([&] {
      for (int i = 0; i < kPerBatch; ++i) {
        // Payloads number the events across batches: batch 3, event 7 carries 307. The check below
        // can then compare each payload with its frame index, which catches gaps and reordering
        // alike.
        door.deps().bus->Publish(events::NewEvent("A", "", "tick", events::Payload(std::to_string(b * kPerBatch + i))));
      }
    });
    // The join returns although the other stream has taken nothing, which shows that a full
    // subscriber does not block publishing.
    publisher.join();
    while (seen < static_cast<size_t>((b + 1) * kPerBatch)) {
      auto chunk = (*conn)->ReadChunk(10s);
      ASSERT_TRUE(chunk.ok());
      body += *chunk;
      seen = ParseSSEFrames(body).size();
    }
  }
  auto frames = ParseSSEFrames(body);
  ASSERT_EQ(frames.size(), static_cast<size_t>(kBatches * kPerBatch));
  for (size_t i = 0; i < frames.size(); ++i) {
    auto j = base::ParseJson(frames[i].data);
    ASSERT_TRUE(j.ok());
    ASSERT_EQ((*j)["payload"], static_cast<int>(i));
  }
  // The stalled stream still holds exactly its buffer.
  int buffered = 0;
  while (stalled.RecordedStream()->TakeFrame()) ++buffered;
  // Of the 1000 events published, 128 are kept and the other 872 are missing from this stream
  // alone. Which ones were kept is not checked.
  EXPECT_EQ(buffered, kEventStreamBuffer);
}

// Returns the kernel's thread count for this process, or -1 when the file or the line is absent.
// For "Threads:\t12" the first 8 characters are cut off and stoi skips the tab, giving 12.
int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A burst of stream opens costs no thread per stream (the route runs on the
// I/O thread and an idle stream is held by its connection alone), and each
// event then reaches every stream, in the order it was published.
TEST(EventsRouteConcurrency, ManyStreamsHoldNoThreadAndGetEveryEventInOrder) {
  constexpr int kStreams = 150, kOpeners = 10, kEvents = 5;
  FrontDoor door;
  door.Start();
  // Taken after the server has started, so its standing threads are part of the baseline.
  const int threads_before = ProcessThreads();
  std::vector<std::unique_ptr<testsupport::HttpTestClient>> clients(kStreams);
  std::vector<std::thread> openers;
  for (int t = 0; t < kOpeners; ++t) {
    openers.emplace_back([&, t] {
      // Opener t handles slots t, t+10, t+20 and so on, 15 each. No two openers write the same
      // element and the vector is already at full size, so no lock is needed.
      for (int i = t; i < kStreams; i += kOpeners) {
        auto c = testsupport::HttpTestClient::Connect(door.addr());
        // SendRequest yields a true value on failure. A failed open leaves its slot null, and the
        // main thread reports that after the joins.
        if (!c.ok() || (*c)->SendRequest("GET", "/v1/events", door.Auth())) continue;
        auto head = (*c)->ReadResponseHead();
        if (head.ok() && head->status == 200) clients[i] = std::move(*c);
      }
    });
  }
  // The openers must be gone before threads are counted, or they would be charged to the streams.
  for (auto& t : openers) t.join();
  for (auto& c : clients) ASSERT_NE(c, nullptr);
  // A pool thread per burst of opens would show here (idle ones stay 30 s);
  // allowed: the bus's fan-out thread and the deadline timer's.
  EXPECT_LE(ProcessThreads(), threads_before + 4) << "threads before: " << threads_before;

  for (int i = 0; i < kEvents; ++i) {
    door.deps().bus->Publish(events::NewEvent("A", "", "tick", events::Payload(std::to_string(i))));
  }
  // Clients are read one after another, so the later ones leave their events waiting meanwhile;
  // five events are far below the 128 a stream buffers.
  for (auto& c : clients) {
    std::string body;
    std::vector<testing::SSEFrameText> frames;
    while (frames.size() < kEvents) {
      auto chunk = c->ReadChunk(10s);
      ASSERT_TRUE(chunk.ok()) << body;
      body += *chunk;
      frames = ParseSSEFrames(body);
    }
    ASSERT_EQ(frames.size(), static_cast<size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i) {
      auto j = base::ParseJson(frames[i].data);
      ASSERT_TRUE(j.ok());
      EXPECT_EQ((*j)["payload"], i);
      EXPECT_EQ(frames[i].name, "tick");
    }
  }
}

}  // namespace
}  // namespace velmar::server::turns

namespace velmar::server::turns {
namespace {

// A client that stays connected but takes no frame does not hold the
// agent's worker: after the stall limit its turn is cancelled.
TEST(TurnRouteConcurrency, AClientThatStopsReadingReleasesTheAgent) {
  // Shared with the handler's thread, which a failure leaves behind.
  struct Scene {
    ServerDeps deps;
    httpserver::Request req;
    httpserver::ResponseWriter rw;  // records: nobody takes its frames
    TurnStreamHooks hooks;
    std::promise<void> done;
  };
  // The handler thread's lambda copies this pointer, so the request, writer and promise stay alive
  // even if the test returns while that thread is still running.
  auto scene = std::make_shared<Scene>();
  scene->deps.bus = std::make_shared<events::EventBus>();
  scene->deps.sup = std::make_shared<runtime::Supervisor>();
  auto runner = RegisterScripted(*scene->deps.sup, "default", scene->deps.bus);
  runner->deltas = 5000;  // far more than the sink and the stream hold
  runner->gated = true;   // and the turn would never end by itself
  // Replaces the 30-second default, so the stall is detected well within the 20-second wait below.
  scene->hooks.stall_limit = std::chrono::milliseconds(300);
  std::future<void> finished = scene->done.get_future();
  std::thread handler([scene] {
    // The request's own context serves as the turn's context, which meets the requirement that the
    // one derives from the other.
    StreamTurnAsSSE(scene->rw, scene->req, TurnServicesOf(scene->deps), "default", "hi", scene->req.Context(),
                    scene->hooks);
    scene->done.set_value();
  });
  if (finished.wait_for(20s) != std::future_status::ready) {
    // Joining a stuck handler would hang the test, and destroying a joinable std::thread would
    // terminate the process, so the thread is detached before the failure is reported.
    handler.detach();
    FAIL() << "the handler is still waiting for the client";
  }
  handler.join();
  // The handler can return slightly before the turn task has finished, so the agent's state is
  // polled here as well.
  testsupport::WaitUntil([&] { return scene->deps.sup->GetAgentState("default") == "idle"; }, 20s, "an idle agent");
  EXPECT_EQ(scene->deps.sup->GetAgentState("default"), "idle");
  // Confirms that the stream had been opened, so the handler did not return early by refusing the
  // turn.
  EXPECT_TRUE(scene->rw.Streaming());
}

}  // namespace
}  // namespace velmar::server::turns
