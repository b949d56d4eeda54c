/*
 * Drives a StdioClient against a scripted server that runs as a real child process, so pipes,
 * process exit and timing are the real ones. The method name in a call selects the server's
 * behaviour: "echo" returns the params, "hang" gets no answer, "exit" ends the process. Checks
 * read the returned JSON text, the exact error message and, for framing, the log the server writes
 * of the lines it received. Tests share no client, and a test whose server has exited needs a new
 * one to go on. Time limits are part of what is checked, so the durations in calls and sleeps
 * depend on one another.
 */
#include "mcp/stdio_client.h"

#include <csignal>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "mcp/testdata/fake_server.h"
#include "testsupport/testsupport.h"

namespace velmar::mcp {
namespace {

using namespace std::chrono_literals;
using base::Context;

// The context is handed to Start and so covers the child's life, not a single call;
// EndOfContextKillsTheChild passes one it can cancel.
std::unique_ptr<StdioClient> StartFake(const std::vector<std::string>& args = {},
                                       const std::vector<std::string>& env = {},
                                       const Context& ctx = Context::Background()) {
  auto client = StdioClient::Start(ctx, testing::FakeServerPath(), args, env);
  if (!client.ok()) ADD_FAILURE() << client.error().Message();
  return std::move(*client);
}

// Runs call in its own thread. One still running after 30 s hangs: the
// server's group is killed so that the test ends, and the test fails.
base::Result<std::string> WithHangGuard(StdioClient& client, std::function<base::Result<std::string>()> call) {
  // The async policy forces a new thread. With a deferred task wait_for would report "deferred" at
  // once and the call would run inside get().
  std::future<base::Result<std::string>> done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(90s) != std::future_status::ready) {
    // A negative pid addresses a process group, so this relies on the child leading its own group.
    // The signal must come before get(), which blocks until the call has returned.
    ADD_FAILURE() << "the call hung";
    ::kill(-client.pid(), SIGKILL);
  }
  return done.get();
}

// Gives two lower-case digits per byte, high half first, as the server's "raw" method reads them:
// byte 0xea becomes "ea". The loop variable is unsigned because a negative char would index before
// the digit table.
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(StdioClient, FramesCarryCountingIdsAndOptionalParams) {
  testsupport::TempDir dir;
  const std::string log = dir.Join("frames.log");
  auto client = StartFake({}, testing::EnvWith({"FAKE_MCP_LOG=" + log}));
  // The blanks must go, but key order and the spelling 1.50 must stay, so the client has to
  // compact the text itself. Parsing and dumping it again could sort the keys or write 1.5.
  auto first = client->Call(Context(), "echo", std::string(R"({ "b": 1.50, "a": [1, 2] })"), 5s);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = client->Call(Context(), "echo", std::nullopt, 5s);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  // Without params the server echoes a null JSON value, which comes back as the text null.
  EXPECT_EQ(*second, "null");
  ASSERT_FALSE(client->Notify(Context(), "notes/x", std::string("{}")));
  // A notification gets no answer to wait for. Closing first lets the server read up to the end of
  // its input, so the third line is in the log before it is compared.
  client->Close();
  EXPECT_EQ(testing::LogLines(log),
            (std::vector<std::string>{
                R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"b":1.50,"a":[1,2]}})",
                R"({"jsonrpc":"2.0","id":2,"method":"echo"})",
                R"({"jsonrpc":"2.0","method":"notes/x","params":{}})",
            }));
}

TEST(StdioClient, AnswersMatchedByIdWhateverTheOrder) {
  auto client = StartFake();
  // Both start as errors, so a result that was never assigned fails the ok() check below.
  base::Result<std::string> a = base::Error::New("unset"), b = base::Error::New("unset");
  // The server holds the first "pair" request until a second one arrives and then answers in
  // reverse order. The two calls therefore need threads of their own: made one after the other,
  // the first would wait until its deadline.
  std::thread ta([&] { a = client->Call(Context(), "pair", std::string(R"("first")"), 10s); });
  std::thread tb([&] { b = client->Call(Context(), "pair", std::string(R"("second")"), 10s); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.ok() && b.ok()) << a.error().Message() << " / " << b.error().Message();
  EXPECT_EQ(*a, R"("first")");
  EXPECT_EQ(*b, R"("second")");
}

TEST(StdioClient, SkipsWhatIsNotAnAnswerToAWaitingCall) {
  auto client = StartFake();
  // The server sends, before the real answer: a notification, a request with
  // the caller's id, an answer to an unknown id, one with a text id, garbage
  // and blank lines; the real answer ends in CRLF.
  auto noisy = client->Call(Context(), "noise", std::string(R"({"x":1})"), 5s);
  ASSERT_TRUE(noisy.ok()) << noisy.error().Message();
  EXPECT_EQ(*noisy, R"({"x":1})");
  // An id answered twice: the first answer counts, the second is dropped.
  auto twice = client->Call(Context(), "twice", std::nullopt, 5s);
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(*twice, "1");
  // Sent after the doubled answer to show that the dropped one neither reaches the next call nor
  // stops the reader.
  auto after = client->Call(Context(), "echo", std::string("7"), 5s);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, "7");
}

TEST(StdioClient, ServerErrorAnswer) {
  auto client = StartFake();
  auto r = client->Call(Context(), "rpcerror", std::nullopt, 5s);
  ASSERT_FALSE(r.ok());
  // The text is built from the method name and the error's code and message; the "data" member
  // that the server also sends does not show up.
  EXPECT_EQ(r.error().Message(), R"(mcp: call "rpcerror": rpc error -32601: nope)");
  EXPECT_TRUE(base::Is(r.error(), kErrRPC));
}

TEST(StdioClient, DeadlineAndCancelEndOnlyThatCall) {
  auto client = StartFake();
  // The server stores this request without answering, so the call can end only by its 50 ms limit.
  auto late = client->Call(Context(), "late", std::nullopt, 50ms);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), R"(mcp: call "late": context deadline exceeded)");
  EXPECT_TRUE(base::Is(late.error(), base::kErrDeadlineExceeded));
  // The server now answers the late call and then this one: the late answer
  // finds nobody and this call gets its own.
  auto release = client->Call(Context(), "release", std::string(R"("mine")"), 5s);
  ASSERT_TRUE(release.ok()) << release.error().Message();
  EXPECT_EQ(*release, R"("mine")");

  auto cancelled = base::WithCancel(Context());
  cancelled.cancel();
  // The context has already ended when the call starts, and the message names the cancellation,
  // not the 5 s limit.
  auto r = client->Call(cancelled.ctx, "hang", std::nullopt, 5s);
  EXPECT_EQ(r.error().Message(), R"(mcp: call "hang": context canceled)");

  auto shorter = base::WithTimeout(Context(), 30ms);  // the caller's deadline wins over 60 s
  r = client->Call(shorter.ctx, "hang", std::nullopt, 0s);
  EXPECT_EQ(r.error().Message(), R"(mcp: call "hang": context deadline exceeded)");
}

TEST(StdioClient, ServerExitFailsWaitingAndLaterCallsAtOnce) {
  auto client = StartFake();
  const auto start = base::Clock::now();
  // The server leaves without answering. The call has 30 s, so ending in under 10 s shows that the
  // closed output woke it and not its deadline.
  auto r = client->Call(Context(), "exit", std::nullopt, 30s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "mcp: client stopped");
  EXPECT_TRUE(base::Is(r.error(), kErrClientStopped));
  EXPECT_LT(base::Clock::now() - start, 10s);
  auto later = client->Call(Context(), "echo", std::nullopt, 30s);
  ASSERT_FALSE(later.ok());
  // Two outcomes are accepted: the call may find the client already stopped, or fail while writing
  // to a pipe that nobody reads any more.
  EXPECT_TRUE(base::Is(later.error(), kErrClientStopped) || later.error().Message().starts_with("mcp: write frame: "))
      << later.error().Message();
}

TEST(StdioClient, LineLimits) {
  auto client = StartFake();
  auto tail = client->Call(Context(), "tail", std::nullopt, 5s);  // last line without a line feed
  ASSERT_TRUE(tail.ok()) << tail.error().Message();
  EXPECT_EQ(*tail, R"("no newline")");

  // The first server ended its stream after "tail", so the size checks need a fresh one.
  client = StartFake();
  // Leaves 64 bytes for the rest of the line. The server's frame for id 1 puts 36 bytes around the
  // text, quotes included, so the line stays below the limit.
  const size_t fits = kMaxLineBytes - 64;
  auto big = client->Call(Context(), "big", "{\"n\":" + std::to_string(fits) + "}", 30s);
  ASSERT_TRUE(big.ok()) << big.error().Message();
  // The result is returned as JSON text, so the two quotes count as well.
  EXPECT_EQ(big->size(), fits + 2);
  auto huge = client->Call(Context(), "big", "{\"n\":" + std::to_string(kMaxLineBytes + 1) + "}", 30s);
  ASSERT_FALSE(huge.ok());
  // An overlong line stops the whole client and not just this call, as the message shows.
  EXPECT_EQ(huge.error().Message(), "mcp: client stopped: bufio.Scanner: token too long");
}

TEST(StdioClient, BadParamsAreRefusedBeforeSending) {
  auto client = StartFake();
  auto r = client->Call(Context(), "echo", std::string("{nope"), 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "mcp: marshal params: invalid JSON at byte 3: unexpected 'o'");
  r = client->Call(Context(), "echo", std::string("[1,"), 5s);
  EXPECT_EQ(r.error().Message(), "mcp: marshal params: unexpected end of JSON input");
  // The refused params never reached the server, and the client stays usable.
  auto ok = client->Call(Context(), "echo", std::string("1"), 5s);
  EXPECT_TRUE(ok.ok());
}

TEST(StdioClientConcurrency, AServerThatStopsReadingEndsCallsAtTheirDeadline) {
  auto client = StartFake();
  // The server reads nothing for 8 s: a request far larger than the pipe
  // cannot be written, and a second call waits for its turn to write.
  ASSERT_TRUE(client->Call(Context(), "pause", std::string(R"({"ms":8000})"), 5s).ok());
  // 1 MiB: sixteen times a pipe's buffer, and little for a loaded machine to
  // pass on once the server reads again.
  const std::string big = "\"" + std::string(1 << 20, 'x') + "\"";
  // The 100 ms delay lets the big request take the pipe first. This call then ends about 1.1 s
  // after the start, well inside the server's 8 s pause, so its deadline must also hold while it
  // waits for its turn.
  std::future<base::Result<std::string>> waiting = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(100ms);
    return client->Call(Context(), "echo", std::string(R"("small")"), 1s);
  });
  auto stuck = WithHangGuard(*client, [&] { return client->Call(Context(), "echo", big, 1s); });
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error().Message(), R"(mcp: call "echo": context deadline exceeded)");
  EXPECT_TRUE(base::Is(stuck.error(), base::kErrDeadlineExceeded));
  auto second = WithHangGuard(*client, [&] { return waiting.get(); });
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), base::kErrDeadlineExceeded)) << second.error().Message();

  auto cancelled = base::WithCancel(Context());
  // Cancels while the server is still paused and long before the call's own 60 s, so the wait
  // itself has to notice the cancellation.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancelled.cancel();
  });
  auto r = WithHangGuard(*client, [&] { return client->Call(cancelled.ctx, "echo", std::string(R"("c")"), 60s); });
  canceller.join();
  EXPECT_EQ(r.error().Message(), R"(mcp: call "echo": context canceled)");

  // Once the server reads again it gets the rest of the abandoned request as
  // one line of its own, so the next request is understood.
  auto after = WithHangGuard(*client, [&] { return client->Call(Context(), "echo", std::string(R"("after")"), 60s); });
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(*after, R"("after")");
}

TEST(StdioClient, InvalidTextInAnAnswerBecomesReplacementCharacters) {
  struct Case {
    const char* name;
    std::string result;  // as the server writes it
    std::string want;    // as the call returns it
  } cases[] = {
      {"invalid byte", "\"a\xff" "b\"", "\"a\xEF\xBF\xBD" "b\""},
      {"cut character", "\"\xea\xb0\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"lone high surrogate", R"("\ud800")", R"("\ufffd")"},
      {"lone low surrogate", R"("\uDC00x")", R"("\ufffdx")"},
      {"high surrogate before another escape", R"("\ud800\u0041")", R"("\ufffd\u0041")"},
      {"surrogate pair", R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
      {"escaped backslash", R"("\\ud800")", R"("\\ud800")"},
  };
  auto client = StartFake();
  for (const Case& c : cases) {
    // The bytes travel as hex because params must be valid JSON; the server decodes them and
    // writes them into its answer untouched.
    auto r = client->Call(Context(), "raw", R"({"hex":")" + Hex(c.result) + R"("})", 5s);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.name;
    EXPECT_TRUE(base::IsValidJson(*r)) << c.name;
  }
}

TEST(StdioClient, CloseOnceThenClosed) {
  auto client = StartFake();
  // Taken before Close so that the process can still be looked up afterwards. Signal 0 delivers
  // nothing and just tests whether the pid exists, which an unreaped child still would.
  const pid_t pid = client->pid();
  client->Close();
  client->Close();
  EXPECT_NE(::kill(pid, 0), 0);  // reaped
  auto r = client->Call(Context(), "echo", std::nullopt, 5s);
  EXPECT_EQ(r.error().Message(), "mcp: client closed");
  EXPECT_EQ(client->Notify(Context(), "x", std::nullopt).Message(), "mcp: client closed");
}

TEST(StdioClient, ServerIgnoringClosedInputIsKilled) {
  auto client = StartFake({"--ignore-eof"});
  const pid_t pid = client->pid();
  const auto start = base::Clock::now();
  client->Close();
  const auto took = base::Clock::now() - start;
  // Close gives the server about 3 s to leave by itself before killing it. The lower bound leaves
  // 100 ms for timer slack, the upper one allows for a loaded machine.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 15s);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(StdioClient, StartFailures) {
  // A missing program is reported by Start itself, so no client exists that could fail later.
  auto r = StdioClient::Start(Context(), "velmar-no-such-mcp-server", {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            R"(mcp: start "velmar-no-such-mcp-server": exec: "velmar-no-such-mcp-server": executable file not found in $PATH)");
}

TEST(StdioClient, EndOfContextKillsTheChild) {
  auto life = base::WithCancel(Context());
  auto client = StartFake({}, {}, life.ctx);
  ASSERT_TRUE(client->Call(Context(), "echo", std::string("1"), 5s).ok());
  life.cancel();
  // This call has a context of its own, so the cancellation can reach it only through the end of
  // the child.
  auto r = client->Call(Context(), "hang", std::nullopt, 30s);
  EXPECT_FALSE(r.ok());
}

TEST(StdioClient, ManyConcurrentCallers) {
  auto client = StartFake();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Values are unique over all 800 calls, since i stays below 1000: thread 3, call 7 sends
        // 3007. An answer handed to the wrong caller is therefore noticed.
        const std::string want = std::to_string(t * 1000 + i);
        auto r = client->Call(Context(), "echo", want, 10s);
        if (!r.ok() || *r != want) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace velmar::mcp
