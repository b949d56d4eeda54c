/*
 * Checks the trace builders and their text helpers. The larger tests compare the whole JSON form
 * of a trace, which pins the order of layers, the measured sizes and the omitted keys together, so
 * a change in the JSON writers can fail them too. The smaller ones cover disabled tracing, preview
 * limits, block rendering and tool schemas that are not valid JSON. A shared tool conversation and
 * tool list feed the native cases.
 */
#include "runtime/message_trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "runtime/json_forms.h"
#include "runtime/turn_context.h"

namespace velmar::runtime {
namespace {

std::string TraceRepeat(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Three messages of different shape: one text block, a text block with a tool call, and one tool
// result answering call t1. Their segments are typed "text", "message" and "tool_result". The last
// user message is the tool result, so that becomes the current input.
std::vector<Message> ToolLoop() {
  Message call;
  call.role = "assistant";
  call.content.push_back(ContentBlock::TextBlock("OK"));
  call.content.push_back(ContentBlock::ToolUse("t1", "read", "{\"p\":\"a.go\"}"));
  Message result;
  result.role = "user";
  result.content.push_back(ContentBlock::ToolResult("t1", "package main", false));
  return {Message::UserText("Read the file please"), call, result};
}

const std::vector<ToolSpec> kTools = {{"read", "Reads a file", "{\"type\":\"object\"}"}};

// With a limit of 10 characters, the 16-byte system prompt shows 10 and reports 6 bytes left out,
// and counts 16 / 4 + 1 = 5 tokens. The Korean context is 10 bytes but only 4 characters, so its
// preview is complete. The current_input segment has the same sizes as message[2], whose text it
// repeats.
TEST(MessageTraceTest, GoldenNativeTraceWithRawTexts) {
  auto trace = BuildNativeMessageTrace({true, true, 10}, "anthropic", "claude-x", "You are helpful.", "팀 규칙",
                                       ToolLoop(), kTools, 1024);
  ASSERT_TRUE(trace.has_value());
  EXPECT_EQ(ToJson(*trace),
            R"json({"kind":"native_chat_request","provider":"anthropic","model":"claude-x","preview_chars":10,"raw_stored":true,"raw":"{\"model\":\"claude-x\",\"system\":\"You are helpful.\",\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"Read the file please\"}]},{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"OK\"},{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"read\",\"input\":{\"p\":\"a.go\"}}]},{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"t1\",\"content\":\"package main\"}]}],\"tools\":[{\"name\":\"read\",\"description\":\"Reads a file\",\"input_schema\":{\"type\":\"object\"}}],\"max_tokens\":1024}","segments":[{"layer":"system_prompt","type":"text","tokens":5,"bytes":16,"preview":"You are he\n...[truncated 6 bytes]","raw":"You are helpful."},{"layer":"brain_context","role":"system","type":"text","tokens":3,"bytes":10,"preview":"팀 규칙","raw":"팀 규칙"},{"layer":"message[0]","role":"user","type":"text","tokens":6,"bytes":20,"preview":"Read the f\n...[truncated 10 bytes]","raw":"Read the file please"},{"layer":"message[1]","role":"assistant","type":"message","tokens":8,"bytes":30,"preview":"OK[tool_us\n...[truncated 20 bytes]","raw":"OK[tool_use:read] {\"p\":\"a.go\"}"},{"layer":"message[2]","role":"user","type":"tool_result","tokens":11,"bytes":41,"preview":"[tool_resu\n...[truncated 31 bytes]","raw":"[tool_result:t1 error=false] package main"},{"layer":"tools","role":"system","type":"tool_schema","tokens":20,"bytes":79,"preview":"[{\"name\":\"\n...[truncated 69 bytes]","raw":"[{\"name\":\"read\",\"description\":\"Reads a file\",\"input_schema\":{\"type\":\"object\"}}]"},{"layer":"current_input","role":"user","type":"text","tokens":11,"bytes":41,"preview":"[tool_resu\n...[truncated 31 bytes]","raw":"[tool_result:t1 error=false] package main"}]})json");
}

// A default-built configuration and one read from an empty context both count as disabled, so
// tracing has to be switched on explicitly.
TEST(MessageTraceTest, DisabledBuildsNothing) {
  EXPECT_FALSE(BuildNativeMessageTrace({false, true, 100}, "p", "m", "s", "", ToolLoop(), kTools, 1).has_value());
  EXPECT_FALSE(BuildCLIMessageTrace({}, "codex", "stdin", "", "", "input", "").has_value());
  auto from_empty_ctx = MessageTraceConfigFromContext(base::Context::Background());
  EXPECT_FALSE(BuildCLIMessageTrace(from_empty_ctx, "codex", "stdin", "", "", "input", "").has_value());
}

// A preview size of 0 is normalised to 800. The empty system prompt still gets a segment with zero
// counts but no preview key, and the empty tool list adds no segment.
TEST(MessageTraceTest, WithoutRawNoRawKeyAndEmptySystemStillTraced) {
  std::vector<Message> messages = {Message::UserText("hi")};
  auto trace = BuildNativeMessageTrace({true, false, 0}, "openai", "gpt", "", "", messages, {}, 10);
  ASSERT_TRUE(trace.has_value());
  EXPECT_EQ(ToJson(*trace),
            R"json({"kind":"native_chat_request","provider":"openai","model":"gpt","preview_chars":800,"segments":[{"layer":"system_prompt","type":"text","tokens":0,"bytes":0},{"layer":"message[0]","role":"user","type":"text","tokens":1,"bytes":2,"preview":"hi"},{"layer":"current_input","role":"user","type":"text","tokens":1,"bytes":2,"preview":"hi"}]})json");
  // Too large a preview size is lowered to 6000 instead of being refused.
  auto wide = BuildNativeMessageTrace({true, false, 10000}, "openai", "gpt", "", "", messages, {}, 10);
  EXPECT_EQ(wide->preview_chars, 6000);
}

TEST(MessageTraceTest, PreviewBoundaries) {
  struct Case {
    std::string text;
    int64_t limit;
    std::string want;
  };
  // The Korean rows show that the limit counts characters while the note counts bytes: 100
  // syllables left out are 300 bytes. Exactly 800 characters fit, so no note is added.
  std::vector<Case> cases = {
      {TraceRepeat("a", 1000), 800, TraceRepeat("a", 800) + "\n...[truncated 200 bytes]"},
      {TraceRepeat("가", 900), 800, TraceRepeat("가", 800) + "\n...[truncated 300 bytes]"},
      {TraceRepeat("가", 800), 800, TraceRepeat("가", 800)},
      {"", 800, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PreviewTraceText(c.text, c.limit), c.want) << c.text.size();
  EXPECT_EQ(EstimateTraceTokens(""), 0);
  EXPECT_EQ(EstimateTraceTokens("abc"), 1);
  EXPECT_EQ(EstimateTraceTokens("abcd"), 2);
}

TEST(MessageTraceTest, MessageTextRendersEveryBlock) {
  Message m;
  m.role = "user";
  m.content.push_back(ContentBlock::ToolResult("a", "boom", true));
  // Only the type is set. The renderer has no form of its own for it, so the word "image" lands
  // between the neighbouring texts without spaces.
  m.content.push_back(ContentBlock{"image"});
  m.content.push_back(ContentBlock::TextBlock("tail"));
  EXPECT_EQ(MessageTextForTrace(m), "[tool_result:a error=true] boomimagetail");
}

// All optional layers are given, which fixes their order ahead of current_input and stdin. At a
// limit of 5, "brain" and "do it" fit exactly and get no note, while the 12 bytes of "context
// full" leave 7 out.
TEST(MessageTraceTest, CLITraceLayers) {
  auto trace = BuildCLIMessageTrace({true, true, 5}, "codex", "whole stdin text", "hand-off", "brain", "do it",
                                    "context full");
  ASSERT_TRUE(trace.has_value());
  EXPECT_EQ(ToJson(*trace),
            R"json({"kind":"cli_stdin_request","provider":"codex","preview_chars":5,"raw_stored":true,"raw":"whole stdin text","segments":[{"layer":"rotation_reason","role":"system","type":"metadata","tokens":4,"bytes":12,"preview":"conte\n...[truncated 7 bytes]","raw":"context full"},{"layer":"handoff","role":"system","type":"text","tokens":3,"bytes":8,"preview":"hand-\n...[truncated 3 bytes]","raw":"hand-off"},{"layer":"brain_context","role":"system","type":"text","tokens":2,"bytes":5,"preview":"brain","raw":"brain"},{"layer":"current_input","role":"user","type":"text","tokens":2,"bytes":5,"preview":"do it","raw":"do it"},{"layer":"stdin","role":"user","type":"text","tokens":5,"bytes":16,"preview":"whole\n...[truncated 11 bytes]","raw":"whole stdin text"}]})json");
  // With every text empty, only the two unconditional layers remain.
  auto bare = BuildCLIMessageTrace({true, false, 0}, "claude", "", "", "", "", "");
  ASSERT_EQ(bare->segments.size(), 2u);
  EXPECT_EQ(bare->segments[0].layer, "current_input");
  EXPECT_EQ(bare->segments[1].layer, "stdin");
}

// One bad schema empties both the raw request and the tools text, yet the trace is still returned.
// Without a brain context the segments are system prompt, message[0] and tools, which puts tools
// at index 2.
TEST(MessageTraceTest, InvalidRawSchemaLeavesTextsEmpty) {
  std::vector<ToolSpec> tools = {{"bad", "", "{not json"}};
  auto trace = BuildNativeMessageTrace({true, true, 0}, "p", "m", "s", "", {Message::UserText("x")}, tools, 1);
  ASSERT_TRUE(trace.has_value());
  EXPECT_EQ(trace->raw, "");
  EXPECT_EQ(trace->segments.at(2).layer, "tools");
  EXPECT_EQ(trace->segments.at(2).bytes, 0);
}

}  // namespace
}  // namespace velmar::runtime
