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

constexpr char kPeerToken[] = "feedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedface";
constexpr char kListBody[] = R"([{"id":"issue-1","title":"첫 이슈 <b>"}])";

TEST(ControlPeer, OfficialClientDrivesTheServer) {
  const std::string peer_dir = VELMAR_PEER_DIR;
  if (!std::filesystem::exists(peer_dir + "/node_modules/@modelcontextprotocol/sdk/package.json")) {
    GTEST_SKIP() << "the MCP SDK client is not installed in " << peer_dir << " (velmarmcp.PeerNpmCi installs it)";
  }
  base::Result<std::string> node = base::LookPath("node");
  if (!node.ok()) GTEST_SKIP() << "node is not installed";

  testsupport::FakeModelServer daemon;
  daemon.Enqueue(testsupport::FakeReply::Json(200, kListBody));
  daemon.Enqueue(testsupport::FakeReply::Json(204, ""));
  testsupport::TempDir home, workspace;
  ASSERT_FALSE(base::MkdirAll(home.Join(".velmar/runtime")));
  std::ofstream(home.Join(".velmar/runtime/daemon.token")) << kPeerToken << "\n";

  base::ProcessOptions opts;
  opts.argv = {*node, peer_dir + "/peer_check.mjs", VELMAR_BINARY, kListBody};
  opts.dir = peer_dir;
  opts.extra_env = {"HOME=" + home.path(), "VELMAR_API_URL=" + daemon.URL(), "VELMAR_AGENT_ID=peer-agent",
                    "VELMAR_PERMISSION_MODE=workspace-write", "VELMAR_WORKSPACE=" + workspace.path()};
  base::Result<base::ProcessResult> run =
      base::Run(base::Context::Background(), opts, base::RunLimits{.timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->exit_code, 0) << run->stdout << run->stderr;
  EXPECT_NE(run->stdout.find("peer check: ok"), std::string::npos) << run->stdout << run->stderr;

  const std::vector<testsupport::RecordedRequest> requests = daemon.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /v1/issues?status=open");
  EXPECT_EQ(requests[1].method + " " + requests[1].path, "DELETE /v1/issues/issue-1");
  for (const testsupport::RecordedRequest& req : requests) {
    EXPECT_EQ(req.Header("authorization"), std::string("Bearer ") + kPeerToken);
    EXPECT_EQ(req.Header("x-velmar-mcp-agent-id"), "peer-agent");
  }
  std::ifstream written(workspace.Join("notes/peer.md"));
  std::stringstream content;
  content << written.rdbuf();
  EXPECT_EQ(content.str(), "안녕");
}

}  // namespace
}  // namespace velmar::velmarmcp
