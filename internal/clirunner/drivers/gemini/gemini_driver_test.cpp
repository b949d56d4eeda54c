/*
 * Checks the gemini driver without running the program: commands are built from option tables, and
 * hand-written JSON lines stand in for its output. The same kinds of lines go through ParseStream
 * as one joined text and through StreamLine one at a time, with a sink collecting the live events.
 * The live tests reuse one driver across their lines because the open-message state has to carry
 * over from line to line.
 */
#include "clirunner/drivers/gemini/gemini_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/stream.h"

namespace velmar::clirunner::gemini {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;

// Prefixes the arguments that every command starts with, so a table row lists just what its
// options add, in the order the driver appends them.
std::vector<std::string> GeminiArgv(std::vector<std::string> tail) {
  std::vector<std::string> out = {"gemini", "--output-format", "stream-json", "--approval-mode", "yolo"};
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Any path but /i.md fails, so no row depends on a real file. The trailing newline is deliberate:
// the expected prompt "be brief\n\nrules" shows that it is gone after composing and that a blank
// line separates the two parts.
base::Result<std::string> FakeGeminiInstructions(const std::string& path) {
  if (path == "/i.md") return std::string("rules\n");
  return base::Error::New("open " + path + ": permission denied");
}

// Each row is a full argv compared element by element, so the order of the flags is part of what
// is checked.
TEST(GeminiDriver, BuildCommandArgvAndEnvironmentTable) {
  struct Case {
    const char* name;
    CommandOptions opts;
    std::vector<std::string> argv;
    std::string trust;  // the GEMINI_CLI_TRUST_WORKSPACE entry
  };
  const std::vector<Case> cases = {
      {"bare", {}, GeminiArgv({}), "GEMINI_CLI_TRUST_WORKSPACE=true"},
      {"prompt from prompt and file",
       {.system_prompt = "be brief", .instructions_file = "/i.md"},
       GeminiArgv({"--prompt", "be brief\n\nrules"}),
       "GEMINI_CLI_TRUST_WORKSPACE=true"},
      {"resumed: no prompt",
       {.session_id = "latest", .system_prompt = "be brief"},
       GeminiArgv({"--resume", "latest"}),
       "GEMINI_CLI_TRUST_WORKSPACE=true"},
      {"folders and the one allowed MCP server",
       {.skills_dir = "/s", .work_dir = "/w", .mcp_server_name = "velmar"},
       GeminiArgv(
           {"--include-directories", "/s", "--include-directories", "/w", "--allowed-mcp-server-names", "velmar"}),
       "GEMINI_CLI_TRUST_WORKSPACE=true"},
      {"an extra entry wins over the trust default",
       {.env = {{"GEMINI_CLI_TRUST_WORKSPACE", "false"}}},
       GeminiArgv({}),
       "GEMINI_CLI_TRUST_WORKSPACE=false"},
  };
  auto driver = Driver::New(FakeGeminiInstructions);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd = driver->BuildCommand(c.opts);
    EXPECT_THAT(cmd.argv, ElementsAreArray(c.argv));
    // Must stop the test here, because the lines below dereference the optional.
    ASSERT_TRUE(cmd.env.has_value());
    EXPECT_THAT(*cmd.env, Contains(c.trust));
    // Contains would also pass if the default "true" stood beside the caller's "false"; counting
    // the entries shows that one replaced the other.
    EXPECT_EQ(std::count_if(cmd.env->begin(), cmd.env->end(),
                            [](const std::string& kv) { return kv.starts_with("GEMINI_CLI_TRUST_WORKSPACE="); }),
              1);
  }
}

// Rows give the output lines and the session id, text and stop reason that one parse must yield;
// the failing parse is checked after the loop because it has no result to compare.
TEST(GeminiDriver, ParseStreamTable) {
  const std::string init = R"({"type":"init","session_id":"1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"})";
  // Content is pasted into the JSON unescaped, so it must not contain quotes, backslashes or line
  // breaks.
  auto msg = [](const char* content, bool delta) {
    return std::string(R"({"type":"message","role":"assistant","content":")") + content +
           "\",\"delta\":" + (delta ? "true" : "false") + "}";
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string session_id;
    std::string text;  // "" = no message
    std::string stop_reason;
  };
  const std::vector<Case> cases = {
      {"deltas join, a whole message after them starts a line",
       {init, R"({"type":"message","role":"user","content":"hi"})", msg("Hel", true), msg("lo", true),
        msg("World", false), R"({"type":"result","status":"success"})"},
       "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d",
       "Hello\nWorld",
       "end_turn"},
      {"a result that is not a success",
       {init, msg("x", false), R"({"type":"result","status":"error"})"},
       "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d",
       "x",
       "error"},
      {"an error line", {msg("x", false), R"({"type":"error","message":"quota"})"}, "", "x", "error"},
      {"init only", {init, "not json"}, "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", "", "end_turn"},
      {"a session id outside init is not taken",
       {R"({"type":"result","session_id":"x"})", msg("y", true)},
       "",
       "y",
       "end_turn"},
  };
  auto driver = Driver::New();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    for (const auto& l : c.lines) out += l + "\n";
    auto parsed = driver->ParseStream(out);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    EXPECT_EQ(parsed->session_id, c.session_id);
    if (c.text.empty()) {
      EXPECT_TRUE(parsed->assistant_messages.empty());
    } else {
      ASSERT_EQ(parsed->assistant_messages.size(), 1u);
      // One block, even for the row with three messages: without a tool call between them, texts
      // are joined and not stored separately.
      ASSERT_EQ(parsed->assistant_messages[0].content.size(), 1u);
      EXPECT_EQ(parsed->assistant_messages[0].content[0].text, c.text);
    }
    EXPECT_EQ(parsed->stop_reason, c.stop_reason);
  }
  // A successful result with neither session id nor text is still an error. The input also lacks a
  // final newline, unlike the rows above.
  auto none = driver->ParseStream(R"({"type":"result","status":"success"})");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "gemini returned no events");
}

// A tool call between two texts: the texts stay two segments around the
// tool call, live and parsed.
TEST(GeminiDriver, ToolCallsSplitTheTextAndAreToolEvents) {
  // Both texts are deltas, so no whole message closes them: the split has to come from the tool
  // call alone. The tool_result line must add neither a block nor an event.
  const std::vector<std::string> lines = {
      R"({"type":"init","session_id":"1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d","model":"gemini-2.5-pro"})",
      R"({"type":"message","role":"assistant","content":"파일을 쓰겠습니다.","delta":true})",
      R"({"type":"tool_use","tool_name":"write_file","tool_id":"write_file-1","parameters":{"file_path":"a.md","content":"x"}})",
      R"({"type":"tool_result","tool_id":"write_file-1","status":"success","output":"ok"})",
      R"({"type":"message","role":"assistant","content":"완료: a.md","delta":true})",
      R"({"type":"result","status":"success","stats":{"total_tokens":5}})",
  };
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  auto parsed = Driver::New()->ParseStream(out);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  ASSERT_EQ(parsed->assistant_messages.size(), 1u);
  const auto& blocks = parsed->assistant_messages[0].content;
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].text, "파일을 쓰겠습니다.");
  EXPECT_EQ(blocks[1].type, runtime::kBlockToolUse);
  EXPECT_EQ(blocks[1].id, "write_file-1");
  EXPECT_EQ(blocks[1].name, "write_file");
  // The parameters are kept as JSON text with their keys in the order they came, not re-sorted.
  EXPECT_EQ(blocks[1].input, R"({"file_path":"a.md","content":"x"})");
  EXPECT_EQ(blocks[2].text, "완료: a.md");

  // Second half: the same lines go through the live path, on a driver of its own with no message
  // open.
  auto driver = Driver::New();
  auto sink = runtime::NewSink();
  base::Context ctx;
  for (const auto& l : lines) (void)driver->StreamLine(ctx, l, sink);
  std::vector<std::string> events;
  while (auto e = sink->TryPop()) events.push_back(e->type + (e->name.empty() ? "" : " " + e->name));
  // Three start and end pairs: text, tool call, text. The tool call triggers the first
  // message.end, and the result line triggers the last one, since a delta leaves its message open.
  EXPECT_THAT(events, ElementsAreArray({"message.start", "text.delta", "message.end", "message.start",
                                        "tool_use.start write_file", "tool_use.end write_file", "message.end",
                                        "message.start", "text.delta", "message.end"}));
}

// Empties the sink while reading it, so a second call in the same test sees just the events sent
// since the first.
std::vector<std::string> GeminiEvents(const runtime::Sink& sink) {
  std::vector<std::string> out;
  while (auto e = sink->TryPop()) out.push_back(e->text.empty() ? e->type : e->type + " " + e->text);
  return out;
}

TEST(GeminiDriver, StreamLineDeltasInOneMessage) {
  auto driver = Driver::New();
  auto sink = runtime::NewSink();
  base::Context ctx;
  // The third line has no delta key and so counts as a whole message: its text joins the open
  // message and then closes it. The user line is not streamed.
  const std::vector<std::string> lines = {
      R"({"type":"message","role":"assistant","content":"Hel","delta":true})",
      R"({"type":"message","role":"assistant","content":"lo","delta":true})",
      R"({"type":"message","role":"assistant","content":"World"})",
      R"({"type":"message","role":"user","content":"ignored"})",
  };
  std::vector<bool> sent;
  for (const auto& l : lines) sent.push_back(driver->StreamLine(ctx, l, sink));
  EXPECT_THAT(sent, ElementsAreArray({true, true, true, false}));
  EXPECT_THAT(GeminiEvents(sink), ElementsAreArray({"message.start", "text.delta Hel", "text.delta lo",
                                                    "text.delta World", "message.end"}));

  // A turn that ended without a result leaves its message open; the next
  // result or error line closes it.
  EXPECT_TRUE(driver->StreamLine(ctx, lines[0], sink));
  // The init line leaves the message open, the error line closes it, and the result line finds
  // nothing left to close. That is why a single message.end is expected, although two closing
  // lines were sent.
  EXPECT_FALSE(driver->StreamLine(ctx, R"({"type":"init","session_id":"latest"})", sink));
  EXPECT_FALSE(driver->StreamLine(ctx, R"({"type":"error","message":"x"})", sink));
  EXPECT_FALSE(driver->StreamLine(ctx, R"({"type":"result","status":"success"})", sink));
  EXPECT_THAT(GeminiEvents(sink), ElementsAreArray({"message.start", "text.delta Hel", "message.end"}));
}

}  // namespace
}  // namespace velmar::clirunner::gemini
