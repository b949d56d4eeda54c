/*
 * Checks the OpenAI provider at two levels. The lower one calls the conversion functions directly
 * and compares the messages, body and URL they build with literal text, so a changed key order or
 * an extra space fails. The upper one runs whole Chat calls against a fake server: a reply is
 * queued first, the call streams it, and the returned response is checked, in one test together
 * with the live events. Cases that hold for other providers as well are left to the shared wire
 * suite.
 */
#include "provider/openai.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "provider/provider_test_helpers.h"
#include "testsupport/fake_model_server.h"

namespace velmar::provider {
namespace {

using runtime::ChatRequest;
using runtime::ContentBlock;
using runtime::Message;
using testing::SinkDrain;
using testsupport::FakeModelServer;
using testsupport::FakeReply;

// Takes reasoning last with an empty default, because just the DeepSeek row of the table sets it.
Message OpenAIMsg(std::string role, std::vector<ContentBlock> blocks, std::string reasoning = "") {
  Message m;
  m.role = std::move(role);
  m.content = std::move(blocks);
  m.reasoning = std::move(reasoning);
  return m;
}

// The tool name and input are fixed so that the expected wire form depends on the id alone and can
// be spelled out once per id, in kCallC1 and kCallC2.
ContentBlock Call(const char* id) { return ContentBlock::ToolUse(id, "read_file", R"({"p":1})"); }
// Passes false as the last argument. The table also builds one result with true there and expects
// the same form of tool message for it.
ContentBlock Result(const char* id, const char* text) { return ContentBlock::ToolResult(id, text, false); }

// The "messages" value of the request body, as sent.
std::string MessagesJson(const ChatRequest& req, const std::string& model = "m") {
  // The value is cut out of the real body as raw text, so key order, spacing and escapes are
  // compared as sent. It is returned as a copy, since body ends with the function.
  std::string body = detail::OpenAIRequestBody(req, model);
  auto members = base::RawObjectMembers(body);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns a string. The next line does the early return instead.
  EXPECT_TRUE(members.ok());
  if (!members.ok()) return "";
  for (const auto& m : *members) {
    if (m.key == "messages") return std::string(m.value);
  }
  // Reached when the body has no "messages" key. An empty string equals no expected value in the
  // table, as those are arrays, so the comparison fails visibly.
  return "";
}

// The arguments member is a string that holds JSON, not an object, so the quotes of {"p":1} appear
// escaped.
constexpr const char* kCallC1 =
    R"({"id":"c1","type":"function","function":{"name":"read_file","arguments":"{\"p\":1}"}})";
constexpr const char* kCallC2 =
    R"({"id":"c2","type":"function","function":{"name":"read_file","arguments":"{\"p\":1}"}})";
// Spelled out here instead of using kOrphanToolResultText, so a change to that constant shows up
// as a failing row.
const std::string kInterrupted = "(tool execution interrupted — no result recorded)";

// Each row turns a system text and a history into the exact "messages" array. The rows cover
// order, patching of unanswered calls, and what is left out.
TEST(OpenAIMessages, ConversionTable) {
  struct Case {
    const char* name;
    std::string system;
    std::vector<Message> history;
    std::string want;
    // Last in the struct with a default, so a row names a model just when the conversion depends
    // on it.
    std::string model = "m";
  };
  // In the second row the user message holds "a", result c1, "", "b" and result c2. Both results
  // come out first as tool messages, then the texts join to "a\nb"; the empty text adds no line of
  // its own. In the white space row, blank text goes but the blank tool result " " stays, because
  // a call needs its answer.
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
      {"reasoning only with calls, to DeepSeek", "",
       {OpenAIMsg("assistant", {ContentBlock::TextBlock("plain")}, "mulling"),
        OpenAIMsg("assistant", {Call("c1")}, "mulling"), OpenAIMsg("user", {Result("c1", "ok")})},
       std::string(R"([{"role":"assistant","content":"plain"},)") +
           R"({"role":"assistant","content":"","reasoning_content":"mulling","tool_calls":[)" + kCallC1 + "]}," +
           R"({"role":"tool","content":"ok","tool_call_id":"c1"}])",
       "deepseek-v4-pro"},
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
  // The row's name is printed with a mismatch, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) {
    ChatRequest req;
    req.system = c.system;
    req.messages = c.history;
    EXPECT_EQ(MessagesJson(req, c.model), c.want) << c.name;
  }
}

// Fixes the whole body byte for byte: first with the default model and tools, then with the
// optional numbers set and no tools.
TEST(OpenAIRequest, GoldenBodyAndURL) {
  ChatRequest req;
  req.messages = {Message::UserText("hi")};
  // The second tool has an empty description, which must drop that key, while its schema {} must
  // still be sent as parameters.
  req.tools = {{"read_file", "Read", R"({"type":"object"})"}, {"list", "", R"({})"}};
  EXPECT_EQ(detail::OpenAIRequestBody(req, "gpt-default"),
            R"({"model":"gpt-default","messages":[{"role":"user","content":"hi"}],"tools":[)"
            R"({"type":"function","function":{"name":"read_file","description":"Read","parameters":{"type":"object"}}},)"
            R"({"type":"function","function":{"name":"list","parameters":{}}}],)"
            R"("stream":true,"stream_options":{"include_usage":true}})");
  // The same request goes on with its message kept. A model in the request wins over the default,
  // and the cleared tool list must remove the "tools" key rather than send an empty array.
  req.model = "mine";
  req.tools.clear();
  req.max_tokens = 50;
  // 0.25 is exact in binary, so its decimal text is not open to rounding.
  req.temperature = 0.25;
  EXPECT_EQ(detail::OpenAIRequestBody(req, "gpt-default"),
            R"({"model":"mine","messages":[{"role":"user","content":"hi"}],"max_tokens":50,"temperature":0.25,)"
            R"("stream":true,"stream_options":{"include_usage":true}})");

  EXPECT_EQ(detail::OpenAIChatURL(""), "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ(detail::OpenAIChatURL("http://localhost:11434/v1/"), "http://localhost:11434/v1/chat/completions");
  EXPECT_EQ(detail::OpenAIChatURL("http://h/v1///"), "http://h/v1/chat/completions");
  // The path is added before the query, and slashes are trimmed there: "d/?api-version" becomes
  // "d/chat/completions?api-version". Appending to the end of the string would put the path into
  // the query value.
  EXPECT_EQ(detail::OpenAIChatURL("https://x.example/openai/deployments/d/?api-version=2024-06-01"),
            "https://x.example/openai/deployments/d/chat/completions?api-version=2024-06-01");
  EXPECT_EQ(detail::OpenAIChatURL("http://h/v1#frag"), "http://h/v1/chat/completions#frag");
}

// The argument is pasted in as bare members, without outer braces, so that finish_reason can stand
// beside delta. The blank line at the end closes the event.
std::string Chunk(const std::string& delta_or_rest) {
  return "data: {\"id\":\"c\",\"choices\":[{\"index\":0," + delta_or_rest + "}]}\n\n";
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
  // The chunks name no model, so the one the request went out with remains.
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
  // By index the pieces join to {"y": + 2} for call 1 and {"x" + :1} for call 0. Index 1 is seen
  // first, so call b leads in the reply.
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
  // Ten events: the message start and end, two call starts, four argument pieces and two call
  // ends. The size is asserted first because the lines below index into the vector.
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(events[5], R"({"type":"tool_use.delta","text":"2}","id":"b"})");
  EXPECT_EQ(events[7], R"({"type":"tool_use.end","id":"b","name":"g","input":{"y":2}})");
  EXPECT_EQ(events[8], R"({"type":"tool_use.end","id":"a","name":"f","input":{"x":1}})");
}

// A broken schema must stop the call while the body is built. No reply is queued, and the empty
// request list shows that nothing reached the server. Bytes are counted from 1: in {nope the n
// could begin null, so the o at byte 3 is the first wrong one.
TEST(OpenAIProvider, InvalidToolSchemaSendsNothing) {
  FakeModelServer server;
  ChatRequest req;
  req.tools = {{"bad", "", "{nope"}};
  auto resp = NewOpenAI("", "m", server.URL("/v1"))->Chat(base::Context::Background(), req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "openai: marshal: tool \"bad\" input schema: invalid JSON at byte 3: unexpected 'o'");
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace velmar::provider
