/*
 * Runs whole tool calls against a fake daemon and checks both the text handed back and the
 * requests the daemon recorded. A test builds a ControlPlane from DaemonConfig, queues a reply on
 * daemon_ before the call that uses it up, and reads the requests afterwards. Recorded requests
 * add up within one test, so the order of the calls and the indexes into Requests() belong
 * together. The WorkspaceFile tests need no daemon: they call WriteWorkspaceFile on real folders,
 * links and pipes under a temporary root.
 */
#include "velmarmcp/control_plane.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "velmarmcp/control_test_fixture.h"

namespace velmar::velmarmcp {
namespace {

using testsupport::FakeReply;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as "", so a
// comparison with "" would not tell an empty file from an absent one.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using ControlPlaneCalls = ControlDaemonTest;

// Each row gets its own plane, because the mode is part of the fixed configuration, but all rows
// share the fixture's daemon.
TEST_F(ControlPlaneCalls, ModeAgainstClass) {
  struct Case {
    const char* mode;
    const char* tool;
    const char* arguments;
    const char* error;  // null: the call reaches the daemon
  };
  // The write_file row under workspace-write passes the permission check and then stops at the
  // absent workspace, which shows that the check comes first. The string "true" for record is not
  // the JSON value true, so that row needs no write permission. The mode " Read_Only " is accepted
  // and reported as "readonly": blanks, case and the underscore do not matter.
  const Case cases[] = {
      {"readonly", "list_issues", "{}", nullptr},
      {"readonly", "create_issue", "{}", R"(permission_denied: mcp tool "create_issue" requires write but mode is readonly)"},
      {"readonly", "dispatch_to_agent", R"({"agent_id":"a","message":"m"})",
       R"(permission_denied: mcp tool "dispatch_to_agent" requires exec but mode is readonly)"},
      {"readonly", "write_file", R"({"path":"a","content":"x"})",
       R"(permission_denied: mcp tool "write_file" requires write but mode is readonly)"},
      // A name outside the table counts as exec before it could be unknown.
      {"readonly", "no_such_tool", "{}", R"(permission_denied: mcp tool "no_such_tool" requires exec but mode is readonly)"},
      {"danger-full", "no_such_tool", "{}", "unknown tool: no_such_tool"},
      // Recording a dry run writes, although the tool reads.
      {"readonly", "dry_run_scout_automation", R"({"topic":"x"})", nullptr},
      {"readonly", "dry_run_scout_automation", R"({"record":"true"})", nullptr},
      {"readonly", "dry_run_scout_automation", R"({"record":true})",
       R"(permission_denied: mcp tool "dry_run_scout_automation" with record=true requires write but mode is readonly)"},
      {"workspace-write", "dry_run_scout_automation", R"({"record":true})", nullptr},
      {"workspace-write", "create_issue", "{}", nullptr},
      {"workspace-write", "write_file", R"({"path":"a","content":"x"})", "VELMAR_WORKSPACE missing"},
      {"workspace-write", "run_pr_task_checks", R"({"id":"p"})",
       R"(permission_denied: mcp tool "run_pr_task_checks" requires exec but mode is workspace-write)"},
      {"danger-full", "run_pr_task_checks", R"({"id":"p"})", nullptr},
      {" Read_Only ", "create_goal", "{}", R"(permission_denied: mcp tool "create_goal" requires write but mode is readonly)"},
      {"root", "list_issues", "{}", R"(unknown permission mode "root" (expected readonly | workspace-write | danger-full))"},
  };
  // Running total over the rows, since daemon_ keeps the requests of earlier rows.
  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.mode, c.tool, c.arguments));
    ControlPlane plane(DaemonConfig(c.mode), Options());
    if (c.error == nullptr) daemon_.Enqueue(FakeReply::Json(200, "{}"));
    base::Result<std::string> result = plane.CallTool(CallParams(c.tool, c.arguments));
    if (c.error == nullptr) {
      EXPECT_TRUE(result.ok()) << result.error().Message();
      ++requests;
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().Message(), c.error);
    }
    // Checked for refused rows too: an unchanged total shows that the refusal came before any
    // request was sent.
    EXPECT_EQ(daemon_.Requests().size(), requests);
  }
}

// No reply is queued, since none of these calls gets as far as the daemon. "null" decodes to an
// empty tool name, which passes the permission check as exec under the default test mode and then
// fails the route lookup, so nothing follows the colon in its error.
TEST_F(ControlPlaneCalls, CallParamsThatDoNotDecode) {
  ControlPlane plane(DaemonConfig(), Options());
  const std::pair<const char*, const char*> cases[] = {
      {"", "unexpected end of JSON input"},
      {"[1]", "json: cannot unmarshal array into tools/call params of type object"},
      {R"({"name":5})", "json: cannot unmarshal number into name of type string"},
      {"null", "unknown tool: "},
  };
  for (const auto& [params, error] : cases) {
    base::Result<std::string> result = plane.CallTool(params);
    ASSERT_FALSE(result.ok()) << params;
    EXPECT_EQ(result.error().Message(), error);
  }
}

TEST_F(ControlPlaneCalls, DaemonAnswersAndUrls) {
  // Any number of trailing "/" of the URL leaves one before "v1".
  Config config = DaemonConfig();
  config.api_url += "///";
  ControlPlane plane(config, Options());
  daemon_.Enqueue(FakeReply::Json(200, "[]"));
  ASSERT_TRUE(plane.CallTool(CallParams("list_goals", "{}")).ok());
  // A query whose values are all empty adds no "?".
  daemon_.Enqueue(FakeReply::Json(200, "[]"));
  // ListIssues puts status, assignee_id and department_id into the query as empty strings and
  // leaves active_workflows_only out when it is false. The recorded path must therefore end at
  // "issues".
  ASSERT_TRUE(plane.CallTool(CallParams("list_issues", R"({"status":"","active_workflows_only":false})")).ok());
  // Makes sure both requests are recorded before indexes 0 and 1 are read.
  ASSERT_TRUE(daemon_.WaitForRequests(2));
  EXPECT_EQ(daemon_.Requests()[0].path, "/v1/goals");
  EXPECT_EQ(daemon_.Requests()[1].path, "/v1/issues");

  // An empty 2xx body is an empty text; 5 MiB reach the agent as 4 MiB.
  daemon_.Enqueue(FakeReply::Json(204, ""));
  // Without confirm the route would refuse the call itself and the queued 204 would stay unused.
  base::Result<std::string> deleted = plane.CallTool(CallParams("delete_issue", R"({"id":"i","confirm":true})"));
  ASSERT_TRUE(deleted.ok()) << deleted.error().Message();
  EXPECT_EQ(*deleted, "");
  std::string big(5 * 1024 * 1024, 'x');
  // Marks the last byte that is kept, index 4194303 of a 4194304 byte limit. Finding it at the end
  // of the result shows that the front of the body was kept and that the cut is exact to the byte.
  big[kMaxDaemonBodyBytes - 1] = 'y';
  daemon_.Enqueue(FakeReply::Json(200, big));
  base::Result<std::string> cut = plane.CallTool(CallParams("list_goals", "{}"));
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->size(), kMaxDaemonBodyBytes);
  EXPECT_EQ(cut->back(), 'y');

  // Statuses outside 200-299 name the method, the path without its query and the trimmed body.
  daemon_.Enqueue(FakeReply::Json(401, "velmar token required\n"));
  base::Result<std::string> refused = plane.CallTool(CallParams("list_issues", R"({"status":"open"})"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "GET /v1/issues: http 401: velmar token required");
  daemon_.Enqueue(FakeReply::Json(429, R"({"error":"queue_full","max":50})"));
  // The JSON error body is passed on as text, not parsed, so the agent can read the fields in it.
  // With no target_agent_id given, agent_id supplies the path segment.
  base::Result<std::string> full = plane.CallTool(CallParams("dispatch_to_agent", R"({"agent_id":"w","message":"m"})"));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().Message(), R"(POST /v1/agents/w/turn: http 429: {"error":"queue_full","max":50})");
}

TEST_F(ControlPlaneCalls, NoUrlUnreachableDaemonAndTheToken) {
  Config config = DaemonConfig();
  config.api_url = "";
  base::Result<std::string> no_url = ControlPlane(config, Options()).CallTool(CallParams("list_goals", "{}"));
  ASSERT_FALSE(no_url.ok());
  EXPECT_EQ(no_url.error().Message(), "VELMAR_API_URL missing");

  // Nothing listens on the port of a server that has gone.
  std::string gone_url;
  {
    // The inner scope destroys the server before the call, while the copied URL outlives it.
    testsupport::FakeModelServer gone;
    gone_url = gone.URL();
  }
  config.api_url = gone_url;
  base::Result<std::string> unreachable = ControlPlane(config, Options()).CallTool(CallParams("list_goals", "{}"));
  ASSERT_FALSE(unreachable.ok());
  // rfind with position 0 tests for a prefix. Only the start is compared, because the rest is the
  // transport's own wording.
  EXPECT_EQ(unreachable.error().Message().rfind(fmt::format("Get \"{}/v1/goals\": ", gone_url), 0), 0u)
      << unreachable.error().Message();
  // The error text goes to the coding agent, so it must not carry the daemon token.
  EXPECT_EQ(unreachable.error().Message().find(kTestToken), std::string::npos);

  // The token is read before each request: a new one (a restarted daemon)
  // is used at once, and without a file no Authorization is sent.
  ControlPlane plane(DaemonConfig(), Options());
  const std::string token_path = home_.Join(".velmar/runtime/daemon.token");
  // The blanks and the newline around the token must not reach the header. The temporary stream
  // closes at the end of the statement, so the file is complete before the next call reads it.
  std::ofstream(token_path) << "  fedcba9876543210\n";
  daemon_.Enqueue(FakeReply::Json(200, "[]"));
  ASSERT_TRUE(plane.CallTool(CallParams("list_goals", "{}")).ok());
  ASSERT_EQ(::unlink(token_path.c_str()), 0);
  daemon_.Enqueue(FakeReply::Json(401, "velmar token required"));
  ASSERT_FALSE(plane.CallTool(CallParams("list_goals", "{}")).ok());
  ASSERT_TRUE(daemon_.WaitForRequests(2));
  EXPECT_EQ(daemon_.Requests()[0].Header("authorization"), "Bearer fedcba9876543210");
  EXPECT_FALSE(daemon_.Requests()[1].HasHeader("authorization"));

  // A token path that is no regular file fails the call at once (a FIFO
  // would block a plain read), without a request.
  ASSERT_EQ(::mkfifo(token_path.c_str(), 0600), 0);
  base::Result<std::string> fifo = plane.CallTool(CallParams("list_goals", "{}"));
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().Message(), "daemon token: " + token_path + " is not a regular file");
  ASSERT_EQ(::unlink(token_path.c_str()), 0);
  // Trimming removes only the outer whitespace, so the line break in the middle stays. Sent as it
  // is, it would end the Authorization header and begin another one.
  std::ofstream(token_path) << kTestToken << "\r\nX-Injected: 1\n";
  base::Result<std::string> injected = plane.CallTool(CallParams("list_goals", "{}"));
  ASSERT_FALSE(injected.ok());
  EXPECT_EQ(injected.error().Message(), "daemon token: " + token_path + " holds control characters");
  // Still the two requests from before: neither bad token file led to a request.
  EXPECT_EQ(daemon_.Requests().size(), 2u);
}

// Gives each test a workspace and a sibling folder outside it under one temporary root, so that an
// escape has a real place to land and can be looked for.
class WorkspaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Symbolic links inside the temp folder resolve through its real path.
    root_ = std::filesystem::canonical(dir_.path()).string();
    workspace_ = root_ + "/w";
    outside_ = root_ + "/outside";
    std::filesystem::create_directories(workspace_);
    std::filesystem::create_directories(outside_);
  }
  testsupport::TempDir dir_;
  std::string root_, workspace_, outside_;
};

TEST_F(WorkspaceFile, WritesInsideAndRefusesEscapes) {
  base::Result<std::string> written = WriteWorkspaceFile(workspace_, "notes/a.md", "# 제목\n");
  ASSERT_TRUE(written.ok()) << written.error().Message();
  // bytes counts UTF-8 bytes, not characters: "# " is 2, the two Hangul syllables are 3 each and
  // the newline is 1, together 9. The notes folder did not exist before, so missing parents are
  // created.
  EXPECT_EQ(*written, fmt::format(R"({{"path":"{}/notes/a.md","bytes":{}}})", workspace_, 9));
  EXPECT_EQ(ReadWhole(workspace_ + "/notes/a.md"), "# 제목\n");
  // Rewritten in place when it exists; absolute paths inside are fine.
  ASSERT_TRUE(WriteWorkspaceFile(workspace_, workspace_ + "/notes/a.md", "b").ok());
  EXPECT_EQ(ReadWhole(workspace_ + "/notes/a.md"), "b");
  // A relative workspace is taken from the working folder.
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(root_);
  base::Result<std::string> relative = WriteWorkspaceFile("w", "r.txt", "r");
  // The working folder belongs to the whole process. It is restored before the assertion, which
  // would otherwise leave the test with the folder still changed.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative.ok()) << relative.error().Message();
  EXPECT_EQ(*relative, fmt::format(R"({{"path":"{}/r.txt","bytes":1}})", workspace_));

  // "notes/../../x" climbs one level more than it descends. The "-sibling" path begins with the
  // same characters as the workspace, so a plain string prefix test would wrongly accept it.
  const std::pair<std::string, std::string> refused[] = {
      {"../x", "write_file: path escapes workspace"},
      {"notes/../../x", "write_file: path escapes workspace"},
      {outside_ + "/x", "write_file: path escapes workspace"},
      {workspace_ + "-sibling/x", "write_file: path escapes workspace"},
      {"", "write_file: path required"},
  };
  for (const auto& [path, error] : refused) {
    base::Result<std::string> result = WriteWorkspaceFile(workspace_, path, "x");
    ASSERT_FALSE(result.ok()) << path;
    EXPECT_EQ(result.error().Message(), error);
  }
  EXPECT_EQ(WriteWorkspaceFile("", "a", "x").error().Message(), "VELMAR_WORKSPACE missing");
  // "." is the workspace itself: it does not escape, and fails only because a folder cannot be
  // opened as a file.
  EXPECT_EQ(WriteWorkspaceFile(workspace_, ".", "x").error().Message(), "open " + workspace_ + ": is a directory");
  base::Result<std::string> guarded = WriteWorkspaceFile(workspace_, ".velmar/settings.json", "{}");
  ASSERT_FALSE(guarded.ok());
  EXPECT_EQ(guarded.error().Message().rfind("write_file: protected path ", 0), 0u) << guarded.error().Message();
  // The protected path is refused before its parent folder is created.
  EXPECT_FALSE(std::filesystem::exists(workspace_ + "/.velmar"));
  EXPECT_TRUE(std::filesystem::is_empty(outside_));
}

TEST_F(WorkspaceFile, LinksPointingOutAreRefused) {
  std::filesystem::create_directory_symlink(outside_, workspace_ + "/out");
  std::ofstream(outside_ + "/victim.txt") << "keep";
  std::filesystem::create_symlink(outside_ + "/victim.txt", workspace_ + "/victim.txt");
  // Through "out" the parent folder itself lies outside, so the path counts as an escape. For
  // victim.txt the parent is inside and only the last part is a link, which is refused when the
  // file is opened.
  const std::pair<std::string, std::string> refused[] = {
      {"out/x.md", "write_file: path escapes workspace"},
      {"out/new/deeper/x.md", "write_file: path escapes workspace"},
      {"victim.txt", "open " + workspace_ + "/victim.txt: too many levels of symbolic links"},
  };
  for (const auto& [path, error] : refused) {
    base::Result<std::string> result = WriteWorkspaceFile(workspace_, path, "overwritten");
    ASSERT_FALSE(result.ok()) << path;
    EXPECT_EQ(result.error().Message(), error);
  }
  EXPECT_EQ(ReadWhole(outside_ + "/victim.txt"), "keep");
  // The escape is found before missing folders are created; otherwise "new" would now exist behind
  // the link.
  EXPECT_FALSE(std::filesystem::exists(outside_ + "/new"));
  EXPECT_FALSE(std::filesystem::exists(outside_ + "/x.md"));

  // A workspace reached through a link is its real folder.
  std::filesystem::create_directory_symlink(workspace_, root_ + "/alias");
  base::Result<std::string> through_alias = WriteWorkspaceFile(root_ + "/alias", "a.md", "a");
  ASSERT_TRUE(through_alias.ok()) << through_alias.error().Message();
  EXPECT_EQ(ReadWhole(workspace_ + "/a.md"), "a");
  // The workspace is given by its alias and the file by its real path, so the two match only once
  // the link is resolved.
  ASSERT_TRUE(WriteWorkspaceFile(root_ + "/alias", workspace_ + "/b.md", "b").ok());
  // A named pipe in the workspace is not opened for a blocking write.
  ASSERT_EQ(::mkfifo((workspace_ + "/pipe").c_str(), 0600), 0);
  base::Result<std::string> pipe = WriteWorkspaceFile(workspace_, "pipe", "x");
  ASSERT_FALSE(pipe.ok());
  // This is the system's ENXIO text, which a non-blocking open for writing gives at once when a
  // pipe has no reader.
  EXPECT_EQ(pipe.error().Message(), "open " + workspace_ + "/pipe: no such device or address");
}

}  // namespace
}  // namespace velmar::velmarmcp
