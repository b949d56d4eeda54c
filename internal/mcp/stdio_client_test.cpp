#include "mcp/stdio_client.h"

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "mcp/testdata/fake_server.h"
#include "testsupport/testsupport.h"

namespace velmar::mcp {
namespace {

using namespace std::chrono_literals;
using base::Context;

std::unique_ptr<StdioClient> StartFake(const std::vector<std::string>& args = {},
                                       const std::vector<std::string>& env = {},
                                       const Context& ctx = Context::Background()) {
  auto client = StdioClient::Start(ctx, testing::FakeServerPath(), args, env);
  if (!client.ok()) ADD_FAILURE() << client.error().Message();
  return std::move(*client);
}

TEST(StdioClient, FramesCarryCountingIdsAndOptionalParams) {
  testsupport::TempDir dir;
  const std::string log = dir.Join("frames.log");
  auto client = StartFake({}, testing::EnvWith({"FAKE_MCP_LOG=" + log}));
  auto first = client->Call(Context(), "echo", std::string(R"({ "b": 1.50, "a": [1, 2] })"), 5s);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = client->Call(Context(), "echo", std::nullopt, 5s);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(*second, "null");
  ASSERT_FALSE(client->Notify("notes/x", std::string("{}")));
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
  base::Result<std::string> a = base::Error::New("unset"), b = base::Error::New("unset");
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
  auto after = client->Call(Context(), "echo", std::string("7"), 5s);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, "7");
}

TEST(StdioClient, ServerErrorAnswer) {
  auto client = StartFake();
  auto r = client->Call(Context(), "rpcerror", std::nullopt, 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), R"(mcp: call "rpcerror": rpc error -32601: nope)");
  EXPECT_TRUE(base::Is(r.error(), kErrRPC));
}

TEST(StdioClient, DeadlineAndCancelEndOnlyThatCall) {
  auto client = StartFake();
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
  auto r = client->Call(cancelled.ctx, "hang", std::nullopt, 5s);
  EXPECT_EQ(r.error().Message(), R"(mcp: call "hang": context canceled)");

  auto shorter = base::WithTimeout(Context(), 30ms);  // the caller's deadline wins over 60 s
  r = client->Call(shorter.ctx, "hang", std::nullopt, 0s);
  EXPECT_EQ(r.error().Message(), R"(mcp: call "hang": context deadline exceeded)");
}

TEST(StdioClient, ServerExitFailsWaitingAndLaterCallsAtOnce) {
  auto client = StartFake();
  const auto start = base::Clock::now();
  auto r = client->Call(Context(), "exit", std::nullopt, 30s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "mcp: client stopped");
  EXPECT_TRUE(base::Is(r.error(), kErrClientStopped));
  EXPECT_LT(base::Clock::now() - start, 10s);
  auto later = client->Call(Context(), "echo", std::nullopt, 30s);
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(base::Is(later.error(), kErrClientStopped) || later.error().Message().starts_with("mcp: write frame: "))
      << later.error().Message();
}

TEST(StdioClient, LineLimits) {
  auto client = StartFake();
  auto tail = client->Call(Context(), "tail", std::nullopt, 5s);  // last line without a line feed
  ASSERT_TRUE(tail.ok()) << tail.error().Message();
  EXPECT_EQ(*tail, R"("no newline")");

  client = StartFake();
  const size_t fits = kMaxLineBytes - 64;
  auto big = client->Call(Context(), "big", "{\"n\":" + std::to_string(fits) + "}", 30s);
  ASSERT_TRUE(big.ok()) << big.error().Message();
  EXPECT_EQ(big->size(), fits + 2);
  auto huge = client->Call(Context(), "big", "{\"n\":" + std::to_string(kMaxLineBytes + 1) + "}", 30s);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().Message(), "mcp: client stopped: bufio.Scanner: token too long");
}

TEST(StdioClient, BadParamsAreRefusedBeforeSending) {
  auto client = StartFake();
  auto r = client->Call(Context(), "echo", std::string("{nope"), 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("mcp: marshal params: ")) << r.error().Message();
  auto ok = client->Call(Context(), "echo", std::string("1"), 5s);
  EXPECT_TRUE(ok.ok());
}

TEST(StdioClient, CloseOnceThenClosed) {
  auto client = StartFake();
  const pid_t pid = client->pid();
  client->Close();
  client->Close();
  EXPECT_NE(::kill(pid, 0), 0);  // reaped
  auto r = client->Call(Context(), "echo", std::nullopt, 5s);
  EXPECT_EQ(r.error().Message(), "mcp: client closed");
  EXPECT_EQ(client->Notify("x", std::nullopt).Message(), "mcp: client closed");
}

TEST(StdioClient, ServerIgnoringClosedInputIsKilled) {
  auto client = StartFake({"--ignore-eof"});
  const pid_t pid = client->pid();
  const auto start = base::Clock::now();
  client->Close();
  const auto took = base::Clock::now() - start;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 15s);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(StdioClient, StartFailures) {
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
