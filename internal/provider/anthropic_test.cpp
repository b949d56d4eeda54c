/*
 * Compares request bodies byte for byte with the expected JSON, and checks that a broken tool
 * schema stops a call before anything reaches the server. The body cases call AnthropicRequestBody
 * directly and need no network; the schema case runs Chat against a fake model server and looks at
 * the requests it recorded.
 */
#include "provider/anthropic.h"

#include <gtest/gtest.h>

#include "testsupport/fake_model_server.h"

namespace velmar::provider {
namespace {

using runtime::ChatRequest;
using runtime::ContentBlock;
using runtime::Message;
using testsupport::FakeModelServer;

// Builds messages with any role and block list, including the empty and system ones that the tests
// need.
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
  // Source, creation time and reasoning are set although the expected body has none of them: the
  // exact comparison then proves that they are not sent.
  user.source = "web";
  user.created_at = 123;
  Message assistant = Msg("assistant", {ContentBlock::TextBlock(""), ContentBlock::TextBlock("ok"),
                                        ContentBlock::ToolUse("t1", "read_file", R"({"path":"a"})")});
  assistant.reasoning = "hmm";
  assistant.created_at = 124;
  // Six messages go in and five come out, since the empty assistant reply disappears. The
  // "glob_search" call has empty input and must appear with "input":{}.
  full.messages = {user, assistant,
                   Msg("user", {ContentBlock::ToolResult("t1", "data", true), ContentBlock::TextBlock("")}),
                   Msg("assistant", {ContentBlock::TextBlock("")}),  // an empty reply saved in the session
                   Msg("assistant", {ContentBlock::ToolUse("t2", "glob_search", "")}), Message::UserText("next")};
  full.tools = {{"read_file", "Read", R"({"type":"object"})"}};

  ChatRequest summary;
  summary.model = "m1";
  // The first message that goes out is the user's, so the summary is expected in "system" and not
  // as a message of its own.
  summary.messages = {Msg("system", {ContentBlock::TextBlock("summary")}), Message::UserText("q")};
  summary.max_tokens = 100;
  summary.temperature = 0.5;

  ChatRequest summary_and_system = summary;
  summary_and_system.system = "sys";

  // The service refuses text blocks of white space alone: a blank reply kept
  // in the session (and the corrective call after it) must not send one.
  ChatRequest blank;
  blank.system = "sys";
  // Covers several kinds of white space, among them the ideographic space U+3000. The tool result
  // holding one blank must survive, because only text blocks are dropped for being blank.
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
    // The default model shows up only in the cases whose request names none; "m1" wins in the two
    // summary cases.
    EXPECT_EQ(detail::AnthropicRequestBody(c.req, "claude-default"), c.want) << c.name;
  }
}

TEST(AnthropicProvider, InvalidToolSchemaSendsNothing) {
  FakeModelServer server;
  ChatRequest broken_schema;
  // The first schema is valid and the second is cut off, so the error has to name the tool "bad".
  broken_schema.tools = {{"ok", "", R"({"type":"object"})"}, {"bad", "", R"({"type":)"}};
  auto schema = NewAnthropic("k", "m", server.URL("/v1/messages"))->Chat(base::Context::Background(), broken_schema);
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(schema.error().Message(), "anthropic: marshal request: tool \"bad\" input schema: unexpected end of JSON input");
  // The error alone would not show when the check ran; an empty request list proves that it came
  // before sending.
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace velmar::provider
