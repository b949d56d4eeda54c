// The wire contracts every streamed model provider keeps, written once and run
// for each provider's row. A new provider adds a <Name>WireRow() below (how to
// build it, its key header, its fixtures and the events and texts they give)
// and appends it to WireRows(); its wire-specific cases stay in its own file.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>

#include "base/utf8.h"
#include "provider/anthropic.h"
#include "provider/openai.h"
#include "provider/provider_test_helpers.h"
#include "testsupport/fake_model_server.h"
#include "testsupport/testsupport.h"

namespace velmar::provider {
namespace {

using runtime::ChatRequest;
using runtime::Message;
using testing::SinkDrain;
using testing::Testdata;
using testsupport::FakeModelServer;
using testsupport::FakeReply;
using testsupport::ReadFixture;

// A recorded stream and what it must give.
struct WireStreamCase {
  const char* fixture;              // file in testdata/
  // Compared as a whole and in order, so an additional event fails as much as a lost one.
  std::vector<std::string> events;  // live events, as compact JSON
  std::string response;             // the assembled reply, as compact JSON
};

// A reply the call must fail on, and the error text it must give.
struct WireFailureCase {
  // Printed with a failed check, since the cases share one loop.
  const char* name;
  FakeReply reply;
  // With a star, the text before it must begin the message and the text after it must end it.
  // "openai: sse: *" has nothing after the star, so just the beginning is fixed.
  std::string want;  // whole text, or "<start>*<end>"
  // When set: every live event that went out before the failure.
  std::optional<std::vector<std::string>> events = std::nullopt;
};

// Holds as data whatever differs between providers, so the shared tests ask the row and contain no
// provider's name as a condition. Rows are copied into gtest's parameter list, so the functions in
// them must own what they capture.
struct ProviderWireRow {
  std::string name;           // the test name's suffix
  std::string provider_name;  // Name(), and the start of every error text
  // The provider with this key, calling endpoint.
  std::function<std::shared_ptr<runtime::Provider>(std::string key, std::string endpoint)> make;
  std::string key;            // a key the service accepts
  // The two paths differ in meaning by provider. Anthropic's endpoint is the full address and must
  // arrive unchanged with its query; OpenAI's is a base, so "/v1/" must arrive as
  // "/v1/chat/completions".
  std::string endpoint_path;  // the endpoint given, on the fake server
  std::string request_path;   // where the request must arrive
  // Compared as text with the lower-case names in the header test and quoted in the expected error
  // for a bad key, so the case matters.
  std::string key_header;     // lower case
  std::string key_value_prefix;  // before the key in its header
  std::vector<std::pair<std::string, std::string>> fixed_headers;  // sent on every call
  // Selects the branch of the keyless test: a text means that the call must fail before anything
  // is sent, an empty one that it must succeed.
  std::string keyless_error;  // the error of a call without a key; "" when it goes out without the header
  std::function<std::string(const ChatRequest&)> request_body;  // as it must be sent

  // Must not be empty: the header, key, thread count and cancel tests all replay streams[0].
  std::vector<WireStreamCase> streams;  // the first is a plain text reply
  // Tied to the recorded bytes of that fixture, so check it again when the fixture changes. Too
  // small a value leaves the cancel test waiting for an event that does not come.
  size_t cancel_hang_after = 0;         // bytes of streams[0] after which at least one live event went out
  // A reply whose one text piece is wire_text, a JSON string as it is on the wire.
  std::function<std::string(const std::string& wire_text)> text_stream;
  std::string tool_input_stream;         // tool inputs with invalid text in them
  // One entry per content block of the reply, in order; the test also compares the two counts.
  std::vector<std::string> tool_inputs;  // how they read
  std::vector<WireFailureCase> failures;  // beyond the shared HTTP ones
};

// Failure output names the row, not the bytes of its functions.
void PrintTo(const ProviderWireRow& row, std::ostream* os) { *os << row.name; }

// Appends whole phrases until the length is reached, then cuts to exactly the given number of
// bytes, so the caller can rely on the size.
std::string WireHtml(size_t bytes) {
  std::string out = "<html><body>";
  while (out.size() < bytes) out += "bad gateway ";
  out.resize(bytes);
  return out;
}

// One Anthropic event whose data is written as given (raw bytes included).
std::string WireAnthropicEvent(const std::string& name, const std::string& data) {
  // The blank line at the end is what completes a server-sent event; without it the data would run
  // on into the next one.
  return "event: " + name + "\ndata: " + data + "\n\n";
}

// Builds the Anthropic row. Its endpoint is custom and has a query, and a call without a key is an
// error.
ProviderWireRow AnthropicWireRow() {
  ProviderWireRow row;
  row.name = "Anthropic";
  row.provider_name = "anthropic";
  // The default model here must be the one used in request_body below, because requests in the
  // suite name no model and the two bodies are compared.
  row.make = [](std::string key, std::string endpoint) {
    return NewAnthropic(std::move(key), "claude-default", std::move(endpoint));
  };
  row.key = "sk-test";
  row.endpoint_path = "/custom/messages?beta=1";
  row.request_path = "/custom/messages?beta=1";
  row.key_header = "x-api-key";
  row.fixed_headers = {{"anthropic-version", "2023-06-01"}};
  row.keyless_error = "anthropic: ANTHROPIC_API_KEY not set";
  // The expected body comes from the provider's own builder. The suite thus checks that the body
  // arrives unaltered, not that its form is right.
  row.request_body = [](const ChatRequest& req) { return detail::AnthropicRequestBody(req, "claude-default"); };

  // In the second stream the two pieces join to {"path": "a.txt", "n": 1.50}. The end event and
  // the reply carry it without the spaces, but 1.50 keeps its final zero, so numbers must not pass
  // through a floating-point value. "Let me look." is in the reply although no text.delta is
  // expected for it, and toolu_2 gets its input without a delta.
  row.streams = {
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
  row.cancel_hang_after = 500;  // after the first delta

  const std::string start = WireAnthropicEvent("message_start", R"({"message":{"id":"m","model":"x"}})");
  const std::string stop = WireAnthropicEvent("message_stop", "{}");
  // Captures copies of start and stop, because the function is called long after these locals are
  // gone. wire_text is pasted in without escaping and must bring its own quotes.
  row.text_stream = [start, stop](const std::string& wire_text) {
    return start +
           WireAnthropicEvent("content_block_start", R"({"index":0,"content_block":{"type":"text","text":""}})") +
           WireAnthropicEvent("content_block_delta",
                              R"({"index":0,"delta":{"type":"text_delta","text":)" + wire_text + "}}") +
           stop;
  };
  // Tool input is JSON inside JSON: in the start event's input and in the pieces.
  row.tool_input_stream =
      start +
      WireAnthropicEvent("content_block_start",
                         R"({"index":0,"content_block":{"type":"tool_use","id":"t","name":"n","input":{"s":"\udfff"}}})") +
      WireAnthropicEvent("content_block_start",
                         R"({"index":1,"content_block":{"type":"tool_use","id":"u","name":"n","input":{}}})") +
      WireAnthropicEvent(
          "content_block_delta",
          "{\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"k\\\": \\\"\\\\ud800\xff\\\"}\"}}") +
      WireAnthropicEvent("content_block_stop", R"({"index":1})") + stop;
  row.tool_inputs = {R"({"s":"\ufffd"})", "{\"k\":\"\\ufffd\uFFFD\"}"};

  auto stream_of = [](std::string body) { return FakeReply::Stream(std::move(body)); };
  // Opens a message and one tool block whose input is still empty. The two cases that use it add a
  // bad piece, one with a block stop and one without.
  const std::string tool_start =
      "event: message_start\ndata: {\"message\":{\"id\":\"m\",\"model\":\"x\"}}\n\n"
      "event: content_block_start\ndata: {\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t\",\"name\":\"n\",\"input\":{}}}\n\n";
  FakeReply dropped = stream_of(ReadFixture(Testdata("anthropic_text.sse")));
  // The connection ends after 400 bytes of a good recording, so the failure comes from the
  // transport and not from the content.
  dropped.drop_after = 400;
  // Bytes in the JSON errors count from 1: in {oops the o at byte 2 is wrong, and in nope the n
  // could begin null, so byte 2 is wrong there too. The input that is never stopped shows that
  // inputs are also checked when the message ends. Where events are listed, neither an end of the
  // tool call nor an end of the message may follow the bad input. Index 99999999999 does not fit
  // in 32 bits and must be refused, not wrapped.
  row.failures = {
      {"401 envelope",
       FakeReply::Json(401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"),
       "anthropic: 401 authentication_error: invalid x-api-key"},
      {"stream error event",
       stream_of("event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n"),
       "anthropic: stream error: overloaded_error: Overloaded"},
      {"tool input not JSON",
       stream_of(tool_start +
                 "event: content_block_delta\ndata: {\"index\":0,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"a\\\":\"}}\n\n"
                 "event: content_block_stop\ndata: {\"index\":0}\n\nevent: message_stop\ndata: {}\n\n"),
       "anthropic: tool_use[0] input is not valid JSON: unexpected end of JSON input",
       std::vector<std::string>{R"({"type":"message.start"})", R"({"type":"tool_use.start","id":"t","name":"n"})",
                                R"({"type":"tool_use.delta","text":"{\"a\":","id":"t"})"}},
      {"tool input not JSON and never stopped",
       stream_of(tool_start +
                 "event: content_block_delta\ndata: {\"index\":0,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"nope\"}}\n\n"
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
      {"connection dropped", dropped, "anthropic: sse: *"},
      {"block index out of range", stream_of("event: content_block_delta\ndata: {\"index\":99999999999}\n\n"),
       "anthropic: sse: block index 99999999999 out of range"},
  };
  return row;
}

// One chunk of choice 0; delta_or_rest is written into the choice as given.
std::string WireOpenAIChunk(const std::string& delta_or_rest) {
  // The argument is a list of members without outer braces, such as
  // "delta":{},"finish_reason":"stop", which lets a case set the finish reason or leave it out.
  return "data: {\"id\":\"c\",\"choices\":[{\"index\":0," + delta_or_rest + "}]}\n\n";
}

// Builds the OpenAI row. Unlike Anthropic's, it accepts an empty key and has no fixed headers, so
// the loop over those does nothing for it.
ProviderWireRow OpenAIWireRow() {
  ProviderWireRow row;
  row.name = "OpenAI";
  row.provider_name = "openai";
  row.make = [](std::string key, std::string endpoint) {
    return NewOpenAI(std::move(key), "gpt-default", std::move(endpoint));
  };
  row.key = "sk-abc";
  // The slash at the end is deliberate: the request path must not contain a double slash.
  row.endpoint_path = "/v1/";
  row.request_path = "/v1/chat/completions";
  row.key_header = "authorization";
  row.key_value_prefix = "Bearer ";
  row.keyless_error = "";  // local servers are called without a key
  // Uses the same default model as make above, for the same comparison of bodies.
  row.request_body = [](const ChatRequest& req) { return detail::OpenAIRequestBody(req, "gpt-default"); };

  // The stop reasons expected here are the same words as in the Anthropic row, end_turn and
  // tool_use. In the second stream the one live piece of call_a is the tail th": "a.txt"}, yet its
  // end event holds the whole {"path":"a.txt"}: the head must be kept although no delta showed it.
  // call_b has no piece and reads as {}. The thinking text goes to "reasoning" and not into
  // content.
  row.streams = {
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
  row.cancel_hang_after = 300;  // after the first delta

  // The second chunk is needed because a stream with neither a finish reason nor [DONE] counts as
  // cut off and fails the call.
  row.text_stream = [](const std::string& wire_text) {
    return WireOpenAIChunk(R"("delta":{"content":)" + wire_text + "}") +
           WireOpenAIChunk(R"("delta":{},"finish_reason":"stop")");
  };
  // Arguments are JSON inside JSON.
  row.tool_input_stream =
      WireOpenAIChunk(R"("delta":{"tool_calls":[{"index":0,"id":"k","function":{"name":"f","arguments":"{\"s\":\"\\ud800\"}"}}]})") +
      WireOpenAIChunk(R"("delta":{},"finish_reason":"tool_calls")");
  row.tool_inputs = {R"({"s":"\ufffd"})"};

  FakeReply dropped = FakeReply::Stream(ReadFixture(Testdata("openai_text.sse")));
  // The same byte count as cancel_hang_after, but here the connection is dropped, whereas the
  // cancel test leaves it open and silent.
  dropped.drop_after = 300;
  // The bad arguments use index 3 for the only call, which shows that the error names the index
  // from the wire and not the position in the reply, which would be 0. The error also repeats the
  // raw text {"a" after raw=. For {nope the error is at byte 3, since the brace is byte 1 and n
  // could begin null.
  row.failures = {
      {"401 envelope",
       FakeReply::Json(401, R"({"error":{"message":"Incorrect API key","type":"invalid_request_error","code":"invalid_api_key"}})"),
       "openai: 401 invalid_request_error: Incorrect API key"},
      // The start and the pieces went out; no end event follows a failed call.
      {"arguments not JSON",
       FakeReply::Stream(WireOpenAIChunk(R"("delta":{"tool_calls":[{"index":3,"id":"k","function":{"name":"f","arguments":"{\"a\""}}]})") +
                         "data: [DONE]\n\n"),
       "openai: tool_calls[3] arguments not valid JSON: unexpected end of JSON input (raw={\"a\")",
       std::vector<std::string>{R"({"type":"message.start"})", R"({"type":"tool_use.start","id":"k","name":"f"})",
                                R"({"type":"tool_use.delta","text":"{\"a\"","id":"k"})"}},
      {"no finish reason and no [DONE]", FakeReply::Stream(WireOpenAIChunk(R"("delta":{"content":"partial"})")),
       "openai: sse: unexpected end of stream"},
      {"chunk not JSON", FakeReply::Stream("data: {nope\n\n"), "openai: parse chunk: invalid JSON at byte 3: unexpected 'o'"},
      {"chunk not an object", FakeReply::Stream("data: 7\n\n"), "openai: parse chunk: chunk is not a JSON object"},
      {"member of the wrong type", FakeReply::Stream(WireOpenAIChunk(R"("delta":{"content":["x"]})")),
       "openai: parse chunk: \"content\" is an array, not a string"},
      {"choices not a list", FakeReply::Stream(R"(data: {"choices":{}})" "\n\n"), "openai: parse chunk: choices is not a list"},
      {"connection dropped", dropped, "openai: sse: *"},
  };
  return row;
}

// The order here is the order in which gtest runs the rows. A new row gets every TEST_P below
// without further changes.
std::vector<ProviderWireRow> WireRows() { return {AnthropicWireRow(), OpenAIWireRow()}; }

// Gives each shared test its row and a provider that already points at the test's fake server.
class ProviderWire : public ::testing::TestWithParam<ProviderWireRow> {
 protected:
  const ProviderWireRow& Row() const { return GetParam(); }
  std::shared_ptr<runtime::Provider> NewProvider(const FakeModelServer& server, std::string key) const {
    // The server must exist before the provider, because the endpoint is built from its address.
    return Row().make(std::move(key), server.URL(Row().endpoint_path));
  }
  std::shared_ptr<runtime::Provider> NewProvider(const FakeModelServer& server) const {
    return NewProvider(server, Row().key);
  }
  // The error texts of non-200 replies are the same for every provider but
  // for the name in front.
  std::vector<WireFailureCase> HttpFailures() const {
    // These cases are made per provider because the name is part of the whole text that is
    // compared.
    const std::string& p = Row().provider_name;
    // 1000 bytes is well over the 256 that the error may show. The cut falls after 12 bytes of
    // tags, 20 whole phrases of 12 and "bad ", so the expected text has a space before the dots:
    // the cut text is not trimmed again.
    const std::string html = WireHtml(1000);
    std::string korean;
    // The character takes three bytes, so the text has 600. A cut at 256 would fall one byte into
    // the 86th character; it must move back to 255, which is 85 whole ones. The spaces around the
    // body are trimmed before the count.
    for (int i = 0; i < 200; ++i) korean += "가";
    // An error envelope without a message cannot give the "type: message" form, so the body itself
    // is shown after the status.
    return {
        {"502 html", FakeReply::Html(502, html), p + ": http 502: " + html.substr(0, 256) + "..."},
        {"502 cut on a character", FakeReply::Html(502, "  " + korean + "\n"),
         p + ": http 502: " + korean.substr(0, 255) + "..."},
        {"envelope without message", FakeReply::Json(529, R"({"type":"error","error":{"type":"overloaded_error"}})"),
         p + R"(: http 529: {"type":"error","error":{"type":"overloaded_error"}})"},
        {"short plain body", FakeReply::Html(503, "  busy \n"), p + ": http 503: busy"},
    };
  }
};

// Checks one complete request as it arrived: method, path, headers and body.
TEST_P(ProviderWire, SendsHeadersToTheWholeEndpoint) {
  FakeModelServer server;
  // The reply has to be queued before the call, since Chat does not return until it has read the
  // stream.
  server.Enqueue(FakeReply::Stream(ReadFixture(Testdata(Row().streams[0].fixture))));
  auto p = NewProvider(server);
  ChatRequest req;
  req.messages = {Message::UserText("hi")};
  auto resp = p->Chat(base::Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  auto got = server.Requests();
  // Exactly one request, so a successful call was not sent twice. It also guards the indexing
  // below.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, Row().request_path);
  EXPECT_EQ(got[0].Header(Row().key_header), Row().key_value_prefix + Row().key);
  for (const char* other : {"x-api-key", "authorization"}) {
    // Compares contents, not pointers, because key_header is a std::string. A provider must not
    // send its key in the other one's header.
    if (other != Row().key_header) {
      EXPECT_FALSE(got[0].HasHeader(other)) << other;
    }
  }
  for (const auto& [name, value] : Row().fixed_headers) EXPECT_EQ(got[0].Header(name), value) << name;
  EXPECT_EQ(got[0].Header("content-type"), "application/json");
  EXPECT_EQ(got[0].Header("accept"), "text/event-stream");
  EXPECT_EQ(got[0].body, Row().request_body(req));
  EXPECT_EQ(p->Name(), Row().provider_name);
}

// Two calls with unusual keys: an empty one, whose result depends on the row, and one that cannot
// stand in a header, which must fail for every row.
TEST_P(ProviderWire, KeyHeaderOnlyWithAValidKey) {
  ChatRequest req;
  req.messages = {Message::UserText("hi")};
  {
    SCOPED_TRACE("no key");
    FakeModelServer server;
    server.Enqueue(FakeReply::Stream(ReadFixture(Testdata(Row().streams[0].fixture))));
    auto resp = NewProvider(server, "")->Chat(base::Context::Background(), req);
    if (!Row().keyless_error.empty()) {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().Message(), Row().keyless_error);
      // The error must come before the network is used, although a good reply was waiting.
      EXPECT_TRUE(server.Requests().empty());
    } else {
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      auto got = server.Requests();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].path, Row().request_path);
      // The header must be absent altogether; "Bearer " with nothing behind it would fail here.
      EXPECT_FALSE(got[0].HasHeader(Row().key_header));
      EXPECT_EQ(got[0].Header("content-type"), "application/json");
      EXPECT_EQ(got[0].Header("accept"), "text/event-stream");
      EXPECT_EQ(got[0].body, Row().request_body(req));
    }
  }
  {
    SCOPED_TRACE("key with a line break");
    FakeModelServer server;
    // Written as it is, the line break would end the key header and begin a second one. No reply
    // is queued because the call has to fail while the request is being built. The expected error
    // names the header but does not show the key.
    auto resp = NewProvider(server, "k\r\nX-Evil: 1")->Chat(base::Context::Background(), req);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Message(),
              Row().provider_name + ": build request: invalid header field value for \"" + Row().key_header + "\"");
    EXPECT_TRUE(server.Requests().empty());
  }
}

TEST_P(ProviderWire, ManyCallsLeaveNoThreadsBehind) {
  // Each call has a deadline; no call may leave a thread of its own behind.
  ChatRequest req;
  req.messages = {Message::UserText("hi")};
  // Queues one reply and uses it up at once, so the calls do not depend on each other. An ASSERT
  // in here leaves just the lambda, not the test.
  auto call = [&](FakeModelServer& server, runtime::Provider& p) {
    server.Enqueue(FakeReply::Stream(ReadFixture(Testdata(Row().streams[0].fixture))));
    // A context with a deadline is the point of the test: waiting for it must not cost a thread
    // per call. One minute is long enough not to run out during a call.
    auto timeout = base::WithTimeout(base::Context::Background(), std::chrono::minutes(1));
    auto resp = p.Chat(timeout.ctx, req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
  };
  {
    // The first call may start the process's timer thread. This server joins
    // its threads when it goes, so the count below holds no connection's.
    FakeModelServer warm_up;
    // The temporary provider lives until the end of this statement, which covers the call.
    call(warm_up, *NewProvider(warm_up));
  }
  FakeModelServer server;
  auto p = NewProvider(server);
  // Counted after the server and the provider exist, so threads that they keep are on both sides
  // of the comparison.
  const size_t before = testsupport::ProcessThreadCount();
  // Fifty calls make even a leak of one thread per call plain against the count before.
  for (int i = 0; i < 50; ++i) call(server, *p);
  // Connection threads of the fake server are in the process's count too, so they must finish
  // before it means anything.
  ASSERT_TRUE(server.WaitForIdle());
  // The server's last connection thread may still be on its way out once
  // its connection is closed.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::ProcessThreadCount() == before; },
                                     std::chrono::seconds(20), "the thread count before the calls"))
      << testsupport::ProcessThreadCount() << " threads, " << before << " before the calls";
}

// The way in which bytes are split or lines are ended must not change the events or the reply.
TEST_P(ProviderWire, StreamEventsOverWriteSizesAndLineEnds) {
  for (const auto& c : Row().streams) {
    // Small writes split lines, events and characters at awkward places: with size 1, each
    // three-byte Korean letter in the fixtures is written in three parts. With both line ends this
    // makes six runs per stream.
    for (size_t write_size : {size_t{1}, size_t{7}, size_t{0}}) {
      for (bool crlf : {false, true}) {
        SCOPED_TRACE(std::string(c.fixture) + " write=" + std::to_string(write_size) + (crlf ? " crlf" : " lf"));
        FakeModelServer server;
        FakeReply reply = FakeReply::Stream(ReadFixture(Testdata(c.fixture)));
        reply.write_size = write_size;
        reply.crlf = crlf;
        server.Enqueue(reply);
        auto p = NewProvider(server);
        // New for each run, because Finish closes the sink for good.
        SinkDrain drain;
        ChatRequest req;
        req.messages = {Message::UserText("hi")};
        req.stream_sink = drain.sink;
        auto resp = p->Chat(base::Context::Background(), req);
        ASSERT_TRUE(resp.ok()) << resp.error().Message();
        // Finish is called after Chat has returned. It closes the sink and joins the reader, so
        // the list is complete when it is compared.
        EXPECT_EQ(drain.Finish(), c.events);
        EXPECT_EQ(runtime::ToJson(*resp), c.response);
      }
    }
  }
}

// A full sink must make the call wait; dropping or merging events would change the list.
TEST_P(ProviderWire, SlowSinkReaderLosesNothing) {
  for (const auto& c : Row().streams) {
    SCOPED_TRACE(c.fixture);
    FakeModelServer server;
    server.Enqueue(FakeReply::Stream(ReadFixture(Testdata(c.fixture))));
    auto p = NewProvider(server);
    // Room for one event and a pause of 2 ms after each one read. The longer fixtures give eight
    // or nine events, so the stream gets ahead of the reader and the sink fills.
    SinkDrain drain(1, std::chrono::milliseconds(2));
    ChatRequest req;
    req.stream_sink = drain.sink;
    auto resp = p->Chat(base::Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(drain.Finish(), c.events);
    EXPECT_EQ(runtime::ToJson(*resp), c.response);
  }
}

// Broken text from a model must not fail the call: the bad part is replaced and the rest is kept.
TEST_P(ProviderWire, InvalidTextBecomesReplacementCharacters) {
  struct Case {
    const char* name;
    std::string wire_text;  // the text piece as it is on the wire
    std::string want;
  } cases[] = {
      {"invalid byte", "\"a\xff" "b\"", "a\uFFFD" "b"},
      {"cut character", "\"\xea\xb0\"", "\uFFFD\uFFFD"},
      {"lone high surrogate", R"("x\ud800y")", "x\uFFFDy"},
      {"lone high surrogate in upper case", R"("\uD800!")", "\uFFFD!"},
      {"lone low surrogate", R"("\udc00")", "\uFFFD"},
      {"pair kept", R"("\ud83d\ude00")", "\U0001F600"},
  };
  for (const Case& c : cases) {
    FakeModelServer server;
    server.Enqueue(FakeReply::Stream(Row().text_stream(c.wire_text)));
    auto resp = NewProvider(server)->Chat(base::Context::Background(), ChatRequest{});
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().Message();
    ASSERT_EQ(resp->content.size(), 1u) << c.name;
    EXPECT_EQ(resp->content[0].text, c.want) << c.name;
  }

  // Tool input is JSON inside JSON: a lone surrogate escape in it reads the same way.
  FakeModelServer server;
  server.Enqueue(FakeReply::Stream(Row().tool_input_stream));
  auto resp = NewProvider(server)->Chat(base::Context::Background(), ChatRequest{});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  // Also protects the loop below, which reads content[i] for each expected input.
  ASSERT_EQ(resp->content.size(), Row().tool_inputs.size());
  for (size_t i = 0; i < Row().tool_inputs.size(); ++i) {
    EXPECT_EQ(resp->content[i].input, Row().tool_inputs[i]) << "tool input " << i;
  }
}

// For each bad reply the call must return an error with the agreed text and no reply, even if part
// of the stream had arrived.
TEST_P(ProviderWire, FailuresAndTheirTexts) {
  std::vector<WireFailureCase> cases = HttpFailures();
  // The shared HTTP cases run first, followed by the provider's own.
  cases.insert(cases.end(), Row().failures.begin(), Row().failures.end());
  for (const auto& c : cases) {
    FakeModelServer server;
    server.Enqueue(c.reply);
    auto p = NewProvider(server);
    // Declared inside the loop: its destructor closes the sink and joins the reader even for a
    // case that lists no events.
    SinkDrain drain;
    ChatRequest req;
    req.stream_sink = drain.sink;
    auto resp = p->Chat(base::Context::Background(), req);
    ASSERT_FALSE(resp.ok()) << c.name;
    EXPECT_FALSE(resp.has_value()) << c.name;
    const std::string& msg = resp.error().Message();
    // Error texts can quote the server's body, and a cut inside a character would show up here.
    EXPECT_TRUE(base::ValidUTF8(msg)) << c.name;
    size_t star = c.want.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(msg, c.want) << c.name;
    } else {
      // rfind with position 0 tries just the start of the message, so a result of 0 means that it
      // begins with this text.
      EXPECT_EQ(msg.rfind(c.want.substr(0, star), 0), 0u) << c.name << ": " << msg;
      std::string tail = c.want.substr(star + 1);
      // The length check comes first because the subtraction is unsigned and would wrap around for
      // a message shorter than the tail.
      EXPECT_TRUE(msg.size() >= tail.size() && msg.compare(msg.size() - tail.size(), tail.size(), tail) == 0)
          << c.name << ": " << msg;
    }
    // An unset list means that the case says nothing about events; an empty list would demand that
    // there were none.
    if (c.events) {
      EXPECT_EQ(drain.Finish(), *c.events) << c.name;
    }
  }
}

// The server stops in the middle of a reply and keeps the connection open, so nothing but the
// cancellation can end the call promptly.
TEST_P(ProviderWire, CancelMidStreamReturnsPromptly) {
  FakeModelServer server;
  FakeReply reply = FakeReply::Stream(ReadFixture(Testdata(Row().streams[0].fixture)));
  reply.hang_after = Row().cancel_hang_after;
  server.Enqueue(reply);
  auto p = NewProvider(server);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  SinkDrain drain;
  ChatRequest req;
  req.stream_sink = drain.sink;
  base::TimePoint cancelled_at;
  // Needs a thread of its own because Chat blocks this one. cancel is captured with an initializer
  // since C++17 does not let a lambda capture a structured binding by its plain name.
  std::thread canceller([&server, &drain, &cancelled_at, cancel = cancel] {
    // Both waits are needed: the first shows that the server sends no more, the second that the
    // call is already reading the body. Cancelling earlier could hit the connection phase and give
    // a different error text.
    ASSERT_TRUE(server.WaitForHang());
    ASSERT_TRUE(drain.WaitForEvents(1));  // the stream is being read
    cancelled_at = base::Clock::now();
    cancel();
  });
  auto resp = p->Chat(ctx, req);
  // Taken before the join, so the time the canceller needs to finish is not counted.
  auto returned_at = base::Clock::now();
  // Must come before cancelled_at is read: the other thread writes it without a lock, and the join
  // makes that write visible here.
  canceller.join();
  ASSERT_FALSE(resp.ok());
  // The error has to remain recognizable as a cancellation although the provider's name and "sse:"
  // were put in front of its text.
  EXPECT_TRUE(resp.error().Is(base::kErrCanceled));
  EXPECT_EQ(resp.error().Message(), Row().provider_name + ": sse: context canceled");
  EXPECT_LT(returned_at - cancelled_at, std::chrono::seconds(10));
  auto events = drain.Finish();
  // Asserted because front() on an empty vector is undefined. Events sent before the cancellation
  // stay with the reader.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), R"({"type":"message.start"})");
}

// The last argument names the tests after the row, such as .../OpenAI instead of .../1. gtest
// requires these names to be unique and allows no spaces or dashes in them, which binds the name
// field of new rows.
INSTANTIATE_TEST_SUITE_P(Providers, ProviderWire, ::testing::ValuesIn(WireRows()),
                         [](const ::testing::TestParamInfo<ProviderWireRow>& info) { return info.param.name; });

}  // namespace
}  // namespace velmar::provider
