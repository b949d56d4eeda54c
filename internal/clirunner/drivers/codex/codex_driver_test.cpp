/*
 * Checks the codex driver's command lines, its TOML and tool input helpers, the parsing of
 * finished output and the live events of single lines. A substituted file reader stands in for the
 * disk when commands are built. Messages and events are flattened to strings, so the tables can
 * state whole results in order. Parsing and streaming are tested apart, on items that pass through
 * the same mapping to tool calls.
 */
#include "clirunner/drivers/codex/codex_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/stream.h"

namespace velmar::clirunner::codex {
namespace {

using ::testing::ElementsAreArray;

// Fixed start of the expected command lines; the rows give only the tail, which ends in "-" even
// when no option is set.
const std::vector<std::string> kCodexBase = {"codex", "exec", "--json", "--skip-git-repo-check",
                                             "--dangerously-bypass-approvals-and-sandbox"};

// Extends a copy, so the rows cannot affect one another through the shared base.
std::vector<std::string> CodexArgv(std::vector<std::string> tail) {
  std::vector<std::string> out = kCodexBase;
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Instruction files as the substituted reader sees them.
base::Result<std::string> FakeCodexInstructions(const std::string& path) {
  // The spaces and the newline are there to be trimmed: the expected instructions hold the bare
  // sentence.
  if (path == "/i.md") return std::string("  follow the house rules\n");
  if (path == "/blank.md") return std::string(" \n ");
  // Other paths fail as a missing file would, which lets "/missing.md" show that a read error does
  // not stop the command from being built.
  return base::Error::New("open " + path + ": no such file or directory");
}

TEST(CodexDriver, BuildCommandArgvTable) {
  const std::string sid = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
  struct Case {
    const char* name;
    CommandOptions opts;
    std::vector<std::string> argv;
  };
  // The quote in a"1 tests escaping, and the depth is listed before the agent id to show that the
  // output is sorted by key, not by the order given here.
  const CommandOptions mcp{.mcp_server_name = "velmar",
                           .mcp_server_command = "/bin/velmar",
                           .mcp_server_args = {"-mcp-stdio"},
                           .mcp_server_env = {{"VELMAR_MCP_DEPTH", "2"}, {"VELMAR_AGENT_ID", "a\"1"}}};
  // Adds a session id and a prompt to the same server settings. The prompt must vanish from the
  // command, while the overrides must stay.
  CommandOptions resumed_mcp = mcp;
  resumed_mcp.session_id = sid;
  resumed_mcp.system_prompt = "be brief";
  // Each override is a separate "-c" pair. The backslashes are partly C++ escapes: the agent id
  // reaches codex as "a\"1".
  const std::vector<std::string> mcp_args = {
      "-c", "mcp_servers.velmar.command=\"/bin/velmar\"",
      "-c", "mcp_servers.velmar.args=[\"-mcp-stdio\"]",
      "-c", "mcp_servers.velmar.env={ VELMAR_AGENT_ID = \"a\\\"1\", VELMAR_MCP_DEPTH = \"2\" }"};
  std::vector<std::string> resumed_tail = mcp_args;
  resumed_tail.insert(resumed_tail.end(), {"resume", sid, "-"});
  // Prompt and file text are trimmed and joined by a blank line, which the quoted value spells as
  // \n\n. If one of them is missing the other stands alone, and if both are, no override is
  // written.
  const std::vector<Case> cases = {
      {"bare", {}, CodexArgv({"-"})},
      {"instructions from prompt and file",
       {.system_prompt = " be brief \n", .instructions_file = "/i.md"},
       CodexArgv({"-c", "instructions=\"be brief\\n\\nfollow the house rules\"", "-"})},
      {"an unreadable or blank file is left out",
       {.system_prompt = "p", .instructions_file = "/missing.md"},
       CodexArgv({"-c", "instructions=\"p\"", "-"})},
      {"blank file and no prompt: no override", {.instructions_file = "/blank.md"}, CodexArgv({"-"})},
      {"MCP server overrides, env keys sorted", mcp,
       [&] {
         // The shared list is const, so the lambda extends a copy and is called on the spot.
         std::vector<std::string> t = mcp_args;
         t.push_back("-");
         return CodexArgv(t);
       }()},
      {"a resumed turn: no instructions, MCP overrides kept, resume last", resumed_mcp, CodexArgv(resumed_tail)},
      {"MCP name without a command: nothing", {.mcp_server_name = "velmar"}, CodexArgv({"-"})},
      {"skills and work folders",
       {.skills_dir = "/s", .work_dir = "/w"},
       CodexArgv({"--add-dir", "/s", "--add-dir", "/w", "-"})},
  };
  auto driver = Driver::New(FakeCodexInstructions);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(driver->BuildCommand(c.opts).argv, ElementsAreArray(c.argv));
  }
}

// The helpers are tested directly, as a quoting mistake is easier to find here than inside a long
// argument list.
TEST(CodexDriver, TomlValuesAndToolInputs) {
  EXPECT_EQ(TomlStringArray({}), "[]");
  EXPECT_EQ(TomlStringArray({"a", "b c", "q\""}), "[\"a\", \"b c\", \"q\\\"\"]");
  // Given out of order on purpose: the std::map sorts the keys, which keeps the command line the
  // same from run to run.
  EXPECT_EQ(TomlInlineStringMap({{"B", "2"}, {"A", "1"}}), "{ A = \"1\", B = \"2\" }");
  struct Case {
    const char* raw;
    const char* want;
  };
  // The inputs are raw JSON, so their outer quotes belong to the value. Only a string is looked
  // into: one holding JSON is unpacked and compacted, a blank one gives nothing, and a sentence is
  // wrapped with its outer spaces kept.
  const Case cases[] = {
      {"", ""},
      {R"({"path":"a"})", R"({"path":"a"})"},
      {R"("{\"path\": \"a\"}")", R"({"path":"a"})"},
      {R"("  ")", ""},
      {R"(" list the files ")", R"({"arguments":" list the files "})"},
      {R"("[1, 2]")", "[1,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(NormalizeCodexToolInput(c.raw), c.want);
  }
}

// Runs the blocks of all messages together without a separator; this loses nothing, since
// ParseStream returns at most one message.
std::vector<std::string> CodexBlocks(const StreamResult& r) {
  std::vector<std::string> out;
  for (const auto& m : r.assistant_messages) {
    for (const auto& b : m.content) {
      out.push_back(b.type == runtime::kBlockToolUse ? "tool_use:" + b.id + " " + b.name + " " + b.input
                                                     : b.type + ":" + b.text);
    }
  }
  return out;
}

TEST(CodexDriver, ParseStreamTable) {
  const std::string thread = R"({"type":"thread.started","thread_id":"5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b"})";
  // Pastes the body in as text, so it must be a complete JSON object.
  auto item = [](const std::string& body) { return R"({"type":"item.completed","item":)" + body + "}"; };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string session_id;
    std::vector<std::string> blocks;
    std::string stop_reason;
  };
  // The first row covers arguments given both as a string and as an object. In the row of codex's
  // own items, item_1 comes as started and again as completed, but only the completed line counts,
  // so the command appears once. The last row has no thread id and succeeds because it holds a
  // message.
  const std::vector<Case> cases = {
      {"two messages join, a tool call starts a new text block",
       {thread, item(R"({"id":"i0","type":"agent_message","text":"one"})"),
        item(R"({"id":"i1","type":"agent_message","text":"two"})"),
        item(R"({"id":"i2","call_id":"c2","type":"function_call","name":"shell","arguments":"{\"cmd\":\"ls\"}"})"),
        item(R"({"id":"i3","type":"mcp_tool_call","name":"velmar__list","arguments":{"a":1}})"),
        item(R"({"id":"i4","type":"agent_message","text":"three"})"), "not json"},
       "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b",
       {"text:one\ntwo", "tool_use:c2 shell {\"cmd\":\"ls\"}", "tool_use:i3 velmar__list {\"a\":1}", "text:three"},
       "end_turn"},
      {"thread id and no item",
       {thread, R"({"type":"turn.completed"})"},
       "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b",
       {},
       "end_turn"},
      {"an error line",
       {thread, R"({"type":"error","message":"x"})", item(R"({"type":"agent_message","text":"t"})")},
       "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b",
       {"text:t"},
       "error"},
      // codex exec --json of today: its own tool items, and an MCP call named
      // by server and tool.
      {"command_execution, file_change and mcp_tool_call items are tool calls",
       {thread, R"({"type":"turn.started"})",
        R"({"type":"item.started","item":{"id":"item_1","type":"command_execution","command":"bash -lc ls","aggregated_output":"","exit_code":null,"status":"in_progress"}})",
        item(R"({"id":"item_1","type":"command_execution","command":"bash -lc ls","aggregated_output":"a.txt\n","exit_code":0,"status":"completed"})"),
        item(R"({"id":"item_2","type":"file_change","changes":[{"path":"/w/a.txt","kind":"update"}],"status":"completed"})"),
        item(R"({"id":"item_3","type":"mcp_tool_call","server":"velmar","tool":"list_goals","arguments":{"status":"open"},"result":{"content":[{"type":"text","text":"[]"}]},"error":null,"status":"completed"})"),
        item(R"({"id":"item_4","type":"agent_message","text":"done"})"),
        R"({"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":2}})"},
       "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b",
       {"tool_use:item_1 command_execution {\"command\":\"bash -lc ls\"}",
        "tool_use:item_2 file_change {\"changes\":[{\"path\":\"/w/a.txt\",\"kind\":\"update\"}]}",
        "tool_use:item_3 mcp__velmar__list_goals {\"status\":\"open\"}", "text:done"},
       "end_turn"},
      // Transient reconnect notices are not the turn's end.
      {"reconnect notices before a completed turn",
       {thread, R"x({"type":"error","message":"Reconnecting... 1/5 (stream disconnected before completion)"})x",
        R"({"type":"error","message":"Reconnecting... 2/5"})", item(R"({"type":"agent_message","text":"ok"})"),
        R"({"type":"turn.completed"})"},
       "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b",
       {"text:ok"},
       "end_turn"},
      {"a failed turn",
       {thread, R"({"type":"error","message":"Reconnecting... 5/5"})",
        R"({"type":"turn.failed","error":{"message":"stream disconnected"}})"},
       "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b",
       {},
       "error"},
      {"items without text or name are skipped",
       {item(R"({"type":"agent_message","text":""})"), item(R"({"type":"tool_call"})"),
        item(R"({"type":"reasoning","text":"r"})"), item(R"({"type":"agent_message","text":"x"})")},
       "",
       {"text:x"},
       "end_turn"},
  };
  // The default file reader will do here, as parsing and retry checks read no files.
  auto driver = Driver::New();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // Ends each line with a newline, as the program prints them.
    for (const auto& l : c.lines) out += l + "\n";
    auto parsed = driver->ParseStream(out);
    // Ends the test on a failed parse, before the lines below read a value that is not there.
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    EXPECT_EQ(parsed->session_id, c.session_id);
    EXPECT_THAT(CodexBlocks(*parsed), ElementsAreArray(c.blocks));
    // In the failed turn the last reconnect notice does not set "error"; the turn.failed line
    // after it does.
    EXPECT_EQ(parsed->stop_reason, c.stop_reason);
  }
  EXPECT_TRUE(driver->IsRetryNotice(R"({"type":"error","message":"Reconnecting... 2/5"})"));
  // An error with another message ends the turn, so it must not pass for a retry.
  EXPECT_FALSE(driver->IsRetryNotice(R"({"type":"error","message":"unauthorized"})"));
  // The word alone is not enough: this is an agent's text in an item line, not an error line.
  EXPECT_FALSE(driver->IsRetryNotice(item(R"({"type":"agent_message","text":"Reconnecting"})")));
  // The second line is valid JSON, but it brings neither a thread id nor an item, so the parse
  // must fail.
  auto none = driver->ParseStream("warming up\n{\"type\":\"turn.started\"}\n");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "codex returned no events");
}

// Each finished item becomes a message of its own, with its own start and end event.
TEST(CodexDriver, StreamLineSendsWholeItems) {
  auto driver = Driver::New();
  auto sink = runtime::NewSink();
  base::Context ctx;
  EXPECT_TRUE(
      driver->StreamLine(ctx, R"({"type":"item.completed","item":{"type":"agent_message","text":"Hi"}})", sink));
  // The arguments are a plain string that is not JSON, so they are expected wrapped as
  // {"arguments":"ls -la"}.
  EXPECT_TRUE(driver->StreamLine(
      ctx, R"({"type":"item.completed","item":{"id":"i1","type":"tool_call","name":"shell","arguments":"ls -la"}})",
      sink));
  // A valid line that ParseStream uses for the session id, but with nothing to show live.
  EXPECT_FALSE(driver->StreamLine(ctx, R"({"type":"thread.started","thread_id":"x"})", sink));
  // The item could be sent, so the refusal comes from the null sink alone.
  EXPECT_FALSE(
      driver->StreamLine(ctx, R"({"type":"item.completed","item":{"type":"agent_message","text":"x"}})", nullptr));
  std::vector<std::string> events;
  while (auto e = sink->TryPop()) events.push_back(e->type + "|" + e->text + "|" + e->id + "|" + e->input);
  // Empty fields keep their bars, so a value in the wrong field would show. The tool call sends
  // its id with both events but its input only with the end, and the two refused lines leave no
  // trace.
  EXPECT_THAT(events, ElementsAreArray({"message.start|||", "text.delta|Hi||", "message.end|||", "message.start|||",
                                        "tool_use.start||i1|", "tool_use.end||i1|{\"arguments\":\"ls -la\"}",
                                        "message.end|||"}));
}

}  // namespace
}  // namespace velmar::clirunner::codex
