// The velmar program end to end: the real binary as a child process with
// scripted standard input, a temporary home and workspace, and the stub
// provider or a local fake model server.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "memory/memory.h"
#include "runtime/compaction.h"
#include "runtime/session.h"
#include "testsupport/fake_model_server.h"
#include "testsupport/testsupport.h"

namespace velmar::cli {
namespace {

using testsupport::TempDir;

constexpr std::string_view kTypeLine = "type /exit to quit, /help for commands\n\n";

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ReadAllFd(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class VelmarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = RealPath(tmp_.path()) + "/home";
    work_ = RealPath(tmp_.path()) + "/work";
    sessions_ = RealPath(tmp_.path()) + "/sessions";
    ASSERT_FALSE(base::MkdirAll(home_));
    ASSERT_FALSE(base::MkdirAll(work_));
  }

  std::string Script(const std::string& name, const std::string& json) {
    std::string path = tmp_.Join(name);
    EXPECT_FALSE(base::WriteFileAtomic(path, json));
    return path;
  }

  std::vector<std::string> Env(const std::vector<std::string>& extra) const {
    std::vector<std::string> env = {"HOME=" + home_, std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  Outcome Velmar(std::vector<std::string> args, const std::string& input, const std::vector<std::string>& env = {}) {
    base::ProcessOptions opts;
    opts.argv = {VELMAR_BINARY};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.dir = work_;
    opts.env = Env(env);
    base::RunLimits limits;
    limits.stdin_data = input;
    limits.timeout = std::chrono::seconds(60);
    auto r = base::Run(base::Context(), opts, limits);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!r.ok()) return {};
    EXPECT_FALSE(r->timed_out);
    return {r->exit_code, r->stdout, r->stderr};
  }

  // A stub conversation in the session folder.
  Outcome Stub(const std::string& script, std::vector<std::string> more, const std::string& input) {
    std::vector<std::string> args = {"-provider", "stub", "-endpoint", script, "-session-dir", sessions_};
    args.insert(args.end(), more.begin(), more.end());
    return Velmar(args, input);
  }

  static std::string SessionID(const std::string& out) {
    const std::string head = "velmar — Phase 2b REPL (session ";
    if (out.rfind(head, 0) != 0) return "";
    return out.substr(head.size(), 16);
  }
  static std::string Banner(const std::string& id, const std::string& mode = "danger-full") {
    return "velmar — Phase 2b REPL (session " + id + ", mode " + mode + ")\n";
  }

  TempDir tmp_;
  std::string home_, work_, sessions_;
};

const char* kToolThenText =
    R"({"responses":[{"kind":"tool_use","id":"t1","name":"bash","input":{"command":"echo hi"}},)"
    R"({"kind":"text","text":"다 했어요: all done"}]})";

TEST_F(VelmarTest, ConversationWithAToolIsRenderedStoredAndResumed) {
  Outcome first = Stub(Script("s1.json", kToolThenText), {}, "hello\n/exit\n");
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string id = SessionID(first.out);
  ASSERT_EQ(id.size(), 16u) << first.out;
  EXPECT_EQ(first.out, Banner(id) + std::string(kTypeLine) +
                           "  [tool] bash {\"command\":\"echo hi\"}\n"
                           "velmar > 다 했어요: all done\n"
                           "  [result] hi\n"
                           "bye.\n");
  EXPECT_EQ(first.err, "");
  const std::string file = sessions_ + "/" + id + ".jsonl";
  ASSERT_EQ(Lines(file).size(), 1u);

  Outcome second =
      Stub(Script("s2.json", R"({"responses":[{"kind":"text","text":"again"}]})"), {"-session", id}, "more\n/exit now\n");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, Banner(id) + std::string(kTypeLine) + "velmar > again\nbye.\n");
  ASSERT_EQ(Lines(file).size(), 2u);
  auto reopened = runtime::OpenSession(sessions_, id);
  ASSERT_TRUE(reopened.ok());
  std::vector<runtime::Message> history = (*reopened)->Messages();
  ASSERT_EQ(history.size(), 6u);
  EXPECT_EQ(history[0].content[0].text, "hello");
  EXPECT_EQ(history[4].content[0].text, "more");
}

TEST_F(VelmarTest, PermissionStopAndProviderErrorLines) {
  // readonly refuses the shell.
  Outcome ro = Stub(Script("ro.json", kToolThenText), {"-permission-mode", "readonly"}, "run it\n");
  ASSERT_EQ(ro.status, 0) << ro.err;
  EXPECT_EQ(ro.out, Banner(SessionID(ro.out), "readonly") + std::string(kTypeLine) +
                        "  [tool] bash {\"command\":\"echo hi\"}\n"
                        "velmar > 다 했어요: all done\n"
                        "  [error] permission_denied: tool \"bash\" requires exec but mode is readonly\n"
                        "\n");

  // The iteration limit ends a model that always calls a tool.
  Outcome loop = Stub(Script("loop.json",
                             R"({"responses":[{"kind":"tool_use","id":"a","name":"bash","input":{"command":"echo 1"}},)"
                             R"({"kind":"tool_use","id":"b","name":"bash","input":{"command":"echo 2"}}]})"),
                      {"-max-iterations", "2"}, "go\n/exit\n");
  ASSERT_EQ(loop.status, 0) << loop.err;
  EXPECT_EQ(loop.out, Banner(SessionID(loop.out)) + std::string(kTypeLine) +
                          "  [tool] bash {\"command\":\"echo 1\"}\n"
                          "  [tool] bash {\"command\":\"echo 2\"}\n"
                          "  [result] 1\n"
                          "  [result] 2\n"
                          "  (stop: max_iterations, iters: 2, in: 0 tok, out: 0 tok)\n"
                          "bye.\n");

  // An exhausted script is one error line; the loop goes on. Paths go to the model.
  Outcome dry = Stub(Script("dry.json", R"({"responses":[{"kind":"text","text":"only one"}]})"), {},
                     "first\n/usr/bin\n/Exit\n/exit\n");
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, Banner(SessionID(dry.out)) + std::string(kTypeLine) +
                         "velmar > only one\n"
                         "unknown command: /Exit (try /help)\n"
                         "bye.\n");
  EXPECT_EQ(dry.err, "error: runtime: provider.Chat (iter 0): stub: script exhausted after 1 responses\n");
}

TEST_F(VelmarTest, StartFailuresAndExitStatuses) {
  const std::string script = Script("ok.json", R"({"responses":[{"kind":"text","text":"x"}]})");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact, or a prefix when prefix is set
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {{"-provider", "stub", "-session-dir", sessions_}, 1,
       "velmar: cli: provider: stub: script path is required (pass via -endpoint)\n"},
      {{"-provider", "nope", "-session-dir", sessions_}, 1,
       "warning:  not set — API calls will fail\n"
       "velmar: cli: provider: provider: unknown \"nope\" (supported: anthropic, openai, stub)\n"},
      {{"-provider", "stub", "-endpoint", script, "-session-dir", sessions_, "-permission-mode", "root"}, 1,
       "velmar: cli: permission-mode: unknown permission mode \"root\"", true},
      {{"-nope"}, 2, "flag provided but not defined: -nope\nUsage of ", true},
      {{"-max-iterations", "many"}, 2, "invalid value \"many\" for flag -max-iterations: ", true},
      {{"-h"}, 0, "Usage of ", true},
      // The control-plane mode wins: it reads "/exit" as a bad request line.
      {{"-serve", "-mcp-stdio"}, 0, "velmar-mcp: bad json: ", true},
      // The serve mode starts, and stops for want of a database address.
      {{"-serve", "-provider", "stub"}, 1, "[startup]     ", true},
      // No daemon serves this home: no link, and where to get one.
      {{"-login-link"}, 1, "velmar: login link: no running daemon (", true},
  };
  for (const Case& c : cases) {
    Outcome o = Velmar(c.args, "/exit\n");
    EXPECT_EQ(o.status, c.status) << c.args[0] << " " << o.err;
    if (c.prefix) {
      EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
    } else {
      EXPECT_EQ(o.err, c.err);
    }
    EXPECT_EQ(o.out, "") << c.args[0];
  }

  Outcome serve = Velmar({"-serve", "-provider", "stub"}, "");
  EXPECT_NE(serve.err.find("\nvelmar: server: database_url is required — set DATABASE_URL"), std::string::npos)
      << serve.err;

  // Usage lists the flags in their declared order.
  Outcome help = Velmar({"--help"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_LT(help.err.find("-provider string"), help.err.find("-model string"));
  EXPECT_LT(help.err.find("-tenant-id string"), help.err.find("-mcp-stdio"));
  EXPECT_NE(help.err.find("(default \"anthropic\")"), std::string::npos);

  // Parsing stops at the first non-flag: "-serve" after a word is ignored.
  Outcome word = Velmar({"-provider", "stub", "-endpoint", script, "-session-dir", sessions_, "chat", "-serve"},
                        "/exit\n");
  EXPECT_EQ(word.status, 0) << word.err;
  EXPECT_EQ(word.out.substr(word.out.size() - 5), "bye.\n");
}

TEST_F(VelmarTest, KeyNotice) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-provider", "anthropic"}, {"ANTHROPIC_API_KEY=sk-ant-0123456789wxyz"}, "using ANTHROPIC_API_KEY=sk-a...wxyz\n"},
      {{"-provider", "anthropic"}, {"ANTHROPIC_API_KEY=1234567"}, "using ANTHROPIC_API_KEY=<redacted>\n"},
      {{"-provider", "anthropic"}, {}, "warning: ANTHROPIC_API_KEY not set — API calls will fail\n"},
      {{"-provider", "openai"}, {}, "warning: OPENAI_API_KEY not set — API calls will fail\n"},
      {{"-provider", "openai", "-endpoint", "https://10.1.2.3/v1"}, {},
       "warning: OPENAI_API_KEY not set — API calls will fail\n"},
      {{"-provider", "openai", "-endpoint", "http://10.1.2.3:9/v1"}, {}, ""},
      {{"-provider", "omlx"}, {}, ""},
      {{"-provider", "omlx"}, {"OPENAI_API_KEY=sk-local-abcdefgh"}, "using OPENAI_API_KEY=sk-l...efgh\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-session-dir", sessions_});
    Outcome o = Velmar(args, "/exit\n", c.env);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, c.err) << c.args[1];
  }
}

TEST_F(VelmarTest, HooksAndMCPAreShownAndHooksRefuse) {
  ASSERT_FALSE(base::MkdirAll(work_ + "/.velmar"));
  ASSERT_FALSE(base::WriteFileAtomic(
      work_ + "/.velmar/hooks.json",
      R"({"preToolUse":[{"matcher":"bash","command":"/bin/sh","args":["-c",)"
      R"("cat >/dev/null; echo '{\"decision\":\"deny\",\"additionalContext\":\"셸은 안 돼요\"}'"]}]})"));
  std::string mcp_flags;
#ifdef VELMAR_FAKE_MCP_SERVER
  std::string page = R"([{"name":"one","inputSchema":{"type":"object"}},{"name":"two","inputSchema":{"type":"object"}}])";
  nlohmann::json mcp = {{"servers", {{"a", {{"command", VELMAR_FAKE_MCP_SERVER}, {"args", {"--page", page}}}},
                                     {"b", {{"command", VELMAR_FAKE_MCP_SERVER}, {"args", {"--page", page}}}}}}};
  ASSERT_FALSE(base::MkdirAll(home_ + "/.velmar"));
  ASSERT_FALSE(base::WriteFileAtomic(home_ + "/.velmar/mcp.json", mcp.dump()));
#endif
  Outcome o = Stub(Script("h.json", kToolThenText), {}, "hello\n/exit\n");
  ASSERT_EQ(o.status, 0) << o.err;
  std::string expected = Banner(SessionID(o.out));
#ifdef VELMAR_FAKE_MCP_SERVER
  expected += "mcp: 2 server(s) connected, 4 tool(s) registered\n";
#endif
  expected += "hooks: 1 pre + 0 post loaded from " + work_ + "/.velmar/hooks.json\n";
  expected += std::string(kTypeLine) +
              "  [tool] bash {\"command\":\"echo hi\"}\n"
              "velmar > 다 했어요: all done\n"
              "  [error] 셸은 안 돼요\n"
              "bye.\n";
  EXPECT_EQ(o.out, expected);
}

#ifdef VELMAR_FAKE_MCP_SERVER
TEST_F(VelmarTest, CallsAnMCPServersTool) {
  nlohmann::json mcp = {{"servers", {{"fake", {{"command", VELMAR_FAKE_MCP_SERVER}}}}}};
  ASSERT_FALSE(base::MkdirAll(home_ + "/.velmar"));
  ASSERT_FALSE(base::WriteFileAtomic(home_ + "/.velmar/mcp.json", mcp.dump()));
  const std::string script = Script("mcp.json", R"({"responses":[
    {"kind":"tool_use","id":"t1","name":"mcp__fake__echo","input":{"text":"메아리"}},
    {"kind":"text","text":"들었어요"}]})");
  Outcome o = Stub(script, {}, "echo please\n/exit\n");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("mcp: 1 server(s) connected, 1 tool(s) registered\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  [tool] mcp__fake__echo {\"text\":\"메아리\"}\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("velmar > 들었어요\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  [result] 메아리"), std::string::npos) << o.out;
}
#endif

TEST_F(VelmarTest, HelpMemoryRememberAndCompact) {
  const std::string big(40000, 'a');
  const std::string script = Script(
      "m.json", R"({"responses":[{"kind":"text","text":"r1"},{"kind":"text","text":"r2"},{"kind":"text","text":"r3"}]})");
  const std::string user_file = home_ + "/.velmar/USER.md";
  const std::string project_file = work_ + "/.velmar/MEMORY.md";
  Outcome o = Stub(script, {},
                   "/help\n/compact\n/memory\n/remember\n/remember   project fact  \n/remember-user 사용자 선호\n/memory\n" +
                       big + "\ntwo\nthree\n/compact\n/quit\n");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const std::string id = SessionID(o.out);

  auto user_bullets = memory::NewFile(user_file, "user").Bullets();
  auto project_bullets = memory::NewFile(project_file, "project").Bullets();
  ASSERT_TRUE(user_bullets.ok() && project_bullets.ok());
  ASSERT_EQ(user_bullets->size(), 1u);
  ASSERT_EQ(project_bullets->size(), 1u);
  EXPECT_EQ((*project_bullets)[0].substr(13), "project fact");

  auto session = runtime::OpenSession(sessions_, id);
  ASSERT_TRUE(session.ok());
  const std::vector<runtime::Message> after = (*session)->Messages();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_TRUE(runtime::IsContinuationMessage(after[0]));
  const int64_t before_tokens = (40000 / 4 + 1) + 1 + 1 + 1 + 2 + 1;

  const std::string expected =
      Banner(id) + std::string(kTypeLine) +
      "commands:\n"
      "  /exit              — quit\n"
      "  /help              — this message\n"
      "  /compact           — summarise older messages, preserve the recent tail\n"
      "  /memory            — show current user + project memory\n"
      "  /remember <text>   — append <text> to project memory (.velmar/MEMORY.md)\n"
      "  /remember-user <text> — append <text> to user memory (~/.velmar/USER.md)\n"
      "compact: skipped (0 messages, ~0 tokens — below threshold: preserve=4, max=10000)\n"
      "memory: empty (user=" + user_file + ", project=" + project_file + ")\n"
      "usage: /remember <text>  (or /remember-user <text>)\n"
      "remembered in " + project_file + ": project fact\n"
      "remembered in " + user_file + ": 사용자 선호\n"
      "memory:\n"
      "  [user] " + user_file + " — 1 bullet(s)\n"
      "    - " + (*user_bullets)[0] + "\n"
      "  [project] " + project_file + " — 1 bullet(s)\n"
      "    - " + (*project_bullets)[0] + "\n"
      "note: memory is injected into the system prompt on session start. restart to apply new bullets.\n"
      "velmar > r1\nvelmar > r2\nvelmar > r3\n"
      "compact: 6 → 5 messages, ~" + std::to_string(before_tokens) + " → ~" +
      std::to_string(runtime::EstimateSessionTokens(after)) + " tokens (removed 2)\n"
      "bye.\n";
  EXPECT_EQ(o.out, expected);
  EXPECT_EQ(Lines(sessions_ + "/" + id + ".jsonl").size(), 4u);  // three turns and the compact record
}

TEST_F(VelmarTest, OverlongLineFailsAndEndOfInputEndsCleanly) {
  const std::string script = Script("x.json", R"({"responses":[{"kind":"text","text":"x"}]})");
  Outcome eof = Stub(script, {}, "");
  EXPECT_EQ(eof.status, 0);
  EXPECT_EQ(eof.out, Banner(SessionID(eof.out)) + std::string(kTypeLine) + "\n");

  Outcome crlf = Stub(script, {}, "\r\n   \r\n/exit\r\n");
  EXPECT_EQ(crlf.status, 0);
  EXPECT_EQ(crlf.out.substr(crlf.out.size() - 5), "bye.\n");

  Outcome longest = Stub(script, {}, std::string(1024 * 1024, 'y') + "\n/exit\n");
  EXPECT_EQ(longest.status, 0) << longest.err.substr(0, 200);
  Outcome too_long = Stub(script, {}, std::string(1024 * 1024 + 1, 'y') + "\n/exit\n");
  EXPECT_EQ(too_long.status, 1);
  EXPECT_EQ(too_long.err.rfind("velmar: cli: stdin: ", 0), 0u) << too_long.err;
}

TEST_F(VelmarTest, InterruptDuringASlowToolEndsCleanlyAndKeepsTheSession) {
  const std::string fifo = tmp_.Join("started");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string script = Script(
      "slow.json", R"({"responses":[{"kind":"text","text":"hi"},)"
                   R"({"kind":"tool_use","id":"s","name":"bash","input":{"command":"echo go > )" + fifo +
                       R"(; sleep 30"}},{"kind":"text","text":"never"}]})");
  base::ProcessOptions opts;
  opts.argv = {VELMAR_BINARY, "-provider", "stub", "-endpoint", script, "-session-dir", sessions_};
  opts.dir = work_;
  opts.env = Env({});
  auto child = base::Process::Spawn(opts);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  ASSERT_FALSE((*child)->WriteStdin("hello\nslow\n"));

  // The tool has started once it writes to the FIFO.
  int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1);
  close(fd);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(kill((*child)->pid(), SIGINT), 0);
  ASSERT_EQ(kill((*child)->pid(), SIGTERM), 0);  // a second stop signal is absorbed, not fatal

  auto status = (*child)->Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(status->exit_code, 0) << status->String();
  const std::string out = ReadAllFd((*child)->stdout_fd());
  const std::string err = ReadAllFd((*child)->stderr_fd());
  EXPECT_NE(out.find("velmar > hi\n  [tool] bash "), std::string::npos) << out;
  EXPECT_NE(out.find("\n  [error] "), std::string::npos) << out;
  EXPECT_EQ(out.find("never"), std::string::npos);
  EXPECT_EQ(err, "error: context canceled\n");

  const std::string id = SessionID(out);
  std::vector<std::string> lines = Lines(sessions_ + "/" + id + ".jsonl");
  ASSERT_EQ(lines.size(), 1u);  // the first turn only; the interrupted one is not stored
  auto session = runtime::OpenSession(sessions_, id);
  ASSERT_TRUE(session.ok());
  EXPECT_EQ((*session)->Messages().size(), 2u);
}

TEST_F(VelmarTest, PromptOnlyOnATerminal) {
  const std::string script = Script("t.json", R"({"responses":[{"kind":"text","text":"x"}]})");
  std::vector<std::string> argv_s = {VELMAR_BINARY, "-provider", "stub", "-endpoint", script, "-session-dir", sessions_};
  std::vector<std::string> env_s = Env({});
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    termios t{};
    tcgetattr(STDIN_FILENO, &t);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
    if (chdir(work_.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  const std::string input = "/help\n/exit\n";
  ASSERT_EQ(write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    out.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  EXPECT_EQ(out.substr(out.find(kTypeLine) + kTypeLine.size(), 14), "you > commands");
  EXPECT_NE(out.find("(~/.velmar/USER.md)\nyou > bye.\n"), std::string::npos) << out;
}

struct WireCase {
  std::string provider;
  std::string path;
  std::string key_env;
  std::string tool_stream;
  std::string text_stream;
};

std::string AnthropicEvent(const std::string& type, const std::string& data) {
  return "event: " + type + "\ndata: " + data + "\n\n";
}

TEST_F(VelmarTest, AnthropicAndOpenAIHoldTheSameConversation) {
  const std::vector<WireCase> cases = {
      {"anthropic", "/v1/messages", "ANTHROPIC_API_KEY",
       AnthropicEvent("message_start", R"({"type":"message_start","message":{"id":"m1","usage":{"input_tokens":10,"output_tokens":1}}})") +
           AnthropicEvent("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"tu1","name":"bash","input":{}}})") +
           AnthropicEvent("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"command\":"}})") +
           AnthropicEvent("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"\"echo hi\"}"}})") +
           AnthropicEvent("content_block_stop", R"({"type":"content_block_stop","index":0})") +
           AnthropicEvent("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":5}})") +
           AnthropicEvent("message_stop", R"({"type":"message_stop"})"),
       AnthropicEvent("message_start", R"({"type":"message_start","message":{"id":"m2","usage":{"input_tokens":20,"output_tokens":1}}})") +
           AnthropicEvent("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
           AnthropicEvent("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})") +
           AnthropicEvent("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":", 세계"}})") +
           AnthropicEvent("content_block_stop", R"({"type":"content_block_stop","index":0})") +
           AnthropicEvent("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})") +
           AnthropicEvent("message_stop", R"({"type":"message_stop"})")},
      {"openai", "/v1", "OPENAI_API_KEY",
       "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"tool_calls\":[{\"index\":0,\"id\":\"tu1\",\"type\":\"function\",\"function\":{\"name\":\"bash\",\"arguments\":\"{\\\"command\\\":\"}}]}}]}\n\n"
       "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"\\\"echo hi\\\"}\"}}]}}]}\n\n"
       "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
       "data: [DONE]\n\n",
       "data: {\"id\":\"c2\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"Hello\"}}]}\n\n"
       "data: {\"id\":\"c2\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\", 세계\"}}]}\n\n"
       "data: {\"id\":\"c2\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
       "data: [DONE]\n\n"},
  };
  for (const WireCase& c : cases) {
    testsupport::FakeModelServer server;
    testsupport::FakeReply tool = testsupport::FakeReply::Stream(c.tool_stream);
    tool.write_size = 7;  // streamed in small pieces
    server.Enqueue(tool);
    testsupport::FakeReply text = testsupport::FakeReply::Stream(c.text_stream);
    text.write_size = 5;
    server.Enqueue(text);
    Outcome o = Velmar({"-provider", c.provider, "-endpoint", server.URL(c.path), "-session-dir", sessions_},
                       "hello\n/exit\n", {c.key_env + "=sk-test-abcdefgh"});
    ASSERT_EQ(o.status, 0) << c.provider << " " << o.err;
    EXPECT_EQ(o.err, "using " + c.key_env + "=sk-t...efgh\n");
    const std::string expected_end =
        std::string(kTypeLine) +
        "  [tool] bash {\"command\":\"echo hi\"}\n"
        "velmar > Hello, 세계\n"
        "  [result] hi\n"
        "bye.\n";
    EXPECT_EQ(o.out, Banner(SessionID(o.out)) + expected_end) << c.provider;
    std::vector<testsupport::RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u) << c.provider;
    EXPECT_NE(requests[1].body.find("echo hi"), std::string::npos);
    EXPECT_NE(requests[1].body.find("hi\\n"), std::string::npos) << requests[1].body;
  }
}

}  // namespace
}  // namespace velmar::cli
