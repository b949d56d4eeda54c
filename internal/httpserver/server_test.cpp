/*
 * Drives a real server over loopback sockets and checks what a client sees on the wire. Each
 * server test registers its routes first, because the Router is moved into RunningServer, which
 * listens on a free port and runs Serve on its own thread until it is destroyed. Handlers often
 * capture the test's latches, promises and stream lists by reference, so those locals are declared
 * before the server and outlive its threads. Latches show that a handler has been entered,
 * promises release it or carry its result back, and counters that lag behind the client are polled
 * with WaitUntil. The last test drives a HandlerPool alone, without a server.
 */
#include "httpserver/server.h"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "httpserver/request.h"
#include "httpserver/static_files.h"
#include "testsupport/http_test_client.h"
#include "testsupport/testsupport.h"

namespace velmar::httpserver {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpDo;
using testsupport::HttpTestClient;

// A server on 127.0.0.1 with its Serve thread.
class RunningServer {
 public:
  // Listening comes before the thread starts, so addr_ is final by the time a test can read it and
  // Serve has a bound socket to accept on. Port 0 lets the system choose, which keeps tests that
  // run side by side from colliding. A failed Listen is recorded as a test failure and leaves
  // addr_ empty.
  explicit RunningServer(Router router, ServerOptions options = {})
      : server_(std::make_unique<Server>(std::move(router), options)) {
    auto addr = server_->Listen("127.0.0.1:0");
    EXPECT_TRUE(addr.ok()) << addr.error().Message();
    addr_ = addr.value_or("");
    // The thread starts in the constructor's body, when all members exist, including
    // serve_result_, which is declared after thread_. The result is written on that thread and
    // needs no lock, because it is read only after a join.
    thread_ = std::thread([this] { serve_result_ = server_->Serve(); });
  }
  // Close makes Serve return, so the join can end. The join needs a joinable thread, which is why
  // Join() leaves a fresh one behind. server_ goes after that, and with it the server's own
  // threads, before the locals that a test declared ahead of this object.
  ~RunningServer() {
    server_->Close();
    thread_.join();
  }
  Server& server() { return *server_; }
  const std::string& addr() const { return addr_; }
  // A failed connect is recorded as a test failure here and gives null, so the message names the
  // cause next to the connect itself.
  std::unique_ptr<HttpTestClient> Connect() {
    auto c = HttpTestClient::Connect(addr_);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(*c) : nullptr;
  }
  // Stops Serve and returns its answer.
  base::Error Join() {
    // This waits for Serve to return, so a test must have called Shutdown or Close before, or it
    // blocks for good. The join also makes the read of serve_result_ below well ordered.
    thread_.join();
    // An empty thread takes the place of the joined one so that the destructor can join
    // unconditionally; joining a thread that is no longer joinable throws.
    thread_ = std::thread([] {});
    return serve_result_;
  }

 private:
  std::unique_ptr<Server> server_;
  std::string addr_;
  std::thread thread_;
  base::Error serve_result_;
};

using testsupport::WaitUntil;

// The text is captured by value, since the handler runs long after this call has returned. No
// status is set, and the tests expect 200 for it.
Handler Text(std::string text) {
  return [text](Request&, ResponseWriter& rw) {
    rw.Header().Set("Content-Type", "text/plain; charset=utf-8");
    rw.Write(text);
  };
}

// Echoes what the handler saw: method, path, body length, the too-large flag
// and one path value.
Handler Echo() {
  return [](Request& req, ResponseWriter& rw) {
    // On a route without {id} the path value is empty: "c" posted to /echo gives "POST /echo 1 id=
    // body=c". For a body over the route's cap the handler still runs, with an empty body and the
    // flag set, so the reply starts with "POST /small 0 too-large".
    rw.Write(req.Method() + " " + req.Path() + " " + std::to_string(req.Body().size()) +
             (req.BodyTooLarge() ? " too-large" : "") + " id=" + req.PathValue("id") + " body=" + req.Body());
  };
}

TEST(Server, KeepsConnectionsAliveAndAnswersInOrder) {
  Router r;
  // Handle returns an error that converts to false on success, hence ASSERT_FALSE; SendRaw,
  // SendRequest and Send follow the same convention. kInline runs the handler on the I/O thread
  // that read the request, so such a handler must not wait.
  ASSERT_FALSE(r.Handle("GET", "/healthz", Text("ok\n"), {.dispatch = Dispatch::kInline}));
  ASSERT_FALSE(r.Handle("POST", "/echo/{id}", Echo()));
  RunningServer s(std::move(r));
  auto c = s.Connect();
  for (int i = 0; i < 3; ++i) {
    auto resp = c->Do("GET", "/healthz");
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "ok\n");
    EXPECT_EQ(resp->Header("Content-Length"), "3");
    EXPECT_FALSE(resp->Header("Date").empty());
    // On HTTP/1.1 a missing Connection header means the connection stays open; the replies that
    // end one carry "close".
    EXPECT_FALSE(resp->HasHeader("Connection"));
  }
  // HEAD is answered by the route registered for GET. The length is still that of "ok\n", 3, while
  // no body follows; a body sent here would be taken for the start of the next reply.
  auto head = c->Do("HEAD", "/healthz");
  ASSERT_TRUE(head.ok()) << head.error().Message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), "3");
  EXPECT_EQ(head->body, "");

  // Two requests in one write come back in order; the second has a chunked body.
  ASSERT_FALSE(c->SendRaw(
      "POST /echo/a%20b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "POST /echo/2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  // The first path is decoded once for both uses: "a%20b" shows up as "a b" in the path and in the
  // value of {id}. The second body is joined from its chunks, 3 + 2 = 5 bytes, with the chunk
  // framing gone.
  auto first = c->ReadResponse();
  auto second = c->ReadResponse();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->body, "POST /echo/a b 5 id=a b body=hello");
  EXPECT_EQ(second->body, "POST /echo/2 5 id=2 body=abcde");
  // Three GETs, one HEAD and two POSTs have all used the one connection.
  EXPECT_EQ(s.server().ConnectionCount(), 1u);
}

TEST(Server, MalformedAndOversizedRequestsGetTheirStatusAndClose) {
  Router r;
  // A cap of 16 makes the 17-byte body below the smallest one that is too large. The chunked case
  // declares 20 in hex, 32 bytes, and has no Content-Length to judge it by.
  ASSERT_FALSE(r.Handle("POST", "/small", Echo(), {.max_body_bytes = 16}));
  ASSERT_FALSE(r.Handle("GET", "/x", Text("x")));
  RunningServer s(std::move(r));
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    // Compared as a prefix, because some error bodies go on with a detail that the case leaves
    // open.
    std::string body_prefix;
  };
  // Malformed requests are refused by the parser and reach no handler; a body over the cap is left
  // to the handler, hence status 200 in those two cases. The huge header's 70 KiB exceed the
  // default limit of 64 KiB. The chunk size of eighteen f digits needs 72 bits, so it must be
  // refused and not wrap round to a small number. The PUT declares 100000 bytes and sends 1024:
  // its 404 must come without waiting for the rest.
  const std::vector<Case> cases = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400, "400 Bad Request"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "400 Bad Request"},
      {"no host", "GET /x HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
      {"huge header", "GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
      {"body over the cap", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'), 200,
       "POST /small 0 too-large"},
      {"chunked body over the cap",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'c') +
           "\r\n0\r\n\r\n",
       200, "POST /small 0 too-large"},
      {"unknown path", "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404, "404 page not found"},
      {"unknown path with a body never sent",
       "PUT /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(1024, 'b'), 404,
       "404 page not found"},
      {"chunk size no number", "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n",
       400, "400 Bad Request"},
      {"chunk size past 64 bits",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\nab\r\n", 400,
       "400 Bad Request"},
      {"two Host headers", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.test\r\n\r\n", 400,
       "400 Bad Request: too many Host headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a connection of its own, since each is expected to end with the server
    // closing it.
    auto client = s.Connect();
    ASSERT_FALSE(client->SendRaw(c.bytes));
    auto resp = client->ReadResponse();
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body.substr(0, c.body_prefix.size()), c.body_prefix);
    // The client is told about the close in the reply, then sees it happen. Bytes of a refused
    // request may still be on their way, and on a kept connection they would be read as the next
    // request.
    EXPECT_EQ(resp->Header("Connection"), "close");
    EXPECT_TRUE(client->WaitClosed(10s));
  }
  // Within the cap the body arrives, also behind "Expect: 100-continue".
  auto client = s.Connect();
  ASSERT_FALSE(client->SendRaw("POST /small HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // The body is held back until the interim reply's head is read, so the server has to answer the
  // Expect header before it has seen any body byte. The final reply follows on the same
  // connection.
  auto cont = client->ReadResponseHead();
  ASSERT_TRUE(cont.ok()) << cont.error().Message();
  ASSERT_FALSE(client->SendRaw("abcd"));
  auto resp = client->ReadResponse();
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->body, "POST /small 4 id= body=abcd");
}

TEST(Server, HeaderBodyAndIdleWaitsHaveDeadlines) {
  {
    Router r;
    ASSERT_FALSE(r.Handle("POST", "/echo", Echo()));
    ServerOptions opts;
    opts.header_timeout = 300ms;
    opts.body_timeout = 300ms;
    opts.idle_timeout = 300ms;
    RunningServer s(std::move(r), opts);
    struct Case {
      std::string name;
      std::string bytes;  // then nothing more
      // True when the request is complete and is answered, so that the wait that follows is the
      // idle one between two requests.
      bool answered_first;
    };
    // The first two cases run into the header time-out, which counts from the connection's start,
    // so a client that sends nothing falls under it too. The third has a complete header and stops
    // 1024 bytes into a body of 100000, which is the body time-out. The last is answered and then
    // runs into the idle time-out.
    const std::vector<Case> cases = {
        {"silent connection", "", false},
        {"header that never ends", "GET /echo HTTP/1.1\r\nHost: x\r\n", false},
        {"body that stops", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(1024, 'a'),
         false},
        {"idle kept-alive connection", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz", true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto client = s.Connect();
      if (!c.bytes.empty()) {
        ASSERT_FALSE(client->SendRaw(c.bytes));
      }
      if (c.answered_first) {
        auto resp = client->ReadResponse();
        ASSERT_TRUE(resp.ok()) << resp.error().Message();
        // No "Connection: close" here: the reply promised to keep the connection, so the close
        // seen below comes from the idle wait and not from this request.
        EXPECT_EQ(resp->Header("Connection"), "");
      }
      EXPECT_TRUE(client->WaitClosed(10s));
    }
    // Polled, because a client can see its socket closed before the server's count has gone down.
    EXPECT_TRUE(WaitUntil([&] { return s.server().ConnectionCount() == 0; }, 20s, "no connection left"));
  }

  // Within generous deadlines a slow body and a pause between requests are fine.
  Router r;
  ASSERT_FALSE(r.Handle("POST", "/echo", Echo()));
  ServerOptions opts;
  // The header time-out stays at 300ms while both pauses last 900ms. The test passes only if that
  // clock stops once the header is complete and does not run while the connection sits between
  // requests.
  opts.header_timeout = 300ms;
  opts.body_timeout = 30s;
  opts.idle_timeout = 30s;
  RunningServer s(std::move(r), opts);
  auto c = s.Connect();
  ASSERT_FALSE(c->SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\na"));
  std::this_thread::sleep_for(900ms);
  ASSERT_FALSE(c->SendRaw("b"));
  auto resp = c->ReadResponse();
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->body, "POST /echo 2 id= body=ab");
  std::this_thread::sleep_for(900ms);
  auto again = c->Do("POST", "/echo", {}, "c");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->body, "POST /echo 1 id= body=c");
}

TEST(Server, AdmissionCheckAnswersBeforeTheBody) {
  Router r;
  RouteOptions options;
  // The check decides by what it writes: a reply refuses the request and is sent as the answer,
  // while returning without writing lets the request go on to its body and the route's handler.
  options.admit = std::make_shared<const Handler>([](Request& req, ResponseWriter& rw) {
    if (req.Header().Get("X-Token") != "t") {
      rw.WriteHeader(401);
      rw.Write("token required\n");
    }
  });
  ASSERT_FALSE(r.Handle("PUT", "/echo", Echo(), options));
  RunningServer s(std::move(r));
  // The refused client has sent a fraction of its body and gets the answer
  // without sending more.
  auto refused = s.Connect();
  ASSERT_FALSE(refused->SendRaw("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(1024, 'a')));
  auto resp = refused->ReadResponse();
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 401);
  EXPECT_EQ(resp->body, "token required\n");
  // The rest of the declared body, nearly 99000 bytes, was never read, so the connection cannot be
  // used for another request.
  EXPECT_EQ(resp->Header("Connection"), "close");
  EXPECT_TRUE(refused->WaitClosed(10s));
  // An admitted one is served as before, on a kept-alive connection.
  auto admitted = s.Connect();
  // The second pass shows that passing the check leaves the connection open, with the body fully
  // consumed.
  for (int i = 0; i < 2; ++i) {
    auto ok = admitted->Do("PUT", "/echo", {{"X-Token", "t"}}, "abc");
    ASSERT_TRUE(ok.ok()) << ok.error().Message();
    EXPECT_EQ(ok->body, "PUT /echo 3 id= body=abc");
  }
}

TEST(ServerConcurrency, ConnectionCapShedsTheLongestIdleFirst) {
  Router r;
  ASSERT_FALSE(r.Handle("GET", "/x", Text("x"), {.dispatch = Dispatch::kInline}));
  ServerOptions opts;
  opts.max_connections = 8;
  // Both time-outs are far longer than the test, so a connection that closes here was shed for the
  // cap and did not expire.
  opts.header_timeout = 60s;
  opts.idle_timeout = 60s;
  RunningServer s(std::move(r), opts);
  // Eight kept-alive connections, idle after one request each, oldest first.
  std::vector<std::unique_ptr<HttpTestClient>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(s.Connect());
    auto resp = idle.back()->Do("GET", "/x");
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    // Distinct idle times: the server stamps a connection idle when its
    // reply's write completes, which on a loaded machine can come some
    // milliseconds after the client has read the reply.
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(WaitUntil([&] { return s.server().ConnectionCount() == 8; }, 20s, "8 connections"));
  // Newcomers past the cap are served; the longest idle ones make room.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto newcomer = s.Connect();
    auto resp = newcomer->Do("GET", "/x");
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    // In round 0 the ninth connection pushes out idle[0], then the next ones idle[1] and idle[2].
    // Had the server picked another victim, this wait would fail.
    EXPECT_TRUE(idle[round]->WaitClosed(10s));
    // Keeping the newcomer open keeps the server at its cap of 8. If it were dropped here, the
    // next round would find a free place and nothing would have to be shed.
    idle.push_back(std::move(newcomer));
  }
  // The youngest of the first ones is still open and served.
  auto still = idle[7]->Do("GET", "/x");
  ASSERT_TRUE(still.ok()) << still.error().Message();
  EXPECT_EQ(still->body, "x");
}

// Streams hold at most their share of the connection cap, so ordinary
// requests always get in; past the cap itself a newcomer is answered 503
// with a JSON error, not reset.
TEST(ServerConcurrency, StreamsKeepToTheirShareAndAFullServerAnswers503) {
  // Chosen so that the five streams and these requests come to exactly the cap of 8. The latch
  // below starts at this number.
  constexpr int kBlocked = 3;
  std::mutex mu;
  std::vector<std::shared_ptr<Stream>> streams;
  std::latch all_blocked(kBlocked);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Router r;
  ASSERT_FALSE(r.Handle(
      "GET", "/events",
      [&](Request&, ResponseWriter& rw) {
        rw.Header().Set("Content-Type", "text/event-stream");
        std::shared_ptr<Stream> st = rw.StartStream(2);
        // The handler runs on an I/O thread and the test reads the list from its own, so both take
        // the lock.
        std::lock_guard<std::mutex> l(mu);
        streams.push_back(st);
      },
      {.dispatch = Dispatch::kInline}));
  ASSERT_FALSE(r.Handle("GET", "/healthz", Text("ok\n"), {.dispatch = Dispatch::kInline}));
  // This route keeps the default dispatch because its handler waits; run inline, it would hold up
  // an I/O thread and the connections on it. It counts down before waiting, so the latch opens
  // when all three are inside.
  ASSERT_FALSE(r.Handle("GET", "/block", [&](Request&, ResponseWriter& rw) {
    all_blocked.count_down();
    released.wait();
    rw.Write("released");
  }));
  ServerOptions opts;
  opts.max_connections = 8;
  // Set explicitly; the default share, three quarters of 8, would let in 6.
  opts.max_streams = 5;
  opts.header_timeout = 60s;
  opts.idle_timeout = 60s;
  RunningServer s(std::move(r), opts);

  std::vector<std::unique_ptr<HttpTestClient>> readers;
  for (int i = 0; i < 5; ++i) {
    readers.push_back(s.Connect());
    ASSERT_FALSE(readers.back()->SendRequest("GET", "/events"));
    // Only the head is read, as a stream's body has no end yet. Its arrival shows that the stream
    // has begun, so the count below is 5 without polling.
    auto head = readers.back()->ReadResponseHead();
    ASSERT_TRUE(head.ok()) << head.error().Message();
    EXPECT_EQ(head->status, 200);
  }
  EXPECT_EQ(s.server().StreamCount(), 5u);

  // A stream past the share is answered, and its connection serves on.
  {
    auto extra = s.Connect();
    auto refused = extra->Do("GET", "/events");
    ASSERT_TRUE(refused.ok()) << refused.error().Message();
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->Header("Content-Type"), "application/json");
    EXPECT_EQ(refused->body, "{\"error\":\"too_many_streams\"}\n");
    auto health = extra->Do("GET", "/healthz");
    ASSERT_TRUE(health.ok()) << health.error().Message();
    EXPECT_EQ(health->body, "ok\n");
  }
  auto health = HttpDo(s.addr(), "GET", "/healthz");
  ASSERT_TRUE(health.ok()) << health.error().Message();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(s.server().StreamCount(), 5u);
  {
    std::lock_guard<std::mutex> l(mu);
    for (auto& st : streams) {
      // The list also holds what StartStream returned to the refused request, so streams that have
      // ended are passed over. The reads below show that the five open ones each got the frame.
      if (!st->Context().Done()) {
        EXPECT_TRUE(st->TrySend("hello"));
      }
    }
  }
  for (auto& c : readers) {
    auto chunk = c->ReadChunk(10s);
    ASSERT_TRUE(chunk.ok()) << chunk.error().Message();
    EXPECT_EQ(*chunk, "hello");
  }

  // Five streams and three requests in progress fill the cap: nothing is
  // idle, so a newcomer is told so before it sends a byte, and closed.
  ASSERT_TRUE(WaitUntil([&] { return s.server().ConnectionCount() == 5; }, 20s, "5 connections"));
  std::vector<std::unique_ptr<HttpTestClient>> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(s.Connect());
    ASSERT_FALSE(blocked.back()->SendRequest("GET", "/block"));
  }
  // The newcomer must not connect before this. A connection whose header is not complete yet
  // counts as idle, so the server would shed it and serve the newcomer where the test expects 503.
  all_blocked.wait();
  auto newcomer = s.Connect();
  auto busy = newcomer->ReadResponse();
  ASSERT_TRUE(busy.ok()) << busy.error().Message();
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->Header("Content-Type"), "application/json");
  EXPECT_EQ(busy->Header("Connection"), "close");
  EXPECT_EQ(busy->body, "{\"error\":\"too_many_connections\"}\n");
  EXPECT_TRUE(newcomer->WaitClosed(10s));
  // The refused newcomer takes no place in the count, and none of the eight was given up for it.
  EXPECT_EQ(s.server().ConnectionCount(), 8u);

  // Once the requests are done their connections are idle and make room.
  release.set_value();
  for (auto& c : blocked) {
    auto resp = c->ReadResponse();
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->body, "released");
  }
  auto again = HttpDo(s.addr(), "GET", "/healthz");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->status, 200);
  // Streams that end give their places back.
  readers.clear();
  EXPECT_TRUE(WaitUntil([&] { return s.server().StreamCount() == 0; }, 20s, "no stream left"));
}

TEST(Server, ConnectionCapFollowsTheDescriptorLimitAndIoThreadsTheAffinity) {
  struct Case {
    size_t limit;
    size_t cap;
  };
  // The reserve is an eighth of the limit, held between 64 and 1024: 20000 gives 2500, cut to
  // 1024, so 18976; 1024 gives 128, so 896; 256 gives 32, raised to 64, so 192. For 50 the reserve
  // exceeds the limit itself, and the cap stops at its floor of 16 where an unsigned subtraction
  // would wrap to a huge number.
  for (const Case& c : {Case{20000, 18976}, Case{1024, 896}, Case{256, 192}, Case{100, 36}, Case{50, 16}}) {
    EXPECT_EQ(MaxConnectionsFor(c.limit), c.cap) << c.limit;
  }
  // The cores this thread may use, not those of the machine.
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = -1;
  // Takes the first core in the current mask and not simply core 0, which a container's cpuset may
  // exclude; pinning to a core outside the set would fail.
  for (int i = 0; i < CPU_SETSIZE && first < 0; ++i) {
    if (CPU_ISSET(i, &saved)) first = i;
  }
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Kept in a variable so that the mask can be restored before the checks. Threads inherit their
  // creator's mask, so a leftover pin would also bind the servers of later tests to one core.
  const int with_one = DefaultIoThreads();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(with_one, 1);
  // On a machine with 16 usable cores this expects 8, with 4 it expects 4.
  EXPECT_EQ(DefaultIoThreads(), std::clamp(CPU_COUNT(&saved), 1, 8));
}

TEST(Server, HandlerExceptionAnswers500AndListenErrorsNameTheAddress) {
  Router r;
  ASSERT_FALSE(r.Handle("GET", "/boom", [](Request&, ResponseWriter&) { throw std::runtime_error("boom"); }));
  ServerOptions opts;
  testsupport::TempDir tmp;
  std::FILE* log = std::fopen(tmp.Join("log").c_str(), "w+");
  opts.error_log = log;
  RunningServer s(std::move(r), opts);
  auto resp = HttpDo(s.addr(), "GET", "/boom");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 500);

  // This server never runs Serve; it has to fail in Listen, because the first one still holds the
  // port.
  Server other{Router()};
  auto err = other.Listen(s.addr());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message(), "listen tcp " + s.addr() + ": bind: address already in use");
  // In turn: no port at all, a port above 65535, a bracket that is never closed, and a name under
  // .invalid, a domain reserved so that it does not resolve.
  for (std::string bad : {"127.0.0.1", "127.0.0.1:99999", "[::1:80", "no.such.host.invalid:80"}) {
    Server again{Router()};
    auto r2 = again.Listen(bad);
    EXPECT_FALSE(r2.ok()) << bad;
    if (!r2.ok()) {
      // rfind with position 0 tests for a prefix. The cause after it is left open, since the text
      // of a resolver error depends on the system.
      EXPECT_EQ(r2.error().Message().rfind("listen tcp " + bad + ": ", 0), 0u) << r2.error().Message();
    }
  }
  std::fclose(log);
}

TEST(Server, ServesStaticFilesWithRangesAndConditions) {
  testsupport::TempDir tmp;
  std::ofstream(tmp.Join("data.txt")) << "0123456789";
  std::string big(200 * 1024, 'z');
  // A single mark in a run of z: 150 * 1024 is 153600, so the range 153600-153601 further down
  // must give "Az". An offset wrong by one would give "zA" or "zz".
  big[150 * 1024] = 'A';
  std::ofstream(tmp.Join("big.js")) << big;
  auto fs = FileServer::Open(tmp.path());
  ASSERT_TRUE(fs.ok());
  std::shared_ptr<FileServer> files = std::move(*fs);
  Router r;
  // The router has no routes, so all requests land in the fallback. The handler's own shared
  // pointer keeps the file server alive as long as the handler exists.
  r.SetFallback([files](Request& req, ResponseWriter& rw) {
    auto f = files->Lookup(req.RawPath());
    if (!f.ok()) {
      rw.WriteHeader(404);
      return;
    }
    files->Serve(req, rw, *f);
  });
  RunningServer s(std::move(r));

  auto whole = HttpDo(s.addr(), "GET", "/data.txt");
  ASSERT_TRUE(whole.ok());
  // The file was written just now, so its date is taken from the server's own reply; sent back
  // unchanged, it must count as a match.
  const std::string last_modified = whole->Header("Last-Modified");
  struct Case {
    std::string name;
    testsupport::HttpTestHeaders headers;
    int status;
    std::string body;
    std::string content_range;
  };
  const std::vector<Case> cases = {
      {"whole", {}, 200, "0123456789", ""},
      {"range", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {"open range", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"suffix", {{"Range", "bytes=-2"}}, 206, "89", "bytes 8-9/10"},
      {"past the end", {{"Range", "bytes=20-30"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"garbage range", {{"Range", "lines=1-2"}}, 416, "invalid range\n", ""},
      {"two ranges", {{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},
      {"stale if-range",
       {{"Range", "bytes=2-4"}, {"If-Range", "Mon, 02 Jan 2006 15:04:05 GMT"}},
       200,
       "0123456789",
       ""},
      {"matching if-range", {{"Range", "bytes=2-4"}, {"If-Range", last_modified}}, 206, "234", "bytes 2-4/10"},
      {"not modified", {{"If-Modified-Since", last_modified}}, 304, "", ""},
      {"modified", {{"If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}}, 200, "0123456789", ""},
      {"precondition", {{"If-Unmodified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}}, 412, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = HttpDo(s.addr(), "GET", "/data.txt", c.headers);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
    EXPECT_EQ(resp->Header("Content-Range"), c.content_range);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(resp->Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // A file larger than one write goes out whole; a range deep inside it too.
  auto c = s.Connect();
  // Both requests share one connection, so the large body must end exactly at its declared length
  // for the second reply to parse.
  auto b = c->Do("GET", "/big.js");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->body, big);
  EXPECT_EQ(b->Header("Content-Type"), "text/javascript; charset=utf-8");
  auto part = c->Do("GET", "/big.js", {{"Range", "bytes=153600-153601"}});
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(part->body, "Az");
}

TEST(ServerConcurrency, RequestContextEndsWhenTheClientLeaves) {
  std::promise<base::Error> seen;
  std::latch started(1);
  Router r;
  ASSERT_FALSE(r.Handle("GET", "/wait", [&](Request& req, ResponseWriter&) {
    started.count_down();
    // The limit is longer than the 20 seconds the test waits for the result, so a pass means that
    // the client's leaving woke the handler. It still bounds the handler, so a failing test can
    // stop its server.
    req.Context().WaitFor(std::chrono::seconds(30));
    seen.set_value(req.Context().Err());
  }));
  RunningServer s(std::move(r));
  auto c = s.Connect();
  ASSERT_FALSE(c->SendRequest("GET", "/wait"));
  // Without this wait the client could leave before the handler has started, and the test would
  // not show a running request being cancelled.
  started.wait();
  c->Close();
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  base::Error err = fut.get();
  EXPECT_TRUE(err.Is(base::kErrCanceled)) << err.Message();
}

TEST(ServerConcurrency, BlockedHandlersDoNotStarveTheOthers) {
  constexpr int kBlocked = 12;  // more than the pool's minimum
  std::latch all_blocked(kBlocked);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Router r;
  ASSERT_FALSE(r.Handle("GET", "/block", [&](Request&, ResponseWriter& rw) {
    all_blocked.count_down();
    released.wait();
    rw.Write("released");
  }));
  ASSERT_FALSE(r.Handle("GET", "/quick", Text("quick")));
  ServerOptions opts;
  opts.pool.min_threads = 2;
  RunningServer s(std::move(r), opts);
  std::vector<std::unique_ptr<HttpTestClient>> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(s.Connect());
    ASSERT_FALSE(blocked.back()->SendRequest("GET", "/block"));
  }
  // Passes only when twelve handlers are inside at the same time, so the pool must have grown well
  // past its minimum of 2. The quick request then needs one more thread, as none of the twelve is
  // released yet.
  all_blocked.wait();
  auto quick = HttpDo(s.addr(), "GET", "/quick");
  ASSERT_TRUE(quick.ok()) << quick.error().Message();
  EXPECT_EQ(quick->body, "quick");
  release.set_value();
  for (auto& c : blocked) {
    auto resp = c->ReadResponse();
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->body, "released");
  }
}

TEST(ServerConcurrency, StreamsFlushEachFrameAndEndWithTheirReaderOrProducer) {
  std::promise<std::shared_ptr<Stream>> handed_off;
  Router r;
  // The handler streams three frames itself.
  ASSERT_FALSE(r.Handle("GET", "/three", [](Request&, ResponseWriter& rw) {
    rw.Header().Set("Content-Type", "text/event-stream");
    std::shared_ptr<Stream> st = rw.StartStream(4);
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(st->Send(st->Context(), "frame " + std::to_string(i) + "\n"));
    }
    // Closing the stream ends the chunked body with the empty last chunk, which the client reads
    // below as "". That marks the end of the reply without closing the connection.
    st->Close();
  }));
  // The handler returns at once; another thread owns the stream.
  ASSERT_FALSE(
      r.Handle("GET", "/handoff", [&](Request&, ResponseWriter& rw) { handed_off.set_value(rw.StartStream(2)); }));
  ASSERT_FALSE(r.Handle("GET", "/x", Text("x")));
  RunningServer s(std::move(r));

  auto c = s.Connect();
  ASSERT_FALSE(c->SendRequest("GET", "/three"));
  auto head = c->ReadResponseHead();
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");
  for (int i = 0; i < 3; ++i) {
    auto chunk = c->ReadChunk();
    ASSERT_TRUE(chunk.ok());
    // Each frame arrives as a chunk of its own; frames merged into one write would show up here as
    // a longer string.
    EXPECT_EQ(*chunk, "frame " + std::to_string(i) + "\n");
  }
  auto end = c->ReadChunk();
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, "");
  // The connection is kept for the next request.
  auto next = c->Do("GET", "/x");
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(next->body, "x");

  auto reader = s.Connect();
  ASSERT_FALSE(reader->SendRequest("GET", "/handoff"));
  ASSERT_TRUE(reader->ReadResponseHead().ok());
  auto fut = handed_off.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  std::shared_ptr<Stream> st = fut.get();
  ASSERT_FALSE(st->Send(base::Context::Background(), "one"));
  auto chunk = reader->ReadChunk();
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(*chunk, "one");
  // The reader leaves: the stream's context ends and a waiting producer is
  // released with kErrStreamClosed.
  reader->Close();
  EXPECT_TRUE(st->Context().WaitFor(20s));
  base::Error err;
  // The first error ends the loop. Ten tries allow for a send that is still accepted, but the
  // reader is gone, so one of them has to fail.
  for (int i = 0; i < 10 && !err; ++i) err = st->Send(base::Context::Background(), "more");
  EXPECT_TRUE(err.Is(kErrStreamClosed)) << err.Message();
}

// Streams whose handler runs inline cost no handler thread however many are
// open, still get each frame, and notice a reader that leaves while idle.
TEST(ServerConcurrency, InlineStreamsHoldNoThreadAndNoticeTheirReaderLeaving) {
  constexpr int kStreams = 60;
  std::mutex mu;
  std::vector<std::shared_ptr<Stream>> streams;
  Router r;
  ASSERT_FALSE(r.Handle(
      "GET", "/events",
      [&](Request&, ResponseWriter& rw) {
        rw.Header().Set("Content-Type", "text/event-stream");
        std::lock_guard<std::mutex> l(mu);
        streams.push_back(rw.StartStream(2));
      },
      {.dispatch = Dispatch::kInline}));
  RunningServer s(std::move(r));
  // Sized in advance so that each opener thread fills its own slots. No two threads touch the same
  // element and the vector never grows, so no lock is needed.
  std::vector<std::unique_ptr<HttpTestClient>> clients(kStreams);
  std::vector<std::thread> openers;
  for (int t = 0; t < 6; ++t) {
    openers.emplace_back([&, t] {
      // Thread t takes t, t + 6, t + 12 and so on: ten clients for each of the six threads, 60 in
      // all. t is captured by copy because the loop goes on changing it.
      for (int i = t; i < kStreams; i += 6) {
        auto c = HttpTestClient::Connect(s.addr());
        // A failure just leaves the slot null. It is asserted on the main thread after the joins,
        // as a fatal assertion in here would leave the lambda and not the test.
        if (!c.ok() || (*c)->SendRequest("GET", "/events") || !(*c)->ReadResponseHead().ok()) continue;
        clients[i] = std::move(*c);
      }
    });
  }
  for (auto& t : openers) t.join();
  for (auto& c : clients) ASSERT_NE(c, nullptr);
  EXPECT_EQ(s.server().Pool().Threads(), 0);
  std::vector<std::shared_ptr<Stream>> open;
  {
    std::lock_guard<std::mutex> l(mu);
    // The copy lets the rest of the test use the streams without the lock. Its order is that of
    // the requests' arrival and need not match that of the clients, so the checks below send the
    // same frame to all, and count.
    open = streams;
  }
  ASSERT_EQ(open.size(), static_cast<size_t>(kStreams));
  for (auto& st : open) EXPECT_TRUE(st->TrySend("hello"));
  for (auto& c : clients) {
    auto chunk = c->ReadChunk(10s);
    ASSERT_TRUE(chunk.ok());
    EXPECT_EQ(*chunk, "hello");
  }
  // Idle streams whose readers leave: each one's context ends, nobody writing.
  for (int i = 0; i < kStreams; i += 2) clients[i]->Close();
  EXPECT_TRUE(WaitUntil(
      [&] {
        size_t n = 0;
        for (auto& st : open) n += st->Context().Done() ? 1 : 0;
        return n == static_cast<size_t>(kStreams / 2);
      },
      20s, "the left streams' contexts to end"));
  EXPECT_TRUE(WaitUntil([&] { return s.server().ConnectionCount() == static_cast<size_t>(kStreams / 2); }, 20s,
                        "half the connections left"));
  EXPECT_EQ(s.server().Pool().Threads(), 0);
}

TEST(ServerConcurrency, GracefulDrainFinishesWorkAndRefusesNewConnections) {
  std::latch in_handler(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::shared_ptr<Stream>> stream_made;
  Router r;
  ASSERT_FALSE(r.Handle("GET", "/slow", [&](Request&, ResponseWriter& rw) {
    in_handler.count_down();
    released.wait();
    rw.Write("done");
  }));
  ASSERT_FALSE(
      r.Handle("GET", "/stream", [&](Request&, ResponseWriter& rw) { stream_made.set_value(rw.StartStream(4)); }));
  ASSERT_FALSE(r.Handle("GET", "/x", Text("x")));
  RunningServer s(std::move(r));

  auto idle = s.Connect();
  ASSERT_TRUE(idle->Do("GET", "/x").ok());
  auto streaming = s.Connect();
  ASSERT_FALSE(streaming->SendRequest("GET", "/stream"));
  ASSERT_TRUE(streaming->ReadResponseHead().ok());
  // The reader may have the head before the handler has stored the stream, so this waits on the
  // promise.
  auto stream = stream_made.get_future().get();
  auto busy = s.Connect();
  ASSERT_FALSE(busy->SendRequest("GET", "/slow"));
  // The handler must be running when the drain starts. A connection whose request has not been
  // taken in yet could be closed as idle, and the reply expected below would never come.
  in_handler.wait();

  std::promise<base::Error> shutdown_result;
  // Shutdown blocks until the slow handler is done, and that handler is released further down by
  // this thread, so the call needs a thread of its own.
  std::thread shutter([&] {
    base::CancellableContext budget = base::WithTimeout(base::Context::Background(), 30s);
    shutdown_result.set_value(s.server().Shutdown(budget.ctx));
  });
  // Idle connections close, streams end, new connections are refused.
  EXPECT_TRUE(idle->WaitClosed(20s));
  EXPECT_TRUE(stream->Context().WaitFor(20s));
  auto end = streaming->ReadChunk();
  ASSERT_TRUE(end.ok()) << end.error().Message();
  // The stream ends with its last chunk and not with a cut connection, so the client can tell a
  // finished body from a broken one.
  EXPECT_EQ(*end, "");
  EXPECT_TRUE(WaitUntil([&] { return !HttpDo(s.addr(), "GET", "/x").ok(); }, 20s, "a new connection refused"));
  // The running handler finishes and its reply says the connection closes.
  release.set_value();
  auto resp = busy->ReadResponse();
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->body, "done");
  EXPECT_EQ(resp->Header("Connection"), "close");
  shutter.join();
  // An empty error means that the drain finished within its 30 seconds and nothing had to be cut
  // off.
  EXPECT_FALSE(shutdown_result.get_future().get());
  EXPECT_TRUE(s.Join().Is(kErrServerClosed));
}

TEST(ServerConcurrency, DrainThatRunsOutOfTimeCancelsWhatIsLeft) {
  std::latch in_handler(1);
  std::promise<base::Error> seen;
  Router r;
  ASSERT_FALSE(r.Handle("GET", "/stuck", [&](Request& req, ResponseWriter&) {
    in_handler.count_down();
    // Returns early when the request's context ends. The limit of 60 seconds is far beyond the
    // drain's 200ms, so the handler is certainly still running when that budget is used up.
    req.Context().WaitFor(std::chrono::seconds(60));
    seen.set_value(req.Context().Err());
  }));
  RunningServer s(std::move(r));
  auto c = s.Connect();
  ASSERT_FALSE(c->SendRequest("GET", "/stuck"));
  in_handler.wait();
  base::CancellableContext budget = base::WithTimeout(base::Context::Background(), 200ms);
  base::Error err = s.server().Shutdown(budget.ctx);
  EXPECT_TRUE(err.Is(base::kErrDeadlineExceeded)) << err.Message();
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  // Two different errors: Shutdown reports its own context's deadline, while the handler sees its
  // request as cancelled.
  EXPECT_TRUE(fut.get().Is(base::kErrCanceled));
  EXPECT_TRUE(c->WaitClosed(20s));
}

TEST(HandlerPoolConcurrency, GrowsToItsCapThenQueues) {
  // One thread is kept, up to three may run, and a thread above the minimum ends after 50ms
  // without work. Five tasks therefore leave two waiting in the queue.
  HandlerPool pool({.min_threads = 1, .max_threads = 3, .idle_time = 50ms});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0}, done{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      running.fetch_add(1);
      released.wait();
      done.fetch_add(1);
    }));
  }
  WaitUntil([&] { return running.load() >= 3; }, 20s, "3 running tasks");
  // Reaching 3 does not prove that it stops there, so a fourth task gets a moment to start before
  // the exact counts are checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running.load(), 3);
  EXPECT_EQ(pool.Threads(), 3);
  // The three running tasks finish, and their threads then take the two from the queue, so done
  // reaches 5.
  release.set_value();
  WaitUntil([&] { return done.load() >= 5; }, 20s, "5 finished tasks");
  EXPECT_EQ(done.load(), 5);
  // Idle threads above the minimum end.
  WaitUntil([&] { return pool.Threads() <= 1; }, 20s, "the pool back at its minimum");
  EXPECT_EQ(pool.Threads(), 1);
  pool.Stop();
  // After Stop the pool turns work down with false, so the caller knows that the task will not
  // run.
  EXPECT_FALSE(pool.Submit([] {}));
}

}  // namespace
}  // namespace velmar::httpserver
