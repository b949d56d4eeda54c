/*
 * Runs real Server sessions against a fake MCP server child and checks what goes over the wire and
 * what callers get back. The session tests start a child through NewFake and perform the handshake
 * before they list or call tools. Frame order is checked from a log the child writes, while
 * outcomes are compared as whole error texts, so a reworded message in the session or in
 * StdioClient breaks them. The last two tests need no child: one is refused for its empty command,
 * the other calls FlattenContent directly.
 */
#include "mcp/server.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "mcp/testdata/fake_server.h"
#include "testsupport/testsupport.h"

namespace velmar::mcp {
namespace {

using base::Context;

// The session comes back without a handshake, so a test can choose the child's behaviour through
// args and judge Initialize itself. An empty env lets the child inherit ours.
std::shared_ptr<Server> NewFake(const std::string& name, std::vector<std::string> args = {},
                                std::vector<std::string> env = {}) {
  auto s = Server::New(Context(), StdioConfig{name, testing::FakeServerPath(), std::move(args), std::move(env)});
  if (!s.ok()) ADD_FAILURE() << s.error().Message();
  return std::move(*s);
}

TEST(Server, HandshakeThenListingFrames) {
  testsupport::TempDir dir;
  const std::string log = dir.Join("frames.log");
  auto server = NewFake("fake", {}, testing::EnvWith({"FAKE_MCP_LOG=" + log}));
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means success.
  ASSERT_FALSE(server->Initialize(Context()));
  EXPECT_EQ(server->Info().name, "fake");
  EXPECT_TRUE(server->Capabilities().contains("tools"));
  auto tools = server->ListTools(Context());
  ASSERT_TRUE(tools.ok()) << tools.error().Message();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].name, "echo");
  // Close waits for the child to exit, so the log gets no more lines once it is read below.
  server->Close();
  auto lines = testing::LogLines(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
            R"("capabilities":{},"clientInfo":{"name":"velmar","version":"0.1.0-c7"}}})");
  // A notification carries no id and uses none up, which is why the listing that follows has id 2.
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
}

TEST(Server, ListingFollowsCursorsAcrossPages) {
  testsupport::TempDir dir;
  const std::string log = dir.Join("frames.log");
  // Schemas keep their key order and number spelling; a missing or null
  // schema stays empty (the registry supplies the default).
  auto server = NewFake("paged",
                        {"--page", R"([{"name":"a","inputSchema":{ "z": 1.50, "a": {} }},{"name":"b"}])", "--page",
                         R"([{"name":"c","description":"C","inputSchema":null}])", "--page", R"([{"name":"a"}])"},
                        testing::EnvWith({"FAKE_MCP_LOG=" + log}));
  ASSERT_FALSE(server->Initialize(Context()));
  auto tools = server->ListTools(Context());
  ASSERT_TRUE(tools.ok()) << tools.error().Message();
  std::vector<std::string> names;
  for (const ToolDef& t : *tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "a"}));  // duplicates kept
  // Only the whitespace goes: 1.50 would come back as 1.5 after a trip through a double.
  EXPECT_EQ((*tools)[0].input_schema, R"({"z":1.50,"a":{}})");
  EXPECT_EQ((*tools)[1].input_schema, "");
  EXPECT_EQ((*tools)[2].input_schema, "");
  EXPECT_EQ((*tools)[2].description, "C");
  server->Close();
  auto lines = testing::LogLines(log);
  ASSERT_EQ(lines.size(), 5u);  // the last page's empty nextCursor ends the listing
  // Initialize took id 1 and the first page, asked for without a cursor, id 2, so the two
  // follow-up pages have 3 and 4.
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"1"}})");
  EXPECT_EQ(lines[4], R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"cursor":"2"}})");
}

// Each layer adds its own prefix: the rpc error text comes from RpcError::AsError, the quoted
// method from StdioClient::Call and the server name from the session. The exit row has no further
// detail because a plain end of output leaves the reader's error empty.
TEST(Server, HandshakeOutcomes) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: succeeds
  } cases[] = {
      {{"--protocol", "2024-11-05"}, ""},
      {{"--init", "error"},
       R"(mcp: server "f" initialize: mcp: call "initialize": rpc error -32601: Method not found)"},
      {{"--init", "empty"}, R"(mcp: server "f" decode initialize result: unexpected end of JSON input)"},
      {{"--init", "exit"}, R"(mcp: server "f" initialize: mcp: client stopped)"},
  };
  for (const Case& c : cases) {
    auto server = NewFake("f", c.args);
    EXPECT_EQ(server->Initialize(Context()).Message(), c.error) << c.args.back();
  }
}

TEST(Server, ToolCallsBecomeText) {
  auto server = NewFake("f");
  ASSERT_FALSE(server->Initialize(Context()));
  struct Case {
    std::string tool, args, text, error;
  } cases[] = {
      {"echo", R"({"text":"hi"})", "hi", ""},
      {"multi", "{}", "a\nb", ""},
      {"empty", "{}", "", ""},
      {"image", "{}", "see\n{\"type\":\"image\",\"data\":\"aGk=\",\"mimeType\":\"image/png\"}", ""},
      {"fail", "{}", "boom", R"(mcp: server "f" tool "fail" reported error)"},
      {"args", "", "<absent>", ""},
      {"nope", "{}", "", R"(mcp: server "f" call "nope": mcp: call "tools/call": rpc error -32602: unknown tool)"},
  };
  // All rows share one session, so the args row also shows that a tool reporting an error leaves
  // the session usable.
  for (const Case& c : cases) {
    auto r = server->CallTool(Context(), c.tool, c.args);
    EXPECT_EQ(r.error().Message(), c.error) << c.tool;
    // The fail row carries both a value and an error, so the text is checked by has_value, apart
    // from the error.
    EXPECT_EQ(r.has_value() ? *r : "", c.text) << c.tool;
  }
}

TEST(Server, ServerDyingMidCallFailsThatCallAndLaterOnes) {
  auto server = NewFake("f");
  ASSERT_FALSE(server->Initialize(Context()));
  auto r = server->CallTool(Context(), "die", "{}");
  EXPECT_EQ(r.error().Message(), R"(mcp: server "f" call "die": mcp: client stopped)");
  r = server->CallTool(Context(), "echo", "{}");
  EXPECT_FALSE(r.ok());
  // Only the prefix is fixed: Call does not look at done_ before writing, so this call may fail at
  // the write or while waiting for the answer.
  EXPECT_TRUE(r.error().Message().starts_with(R"(mcp: server "f" call "echo": )")) << r.error().Message();
}

TEST(Server, EmptyCommand) {
  auto s = Server::New(Context(), StdioConfig{"x", "", {}, {}});
  EXPECT_EQ(s.error().Message(), R"(mcp: server "x": command is empty)");
}

// Items are filled by position: type, text, data, mime_type, resource. An empty text item still
// takes its place in the join, so a, empty, b gives two line feeds in a row.
TEST(Server, FlattenContent) {
  struct Case {
    std::vector<ContentItem> items;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"text", "", "", "", ""}}, ""},
      {{{"text", "a", "", "", ""}, {"text", "", "", "", ""}, {"text", "b", "", "", ""}}, "a\n\nb"},
      {{{"resource", "", "", "", R"({"uri":"file:///x","text":"<b>"})"}},
       R"({"type":"resource","resource":{"uri":"file:///x","text":"<b>"}})"},
      {{{"audio", "t", "AA==", "audio/wav", ""}}, R"({"type":"audio","text":"t","data":"AA==","mimeType":"audio/wav"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(FlattenContent(c.items), c.want);
}

}  // namespace
}  // namespace velmar::mcp
