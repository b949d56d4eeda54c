#include "provider/anthropic.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/utf8.h"
#include "provider/provider_test_helpers.h"
#include "testsupport/fake_model_server.h"
#include "testsupport/testsupport.h"

namespace velmar::provider {
namespace {

using runtime::ChatRequest;
using runtime::ContentBlock;
using runtime::Message;
using testing::SinkDrain;
using testing::Testdata;
using testsupport::FakeModelServer;
using testsupport::FakeReply;
using testsupport::ReadFixture;

Message Msg(std::string role, std::vector<ContentBlock> blocks) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(blocks);
  return m;
}

TEST(AnthropicRequest, GoldenBodies) {
  ChatRequest full;
  full.system = "be brief";
  Message user = Message::UserText("hi");
  user.source = "web";
  user.created_at = 123;
  Message assistant = Msg("assistant", {ContentBlock::TextBlock(""), ContentBlock::TextBlock("ok"),
                                        ContentBlock::ToolUse("t1", "read_file", R"({"path":"a"})")});
  assistant.reasoning = "hmm";
  assistant.created_at = 124;
  full.messages = {user, assistant,
                   Msg("user", {ContentBlock::ToolResult("t1", "data", true), ContentBlock::TextBlock("")}),
                   Msg("assistant", {ContentBlock::TextBlock("")}),  // an empty reply saved in the session
                   Msg("assistant", {ContentBlock::ToolUse("t2", "glob_search", "")}), Message::UserText("next")};
  full.tools = {{"read_file", "Read", R"({"type":"object"})"}};

  ChatRequest summary;
  summary.model = "m1";
  summary.messages = {Msg("system", {ContentBlock::TextBlock("summary")}), Message::UserText("q")};
  summary.max_tokens = 100;
  summary.temperature = 0.5;

  ChatRequest summary_and_system = summary;
  summary_and_system.system = "sys";

  // The service refuses text blocks of white space alone: a blank reply kept
  // in the session (and the corrective call after it) must not send one.
  ChatRequest blank;
  blank.system = "sys";
  blank.messages = {Msg("system", {ContentBlock::TextBlock(" \n ")}), Message::UserText("hi"),
                    Msg("assistant", {ContentBlock::TextBlock(" \n\t ")}), Message::UserText("go on"),
                    Msg("assistant", {ContentBlock::TextBlock("\u3000"), ContentBlock::TextBlock("done")}),
                    Msg("user", {ContentBlock::TextBlock("\r\n"), ContentBlock::ToolResult("t9", " ", false)})};

  struct Case {
    const char* name;
    ChatRequest req;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"full", full,
       R"({"model":"claude-default","system":"be brief","messages":[)"
       R"({"role":"user","content":[{"type":"text","text":"hi"}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"ok"},{"type":"tool_use","id":"t1","name":"read_file","input":{"path":"a"}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"data","is_error":true}]},)"
       R"({"role":"assistant","content":[{"type":"tool_use","id":"t2","name":"glob_search","input":{}}]},)"
       R"({"role":"user","content":[{"type":"text","text":"next"}]}],)"
       R"("tools":[{"name":"read_file","description":"Read","input_schema":{"type":"object"}}],"max_tokens":4096,"stream":true})"},
      {"summary folded into system", summary,
       R"({"model":"m1","system":"summary","messages":[{"role":"user","content":[{"type":"text","text":"q"}]}],)"
       R"("max_tokens":100,"temperature":0.5,"stream":true})"},
      {"summary after system text", summary_and_system,
       R"({"model":"m1","system":"sys\n\nsummary","messages":[{"role":"user","content":[{"type":"text","text":"q"}]}],)"
       R"("max_tokens":100,"temperature":0.5,"stream":true})"},
      {"blank texts stay home", blank,
       R"({"model":"claude-default","system":"sys","messages":[)"
       R"({"role":"user","content":[{"type":"text","text":"hi"}]},)"
       R"({"role":"user","content":[{"type":"text","text":"go on"}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"done"}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t9","content":" "}]}],)"
       R"("max_tokens":4096,"stream":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::AnthropicRequestBody(c.req, "claude-default"), c.want) << c.name;
  }
}

TEST(AnthropicProvider, SendsHeadersToTheWholeEndpoint) {
  FakeModelServer server;
  server.Enqueue(FakeReply::Stream(ReadFixture(Testdata("anthropic_text.sse"))));
  auto p = NewAnthropic("sk-test", "claude-default", server.URL("/custom/messages?beta=1"));
  ChatRequest req;
  req.messages = {Message::UserText("hi")};
  auto resp = p->Chat(base::Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/custom/messages?beta=1");
  EXPECT_EQ(got[0].Header("x-api-key"), "sk-test");
  EXPECT_EQ(got[0].Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(got[0].Header("content-type"), "application/json");
  EXPECT_EQ(got[0].Header("accept"), "text/event-stream");
  EXPECT_FALSE(got[0].HasHeader("authorization"));
  EXPECT_EQ(got[0].body, detail::AnthropicRequestBody(req, "claude-default"));
  EXPECT_EQ(p->Name(), "anthropic");
}

TEST(AnthropicProvider, ManyCallsLeaveNoThreadsBehind) {
  // Each call has a deadline; no call may leave a thread of its own behind.
  FakeModelServer server;
  auto p = NewAnthropic("sk-test", "claude-default", server.URL("/v1/messages"));
  ChatRequest req;
  req.messages = {Message::UserText("hi")};
  auto call = [&] {
    server.Enqueue(FakeReply::Stream(ReadFixture(Testdata("anthropic_text.sse"))));
    auto timeout = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
    auto resp = p->Chat(timeout.ctx, req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
  };
  call();  // the first call may start the process's timer thread
  ASSERT_TRUE(server.WaitForIdle());
  const size_t before = testsupport::ProcessThreadCount();
  for (int i = 0; i < 50; ++i) call();
  ASSERT_TRUE(server.WaitForIdle());
  EXPECT_EQ(testsupport::ProcessThreadCount(), before);
}

struct StreamCase {
  const char* fixture;
  std::vector<std::string> events;
  std::string response;
};

const std::vector<StreamCase>& StreamCases() {
  static const std::vector<StreamCase> cases = {
      {"anthropic_text.sse",
       {R"({"type":"message.start"})", R"({"type":"text.delta","text":"Hello"})",
        R"({"type":"text.delta","text":", 세계"})", R"({"type":"message.end"})"},
       R"({"id":"msg_01","model":"claude-test","content":[{"type":"text","text":"Hello, 세계"}],)"
       R"("stop_reason":"end_turn","usage":{"input_tokens":25,"output_tokens":12}})"},
      {"anthropic_tool_use.sse",
       {R"({"type":"message.start"})", R"({"type":"tool_use.start","id":"toolu_1","name":"read_file"})",
        R"({"type":"tool_use.delta","text":"{\"path\": \"a.t","id":"toolu_1"})",
        R"({"type":"tool_use.delta","text":"xt\", \"n\": 1.50}","id":"toolu_1"})",
        R"({"type":"tool_use.end","id":"toolu_1","name":"read_file","input":{"path":"a.txt","n":1.50}})",
        R"({"type":"tool_use.start","id":"toolu_2","name":"glob_search"})",
        R"({"type":"tool_use.end","id":"toolu_2","name":"glob_search","input":{"pattern":"*.go"}})",
        R"({"type":"message.end"})"},
       R"({"id":"msg_02","model":"claude-test","content":[{"type":"text","text":"Let me look."},)"
       R"({"type":"tool_use","id":"toolu_1","name":"read_file","input":{"path":"a.txt","n":1.50}},)"
       R"({"type":"tool_use","id":"toolu_2","name":"glob_search","input":{"pattern":"*.go"}}],)"
       R"("stop_reason":"tool_use","usage":{"input_tokens":120,"output_tokens":40}})"},
  };
  return cases;
}

TEST(AnthropicProvider, StreamEventsOverWriteSizesAndLineEnds) {
  for (const auto& c : StreamCases()) {
    for (size_t write_size : {size_t{1}, size_t{7}, size_t{0}}) {
      for (bool crlf : {false, true}) {
        SCOPED_TRACE(std::string(c.fixture) + " write=" + std::to_string(write_size) + (crlf ? " crlf" : " lf"));
        FakeModelServer server;
        FakeReply reply = FakeReply::Stream(ReadFixture(Testdata(c.fixture)));
        reply.write_size = write_size;
        reply.crlf = crlf;
        server.Enqueue(reply);
        auto p = NewAnthropic("k", "claude-default", server.URL("/v1/messages"));
        SinkDrain drain;
        ChatRequest req;
        req.messages = {Message::UserText("hi")};
        req.stream_sink = drain.sink;
        auto resp = p->Chat(base::Context::Background(), req);
        ASSERT_TRUE(resp.ok()) << resp.error().Message();
        EXPECT_EQ(drain.Finish(), c.events);
        EXPECT_EQ(runtime::ToJson(*resp), c.response);
      }
    }
  }
}

TEST(AnthropicProvider, SlowSinkReaderLosesNothing) {
  FakeModelServer server;
  server.Enqueue(FakeReply::Stream(ReadFixture(Testdata("anthropic_tool_use.sse"))));
  auto p = NewAnthropic("k", "m", server.URL("/v1/messages"));
  SinkDrain drain(1, std::chrono::milliseconds(2));
  ChatRequest req;
  req.stream_sink = drain.sink;
  auto resp = p->Chat(base::Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(drain.Finish(), StreamCases()[1].events);
}

std::string Html(size_t bytes) {
  std::string out = "<html><body>";
  while (out.size() < bytes) out += "bad gateway ";
  out.resize(bytes);
  return out;
}

TEST(AnthropicProvider, FailuresAndTheirTexts) {
  const std::string html = Html(1000);
  std::string korean;
  for (int i = 0; i < 200; ++i) korean += "가";
  auto stream_of = [](std::string body) { return FakeReply::Stream(std::move(body)); };
  const std::string start =
      "event: message_start\ndata: {\"message\":{\"id\":\"m\",\"model\":\"x\"}}\n\n"
      "event: content_block_start\ndata: {\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t\",\"name\":\"n\",\"input\":{}}}\n\n";
  FakeReply dropped = stream_of(ReadFixture(Testdata("anthropic_text.sse")));
  dropped.drop_after = 400;

  struct Case {
    const char* name;
    FakeReply reply;
    std::string want;  // whole text, or its start when it ends in "*"
  };
  const std::vector<Case> cases = {
      {"401 envelope",
       FakeReply::Json(401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"),
       "anthropic: 401 authentication_error: invalid x-api-key"},
      {"502 html", FakeReply::Html(502, html), "anthropic: http 502: " + html.substr(0, 256) + "..."},
      {"502 cut on a character", FakeReply::Html(502, "  " + korean + "\n"),
       "anthropic: http 502: " + korean.substr(0, 255) + "..."},
      {"envelope without message", FakeReply::Json(529, R"({"type":"error","error":{"type":"overloaded_error"}})"),
       R"(anthropic: http 529: {"type":"error","error":{"type":"overloaded_error"}})"},
      {"stream error event",
       stream_of("event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n"),
       "anthropic: stream error: overloaded_error: Overloaded"},
      {"tool input not JSON",
       stream_of(start + "event: content_block_delta\ndata: {\"index\":0,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"a\\\":\"}}\n\n"
                         "event: content_block_stop\ndata: {\"index\":0}\n\nevent: message_stop\ndata: {}\n\n"),
       "anthropic: tool_use[0] input is not valid JSON: unexpected end of JSON input"},
      {"tool input not JSON and never stopped",
       stream_of(start + "event: content_block_delta\ndata: {\"index\":0,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"nope\"}}\n\n"
                         "event: message_stop\ndata: {}\n\n"),
       "anthropic: tool_use[0] input is not valid JSON: invalid JSON at byte 2: unexpected 'o'"},
      {"data not JSON", stream_of("event: content_block_delta\ndata: {oops\n\n"),
       "anthropic: parse sse data (event=content_block_delta): invalid JSON at byte 2: unexpected 'o'"},
      {"data not an object", stream_of("event: ping\ndata: [1]\n\n"),
       "anthropic: parse sse data (event=ping): data is not a JSON object"},
      {"member of the wrong type",
       stream_of("event: content_block_delta\ndata: {\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":5}}\n\n"),
       "anthropic: parse sse data (event=content_block_delta): \"text\" is a number, not a string"},
      {"index of the wrong type", stream_of("event: content_block_delta\ndata: {\"index\":\"0\"}\n\n"),
       "anthropic: parse sse data (event=content_block_delta): \"index\" is a string, not a number"},
      {"no message_stop", stream_of(start), "anthropic: sse: unexpected end of stream"},
      {"connection dropped", dropped, "anthropic: sse: *"},
      {"block index out of range", stream_of("event: content_block_delta\ndata: {\"index\":99999999999}\n\n"),
       "anthropic: sse: block index 99999999999 out of range"},
  };
  for (const auto& c : cases) {
    FakeModelServer server;
    server.Enqueue(c.reply);
    auto p = NewAnthropic("k", "m", server.URL("/v1/messages"));
    SinkDrain drain;
    ChatRequest req;
    req.stream_sink = drain.sink;
    auto resp = p->Chat(base::Context::Background(), req);
    ASSERT_FALSE(resp.ok()) << c.name;
    EXPECT_FALSE(resp.has_value()) << c.name;
    const std::string& msg = resp.error().Message();
    EXPECT_TRUE(base::ValidUTF8(msg)) << c.name;
    if (c.want.back() == '*') {
      EXPECT_EQ(msg.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << c.name << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.want) << c.name;
    }
  }
}

// One event of a stream whose data is written as given (raw bytes included).
std::string SseEventText(const std::string& name, const std::string& data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}

TEST(AnthropicProvider, InvalidTextInAStreamBecomesReplacementCharacters) {
  const std::string start = SseEventText("message_start", R"({"message":{"id":"m","model":"x"}})");
  const std::string stop = SseEventText("message_stop", "{}");
  struct Case {
    const char* name;
    std::string data;  // the text delta's "text" as it is on the wire
    std::string want;
  } cases[] = {
      {"invalid byte", "\"a\xff" "b\"", "a\uFFFD" "b"},
      {"lone high surrogate", R"("x\ud800y")", "x\uFFFDy"},
      {"lone low surrogate", R"("\udc00")", "\uFFFD"},
      {"pair kept", R"("\ud83d\ude00")", "\U0001F600"},
  };
  for (const Case& c : cases) {
    FakeModelServer server;
    server.Enqueue(FakeReply::Stream(
        start + SseEventText("content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})") +
        SseEventText("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":)" + c.data + "}}") +
        stop));
    ChatRequest req;
    auto resp = NewAnthropic("k", "m", server.URL("/v1/messages"))->Chat(base::Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().Message();
    ASSERT_EQ(resp->content.size(), 1u) << c.name;
    EXPECT_EQ(resp->content[0].text, c.want) << c.name;
  }

  // Tool input is JSON inside JSON: a lone surrogate escape in it reads the same way.
  FakeModelServer server;
  server.Enqueue(FakeReply::Stream(
      start +
      SseEventText("content_block_start",
                   R"({"index":0,"content_block":{"type":"tool_use","id":"t","name":"n","input":{"s":"\udfff"}}})") +
      SseEventText("content_block_start",
                   R"({"index":1,"content_block":{"type":"tool_use","id":"u","name":"n","input":{}}})") +
      SseEventText("content_block_delta",
                   "{\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"k\\\": \\\"\\\\ud800\xff\\\"}\"}}") +
      SseEventText("content_block_stop", R"({"index":1})") + stop));
  auto resp = NewAnthropic("k", "m", server.URL("/v1/messages"))->Chat(base::Context::Background(), ChatRequest{});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  ASSERT_EQ(resp->content.size(), 2u);
  EXPECT_EQ(resp->content[0].input, R"({"s":"\ufffd"})");
  EXPECT_EQ(resp->content[1].input, "{\"k\":\"\\ufffd\uFFFD\"}");
}

TEST(AnthropicProvider, MissingKeySendsNothing) {
  FakeModelServer server;
  auto p = NewAnthropic("", "m", server.URL("/v1/messages"));
  auto resp = p->Chat(base::Context::Background(), ChatRequest{});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "anthropic: ANTHROPIC_API_KEY not set");
  EXPECT_TRUE(server.Requests().empty());
  auto bad = NewAnthropic("k\r\nX-Evil: 1", "m", server.URL("/v1/messages"))->Chat(base::Context::Background(), {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "anthropic: build request: invalid header field value for \"x-api-key\"");
  ChatRequest broken_schema;
  broken_schema.tools = {{"ok", "", R"({"type":"object"})"}, {"bad", "", R"({"type":)"}};
  auto schema = NewAnthropic("k", "m", server.URL("/v1/messages"))->Chat(base::Context::Background(), broken_schema);
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(schema.error().Message(), "anthropic: marshal request: tool \"bad\" input schema: unexpected end of JSON input");
  EXPECT_TRUE(server.Requests().empty());
}

TEST(AnthropicProvider, CancelMidStreamReturnsPromptly) {
  FakeModelServer server;
  FakeReply reply = FakeReply::Stream(ReadFixture(Testdata("anthropic_text.sse")));
  reply.hang_after = 500;  // after the first delta
  server.Enqueue(reply);
  auto p = NewAnthropic("k", "m", server.URL("/v1/messages"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  SinkDrain drain;
  ChatRequest req;
  req.stream_sink = drain.sink;
  base::TimePoint cancelled_at;
  std::thread canceller([&server, &drain, &cancelled_at, cancel = cancel] {
    ASSERT_TRUE(server.WaitForHang());
    ASSERT_TRUE(drain.WaitForEvents(1));  // the stream is being read
    cancelled_at = base::Clock::now();
    cancel();
  });
  auto resp = p->Chat(ctx, req);
  auto returned_at = base::Clock::now();
  canceller.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(base::kErrCanceled));
  EXPECT_EQ(resp.error().Message(), "anthropic: sse: context canceled");
  EXPECT_LT(returned_at - cancelled_at, std::chrono::seconds(10));
  auto events = drain.Finish();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), R"({"type":"message.start"})");
}

}  // namespace
}  // namespace velmar::provider
