/*
 * Runs Registry against a fake server started as a real child process, whose listing and failures
 * are chosen by command-line arguments. The tests compare server and tool lists in full, order
 * included, and check warnings by capturing stderr around the calls that print them. Several keep
 * tools from an earlier ToolList copy to see what happens to them once their session is closed or
 * replaced. Bootstrapping, changes at run time, repair of bad listings, a dying child, environment
 * passing and concurrent use are each covered by a test of their own.
 */
#include "mcp/registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "mcp/testdata/fake_server.h"
#include "testsupport/testsupport.h"

namespace velmar::mcp {
namespace {

using namespace std::chrono_literals;
using base::Context;

// Each --page argument supplies the tools of one tools/list page, so two of them exercise paging;
// --init makes the handshake hang or fail. env holds the variables configured for the child.
ServerConfig Fake(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
  return ServerConfig{testing::FakeServerPath(), std::move(args), std::move(env)};
}

// page is the raw JSON placed as the tools value, so it can also be something that is not an
// array.
ServerConfig FakeWithTools(const std::string& page) { return Fake({"--page", page}); }

std::vector<std::string> ServerNames(const Registry& r) {
  std::vector<std::string> names;
  for (const auto& s : r.ServerList()) names.push_back(s->Name());
  return names;
}

std::vector<std::string> ToolNames(const Registry& r) {
  std::vector<std::string> names;
  for (const auto& t : r.ToolList()) names.push_back(t->Spec().name);
  return names;
}

using testsupport::StderrCapture;

// The runs of underscores can be counted: for the Hangul server name, 2 after mcp, 2 for its two
// code points and 2 as separator make 6. For the last but one case, bad is followed by 2 for the
// invalid bytes, 2 as separator and 1 for the accented letter, 5 in all.
TEST(Registry, ToolNames) {
  struct Case {
    std::string server, tool, want;
  } cases[] = {
      {"my.server", "get data", "mcp__my_server__get_data"},
      {"파일", "read", "mcp______read"},  // one '_' per Hangul code point
      {"srv", "a.b", "mcp__srv__a_b"},
      {"srv", "a_b", "mcp__srv__a_b"},  // collisions are not resolved here
      {"a-b_C9", "x/y z", "mcp__a-b_C9__x_y_z"},
      {"bad\xff\xfe", "é", "mcp__bad_____"},  // each invalid byte, each code point
      {"", "", "mcp____"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatToolName(c.server, c.tool), c.want) << c.server << "/" << c.tool;
}

// Two good servers are mixed with one failure at each stage and a missing executable, to show that
// a failing server costs only itself.
TEST(Registry, BootstrapSkipsFailuresAndKeepsNameOrder) {
  Config cfg;
  cfg.servers["b"] = FakeWithTools(R"([{"name":"b1"}])");
  // Two pages for one server: both a1 and a2 must appear, in page order.
  cfg.servers["a"] = Fake({"--page", R"([{"name":"a1"}])", "--page", R"([{"name":"a2"}])"});
  cfg.servers["slow"] = Fake({"--init", "hang"});
  cfg.servers["empty"] = ServerConfig{};
  cfg.servers["missing"] = ServerConfig{"velmar-no-such-mcp-server", {}, {}};
  // The number 5 is valid JSON but not a list of tools, so the handshake succeeds and decoding the
  // listing fails.
  cfg.servers["badlist"] = FakeWithTools("5");

  // The capture must be in place before the bootstrap, since the skip lines are written while it
  // runs.
  StderrCapture capture;
  const auto start = base::Clock::now();
  std::unique_ptr<Registry> reg = BootstrapFromConfig(Context(), &cfg);
  const auto took = base::Clock::now() - start;
  const std::string err = capture.Take();

  // The bound lies 100 ms under the 5 s budget to allow for timer tolerance.
  EXPECT_GE(took, 4900ms);  // the slow server had its whole budget
  EXPECT_LT(took, 20s);
  // The servers were configured as b, then a; the result follows the names, and the failed ones
  // leave no gaps.
  EXPECT_EQ(ServerNames(*reg), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ToolNames(*reg), (std::vector<std::string>{"mcp__a__a1", "mcp__a__a2", "mcp__b__b1"}));
  for (const std::string& line : {
           std::string(R"(mcp: skip server "empty" (spawn): mcp: server "empty": command is empty)"),
           std::string(R"(mcp: skip server "missing" (spawn): mcp: start "velmar-no-such-mcp-server": exec: )"
                       R"("velmar-no-such-mcp-server": executable file not found in $PATH)"),
           std::string(R"(mcp: skip server "slow" (initialize): mcp: server "slow" initialize: mcp: call )"
                       R"("initialize": context deadline exceeded)"),
           std::string(R"(mcp: skip server "badlist" (tools/list): mcp: server "badlist" decode tools/list: )"),
       }) {
    // Each line is searched for on its own because the parallel tasks may print them in any order.
    // The badlist entry is only a prefix, as the decoder's own text follows it.
    EXPECT_NE(err.find(line), std::string::npos) << line << "\nin:\n" << err;
  }
  reg->Close();
  EXPECT_TRUE(reg->ServerList().empty());
  EXPECT_TRUE(reg->ToolList().empty());

  // A null configuration and one without servers both give an empty registry, not a null pointer.
  EXPECT_TRUE(BootstrapFromConfig(Context(), nullptr)->ToolList().empty());
  Config none;
  EXPECT_TRUE(BootstrapFromConfig(Context(), &none)->ServerList().empty());
}

TEST(Registry, RemoteToolAdapter) {
  Registry reg;
  // An Error converts to true when it is set, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(reg.AddServer(Context(), "my.server",
                             FakeWithTools(R"([{"name":"get data"},{"name":"args"},)"
                                           R"({"name":"echo","description":"Echo","inputSchema":{"type":"object","required":["text"]}}])")));
  auto tools = reg.ToolList();
  ASSERT_EQ(tools.size(), 3u);
  runtime::ToolSpec plain = tools[0]->Spec();
  EXPECT_EQ(plain.name, "mcp__my_server__get_data");
  EXPECT_EQ(plain.description, "[mcp:my.server] (no description provided)");
  EXPECT_EQ(plain.input_schema, R"({"type":"object","properties":{}})");
  // Raw keeps the listed name with its blank, which is the name the server knows the tool by.
  EXPECT_EQ(tools[0]->Raw().name, "get data");
  EXPECT_EQ(tools[0]->ServerName(), "my.server");
  EXPECT_EQ(tools[0]->Capability(), runtime::CapExec);

  runtime::ToolSpec echo = tools[2]->Spec();
  EXPECT_EQ(echo.description, "[mcp:my.server] Echo");
  // The schema already states its type, so it must come through character for character.
  EXPECT_EQ(echo.input_schema, R"({"type":"object","required":["text"]})");

  auto empty_input = tools[1]->Execute(Context(), "");
  ASSERT_TRUE(empty_input.ok()) << empty_input.error().Message();
  // The tool answers with {}, which shows that empty input went out as an empty object.
  EXPECT_EQ(*empty_input, "{}");
  auto said = tools[2]->Execute(Context(), R"({"text":"hello"})");
  ASSERT_TRUE(said.ok());
  EXPECT_EQ(*said, "hello");
}

// The fallback text is no JSON schema, so a tool that is missing from the list fails the
// comparison visibly.
std::string SchemaOf(const Registry& r, const std::string& name) {
  for (const auto& t : r.ToolList()) {
    if (t->Spec().name == name) return t->Spec().input_schema;
  }
  return "<absent>";
}

TEST(Registry, ToolsThatWouldBreakEveryRequestAreSkippedOrMended) {
  // With the 8 characters of mcp__s__ the wire name has 68, which is over the limit of 64.
  const std::string long_name(60, 'n');
  Registry reg;
  StderrCapture capture;
  // Ten tools are listed and eight remain: a_b collides with a.b, and the long name is skipped.
  // The last three have usable schemas, two of them without a type.
  ASSERT_FALSE(reg.AddServer(Context(), "s",
                             FakeWithTools(R"([{"name":"a.b"},{"name":"a_b"},{"name":")" + long_name + R"("},)"
                                           R"({"name":"str","inputSchema":"object"},{"name":"arr","inputSchema":[1]},)"
                                           R"({"name":"num","inputSchema":5},)"
                                           R"({"name":"list","inputSchema":{"type":"array","items":{}}},)"
                                           R"({"name":"obj","inputSchema":{"type":"object","required":["x"]}},)"
                                           R"({"name":"untyped","inputSchema":{"properties":{"q":{"type":"string"}}}},)"
                                           R"({"name":"bare","inputSchema":{ }}])")));
  // Two servers whose names sanitise alike: the later one's tool is the copy.
  ASSERT_FALSE(reg.AddServer(Context(), "x.y", FakeWithTools(R"([{"name":"t"}])")));
  // The t of this server collides with the one of x.y, but u is still added: a clash costs one
  // tool, not the server.
  ASSERT_FALSE(reg.AddServer(Context(), "x_y", FakeWithTools(R"([{"name":"t"},{"name":"u"}])")));
  const std::string err = capture.Take();

  EXPECT_EQ(ToolNames(reg), (std::vector<std::string>{"mcp__s__a_b", "mcp__s__str", "mcp__s__arr", "mcp__s__num",
                                                      "mcp__s__list", "mcp__s__obj", "mcp__s__untyped",
                                                      "mcp__s__bare", "mcp__x_y__t", "mcp__x_y__u"}));
  EXPECT_EQ(reg.ToolList()[0]->Raw().name, "a.b");  // the first of the two keeps the name
  const std::string fallback = R"({"type":"object","properties":{}})";
  for (const char* mended : {"mcp__s__str", "mcp__s__arr", "mcp__s__num", "mcp__s__list"}) {
    // A string, an array, a number and a schema of type array all end up as the same default.
    EXPECT_EQ(SchemaOf(reg, mended), fallback) << mended;
  }
  EXPECT_EQ(SchemaOf(reg, "mcp__s__obj"), R"({"type":"object","required":["x"]})");
  // A schema that does not say its type is offered as an object schema (the
  // Messages API refuses any other), its own members kept as they were.
  EXPECT_EQ(SchemaOf(reg, "mcp__s__untyped"), R"({"type":"object","properties":{"q":{"type":"string"}}})");
  // The blank inside the listed braces is gone because the schema was compacted when the listing
  // was decoded.
  EXPECT_EQ(SchemaOf(reg, "mcp__s__bare"), R"({"type":"object"})");
  // Index 6 is untyped. Its Raw schema stays without a type; only the Spec handed to the model
  // gets one.
  EXPECT_EQ(reg.ToolList()[6]->Raw().input_schema, R"({"properties":{"q":{"type":"string"}}})");
  // Index 8 is the only mcp__x_y__t, and it belongs to the server that was added first.
  EXPECT_EQ(reg.ToolList()[8]->ServerName(), "x.y");
  for (const std::string& line : {
           std::string(R"(mcp: skip tool "a_b" of server "s": its name mcp__s__a_b is taken by tool "a.b" of server "s")"),
           std::string(R"(mcp: skip tool ")" + long_name + R"(" of server "s": its name mcp__s__)" + long_name +
                       " is longer than 64 characters"),
           std::string(R"(mcp: tool "str" of server "s": inputSchema is not an object schema; using )" + fallback),
           std::string(R"(mcp: tool "list" of server "s": inputSchema is not an object schema; using )" + fallback),
           std::string(R"(mcp: skip tool "t" of server "x_y": its name mcp__x_y__t is taken by tool "t" of server "x.y")"),
       }) {
    // The added newline checks that the message ends there and not merely begins like this.
    EXPECT_NE(err.find(line + "\n"), std::string::npos) << line << "\nin:\n" << err;
  }
  // Neither a proper object schema nor one that only lacks its type may cause a warning.
  EXPECT_EQ(err.find(R"("obj")"), std::string::npos) << err;
  EXPECT_EQ(err.find(R"("untyped")"), std::string::npos) << err;
}

TEST(Registry, InvalidTextInAListingCostsOnlyThoseCharacters) {
  Config cfg;
  cfg.servers["odd"] = FakeWithTools("[{\"name\":\"t\",\"description\":\"bad \xff byte \\ud800\"}]");
  StderrCapture capture;
  auto reg = BootstrapFromConfig(Context(), &cfg);
  const std::string err = capture.Take();
  ASSERT_EQ(ToolNames(*reg), std::vector<std::string>{"mcp__odd__t"}) << err;
  EXPECT_EQ(reg->ToolList()[0]->Spec().description, "[mcp:odd] bad \uFFFD byte \uFFFD");
}

TEST(Registry, AddUpdateRemove) {
  Registry reg;
  ASSERT_FALSE(reg.AddServer(Context(), "x", FakeWithTools(R"([{"name":"t1"}])")));
  ASSERT_FALSE(reg.AddServer(Context(), "y", FakeWithTools(R"([{"name":"u1"},{"name":"echo"}])")));
  ASSERT_FALSE(reg.AddServer(Context(), "x", FakeWithTools(R"([{"name":"t2"}])")));
  // Adding x again does not replace the first x; both sessions are kept.
  EXPECT_EQ(ServerNames(reg), (std::vector<std::string>{"x", "y", "x"}));
  EXPECT_EQ(ToolNames(reg), (std::vector<std::string>{"mcp__x__t1", "mcp__y__u1", "mcp__y__echo", "mcp__x__t2"}));

  EXPECT_EQ(reg.AddServer(Context(), "e", ServerConfig{}).Message(),
            R"(mcp: spawn "e": mcp: server "e": command is empty)");
  EXPECT_EQ(reg.UpdateServer(Context(), "y", ServerConfig{}).Message(),
            R"(mcp: spawn "y": mcp: server "y": command is empty)");
  // Here the child does start and only the handshake fails, unlike the empty command above, which
  // fails before any spawn.
  base::Error failed_init = reg.UpdateServer(Context(), "y", Fake({"--init", "error"}));
  EXPECT_TRUE(failed_init.Message().starts_with(R"(mcp: initialize "y": mcp: server "y" initialize: )"))
      << failed_init.Message();
  // After one failed add and two failed updates the list is the same as before.
  EXPECT_EQ(ToolNames(reg), (std::vector<std::string>{"mcp__x__t1", "mcp__y__u1", "mcp__y__echo", "mcp__x__t2"}));

  // Taken before the update, so this tool still holds the session that is about to be replaced.
  std::shared_ptr<RemoteTool> old_echo = reg.ToolList()[2];
  ASSERT_TRUE(old_echo->Execute(Context(), R"({"text":"still"})").ok());
  ASSERT_FALSE(reg.UpdateServer(Context(), "y", FakeWithTools(R"([{"name":"u2"}])")));
  EXPECT_EQ(ServerNames(reg), (std::vector<std::string>{"x", "y", "x"}));
  // Server y keeps its middle place among the servers, but its new tools move to the end.
  EXPECT_EQ(ToolNames(reg), (std::vector<std::string>{"mcp__x__t1", "mcp__x__t2", "mcp__y__u2"}));
  auto closed = old_echo->Execute(Context(), "{}");
  // The message names the listed tool name, not the wire name.
  EXPECT_EQ(closed.error().Message(), R"(mcp: server "y" call "echo": mcp: client closed)");

  ASSERT_FALSE(reg.UpdateServer(Context(), "z", FakeWithTools(R"([{"name":"v"}])")));  // unknown: appended
  EXPECT_EQ(ServerNames(reg), (std::vector<std::string>{"x", "y", "x", "z"}));

  EXPECT_FALSE(reg.RemoveServer("nope"));
  EXPECT_TRUE(reg.RemoveServer("x"));  // the first x and the tools of both
  // The second x stays as a server although its tools are gone, because tools are removed by
  // server name.
  EXPECT_EQ(ServerNames(reg), (std::vector<std::string>{"y", "x", "z"}));
  EXPECT_EQ(ToolNames(reg), (std::vector<std::string>{"mcp__y__u2", "mcp__z__v"}));

  // Copied before Close empties the lists, so that a call on a closed session can still be tried.
  auto kept = reg.ToolList();
  reg.Close();
  EXPECT_TRUE(reg.ServerList().empty());
  EXPECT_TRUE(reg.ToolList().empty());
  EXPECT_EQ(kept[0]->Execute(Context(), "{}").error().Message(), R"(mcp: server "y" call "u2": mcp: client closed)");
}

TEST(Registry, ServerDyingMidCallLeavesOthersWorking) {
  Config cfg;
  cfg.servers["fake"] = FakeWithTools(R"([{"name":"echo"},{"name":"die"}])");
  cfg.servers["other"] = FakeWithTools(R"([{"name":"echo"}])");
  auto reg = BootstrapFromConfig(Context(), &cfg);
  auto tools = reg->ToolList();
  ASSERT_EQ(tools.size(), 3u);
  ASSERT_EQ(tools[1]->Spec().name, "mcp__fake__die");
  // This error says stopped, because the child ended by itself; after a Close the same call
  // reports closed.
  EXPECT_EQ(tools[1]->Execute(Context(), "{}").error().Message(),
            R"(mcp: server "fake" call "die": mcp: client stopped)");
  // Index 0 is the echo tool of the same child, so it fails too, while index 2 runs in another
  // process.
  EXPECT_FALSE(tools[0]->Execute(Context(), R"({"text":"x"})").ok());  // the dead session stays dead
  auto other = tools[2]->Execute(Context(), R"({"text":"alive"})");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, "alive");
  EXPECT_EQ(reg->ServerList().size(), 2u);  // nothing restarts or drops it by itself
}

TEST(Registry, ConfiguredVariablesReachTheChild) {
  ::setenv("VELMAR_MCP_TEST_SHADOW", "outer", 1);
  Config cfg;
  cfg.servers["inherits"] = FakeWithTools(R"([{"name":"env"}])");
  // The configured value is empty on purpose: it must replace the inherited one, not count as
  // unset.
  cfg.servers["shadows"] = Fake({"--page", R"([{"name":"env"}])"}, {{"VELMAR_MCP_TEST_SHADOW", ""}});
  // The outer variable must be set before this call, as the children get their environment when
  // they start. It can be removed right afterwards.
  auto reg = BootstrapFromConfig(Context(), &cfg);
  ::unsetenv("VELMAR_MCP_TEST_SHADOW");
  auto tools = reg->ToolList();
  ASSERT_EQ(tools.size(), 2u);
  const std::string ask = R"({"name":"VELMAR_MCP_TEST_SHADOW"})";
  // The "?" fallback marks a failed call, which keeps it apart from the empty value expected of
  // the second server.
  EXPECT_EQ(tools[0]->Execute(Context(), ask).value_or("?"), "outer");
  EXPECT_EQ(tools[1]->Execute(Context(), ask).value_or("?"), "");
}

// Four threads copy the tool list and call tools while the main thread adds and removes another
// server.
TEST(Registry, SharedBetweenThreads) {
  Registry reg;
  ASSERT_FALSE(reg.AddServer(Context(), "fake", FakeWithTools(R"([{"name":"echo"}])")));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        for (const auto& tool : reg.ToolList()) {
          // A tool of extra may lose its session between the copy and the call, so only calls to
          // the lasting server must succeed.
          if (tool->ServerName() != "fake") continue;
          auto r = tool->Execute(Context(), R"({"text":"x"})");
          if (!r.ok() || *r != "x") failures.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(reg.AddServer(Context(), "extra", FakeWithTools(R"([{"name":"echo"}])")));
    EXPECT_TRUE(reg.RemoveServer("extra"));
  }
  // The callers loop until they see this flag, so it must be set before the joins.
  stop.store(true);
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace velmar::mcp
