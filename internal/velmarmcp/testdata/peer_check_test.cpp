// The peer check: the official MCP TypeScript SDK client (pinned by
// testdata/peer/package-lock.json, installed into the build tree by the
// velmarmcp.PeerNpmCi test) drives `velmar -mcp-stdio` against a fake daemon.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "testsupport/fake_model_server.h"
#include "testsupport/testsupport.h"

namespace velmar::velmarmcp {
namespace {

// Written to the daemon.token file and expected back as the bearer token of both requests.
constexpr char kPeerToken[] = "feedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedface";
// Serves both as the fake daemon's answer and as an argument of the script, so both sides start
// from the same bytes, with Korean text and angle brackets among them.
constexpr char kListBody[] = R"([{"id":"issue-1","title":"첫 이슈 <b>"}])";

TEST(ControlPeer, OfficialClientDrivesTheServer) {
  const std::string peer_dir = VELMAR_PEER_DIR;
  if (!std::filesystem::exists(peer_dir + "/node_modules/@modelcontextprotocol/sdk/package.json")) {
    GTEST_SKIP() << "the MCP SDK client is not installed in " << peer_dir << " (velmarmcp.PeerNpmCi installs it)";
  }
  base::Result<std::string> node = base::LookPath("node");
  if (!node.ok()) GTEST_SKIP() << "node is not installed";

  testsupport::FakeModelServer daemon;
  // Enqueued in the order the requests are expected: the list first, then the delete, answered by
  // 204 without a body.
  daemon.Enqueue(testsupport::FakeReply::Json(200, kListBody));
  daemon.Enqueue(testsupport::FakeReply::Json(204, ""));
  testsupport::TempDir home, workspace;
  ASSERT_FALSE(base::MkdirAll(home.Join(".velmar/runtime")));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the process starts. The folder has to exist by then, as ofstream does not create
  // one.
  std::ofstream(home.Join(".velmar/runtime/daemon.token")) << kPeerToken << "\n";

  base::ProcessOptions opts;
  opts.argv = {*node, peer_dir + "/peer_check.mjs", VELMAR_BINARY, kListBody};
  opts.dir = peer_dir;
  // HOME leads to the token file written above, and the workspace is the folder where the note
  // checked at the end has to appear.
  opts.extra_env = {"HOME=" + home.path(), "VELMAR_API_URL=" + daemon.URL(), "VELMAR_AGENT_ID=peer-agent",
                    "VELMAR_PERMISSION_MODE=workspace-write", "VELMAR_WORKSPACE=" + workspace.path()};
  base::Result<base::ProcessResult> run =
      base::Run(base::Context::Background(), opts, base::RunLimits{.timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->exit_code, 0) << run->stdout << run->stderr;
  // Exit status 0 is not enough: a script that stopped early without an error would not have
  // printed this text.
  EXPECT_NE(run->stdout.find("peer check: ok"), std::string::npos) << run->stdout << run->stderr;

  const std::vector<testsupport::RecordedRequest> requests = daemon.Requests();
  // The file write happens in the workspace and adds no request, so two is the full count. It is
  // an assertion because the lines below index both entries.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /v1/issues?status=open");
  EXPECT_EQ(requests[1].method + " " + requests[1].path, "DELETE /v1/issues/issue-1");
  for (const testsupport::RecordedRequest& req : requests) {
    EXPECT_EQ(req.Header("authorization"), std::string("Bearer ") + kPeerToken);
    EXPECT_EQ(req.Header("x-velmar-mcp-agent-id"), "peer-agent");
  }
  // If the file is missing, nothing is copied and the content stays empty, so the comparison fails
  // in that case too.
  std::ifstream written(workspace.Join("notes/peer.md"));
  std::stringstream content;
  content << written.rdbuf();
  EXPECT_EQ(content.str(), "안녕");
}

// The program itself: `velmar -mcp-stdio` answers on standard output, and a
// failing read of standard input ends it with "velmar mcp: ..." and status 1.
TEST(ControlProgram, StdioModeOfTheBinary) {
  base::ProcessOptions opts;
  opts.argv = {VELMAR_BINARY, "-mcp-stdio"};
  base::RunLimits limits;
  // Both requests are answered from data inside the program, so no daemon is set up here. The
  // input ends after the second line, which makes Run return without an error.
  limits.stdin_data =
      "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n";
  limits.timeout = std::chrono::seconds(60);
  base::Result<base::ProcessResult> run = base::Run(base::Context::Background(), opts, limits);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_EQ(run->exit_code, 0) << run->stderr;
  const size_t first_end = run->stdout.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  // rfind with position 0 can match only at the start, so a result of 0 means the line begins with
  // this text.
  EXPECT_EQ(run->stdout.substr(0, first_end).rfind(R"({"jsonrpc":"2.0","id":0,"result":{"capabilities")", 0), 0u);
  const std::string second = run->stdout.substr(first_end + 1);
  EXPECT_EQ(second.rfind(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"list_issues",)", 0), 0u);
  EXPECT_EQ(second.find('\n'), second.size() - 1);  // two lines in all

  base::ProcessOptions folder_input;
  // The shell is there for the redirection, which opens the root folder as standard input. exec
  // then replaces the shell, so the status and the error text are the program's own.
  folder_input.argv = {"/bin/sh", "-c", std::string("exec \"") + VELMAR_BINARY + "\" -mcp-stdio < /"};
  base::Result<base::ProcessResult> failed =
      base::Run(base::Context::Background(), folder_input, base::RunLimits{.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(failed.ok()) << failed.error().Message();
  EXPECT_EQ(failed->exit_code, 1);
  EXPECT_EQ(failed->stderr, "velmar mcp: read standard input: is a directory\n");
}

}  // namespace
}  // namespace velmar::velmarmcp
