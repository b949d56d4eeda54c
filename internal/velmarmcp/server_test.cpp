/*
 * Runs the request loop in process over in-memory files and checks the exact replies and log text.
 * The fixture writes the whole input to one stream, calls Run, which returns once that input ends,
 * and splits the output stream into lines. Answers that tool calls need from the fake daemon are
 * enqueued before the input is served, because the calls happen inside Run. The cases cover the
 * handshake, lines that are logged or ignored, the shape of tool results, failing reads and
 * overlong lines.
 */
#include "velmarmcp/server.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "tools/control/control_tools.h"
#include "velmarmcp/control_test_fixture.h"

namespace velmar::velmarmcp {
namespace {

using testsupport::FakeReply;

// An in-memory file standing in for one of the server's streams.
class MemoryStream {
 public:
  explicit MemoryStream(std::string_view content = "") : fd_(memfd_create("velmarmcp-test", MFD_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    // The write leaves the file offset at the end of the content, so the rewind after it is
    // needed: Run reads from the current offset and would otherwise see an empty input. A single
    // write call has to take the whole content, which is a little over 64 MiB in the overlong-line
    // case.
    EXPECT_EQ(::write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::lseek(fd_, 0, SEEK_SET);
  }
  ~MemoryStream() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string Content() const {
    std::string out;
    char buf[65536];
    // pread takes its own offset and leaves the descriptor's alone, so the whole file is returned
    // wherever the server's writes left off. A read error ends the loop just as the end of the
    // file does.
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  int fd_;
};

// What one run left behind: Run's error, the output split into lines without their line feeds, and
// the log as one text.
struct Served {
  base::Error error;
  std::vector<std::string> replies;
  std::string log;
};

class ControlServer : public ControlDaemonTest {
 protected:
  Served Serve(std::string_view input, Config config) {
    MemoryStream in(input), out, log;
    Served served;
    served.error = velmarmcp::Run(config, in.fd(), out.fd(), RunOptions{Options(), log.fd()});
    const std::string text = out.Content();
    // For "a\nb\n" at goes 0, 2, 4 and the loop ends without adding an empty last entry. If the
    // last line has no line feed, nl is npos and at jumps to the end; npos + 1 would wrap to 0 and
    // start the split again.
    for (size_t at = 0; at < text.size();) {
      const size_t nl = text.find('\n', at);
      served.replies.push_back(text.substr(at, nl - at));
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    served.log = log.Content();
    return served;
  }
  Served Serve(std::string_view input) { return Serve(input, DaemonConfig()); }
};

TEST_F(ControlServer, InitializeAndTheToolList) {
  // The requested protocol version and the cursor have no effect: the server answers with its own
  // fixed version and sends the list in one piece. The middle line has no id, so three lines give
  // two replies.
  const Served s = Serve(
      "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2099-01-01\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\",\"params\":{\"cursor\":\"x\"}}\n");
  ASSERT_FALSE(s.error) << s.error.Message();
  EXPECT_EQ(s.log, "");
  ASSERT_EQ(s.replies.size(), 2u);
  EXPECT_EQ(s.replies[0],
            R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26",)"
            R"("serverInfo":{"name":"velmar-control-plane","version":"0.1.0"}}})");
  const base::Json list = base::Json::parse(s.replies[1]);
  EXPECT_EQ(list["id"], 1);
  const std::vector<tools::MCPControlToolSpec> table = tools::VelmarMCPControlTools();
  ASSERT_EQ(list["result"]["tools"].size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const base::Json& tool = list["result"]["tools"][i];
    EXPECT_EQ(tool.size(), 3u) << table[i].name;  // no class
    EXPECT_EQ(tool["name"], table[i].name);
    EXPECT_EQ(tool["description"], table[i].description);
    // Parsed on both sides, so the schema's content is compared and not its spacing.
    EXPECT_EQ(tool["inputSchema"], base::Json::parse(table[i].input_schema));
  }
}

TEST_F(ControlServer, LinesThatGetNoReply) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> replies;
    std::string log;
  };
  // For the id 1.5, from_chars reads 1 and stops at the dot, so the check that the whole text was
  // used rejects it. In the last case the byte 0xff is replaced before decoding, so the method
  // name comes back with U+FFFD in its place, and the version "1.0" passes because it is decoded
  // but not compared.
  const Case cases[] = {
      {"an id that is text", "{\"id\":\"1\",\"method\":\"initialize\"}\n", {},
       "velmar-mcp: bad json: json: cannot unmarshal string into id of type int64\n"},
      {"an id that is no integer", "{\"id\":1.5,\"method\":\"initialize\"}\n", {},
       "velmar-mcp: bad json: json: cannot unmarshal number 1.5 into id of type int64\n"},
      {"a null id is a notification", "{\"id\":null,\"method\":\"tools/list\"}\n", {}, ""},
      {"no id, whatever the method", "{\"method\":\"tools/call\",\"params\":{\"name\":\"list_goals\"}}\n", {}, ""},
      {"an empty line", "\n", {}, "velmar-mcp: bad json: unexpected end of JSON input\n"},
      {"not JSON", "{\"id\":2,\n", {}, "velmar-mcp: bad json: unexpected end of JSON input\n"},
      {"a list", "[1]\n", {}, "velmar-mcp: bad json: json: cannot unmarshal array into request of type object\n"},
      {"a method that is no text", "{\"id\":3,\"method\":7}\n", {},
       "velmar-mcp: bad json: json: cannot unmarshal number into method of type string\n"},
      {"a last line without a line feed is dropped", "{\"id\":4,\"method\":\"initialize\"}", {}, ""},
      {"ping, shutdown and exit are unknown",
       "{\"id\":5,\"method\":\"ping\"}\n{\"id\":6,\"method\":\"shutdown\"}\n{\"id\":7,\"method\":\"exit\"}\r\n",
       {R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not found: ping"}})",
        R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"method not found: shutdown"}})",
        R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found: exit"}})"},
       ""},
      {"the loop goes on after a bad line",
       "nonsense\n{\"id\":-8,\"jsonrpc\":\"1.0\",\"method\":\"p\xffng\"}\n",
       {"{\"jsonrpc\":\"2.0\",\"id\":-8,\"error\":{\"code\":-32601,\"message\":\"method not found: p\xef\xbf\xbdng\"}}"},
       "velmar-mcp: bad json: invalid JSON at byte 2: unexpected 'o'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Served s = Serve(c.input);
    EXPECT_FALSE(s.error) << s.error.Message();
    EXPECT_EQ(s.replies, c.replies);
    EXPECT_EQ(s.log, c.log);
  }
  // Not even the tools/call line may reach the daemon: without an id, HandleLine returns before it
  // dispatches anything.
  EXPECT_TRUE(daemon_.Requests().empty());
}

TEST_F(ControlServer, ToolCallsAlwaysCarryText) {
  // These two answers serve calls 1 and 2. Calls 3 and 4 end in argument errors, so nothing is
  // enqueued for them.
  daemon_.Enqueue(FakeReply::Json(204, ""));
  daemon_.Enqueue(FakeReply::Json(200, "[{\"id\":\"i1\"}]"));
  const Served s = Serve(
      "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"delete_issue\",\"arguments\":{\"id\":\"i1\",\"confirm\":true}}}\n"
      "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"list_issues\"}}\n"
      "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"delete_issue\",\"arguments\":{\"id\":\"i1\"}}}\n"
      "{\"id\":4,\"method\":\"tools/call\"}\n");
  ASSERT_FALSE(s.error);
  ASSERT_EQ(s.replies.size(), 4u);
  // An empty body still gives a text item, and no structuredContent, since there is no first
  // character to mark an object or array.
  EXPECT_EQ(s.replies[0], R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":""}]}})");
  // A list answer: the text unchanged, and an object every client accepts.
  EXPECT_EQ(s.replies[1],
            R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"[{\"id\":\"i1\"}]"}],"structuredContent":{"items":[{"id":"i1"}]}}})");
  EXPECT_EQ(s.replies[2],
            R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"delete_issue: id and confirm=true required"}],"isError":true}})");
  // Without params the raw view is empty and parsing it fails. That comes back as a result with
  // isError, not as a JSON-RPC error object.
  EXPECT_EQ(s.replies[3],
            R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"unexpected end of JSON input"}],"isError":true}})");
}

// The structured form of answers: objects as they are (compacted, numbers
// as written), arrays wrapped, anything else none.
TEST_F(ControlServer, StructuredContentIsAlwaysAnObject) {
  struct Case {
    const char* name;
    std::string body;
    std::string structured;  // "" for none
  };
  // 1.50 must keep its trailing zero, which a round trip through a double would lose. The broken
  // body starts with '[' and so passes the first-character check, but compacting it fails and the
  // structured form is left out.
  const Case cases[] = {
      {"object", "{\"id\": \"g1\", \"n\": 1.50}\n", R"({"id":"g1","n":1.50})"},
      {"array", " [1, {\"a\":[]}]", R"({"items":[1,{"a":[]}]})"},
      {"empty array", "[]", R"({"items":[]})"},
      {"text", "done", ""},
      {"number", "42", ""},
      {"broken JSON", "[{\"id\":", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_.Enqueue(FakeReply::Json(200, c.body));
    const Served s = Serve("{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"list_goals\"}}\n");
    ASSERT_EQ(s.replies.size(), 1u);
    const base::Json result = base::Json::parse(s.replies[0])["result"];
    EXPECT_EQ(result["content"][0]["text"], c.body);
    if (c.structured.empty()) {
      EXPECT_FALSE(result.contains("structuredContent")) << s.replies[0];
    } else {
      // Searches the raw line, because parsing it would lose the spelling of 1.50. The added brace
      // closes the result object, so nothing may follow structuredContent.
      EXPECT_NE(s.replies[0].find("\"structuredContent\":" + c.structured + "}"), std::string::npos) << s.replies[0];
    }
  }
}

TEST_F(ControlServer, ReadFailuresAndOverlongLines) {
  // A folder as input: the read fails and Run returns that error.
  const int folder = ::open(home_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  MemoryStream out, log;
  const base::Error err = velmarmcp::Run(DaemonConfig(), folder, out.fd(), RunOptions{Options(), log.fd()});
  ::close(folder);
  EXPECT_EQ(err.Message(), "read standard input: is a directory");

  // A line over the cap is skipped whole; the next one is served.
  std::string input = "{\"id\":1,\"method\":\"x\",\"params\":\"";
  // The filler alone is as long as the cap, so the text around it takes the line over.
  input.append(kMaxRequestLineBytes, 'a');
  input += "\"}\n{\"id\":2,\"method\":\"ping\"}\n";
  const Served s = Serve(input);
  ASSERT_FALSE(s.error);
  // Logged once, although the line arrives in many pieces of at most 4096 bytes: the reader drops
  // them up to the line feed before it returns.
  EXPECT_EQ(s.log, fmt::format("velmar-mcp: bad json: line longer than {} bytes\n", kMaxRequestLineBytes));
  ASSERT_EQ(s.replies.size(), 1u);
  EXPECT_EQ(base::Json::parse(s.replies[0])["id"], 2);
}

}  // namespace
}  // namespace velmar::velmarmcp
