#include "provider/openai.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/utf8.h"
#include "provider/provider_test_helpers.h"
#include "testsupport/fake_model_server.h"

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

Message OpenAIMsg(std::string role, std::vector<ContentBlock> blocks, std::string reasoning = "") {
  Message m;
  m.role = std::move(role);
  m.content = std::move(blocks);
  m.reasoning = std::move(reasoning);
  return m;
}

ContentBlock Call(const char* id) { return ContentBlock::ToolUse(id, "read_file", R"({"p":1})"); }
ContentBlock Result(const char* id, const char* text) { return ContentBlock::ToolResult(id, text, false); }

// The "messages" value of the request body, as sent.
std::string MessagesJson(const ChatRequest& req) {
  std::string body = detail::OpenAIRequestBody(req, "m");
  auto members = base::RawObjectMembers(body);
  EXPECT_TRUE(members.ok());
  if (!members.ok()) return "";
  for (const auto& m : *members) {
    if (m.key == "messages") return std::string(m.value);
  }
  return "";
}

constexpr const char* kCallC1 =
    R"({"id":"c1","type":"function","function":{"name":"read_file","arguments":"{\"p\":1}"}})";
constexpr const char* kCallC2 =
    R"({"id":"c2","type":"function","function":{"name":"read_file","arguments":"{\"p\":1}"}})";
const std::string kInterrupted = "(tool execution interrupted — no result recorded)";

TEST(OpenAIMessages, ConversionTable) {
  struct Case {
    const char* name;
    std::string system;
    std::vector<Message> history;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"system first", "sys", {Message::UserText("hi")},
       R"([{"role":"system","content":"sys"},{"role":"user","content":"hi"}])"},
      {"tool messages before the user's text", "",
       {OpenAIMsg("assistant", {Call("c1"), Call("c2")}),
        OpenAIMsg("user", {ContentBlock::TextBlock("a"), Result("c1", "r1"), ContentBlock::TextBlock(""),
                     ContentBlock::TextBlock("b"), ContentBlock::ToolResult("c2", "r2", true)})},
       std::string(R"([{"role":"assistant","content":"","tool_calls":[)") + kCallC1 + "," + kCallC2 + "]}," +
           R"({"role":"tool","content":"r1","tool_call_id":"c1"},{"role":"tool","content":"r2","tool_call_id":"c2"},)" +
           R"({"role":"user","content":"a\nb"}])"},
      {"orphan call patched after the real answer", "",
       {OpenAIMsg("assistant", {ContentBlock::TextBlock("x"), Call("c1"), Call("c2")}), OpenAIMsg("user", {Result("c1", "r1")})},
       std::string(R"([{"role":"assistant","content":"x","tool_calls":[)") + kCallC1 + "," + kCallC2 + "]}," +
           R"({"role":"tool","content":"r1","tool_call_id":"c1"},)" + R"({"role":"tool","content":")" +
           kInterrupted + R"(","tool_call_id":"c2"}])"},
      {"a repeated call id is patched once", "",
       {OpenAIMsg("assistant", {Call("c1"), Call("c1")}), Message::UserText("go on")},
       std::string(R"([{"role":"assistant","content":"","tool_calls":[)") + kCallC1 + "," + kCallC1 + "]}," +
           R"({"role":"tool","content":")" + kInterrupted + R"(","tool_call_id":"c1"},{"role":"user","content":"go on"}])"},
      {"reasoning only with calls", "",
       {OpenAIMsg("assistant", {ContentBlock::TextBlock("plain")}, "mulling"),
        OpenAIMsg("assistant", {Call("c1")}, "mulling"), OpenAIMsg("user", {Result("c1", "ok")})},
       std::string(R"([{"role":"assistant","content":"plain"},)") +
           R"({"role":"assistant","content":"","reasoning_content":"mulling","tool_calls":[)" + kCallC1 + "]}," +
           R"({"role":"tool","content":"ok","tool_call_id":"c1"}])"},
      {"empty messages left out", "",
       {OpenAIMsg("assistant", {ContentBlock::TextBlock("")}), OpenAIMsg("user", {ContentBlock::TextBlock("")}),
        Message::UserText("q")},
       R"([{"role":"user","content":"q"}])"},
      {"white space only counts as empty", "",
       {OpenAIMsg("system", {ContentBlock::TextBlock(" ")}), Message::UserText("q"),
        OpenAIMsg("assistant", {ContentBlock::TextBlock(" \n\t")}), OpenAIMsg("user", {ContentBlock::TextBlock("\u3000")}),
        OpenAIMsg("assistant", {ContentBlock::TextBlock("\n"), ContentBlock::TextBlock("a"), Call("c1")}),
        OpenAIMsg("user", {Result("c1", " ")})},
       std::string(R"([{"role":"user","content":"q"},{"role":"assistant","content":"a","tool_calls":[)") + kCallC1 +
           R"(]},{"role":"tool","content":" ","tool_call_id":"c1"}])"},
      {"summary as a second system message", "sys",
       {OpenAIMsg("system", {ContentBlock::TextBlock("summary")}), Message::UserText("q")},
       R"([{"role":"system","content":"sys"},{"role":"system","content":"summary"},{"role":"user","content":"q"}])"},
      {"a tool message after no call is kept", "", {OpenAIMsg("user", {Result("cx", "late")})},
       R"([{"role":"tool","content":"late","tool_call_id":"cx"}])"},
      {"empty input sent as an empty object", "",
       {OpenAIMsg("assistant", {ContentBlock::ToolUse("c9", "list", "")}), OpenAIMsg("user", {Result("c9", "ok")})},
       R"([{"role":"assistant","content":"","tool_calls":[{"id":"c9","type":"function","function":{"name":"list","arguments":"{}"}}]},)"
       R"({"role":"tool","content":"ok","tool_call_id":"c9"}])"},
  };
  for (const auto& c : cases) {
    ChatRequest req;
    req.system = c.system;
    req.messages = c.history;
    EXPECT_EQ(MessagesJson(req), c.want) << c.name;
  }
}

TEST(OpenAIRequest, GoldenBodyAndURL) {
  ChatRequest req;
  req.messages = {Message::UserText("hi")};
  req.tools = {{"read_file", "Read", R"({"type":"object"})"}, {"list", "", R"({})"}};
  EXPECT_EQ(detail::OpenAIRequestBody(req, "gpt-default"),
            R"({"model":"gpt-default","messages":[{"role":"user","content":"hi"}],"tools":[)"
            R"({"type":"function","function":{"name":"read_file","description":"Read","parameters":{"type":"object"}}},)"
            R"({"type":"function","function":{"name":"list","parameters":{}}}],)"
            R"("stream":true,"stream_options":{"include_usage":true}})");
  req.model = "mine";
  req.tools.clear();
  req.max_tokens = 50;
  req.temperature = 0.25;
  EXPECT_EQ(detail::OpenAIRequestBody(req, "gpt-default"),
            R"({"model":"mine","messages":[{"role":"user","content":"hi"}],"max_tokens":50,"temperature":0.25,)"
            R"("stream":true,"stream_options":{"include_usage":true}})");

  EXPECT_EQ(detail::OpenAIChatURL(""), "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ(detail::OpenAIChatURL("http://localhost:11434/v1/"), "http://localhost:11434/v1/chat/completions");
  EXPECT_EQ(detail::OpenAIChatURL("http://h/v1///"), "http://h/v1/chat/completions");
}

TEST(OpenAIProvider, AuthorizationOnlyWithAKey) {
  for (std::string key : {"", "sk-abc"}) {
    FakeModelServer server;
    server.Enqueue(FakeReply::Stream(ReadFixture(Testdata("openai_text.sse"))));
    auto p = NewOpenAI(key, "gpt-default", server.URL("/v1/"));
    ChatRequest req;
    req.messages = {Message::UserText("hi")};
    auto resp = p->Chat(base::Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    auto got = server.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "/v1/chat/completions");
    EXPECT_EQ(got[0].HasHeader("authorization"), !key.empty());
    if (!key.empty()) {
      EXPECT_EQ(got[0].Header("authorization"), "Bearer sk-abc");
    }
    EXPECT_EQ(got[0].Header("content-type"), "application/json");
    EXPECT_EQ(got[0].Header("accept"), "text/event-stream");
    EXPECT_EQ(got[0].body, detail::OpenAIRequestBody(req, "gpt-default"));
  }
}

struct OpenAIStreamCase {
  const char* fixture;
  std::vector<std::string> events;
  std::string response;
};

const std::vector<OpenAIStreamCase>& OpenAIStreamCases() {
  static const std::vector<OpenAIStreamCase> cases = {
      {"openai_text.sse",
       {R"({"type":"message.start"})", R"({"type":"text.delta","text":"Hello"})",
        R"({"type":"text.delta","text":", 세계"})", R"({"type":"message.end"})"},
       R"({"id":"chatcmpl-1","model":"gpt-test-0613","content":[{"type":"text","text":"Hello, 세계"}],)"
       R"("stop_reason":"end_turn","usage":{"input_tokens":11,"output_tokens":4}})"},
      {"openai_tool_calls.sse",
       {R"({"type":"message.start"})", R"({"type":"thinking.delta","text":"Need the file."})",
        R"({"type":"text.delta","text":"Reading."})", R"({"type":"tool_use.start","id":"call_a","name":"read_file"})",
        R"({"type":"tool_use.delta","text":"th\": \"a.txt\"}","id":"call_a"})",
        R"({"type":"tool_use.start","id":"call_b","name":"list_dir"})",
        R"({"type":"tool_use.end","id":"call_a","name":"read_file","input":{"path":"a.txt"}})",
        R"({"type":"tool_use.end","id":"call_b","name":"list_dir","input":{}})", R"({"type":"message.end"})"},
       R"({"id":"chatcmpl-2","model":"deepseek-test","content":[{"type":"text","text":"Reading."},)"
       R"({"type":"tool_use","id":"call_a","name":"read_file","input":{"path":"a.txt"}},)"
       R"({"type":"tool_use","id":"call_b","name":"list_dir","input":{}}],)"
       R"("stop_reason":"tool_use","usage":{"input_tokens":50,"output_tokens":9},"reasoning":"Need the file."})"},
  };
  return cases;
}

TEST(OpenAIProvider, StreamEventsOverWriteSizesAndLineEnds) {
  for (const auto& c : OpenAIStreamCases()) {
    for (size_t write_size : {size_t{1}, size_t{7}, size_t{0}}) {
      for (bool crlf : {false, true}) {
        SCOPED_TRACE(std::string(c.fixture) + " write=" + std::to_string(write_size) + (crlf ? " crlf" : " lf"));
        FakeModelServer server;
        FakeReply reply = FakeReply::Stream(ReadFixture(Testdata(c.fixture)));
        reply.write_size = write_size;
        reply.crlf = crlf;
        server.Enqueue(reply);
        auto p = NewOpenAI("", "gpt-default", server.URL("/v1"));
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

TEST(OpenAIProvider, SlowSinkReaderLosesNothing) {
  FakeModelServer server;
  server.Enqueue(FakeReply::Stream(ReadFixture(Testdata("openai_tool_calls.sse"))));
  auto p = NewOpenAI("", "m", server.URL("/v1"));
  SinkDrain drain(1, std::chrono::milliseconds(2));
  ChatRequest req;
  req.stream_sink = drain.sink;
  auto resp = p->Chat(base::Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(drain.Finish(), OpenAIStreamCases()[1].events);
}

std::string Chunk(const std::string& delta_or_rest) {
  return "data: {\"id\":\"c\",\"choices\":[{\"index\":0," + delta_or_rest + "}]}\n\n";
}

TEST(OpenAIProvider, InvalidTextInAChunkBecomesReplacementCharacters) {
  struct Case {
    const char* name;
    std::string content;  // the delta's "content" as it is on the wire
    std::string want;
  } cases[] = {
      {"invalid byte", "\"a\xff" "b\"", "a\uFFFD" "b"},
      {"cut character", "\"\xea\xb0\"", "\uFFFD\uFFFD"},
      {"lone high surrogate", R"("\uD800!")", "\uFFFD!"},
      {"lone low surrogate", R"("\udc00")", "\uFFFD"},
      {"pair kept", R"("\ud83d\ude00")", "\U0001F600"},
  };
  for (const Case& c : cases) {
    FakeModelServer server;
    server.Enqueue(FakeReply::Stream(Chunk(R"("delta":{"content":)" + c.content + "}") +
                                     Chunk(R"("delta":{},"finish_reason":"stop")")));
    auto resp = NewOpenAI("", "m", server.URL("/v1"))->Chat(base::Context::Background(), ChatRequest{});
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().Message();
    ASSERT_EQ(resp->content.size(), 1u) << c.name;
    EXPECT_EQ(resp->content[0].text, c.want) << c.name;
  }
  // Arguments are JSON inside JSON: a lone surrogate escape there reads the same way.
  FakeModelServer server;
  server.Enqueue(FakeReply::Stream(
      Chunk(R"("delta":{"tool_calls":[{"index":0,"id":"k","function":{"name":"f","arguments":"{\"s\":\"\\ud800\"}"}}]})") +
      Chunk(R"("delta":{},"finish_reason":"tool_calls")")));
  auto resp = NewOpenAI("", "m", server.URL("/v1"))->Chat(base::Context::Background(), ChatRequest{});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  ASSERT_EQ(resp->content.size(), 1u);
  EXPECT_EQ(resp->content[0].input, R"({"s":"\ufffd"})");
}

TEST(OpenAIProvider, EndingsWithoutDone) {
  // A finish reason without "[DONE]" completes the reply, and a reason other
  // than the three mapped ones passes through unchanged.
  FakeModelServer server;
  server.Enqueue(FakeReply::Stream(Chunk(R"("delta":{"content":"x"})") +
                                   Chunk(R"("delta":{},"finish_reason":"content_filter")")));
  auto resp = NewOpenAI("", "m", server.URL("/v1"))->Chat(base::Context::Background(), {});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->stop_reason, "content_filter");
  EXPECT_EQ(resp->model, "m");
  ASSERT_EQ(resp->content.size(), 1u);
  EXPECT_EQ(resp->content[0].text, "x");
}

TEST(OpenAIProvider, ArgumentsAssembledByIndex) {
  // Pieces of two calls interleave; each call keeps its own pieces, and calls
  // come out in the order their indices were first seen.
  auto call = [](int index, const char* rest) {
    return Chunk(std::string(R"("delta":{"tool_calls":[{"index":)") + std::to_string(index) + "," + rest + "}]}");
  };
  FakeModelServer server;
  server.Enqueue(FakeReply::Stream(call(1, R"("id":"b","function":{"name":"g","arguments":"{\"y\":"})") +
                                   call(0, R"("id":"a","function":{"name":"f","arguments":"{\"x\""})") +
                                   call(1, R"("function":{"arguments":"2}"})") +
                                   call(0, R"("function":{"arguments":":1}"})") + "data: [DONE]\n\n"));
  SinkDrain drain;
  ChatRequest req;
  req.stream_sink = drain.sink;
  auto resp = NewOpenAI("", "m", server.URL("/v1"))->Chat(base::Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(runtime::ToJson(*resp),
            R"({"id":"c","model":"m","content":[{"type":"tool_use","id":"b","name":"g","input":{"y":2}},)"
            R"({"type":"tool_use","id":"a","name":"f","input":{"x":1}}],"usage":{"input_tokens":0,"output_tokens":0}})");
  auto events = drain.Finish();
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(events[5], R"({"type":"tool_use.delta","text":"2}","id":"b"})");
  EXPECT_EQ(events[7], R"({"type":"tool_use.end","id":"b","name":"g","input":{"y":2}})");
  EXPECT_EQ(events[8], R"({"type":"tool_use.end","id":"a","name":"f","input":{"x":1}})");
}

TEST(OpenAIProvider, FailuresAndTheirTexts) {
  std::string html = "<html>";
  while (html.size() < 1000) html += "upstream error ";
  html.resize(1000);
  FakeReply dropped = FakeReply::Stream(ReadFixture(Testdata("openai_text.sse")));
  dropped.drop_after = 300;
  struct Case {
    const char* name;
    FakeReply reply;
    std::string want;  // whole text, or its start when it ends in "*"
  };
  const std::vector<Case> cases = {
      {"401 envelope",
       FakeReply::Json(401, R"({"error":{"message":"Incorrect API key","type":"invalid_request_error","code":"invalid_api_key"}})"),
       "openai: 401 invalid_request_error: Incorrect API key"},
      {"502 html", FakeReply::Html(502, html), "openai: http 502: " + html.substr(0, 256) + "..."},
      {"short plain body", FakeReply::Html(503, "  busy \n"), "openai: http 503: busy"},
      {"arguments not JSON",
       FakeReply::Stream(Chunk(R"("delta":{"tool_calls":[{"index":3,"id":"k","function":{"name":"f","arguments":"{\"a\""}}]})") +
                         "data: [DONE]\n\n"),
       "openai: tool_calls[3] arguments not valid JSON: unexpected end of JSON input (raw={\"a\")"},
      {"no finish reason and no [DONE]", FakeReply::Stream(Chunk(R"("delta":{"content":"partial"})")),
       "openai: sse: unexpected end of stream"},
      {"chunk not JSON", FakeReply::Stream("data: {nope\n\n"), "openai: parse chunk: invalid JSON at byte 3: unexpected 'o'"},
      {"chunk not an object", FakeReply::Stream("data: 7\n\n"), "openai: parse chunk: chunk is not a JSON object"},
      {"member of the wrong type", FakeReply::Stream(Chunk(R"("delta":{"content":["x"]})")),
       "openai: parse chunk: \"content\" is an array, not a string"},
      {"choices not a list", FakeReply::Stream(R"(data: {"choices":{}})" "\n\n"), "openai: parse chunk: choices is not a list"},
      {"connection dropped", dropped, "openai: sse: *"},
  };
  for (const auto& c : cases) {
    FakeModelServer server;
    server.Enqueue(c.reply);
    SinkDrain drain;
    ChatRequest req;
    req.stream_sink = drain.sink;
    auto resp = NewOpenAI("", "m", server.URL("/v1"))->Chat(base::Context::Background(), req);
    ASSERT_FALSE(resp.ok()) << c.name;
    EXPECT_FALSE(resp.has_value()) << c.name;
    const std::string& msg = resp.error().Message();
    EXPECT_TRUE(base::ValidUTF8(msg)) << c.name;
    size_t star = c.want.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(msg, c.want) << c.name;
    } else {
      EXPECT_EQ(msg.rfind(c.want.substr(0, star), 0), 0u) << c.name << ": " << msg;
      std::string tail = c.want.substr(star + 1);
      EXPECT_TRUE(msg.size() >= tail.size() && msg.compare(msg.size() - tail.size(), tail.size(), tail) == 0)
          << c.name << ": " << msg;
    }
    if (std::string(c.name) == "arguments not JSON") {
      // The start and the pieces went out; no end event follows a failed call.
      auto events = drain.Finish();
      ASSERT_EQ(events.size(), 3u);
      EXPECT_EQ(events[1], R"({"type":"tool_use.start","id":"k","name":"f"})");
    }
  }
}

TEST(OpenAIProvider, InvalidToolSchemaSendsNothing) {
  FakeModelServer server;
  ChatRequest req;
  req.tools = {{"bad", "", "{nope"}};
  auto resp = NewOpenAI("", "m", server.URL("/v1"))->Chat(base::Context::Background(), req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "openai: marshal: tool \"bad\" input schema: invalid JSON at byte 3: unexpected 'o'");
  EXPECT_TRUE(server.Requests().empty());
}

TEST(OpenAIProvider, CancelMidStreamReturnsPromptly) {
  FakeModelServer server;
  FakeReply reply = FakeReply::Stream(ReadFixture(Testdata("openai_text.sse")));
  reply.hang_after = 300;
  server.Enqueue(reply);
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
  auto resp = NewOpenAI("", "m", server.URL("/v1"))->Chat(ctx, req);
  auto returned_at = base::Clock::now();
  canceller.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(base::kErrCanceled));
  EXPECT_EQ(resp.error().Message(), "openai: sse: context canceled");
  EXPECT_LT(returned_at - cancelled_at, std::chrono::seconds(10));
}

}  // namespace
}  // namespace velmar::provider
