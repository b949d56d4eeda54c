/*
 * Checks how the claude driver turns options into an argument list, a finished output into
 * messages, and single lines into live events. Results are flattened into short strings, so that a
 * table row can state a whole outcome and a failure prints readably. ParseStream and StreamLine
 * are fed raw events built by the same helper, and one tool call stream runs through both. The
 * live tests feed a driver line by line in order, because what StreamLine sends for a line depends
 * on the lines before it.
 */
#include "clirunner/drivers/claude/claude_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/stream.h"

namespace velmar::clirunner::claude {
namespace {

using ::testing::ElementsAreArray;

// The fixed start of the expected command lines. The rows below state only what follows it, so a
// change to the driver's fixed flags is mirrored here once.
const std::vector<std::string> kClaudeBase = {"claude",
                                              "--print",
                                              "--output-format",
                                              "stream-json",
                                              "--verbose",
                                              "--include-partial-messages",
                                              "--dangerously-skip-permissions"};

// Appends to a copy, so the shared base stays intact for the next row. An empty tail gives the
// base alone, as the bare row expects.
std::vector<std::string> ClaudeArgv(std::vector<std::string> tail) {
  std::vector<std::string> out = kClaudeBase;
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Compares argument lists in full and in order, so a misplaced or surplus flag fails just like a
// missing one.
TEST(ClaudeDriver, BuildCommandArgvTable) {
  const std::string sid = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
  struct Case {
    const char* name;
    CommandOptions opts;
    std::vector<std::string> argv;
  };
  // The last row fixes the order when several options meet: resume first, then the folders, then
  // the MCP config. Its prompt "p" appears nowhere in the expected arguments, because a session id
  // is set.
  const std::vector<Case> cases = {
      {"bare", {}, ClaudeArgv({})},
      {"fresh with prompt and instructions file",
       {.system_prompt = "be brief", .instructions_file = "/tmp/i.md"},
       ClaudeArgv({"--system-prompt", "be brief", "--append-system-prompt-file", "/tmp/i.md"})},
      {"resumed turns carry neither prompt nor instructions",
       {.session_id = sid, .system_prompt = "be brief", .instructions_file = "/tmp/i.md"},
       ClaudeArgv({"--resume", sid})},
      {"skills and work folders",
       {.skills_dir = "/s", .work_dir = "/w"},
       ClaudeArgv({"--add-dir", "/s", "--add-dir", "/w"})},
      {"work folder equal to the skills folder once",
       {.skills_dir = "/s", .work_dir = "/s"},
       ClaudeArgv({"--add-dir", "/s"})},
      {"MCP config",
       {.mcp_config_file = "/tmp/m.json"},
       ClaudeArgv({"--mcp-config", "/tmp/m.json", "--strict-mcp-config"})},
      {"everything resumed",
       {.session_id = sid, .system_prompt = "p", .skills_dir = "/s", .work_dir = "/w", .mcp_config_file = "/m"},
       ClaudeArgv(
           {"--resume", sid, "--add-dir", "/s", "--add-dir", "/w", "--mcp-config", "/m", "--strict-mcp-config"})},
  };
  // One driver builds all rows, so a "--resume" kept from an earlier row would show up in the
  // folder rows after it.
  auto driver = Driver::New();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd = driver->BuildCommand(c.opts);
    EXPECT_THAT(cmd.argv, ElementsAreArray(c.argv));
    // The work folder is also the directory the process starts in. When it equals the skills
    // folder its own --add-dir is dropped, but the directory must still be "/s".
    EXPECT_EQ(cmd.dir, c.opts.work_dir);
  }
  // Standard input and the environment do not show in the argument list, so they are checked apart
  // from the table.
  CommandOptions with_stdin{.stdin_data = "turn text", .env = {{"FAKE_MARK", "1"}}};
  Command cmd = driver->BuildCommand(with_stdin);
  EXPECT_EQ(cmd.stdin_data, "turn text");
  // An assertion, since the next line dereferences the optional. Contains leaves room for other
  // entries in the environment.
  ASSERT_TRUE(cmd.env.has_value());
  EXPECT_THAT(*cmd.env, ::testing::Contains("FAKE_MARK=1"));
}

// Gives a session id but no message. The id equals the one in Wrapped and in the tables, so
// expectations hold whichever line the driver takes it from.
const char kInit[] = R"({"type":"system","subtype":"init","session_id":"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b"})";

// Ends each line with a newline, the last one too; an empty entry becomes a blank line, which the
// row of skipped lines relies on.
std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view l : lines) out.append(l).push_back('\n');
  return out;
}

// Pastes the event in as text, so it must be valid JSON itself. The wrapper carries the session
// id, which is why the tool call stream yields one without an init line.
std::string Wrapped(std::string_view event) {
  return std::string(R"({"type":"stream_event","session_id":"0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b","event":)") +
         std::string(event) + "}";
}

// The blocks of a message as "type:text" / "tool_use:id name input".
std::vector<std::string> BlockTexts(const std::vector<runtime::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    for (const auto& b : m.content) {
      if (b.type == runtime::kBlockToolUse) {
        // The input is compared as text, so spacing and number spelling count: 1.50 must not come
        // back as 1.5.
        out.push_back("tool_use:" + b.id + " " + b.name + " " + b.input);
      } else {
        out.push_back(b.type + ":" + b.text);
      }
    }
    // Closes each message, so two messages of one block differ from one message of two. No
    // messages at all give an empty list.
    out.push_back("|");
  }
  return out;
}

// The input JSON is cut in two: {"command": and  "ls"} are not valid alone and parse only when
// joined in order. The space before "ls" is gone from the expected input, as the joined text is
// compacted.
const std::vector<std::string> kToolDeltaStream = {
    Wrapped(R"({"type":"message_start","message":{"role":"assistant"}})"),
    Wrapped(
        R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"tu_1","name":"Bash","input":{}}})"),
    Wrapped(
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"command\":"}})"),
    Wrapped(
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":" \"ls\"}"}})"),
    Wrapped(R"({"type":"content_block_stop","index":0})"),
    Wrapped(R"({"type":"message_stop"})"),
};

// Gives ParseStream, as one text, the lines that the last test feeds to StreamLine one at a time.
std::string ToolDeltaOutput() {
  std::string out;
  for (const auto& l : kToolDeltaStream) out += l + "\n";
  return out;
}

TEST(ClaudeDriver, ParseStreamTable) {
  struct Case {
    const char* name;
    std::string output;
    std::string session_id;
    std::vector<std::string> blocks;
    std::string stop_reason;
  };
  const std::string sid = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
  // In the first row the text arrives three times, as deltas, as an assistant line and as the
  // result, yet one "text:Hello" is expected; the thinking block is left out. The second row has
  // no message or block start, so the deltas alone must create the block. A result's text becomes
  // a message only in rows that hold no other.
  const std::vector<Case> cases = {
      {"partial messages and the whole message: the assistant line wins",
       Lines(
           {kInit, Wrapped(R"({"type":"message_start","message":{}})"),
            Wrapped(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
            Wrapped(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})"),
            Wrapped(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})"),
            Wrapped(R"({"type":"message_stop"})"),
            R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"Hello"},{"type":"tool_use","id":"t1","name":"Read","input":{"path": "a", "n": 1.50}}]}})",
            R"({"type":"result","result":"Hello"})"}),
       sid,
       {"text:Hello", "tool_use:t1 Read {\"path\":\"a\",\"n\":1.50}", "|"},
       "end_turn"},
      {"partial messages alone build the message",
       Lines({kInit, Wrapped(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})"),
              Wrapped(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})")}),
       sid,
       {"text:Hello", "|"},
       "end_turn"},
      // claude 2.x: one assistant line per content block, sharing the
      // message id; a new id is a new message.
      {"assistant lines of one message id are one message",
       Lines({kInit,
              R"({"type":"assistant","message":{"id":"msg_1","role":"assistant","content":[{"type":"text","text":"Let me look."}]}})",
              R"({"type":"assistant","message":{"id":"msg_1","role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})",
              R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a"}]}})",
              R"({"type":"assistant","message":{"id":"msg_2","role":"assistant","content":[{"type":"text","text":"Done."}]}})",
              R"({"type":"result","result":"Done."})"}),
       sid,
       {"text:Let me look.", "tool_use:t1 Bash {\"command\":\"ls\"}", "|", "text:Done.", "|"},
       "end_turn"},
      {"result only", Lines({R"({"type":"result","result":"Done."})"}), "", {"text:Done.", "|"}, "end_turn"},
      {"result with is_error",
       Lines({R"({"type":"result","is_error":true,"result":"boom"})"}),
       "",
       {"text:boom", "|"},
       "error"},
      {"init only", Lines({kInit}), sid, {}, "end_turn"},
      {"tool input deltas joined",
       ToolDeltaOutput(),
       sid,
       {"tool_use:tu_1 Bash {\"command\":\"ls\"}", "|"},
       "end_turn"},
      {"lines that are not JSON or of another type are skipped",
       Lines({"not json", R"({"type":42})", "", kInit, R"([1,2])", R"({"type":"result","result":"ok"})"}),
       sid,
       {"text:ok", "|"},
       "end_turn"},
  };
  // Shared by all rows, so text left over from one output would turn up in the blocks of the next.
  auto driver = Driver::New();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = driver->ParseStream(c.output);
    // Stops here on a failure, because the lines below read the parsed value.
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    EXPECT_EQ(parsed->session_id, c.session_id);
    EXPECT_THAT(BlockTexts(parsed->assistant_messages), ElementsAreArray(c.blocks));
    // "end_turn" is also expected where no result line came, as in the init row; only the is_error
    // result gives "error".
    EXPECT_EQ(parsed->stop_reason, c.stop_reason);
  }
  // The third input is readable JSON of a known type, but without a session id or a message it
  // counts as no events.
  for (const char* empty : {"", "warming up\n", "{\"type\":\"system\"}\n"}) {
    auto parsed = driver->ParseStream(empty);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().Message(), "claude returned no events");
  }
}

// Pops until the sink is empty, so a test can check a second turn apart from the first. Empty
// fields are left out, and an event's name is not shown at all.
std::vector<std::string> DrainEvents(const runtime::Sink& sink) {
  std::vector<std::string> out;
  while (auto e = sink->TryPop()) {
    std::string s = e->type;
    if (!e->text.empty()) s += " " + e->text;
    if (!e->id.empty()) s += " id=" + e->id;
    if (!e->input.empty()) s += " input=" + e->input;
    out.push_back(s);
  }
  return out;
}

TEST(ClaudeDriver, StreamLineStreamsRawEventsAndNotTheAssistantLineAgain) {
  auto driver = Driver::New();
  auto sink = runtime::NewSink();
  base::Context ctx;
  // The thinking delta is expected live, although ParseStream leaves thinking out of the finished
  // message.
  const std::vector<std::string> turn = {
      kInit,
      Wrapped(R"({"type":"message_start","message":{}})"),
      Wrapped(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
      Wrapped(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})"),
      Wrapped(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})"),
      Wrapped(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})"),
      Wrapped(R"({"type":"content_block_stop","index":0})"),
      Wrapped(R"({"type":"message_stop"})"),
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Hello"}]}})",
      R"({"type":"result","result":"Hello"})",
  };
  std::vector<bool> sent;
  for (const auto& l : turn) sent.push_back(driver->StreamLine(ctx, l, sink));
  // True marks the message start, the three deltas and the message stop. The block start and stop
  // of a text send nothing, and neither does the assistant line, whose text was already streamed.
  EXPECT_THAT(sent, ElementsAreArray({false, true, false, true, true, true, false, true, false, false}));
  EXPECT_THAT(DrainEvents(sink), ElementsAreArray({"message.start", "thinking.delta hmm", "text.delta Hel",
                                                   "text.delta lo", "message.end"}));

  // After the result the state is reset: a turn without partial messages
  // streams its assistant line whole.
  EXPECT_TRUE(driver->StreamLine(
      ctx,
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Hi"},{"type":"tool_use","id":"t1","name":"Read","input":{"p":1}}]}})",
      sink));
  // Both blocks share one message start and end. The tool call has no delta here: its input is
  // known whole and comes with the end event.
  EXPECT_THAT(DrainEvents(sink), ElementsAreArray({"message.start", "text.delta Hi", "tool_use.start id=t1",
                                                   "tool_use.end id=t1 input={\"p\":1}", "message.end"}));
  EXPECT_FALSE(driver->StreamLine(ctx, "not json", sink));
  // The same line returned true above; without a sink it must be refused rather than dereference
  // null.
  EXPECT_FALSE(driver->StreamLine(ctx, turn[1], nullptr));
}

// Here the block stop does send an event, unlike that of a text block, since it closes the tool
// call.
TEST(ClaudeDriver, StreamLineToolInputDeltasEndWithTheJoinedInput) {
  auto driver = Driver::New();
  auto sink = runtime::NewSink();
  for (const auto& l : kToolDeltaStream) driver->StreamLine(base::Context(), l, sink);
  // Each piece goes out as it came, so the second delta shows two spaces, one of them its own.
  // Only the end event carries the joined and compacted input.
  EXPECT_THAT(DrainEvents(sink),
              ElementsAreArray({"message.start", "tool_use.start id=tu_1", "tool_use.delta {\"command\": id=tu_1",
                                "tool_use.delta  \"ls\"} id=tu_1", "tool_use.end id=tu_1 input={\"command\":\"ls\"}",
                                "message.end"}));
}

}  // namespace
}  // namespace velmar::clirunner::claude
