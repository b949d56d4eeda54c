// What the real model services send and accept, one table per wire format:
// the request fields each model family takes, a history carried across a
// provider switch, and whole turns against replies the services really give
// (an error inside a 200 stream, a refusal, a stream cut short, a call
// streamed without an id).
#include <gtest/gtest.h>

#include "base/json.h"
#include "provider/anthropic.h"
#include "provider/openai.h"
#include "provider/provider_test_helpers.h"
#include "runtime/engine.h"
#include "runtime/turn_context.h"
#include "testsupport/fake_model_server.h"

namespace velmar::provider {
namespace {

using base::Json;
using runtime::ChatRequest;
using runtime::ContentBlock;
using runtime::Message;
using testing::SinkDrain;
using testsupport::FakeModelServer;
using testsupport::FakeReply;

// The role is a free string, so a "system" message can sit inside the history, which is how these
// tests write a compaction summary. Reasoning is left empty unless a case is about carrying it.
Message ServiceMsg(std::string role, std::vector<ContentBlock> blocks, std::string reasoning = "") {
  Message m;
  m.role = std::move(role);
  m.content = std::move(blocks);
  m.reasoning = std::move(reasoning);
  return m;
}

// A body that doesn't parse is recorded as a failure with its raw text, and an empty Json comes
// back so the caller can go on. EXPECT is needed here because a gtest ASSERT can't be used in a
// function that returns a value.
Json BodyOf(const testsupport::RecordedRequest& r) {
  auto parsed = base::ParseJson(r.body);
  EXPECT_TRUE(parsed.ok()) << r.body;
  return parsed.ok() ? *parsed : Json();
}

// Answers every call with its input.
class EchoTool : public runtime::Tool {
 public:
  // The input is echoed as raw text, not parsed and written again, so the result shows exactly
  // which argument string reached the tool: {"x":1} gives echo {"x":1}.
  base::Result<std::string> Execute(const base::Context&, const std::string& input) override {
    return "echo " + input;
  }
  // The name must match the one in the scripted tool calls, which ask for "echo".
  runtime::ToolSpec Spec() const override {
    return {"echo", "Says the input back", R"({"type":"object","properties":{"x":{"type":"integer"}}})"};
  }
  std::optional<runtime::Capability> Capability() const override { return runtime::CapRead; }
};

// What is left of a turn once its server and sink are gone. The summary is a Result that can hold
// a summary beside its error, so a failed turn can still be looked into. The size of requests is
// the number of model calls the turn made.
struct TurnOutcome {
  base::Result<runtime::TurnSummary> summary;
  std::vector<testsupport::RecordedRequest> requests;
  std::vector<std::string> events;
};

// One turn of the engine against the scripted replies.
TurnOutcome RunServiceTurn(const std::function<std::shared_ptr<runtime::Provider>(std::string url)>& make,
                           const std::string& path, std::vector<FakeReply> replies) {
  // Declared first so that it is destroyed last: the runtime holds a provider that points at this
  // server's URL.
  FakeModelServer server;
  // Replies are queued before the turn starts, one for each model call expected. A turn that runs
  // a tool needs two: the reply with the call, and the reply to its result.
  for (auto& r : replies) server.Enqueue(std::move(r));
  runtime::EngineOptions opts;
  opts.system_prompt = "You are terse.";
  auto rt = runtime::New(make(server.URL(path)), {std::make_shared<EchoTool>()}, nullptr, opts);
  SinkDrain drain;
  auto summary = rt->RunTurn(runtime::WithSink(base::Context::Background(), drain.sink), "look it up");
  // A braced list is evaluated from left to right, so the requests are read and then the drain is
  // finished, both after RunTurn has returned.
  return TurnOutcome{std::move(summary), server.Requests(), drain.Finish()};
}

// The argument is spliced in after "index":0, so it must be a list of JSON members without outer
// braces or a leading comma, such as "finish_reason":"stop". The blank line at the end closes the
// server-sent event.
std::string OpenAIChunk(const std::string& choice_rest) {
  return "data: {\"id\":\"c\",\"model\":\"gpt-4o\",\"choices\":[{\"index\":0," + choice_rest + "}]}\n\n";
}

// The fields each model family takes. The history carries a compaction
// summary and a tool round begun on DeepSeek, with its reasoning.
TEST(OpenAIServiceCases, RequestFieldsPerModelFamily) {
  // One request serves every row. Its model is left unset, so the name in the body has to come
  // from the one given to NewOpenAI.
  ChatRequest req;
  req.system = "sys";
  req.messages = {ServiceMsg("system", {ContentBlock::TextBlock("summary")}), Message::UserText("q"),
                  ServiceMsg("assistant", {ContentBlock::ToolUse("c1", "echo", R"({"x":1})")}, "thinking it over"),
                  ServiceMsg("user", {ContentBlock::ToolResult("c1", "echo 1", false)})};
  req.tools = {EchoTool().Spec()};
  req.max_tokens = 100;
  req.temperature = 0.5;

  // Each row gives the wire form expected for one model name. The instruction role takes three
  // values: "system", "developer", and "user" for o1-mini and o1-preview, which are also the two
  // rows where the tools are left out of the body. Dated names such as o1-2024-12-17 must be
  // treated like the plain one.
  struct Case {
    const char* model;
    const char* instruction_role;  // of the system text and the summary
    bool tools;
    const char* limit_key;
    bool temperature;
    bool reasoning;  // reasoning_content on the assistant message
  } cases[] = {
      {"gpt-4o", "system", true, "max_tokens", true, false},
      {"gpt-4o-mini", "system", true, "max_tokens", true, false},
      {"openchat-3.5", "system", true, "max_tokens", true, false},  // an "o", not the o-series
      {"o1", "developer", true, "max_completion_tokens", false, false},
      {"o1-2024-12-17", "developer", true, "max_completion_tokens", false, false},
      {"o3", "developer", true, "max_completion_tokens", false, false},
      {"o3-mini", "developer", true, "max_completion_tokens", false, false},
      {"o4-mini", "developer", true, "max_completion_tokens", false, false},
      {"o1-mini", "user", false, "max_completion_tokens", false, false},
      {"o1-preview", "user", false, "max_completion_tokens", false, false},
      {"deepseek-v4-pro", "system", true, "max_tokens", true, true},
      {"deepseek-chat", "system", true, "max_tokens", true, true},
      {"grok-4-1-fast-reasoning", "system", true, "max_tokens", true, false},
      {"gemini-2.0-flash", "system", true, "max_tokens", true, false},
      {"gemma-4-26b-a4b-it-8bit", "system", true, "max_tokens", true, false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message. A failed ASSERT leaves the whole test, so the rows after
    // it don't run.
    SCOPED_TRACE(c.model);
    FakeModelServer server;
    // One chunk with a finish reason and no [DONE] line; Chat is expected to take this as a
    // complete reply.
    server.Enqueue(FakeReply::Stream(OpenAIChunk(R"("delta":{"content":"ok"},"finish_reason":"stop")")));
    auto resp = NewOpenAI("sk-x", c.model, server.URL("/v1"))->Chat(base::Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    auto got = server.Requests();
    ASSERT_EQ(got.size(), 1u);
    Json body = BodyOf(got[0]);
    EXPECT_EQ(body["model"], c.model);
    const Json& messages = body["messages"];
    // The system text plus the four messages of the history. The size is asserted first because
    // the lines below index up to 4.
    ASSERT_EQ(messages.size(), 5u) << body.dump();
    EXPECT_EQ(messages[0]["role"], c.instruction_role);
    EXPECT_EQ(messages[0]["content"], "sys");
    // The summary stays a message of its own after the system text, in the same role; it is not
    // merged into it as the Anthropic format does before a user message.
    EXPECT_EQ(messages[1]["role"], c.instruction_role);
    EXPECT_EQ(messages[1]["content"], "summary");
    EXPECT_EQ(messages[2]["role"], "user");
    EXPECT_EQ(messages[3]["role"], "assistant");
    // The reasoning is in the history for every row, so this checks that the model name decides
    // whether it is sent.
    EXPECT_EQ(messages[3].contains("reasoning_content"), c.reasoning);
    EXPECT_EQ(messages[4]["tool_call_id"], "c1");
    EXPECT_EQ(body.contains("tools"), c.tools);
    EXPECT_EQ(body[c.limit_key], 100);
    // The two bools add up as integers: 1 means exactly one of the limit keys is present, neither
    // both nor none.
    EXPECT_EQ(body.contains("max_tokens") + body.contains("max_completion_tokens"), 1);
    EXPECT_EQ(body.contains("temperature"), c.temperature);
    EXPECT_EQ(body["stream"], true);
  }
}

TEST(OpenAIServiceCases, TurnOutcomes) {
  // A factory rather than a finished provider, because the URL is known only once RunServiceTurn
  // has created its server.
  auto make = [](std::string url) { return NewOpenAI("", "gpt-4o", std::move(url)); };
  const std::string done = "data: [DONE]\n\n";

  {
    SCOPED_TRACE("an error inside the stream fails the turn, as a failed reply would");
    // Text comes before the error and a regular [DONE] after it. Neither may turn the outcome into
    // a success.
    auto out = RunServiceTurn(make, "/v1",
                              {FakeReply::Stream(OpenAIChunk(R"("delta":{"content":"부분"})") +
                                                 R"(data: {"error":{"type":"server_error","message":"The server had an error"}})"
                                                 "\n\n" + done)});
    ASSERT_FALSE(out.summary.ok());
    // The message is built in layers: the engine's prefix with the index of the model call,
    // counted from 0, then the provider's prefix, then the service's error type and text.
    EXPECT_EQ(out.summary.error().Message(),
              "runtime: provider.Chat (iter 0): openai: stream error: server_error: The server had an error");
    // The failed turn still carries a summary, and the text streamed before the error must not
    // show up in it as an assistant message. The single request shows that the call was not tried
    // again.
    ASSERT_TRUE(out.summary.has_value());
    EXPECT_TRUE(out.summary->assistant_messages.empty());
    EXPECT_EQ(out.requests.size(), 1u);
  }
  {
    SCOPED_TRACE("an error of a server that sends only a message");
    auto out = RunServiceTurn(make, "/v1", {FakeReply::Stream(R"(data: {"error":{"message":"model overloaded"}})" "\n\n")});
    ASSERT_FALSE(out.summary.ok());
    // Without a type in the error, its part of the message is dropped along with its colon.
    EXPECT_EQ(out.summary.error().Message(), "runtime: provider.Chat (iter 0): openai: stream error: model overloaded");
  }
  {
    SCOPED_TRACE("a refusal is the answer: no corrective call follows");
    // The content is null and the text arrives in the refusal field. It has to end up as an
    // ordinary text block and as a text.delta event; otherwise the reply would look empty.
    auto out = RunServiceTurn(make, "/v1",
                              {FakeReply::Stream(OpenAIChunk(R"("delta":{"role":"assistant","content":null,"refusal":"I can't help with that."})") +
                                                 OpenAIChunk(R"("delta":{},"finish_reason":"stop")") + done)});
    ASSERT_TRUE(out.summary.ok()) << out.summary.error().Message();
    EXPECT_EQ(out.requests.size(), 1u);
    ASSERT_EQ(out.summary->assistant_messages.size(), 1u);
    EXPECT_EQ(out.summary->assistant_messages[0].content.at(0).text, "I can't help with that.");
    EXPECT_NE(std::find(out.events.begin(), out.events.end(), R"({"type":"text.delta","text":"I can't help with that."})"),
              out.events.end());
  }
  {
    SCOPED_TRACE("a call streamed without an id gets one, its result and events carry it");
    // The arguments come in two pieces that only the index 0 ties together: {"x": and 1} join to
    // {"x":1}. The finish reason tool_calls leads to the tool run and a second request, which the
    // second reply answers.
    auto out = RunServiceTurn(
        make, "/v1",
        {FakeReply::Stream(OpenAIChunk(R"("delta":{"tool_calls":[{"index":0,"type":"function","function":{"name":"echo","arguments":"{\"x\":"}}]})") +
                           OpenAIChunk(R"("delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]})") +
                           OpenAIChunk(R"("delta":{},"finish_reason":"tool_calls")") + done),
         FakeReply::Stream(OpenAIChunk(R"("delta":{"content":"done"},"finish_reason":"stop")") + done)});
    ASSERT_TRUE(out.summary.ok()) << out.summary.error().Message();
    ASSERT_EQ(out.requests.size(), 2u);
    ASSERT_EQ(out.summary->tool_calls.size(), 1u);
    // The id is made up during the turn, so it can't be written into the test. It is read once
    // from the assistant message, and the second request and the events are compared with it.
    const std::string id = out.summary->assistant_messages.at(0).content.at(0).id;
    EXPECT_TRUE(id.starts_with("call_")) << id;
    // "call_" takes 5 characters, so more than 10 in all means at least 6 characters follow the
    // prefix.
    EXPECT_GT(id.size(), 10u);
    Json second = BodyOf(out.requests[1]);
    const Json& messages = second["messages"];
    // System prompt, user question, assistant call and tool result, in that order.
    ASSERT_EQ(messages.size(), 4u) << second.dump();
    EXPECT_EQ(messages[2]["tool_calls"][0]["id"], id);
    EXPECT_EQ(messages[3]["role"], "tool");
    EXPECT_EQ(messages[3]["tool_call_id"], id);
    EXPECT_EQ(messages[3]["content"], R"(echo {"x":1})");
    // The input is expected in one delta holding the whole text, although the service sent it in
    // two pieces.
    const std::vector<std::string> tool_events = {
        R"({"type":"tool_use.start","id":")" + id + R"(","name":"echo"})",
        R"({"type":"tool_use.delta","text":"{\"x\":1}","id":")" + id + R"("})",
        R"({"type":"tool_use.end","id":")" + id + R"(","name":"echo","input":{"x":1}})",
        R"({"type":"tool_result","text":"echo {\"x\":1}","id":")" + id + R"("})",
    };
    std::vector<std::string> seen;
    for (const auto& e : out.events) {
      // The opening quote in the pattern picks out the tool_use and tool_result types and leaves
      // the text events aside. Comparing the whole list then also catches a missing, repeated or
      // misplaced event.
      if (e.find("\"tool_") != std::string::npos) seen.push_back(e);
    }
    EXPECT_EQ(seen, tool_events);
  }
  {
    SCOPED_TRACE("two calls without ids get two ids");
    FakeModelServer server;
    // Both calls arrive in one chunk, told apart by index 0 and 1. Chat is called directly,
    // without the engine, so no tool runs and one reply is enough.
    server.Enqueue(FakeReply::Stream(
        OpenAIChunk(R"("delta":{"tool_calls":[{"index":0,"function":{"name":"echo","arguments":"{}"}},{"index":1,"function":{"name":"echo","arguments":"{}"}}]})") +
        OpenAIChunk(R"("delta":{},"finish_reason":"tool_calls")")));
    auto resp = NewOpenAI("", "local", server.URL("/v1"))->Chat(base::Context::Background(), {});
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    ASSERT_EQ(resp->content.size(), 2u);
    EXPECT_FALSE(resp->content[0].id.empty());
    EXPECT_NE(resp->content[0].id, resp->content[1].id);
  }
}

// A session begun on one service and carried on at another sends only what
// the other defined.
TEST(OpenAIServiceCases, ProviderSwitchKeepsFieldsHome) {
  // Begun on DeepSeek (reasoning with its calls), then Anthropic (its tool
  // ids), carried on at gpt-4o.
  ChatRequest req;
  req.model = "gpt-4o";
  req.messages = {Message::UserText("q"),
                  ServiceMsg("assistant", {ContentBlock::ToolUse("call_1", "echo", "{}")}, "let me think"),
                  ServiceMsg("user", {ContentBlock::ToolResult("call_1", "ok", false)}),
                  ServiceMsg("assistant", {ContentBlock::TextBlock("a"), ContentBlock::ToolUse("toolu_2", "echo", "{}")}),
                  ServiceMsg("user", {ContentBlock::ToolResult("toolu_2", "ok", true)}), Message::UserText("again")};
  // The model set in the request is what counts here, not the "x" passed beside it: the same
  // history with the same "x" gives a different body once req.model changes.
  EXPECT_EQ(detail::OpenAIRequestBody(req, "x").find("reasoning_content"), std::string::npos);
  req.model = "deepseek-v4-flash";
  EXPECT_NE(detail::OpenAIRequestBody(req, "x").find(R"("reasoning_content":"let me think")"), std::string::npos);
  // The Messages API has no field for another service's reasoning either.
  EXPECT_EQ(detail::AnthropicRequestBody(req, "claude-sonnet-4-6").find("let me think"), std::string::npos);
}

// The data must be a single line, since a line break would end the field. The blank line closes
// the event.
std::string AnthropicEvent(const std::string& name, const std::string& data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}

// Where a leading summary goes depends on the message after it. Before a user message it is joined
// to the system text with a blank line, so "sys" and "summary" become "sys\n\nsummary". Before an
// assistant message it becomes a user message of its own, and the conversation still opens with
// the user.
TEST(AnthropicServiceCases, RequestShapes) {
  struct Case {
    const char* name;
    std::string system;
    std::vector<Message> history;
    std::string want_system;  // "" when the key is absent
    std::string want_messages;
  } cases[] = {
      {"summary folded into the system text before a user message", "sys",
       {ServiceMsg("system", {ContentBlock::TextBlock("summary")}), Message::UserText("q")}, "sys\n\nsummary",
       R"([{"role":"user","content":[{"type":"text","text":"q"}]}])"},
      // A running turn shortened between its rounds opens with a call: the
      // summary opens the conversation as the user's message.
      {"summary first when the tail opens with a call", "sys",
       {ServiceMsg("system", {ContentBlock::TextBlock("summary")}),
        ServiceMsg("assistant", {ContentBlock::ToolUse("t1", "echo", "{}")}),
        ServiceMsg("user", {ContentBlock::ToolResult("t1", "ok", false)})},
       "sys",
       R"([{"role":"user","content":[{"type":"text","text":"summary"}]},)"
       R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"echo","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}])"},
      {"summary first without a system text", "",
       {ServiceMsg("system", {ContentBlock::TextBlock("summary")}),
        ServiceMsg("assistant", {ContentBlock::TextBlock("so far")})},
       "",
       R"([{"role":"user","content":[{"type":"text","text":"summary"}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"so far"}]}])"},
      // Carried over from an OpenAI-compatible service: its reasoning stays home.
      {"reasoning of another service", "",
       {Message::UserText("q"), ServiceMsg("assistant", {ContentBlock::ToolUse("call_9", "echo", "{}")}, "hmm"),
        ServiceMsg("user", {ContentBlock::ToolResult("call_9", "ok", false)})},
       "",
       R"([{"role":"user","content":[{"type":"text","text":"q"}]},)"
       R"({"role":"assistant","content":[{"type":"tool_use","id":"call_9","name":"echo","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_9","content":"ok"}]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRequest req;
    req.system = c.system;
    req.messages = c.history;
    req.tools = {EchoTool().Spec()};
    FakeModelServer server;
    // The shortest stream used here: only the closing event, with no content. These cases look at
    // the request, so the reply just has to be accepted.
    server.Enqueue(FakeReply::Stream(AnthropicEvent("message_stop", "{}")));
    auto resp = NewAnthropic("sk-ant", "claude-sonnet-4-6", server.URL("/v1/messages"))->Chat(base::Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    ASSERT_EQ(server.Requests().size(), 1u);
    const std::string body = server.Requests()[0].body;
    // The body on the wire is the one AnthropicRequestBody builds, so a test that calls that
    // function directly also speaks for what Chat sends.
    EXPECT_EQ(body, detail::AnthropicRequestBody(req, "claude-sonnet-4-6"));
    auto parsed = base::ParseJson(body);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->contains("system") ? (*parsed)["system"].get<std::string>() : "", c.want_system);
    // Takes the value of "messages" as the raw text that was sent, so key order and spacing are
    // compared too. If the key is absent, the string stays empty and the comparison fails.
    auto members = base::RawObjectMembers(body);
    ASSERT_TRUE(members.ok());
    std::string messages;
    for (const auto& m : *members) {
      if (m.key == "messages") messages = std::string(m.value);
    }
    EXPECT_EQ(messages, c.want_messages);
  }
}

TEST(AnthropicServiceCases, TurnOutcomes) {
  auto make = [](std::string url) { return NewAnthropic("sk-ant", "claude-sonnet-4-6", std::move(url)); };
  const std::string start = AnthropicEvent("message_start", R"({"type":"message_start","message":{"id":"msg_1","model":"claude-sonnet-4-6","usage":{"input_tokens":9,"output_tokens":1}}})");
  // The text block is opened and given one delta but never closed, so a stream ending here stops
  // in the middle of the reply.
  const std::string text_block = AnthropicEvent("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
                                 AnthropicEvent("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"부분 답"}})");
  {
    SCOPED_TRACE("a stream that ends before message_stop gives the reply so far");
    auto out = RunServiceTurn(make, "/v1/messages", {FakeReply::Stream(start + text_block)});
    ASSERT_TRUE(out.summary.ok()) << out.summary.error().Message();
    EXPECT_EQ(out.requests.size(), 1u);
    ASSERT_EQ(out.summary->assistant_messages.size(), 1u);
    EXPECT_EQ(out.summary->assistant_messages[0].content.at(0).text, "부분 답");
    // The count comes from message_start, so it is known even when the stream is cut short.
    EXPECT_EQ(out.summary->usage.input_tokens, 9);
    // The turn succeeds, yet no message.end event is sent, because the stream never reached its
    // message_stop.
    EXPECT_EQ(std::count(out.events.begin(), out.events.end(), R"({"type":"message.end"})"), 0);
  }
  {
    SCOPED_TRACE("a stream cut inside a call's input fails: half a call is not run");
    // The input stops at {"x": and can't be parsed. Text cut short is still usable as an answer,
    // but a call with half its input is not, so this turn fails where the one above succeeds.
    auto out = RunServiceTurn(
        make, "/v1/messages",
        {FakeReply::Stream(start +
                           AnthropicEvent("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"echo","input":{}}})") +
                           AnthropicEvent("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"x\":"}})"))});
    ASSERT_FALSE(out.summary.ok());
    EXPECT_EQ(out.summary.error().Message(),
              "runtime: provider.Chat (iter 0): anthropic: tool_use[0] input is not valid JSON: unexpected end of JSON input");
  }
  {
    SCOPED_TRACE("an error event fails the turn");
    // The same partial text as in the first case, now followed by an error event: the error
    // decides the outcome, and the text before it does not save the turn.
    auto out = RunServiceTurn(
        make, "/v1/messages",
        {FakeReply::Stream(start + text_block +
                           AnthropicEvent("error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"))});
    ASSERT_FALSE(out.summary.ok());
    EXPECT_EQ(out.summary.error().Message(), "runtime: provider.Chat (iter 0): anthropic: stream error: overloaded_error: Overloaded");
  }
}

}  // namespace
}  // namespace velmar::provider
