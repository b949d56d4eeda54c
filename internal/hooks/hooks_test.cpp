/*
 * Drives config loading, RunPre and RunPost with real shell scripts as hooks and compares results
 * and error texts, mostly to the letter. The fixture writes scripts into a temporary directory;
 * each saves the event it got, so a test can check both what a hook was sent and whether it ran at
 * all. Changing the wording of an error in the hooks code therefore means changing the
 * expectations here. The tests need /bin/sh, and the one about grandchildren also reads /proc.
 */
#include "hooks/hooks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/files.h"
#include "base/format.h"
#include "testsupport/testsupport.h"

namespace velmar::hooks {
namespace {

// GoogleTest builds a new fixture object for each test, so dir_ is not shared and script names
// need to be unique just within one test.
class HooksTest : public ::testing::Test {
 protected:
  // A hook script: records its stdin to <name>.in and runs body.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_.Join(name);
    // cat comes first, so the event is read to its end before body can exit. The temporary stream
    // closes at the end of this statement; a file still open for writing could not be executed on
    // Linux. The single quotes keep a path with spaces in one piece.
    std::ofstream(path) << "#!/bin/sh\ncat > '" << path << ".in'\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  // Dereferences the read result unchecked, so call it just for a script that has run.
  std::string Received(const std::string& name) { return *base::ReadFile(dir_.Join(name) + ".in"); }
  static HookSpec Hook(const std::string& cmd, const std::string& matcher = "") {
    HookSpec h;
    h.command = cmd;
    h.matcher = matcher;
    return h;
  }
  testsupport::TempDir dir_;
};

// " Bash " covers trimming and case folding together, and the "**" rows show that only a lone "*"
// is a wildcard.
TEST_F(HooksTest, MatcherRules) {
  struct Case {
    const char* matcher;
    const char* tool;
    bool want;
  } cases[] = {
      {"", "bash", true},          {"*", "read_file", true},    {" Bash ", "bash", true},
      {"file", "read_file", true}, {"file", "write_file", true}, {"file", "bash", false},
      {"**", "bash", false},       {"**", "a**b", true},         {"READ", "read_file", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Hook("x", c.matcher).Matches(c.tool), c.want) << c.matcher << " " << c.tool;
}

TEST_F(HooksTest, LoadConfig) {
  auto missing = LoadConfig(dir_.Join("absent.json"));
  ASSERT_TRUE(missing.ok());
  // The config from a missing file must still build a working Runner, one that counts no hooks.
  EXPECT_FALSE(NewRunner(*missing)->Enabled());

  std::string path = dir_.Join("hooks.json");
  // The odd spellings are deliberate: "PreToolUse", "COMMAND" and "timeoutms" must be found
  // without regard to case, and the unknown key "other" must not fail the load.
  std::ofstream(path) << R"({"PreToolUse":[{"Matcher":"bash","COMMAND":"/bin/true","args":["a"],"env":{"K":"V"},"timeoutms":250,"other":1}],
                          "postToolUse":[{"command":"/bin/true"}]})";
  auto cfg = LoadConfig(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  ASSERT_EQ(cfg->pre_tool_use.size(), 1u);
  EXPECT_EQ(cfg->pre_tool_use[0].matcher, "bash");
  EXPECT_EQ(cfg->pre_tool_use[0].command, "/bin/true");
  EXPECT_EQ(cfg->pre_tool_use[0].args, std::vector<std::string>{"a"});
  EXPECT_EQ(cfg->pre_tool_use[0].env.at("K"), "V");
  EXPECT_EQ(cfg->pre_tool_use[0].timeout_ms, 250);
  auto runner = NewRunner(*cfg);
  EXPECT_TRUE(runner->Enabled());
  EXPECT_EQ(runner->PostCount(), 1u);

  struct Bad {
    const char* text;
    std::string want;
  } bad_files[] = {
      {"{nope", "invalid JSON at byte 3: unexpected 'o'"},
      {R"({"preToolUse":[)", "unexpected end of JSON input"},
      {R"({"preToolUse":{}})", "json: cannot unmarshal into preToolUse (want array)"},
      {R"({"preToolUse":[{"command":3}]})", "json: cannot unmarshal into preToolUse[0].command (want string)"},
  };
  // Each text replaces the previous one in the same file. Byte positions in the messages count
  // from 1: in {nope the 'o' is byte 3.
  for (const Bad& bad : bad_files) {
    std::ofstream(path, std::ios::trunc) << bad.text;
    auto r = LoadConfig(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "hooks: parse " + base::Quote(path) + ": " + bad.want);
  }
  // A directory stands in for an unreadable file because reading it fails even for root, whom
  // permission bits would not stop. Only the start of the message is compared, as the rest comes
  // from the failed read.
  mkdir(dir_.Join("dir.json").c_str(), 0700);
  auto unreadable = LoadConfig(dir_.Join("dir.json"));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().Message().rfind("hooks: read ", 0), 0u);
}

// The first hook rewrites the input, the second sees the rewrite and denies. The result keeps the
// rewritten input even though the call is refused.
TEST_F(HooksTest, PreHooksChainAndDeny) {
  std::string first = Script("first", R"(echo '{"modifiedInput": {"timeout": 1.50, "command": "ls -l"}}')");
  std::string second = Script("second", R"(echo '{"decision":"deny"}')");
  Config cfg;
  cfg.pre_tool_use = {Hook(first), Hook(second, "bash"), Hook(Script("never", "exit 0"), "read")};
  auto r = NewRunner(cfg)->RunPre(base::Context(), "bash", R"({"command": "ls"})");
  EXPECT_FALSE(r.allowed);
  // The surviving 1.50 and the order of the keys show that the text was compacted rather than
  // parsed and written again, which could give 1.5.
  EXPECT_EQ(r.input, R"({"timeout":1.50,"command":"ls -l"})");  // as the hook wrote it
  // The deny reply carries no additionalContext, so the built-in reason is used.
  EXPECT_EQ(r.reason, "hook " + base::Quote(second) + " denied bash");
  EXPECT_TRUE(r.error.ok());
  EXPECT_EQ(Received("first"), R"({"event":"PreToolUse","toolName":"bash","input":{"command":"ls"}})");
  EXPECT_EQ(Received("second"), R"({"event":"PreToolUse","toolName":"bash","input":{"timeout":1.50,"command":"ls -l"}})");
  // A missing .in file means the script never started. Its matcher "read" does not fit bash, and
  // the denial before it would have ended the walk anyway.
  EXPECT_FALSE(base::FileExists(dir_.Join("never.in")));
}

// Each row runs a single hook on the same input. An empty error_prefix means no error is expected;
// the failing rows still expect allowed to be true, and "upper" pins down that "Deny" is not a
// denial.
TEST_F(HooksTest, PreOutcomes) {
  struct Case {
    const char* name;
    std::string body;
    bool allowed;
    std::string reason;
    std::string error_prefix;
  } cases[] = {
      {"silent", "exit 0", true, "", ""},
      {"upper", R"(echo '{"decision":"Deny","additionalContext":"x"}')", true, "", ""},
      {"reason", R"(echo '{"decision":"deny","additionalContext":"금지된 명령"}')", false, "금지된 명령", ""},
      {"fails", "echo boom >&2; exit 1", true, "", "exited: exit status 1 (stderr=\"boom\\n\")"},
      {"garbage", "echo 'not json'", true, "", "produced an invalid reply: invalid JSON at byte 2: unexpected 'o' (body=\"not json\")"},
      {"wrong type", R"(echo '{"decision":5}')", true, "",
       "produced an invalid reply: json: cannot unmarshal into reply.decision (want string) (body=\"{\\\"decision\\\":5}\")"},
      {"nullinput", R"(echo '{"modifiedInput":null}')", true, "", ""},
      {"nullreply", "echo ' null '", true, "", ""},
  };
  for (const auto& c : cases) {
    // The case name becomes the file name, so "wrong type" also exercises a command path with a
    // space in it.
    std::string cmd = Script(c.name, c.body);
    Config cfg;
    cfg.pre_tool_use = {Hook(cmd)};
    auto r = NewRunner(cfg)->RunPre(base::Context(), "bash", R"({"a":1})");
    EXPECT_EQ(r.allowed, c.allowed) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    // No row may alter the input, not even "nullinput", whose null counts as absent.
    EXPECT_EQ(r.input, R"({"a":1})") << c.name;
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r.error.ok()) << c.name << ": " << r.error.Message();
    } else {
      // rfind with position 0 can match just at the start, so a result of 0 means "begins with".
      EXPECT_EQ(r.error.Message().rfind("hooks: " + base::Quote(cmd) + " " + c.error_prefix, 0), 0u)
          << r.error.Message();
    }
  }
}

TEST_F(HooksTest, TimeoutAndStartFailure) {
  HookSpec slow = Hook(Script("slow", "sleep 5"));
  // One millisecond is far below the five seconds of sleep. The message names this configured
  // limit, not the time that really passed.
  slow.timeout_ms = 1;
  Config cfg;
  cfg.pre_tool_use = {slow};
  auto r = NewRunner(cfg)->RunPre(base::Context(), "bash", "{}");
  EXPECT_TRUE(r.allowed);
  EXPECT_EQ(r.error.Message(), "hooks: " + base::Quote(slow.command) + " timed out after 1ms");

  // A name without a slash is looked up in $PATH, so this fails before a process exists and the
  // error carries an empty stderr.
  cfg.pre_tool_use = {Hook("velmar-no-such-hook")};
  r = NewRunner(cfg)->RunPre(base::Context(), "bash", "{}");
  EXPECT_EQ(r.error.Message(),
            "hooks: \"velmar-no-such-hook\" exited: exec: \"velmar-no-such-hook\": executable file not found in $PATH "
            "(stderr=\"\")");

  // The broken input is caught while the event is encoded, so the command is not reached and its
  // name is absent from the message.
  cfg.pre_tool_use = {Hook("/bin/true")};
  r = NewRunner(cfg)->RunPre(base::Context(), "bash", "{broken");
  EXPECT_EQ(r.error.Message(), "hooks: marshal event: invalid JSON at byte 2: unexpected 'b'");
}

TEST_F(HooksTest, TimedOutHookTakesItsGrandchildren) {
  std::string pidfile = dir_.Join("grandchild.pid");
  // The script starts a background sleep, records its pid from $! and waits, so both processes are
  // alive when the limit strikes.
  HookSpec forking = Hook(Script("forking", "sleep 30 & echo $! > '" + pidfile + "'; wait"));
  // Two seconds leave the script time to write the pid file, which the rest of the test depends
  // on.
  forking.timeout_ms = 2000;
  Config cfg;
  cfg.pre_tool_use = {forking};
  auto start = std::chrono::steady_clock::now();
  auto r = NewRunner(cfg)->RunPre(base::Context(), "bash", "{}");
  // The bound lies below the 30 seconds of the sleep. The grandchild inherits the hook's stdout,
  // so a run that waited for that pipe to close would take the full 30.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(r.error.Message(), "hooks: " + base::Quote(forking.command) + " timed out after 2s");
  auto pid_text = base::ReadFile(pidfile);
  ASSERT_TRUE(pid_text.ok()) << "the hook was stopped before it started its grandchild";
  pid_t grandchild = std::stoi(*pid_text);
  // Dead means gone or a zombie: the machine's init may be slow to reap it.
  auto alive = [&] {
    auto stat = base::ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
    if (!stat.ok()) return false;
    // The line has the form "123 (sleep) S ...", with the state two characters after the closing
    // parenthesis. The search goes from the end because the process name may itself contain
    // parentheses.
    auto close = stat->rfind(')');
    return close != std::string::npos && stat->size() > close + 2 && (*stat)[close + 2] != 'Z';
  };
  // Polls up to 100 times at 10 ms, about one second, before the final check.
  for (int i = 0; i < 100 && alive(); ++i) usleep(10000);
  EXPECT_FALSE(alive());
}

TEST_F(HooksTest, PostHooksRewriteAppendAndFlip) {
  std::string both = Script("both", R"(echo '{"modifiedOutput":"new","additionalContext":"note"}')");
  std::string flip = Script("flip", R"(echo '{"flipError":true}')");
  HookSpec with_env = Hook(Script("env", R"(printf '{"additionalContext":"%s"}' "$HOOK_VAR")"));
  with_env.env = {{"HOOK_VAR", "from-env"}};
  Config cfg;
  // The output goes from "old" to "new\nnote" at the first hook and gains "\nfrom-env" at the
  // last. The error flag goes from true to false and back to true in between.
  cfg.post_tool_use = {Hook(both), Hook(flip), Hook(flip), with_env};
  auto r = NewRunner(cfg)->RunPost(base::Context(), "read_file", R"({"path":"a"})", "old", true);
  EXPECT_TRUE(r.error.ok()) << r.error.Message();
  EXPECT_EQ(r.output, "new\nnote\nfrom-env");
  EXPECT_TRUE(r.is_error);  // flipped twice
  EXPECT_EQ(Received("both"),
            R"({"event":"PostToolUse","toolName":"read_file","input":{"path":"a"},"output":"old","isError":true})");
  EXPECT_EQ(Received("env"),
            R"({"event":"PostToolUse","toolName":"read_file","input":{"path":"a"},"output":"new\nnote","isError":true})");
}

using testsupport::StderrCapture;

TEST_F(HooksTest, FailuresWarnOnStderrAndQuoteAtMost2KiB) {
  // One million bytes stay under the output cap of 1 << 20, which is 1048576, so the whole stream
  // is collected and the remainder is exactly 1000000 - 2048 = 997952.
  const std::string flood = Script("flood", "head -c 1000000 /dev/zero | tr '\\0' x");
  const std::string loud = Script("loud", "head -c 1000000 /dev/zero | tr '\\0' y >&2; exit 3");
  Config cfg;
  cfg.pre_tool_use = {Hook(loud)};
  cfg.post_tool_use = {Hook(flood)};
  auto runner = NewRunner(cfg);
  // Capturing spans both calls, so err must hold exactly two warnings, in call order and with the
  // same shortened quotes as the returned errors.
  StderrCapture capture;
  auto pre = runner->RunPre(base::Context(), "bash", "{}");
  auto post = runner->RunPost(base::Context(), "bash", "{}", "out", false);
  const std::string err = capture.Take();

  EXPECT_TRUE(pre.allowed);
  EXPECT_EQ(pre.error.Message(), "hooks: " + base::Quote(loud) + " exited: exit status 3 (stderr=\"" +
                                     std::string(2048, 'y') + "\" and 997952 more bytes)");
  EXPECT_EQ(post.error.Message(), "hooks: " + base::Quote(flood) +
                                      " produced an invalid reply: invalid JSON at byte 1: unexpected 'x' (body=\"" +
                                      std::string(2048, 'x') + "\" and 997952 more bytes)");
  // A failing post hook leaves the tool's output as it was.
  EXPECT_EQ(post.output, "out");
  EXPECT_EQ(err, "[hook warning] " + pre.error.Message() + "\n[hook warning] " + post.error.Message() + "\n");
}

TEST_F(HooksTest, NoConfigChangesNothing) {
  // nullopt takes the early return in RunPre and RunPost, unlike the empty Config of a missing
  // file, which reaches loops with nothing to run.
  Runner none(std::nullopt);
  EXPECT_FALSE(none.Enabled());
  auto pre = none.RunPre(base::Context(), "bash", "{}");
  EXPECT_TRUE(pre.allowed);
  EXPECT_EQ(pre.input, "{}");
  auto post = none.RunPost(base::Context(), "bash", "{}", "out", false);
  EXPECT_EQ(post.output, "out");
  EXPECT_FALSE(post.is_error);
}

}  // namespace
}  // namespace velmar::hooks
