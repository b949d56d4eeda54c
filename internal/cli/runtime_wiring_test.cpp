/*
 * Builds runtimes around the scripted stub provider in a temporary folder and inspects the result:
 * options, tool order, session files, warnings and egress reports. WiringTest prepares the folders
 * and the script, and StubConfig gives a test a config to alter before it calls BuildRuntime.
 * Warnings land in err_, which lets a test assert silence as well as text. The MCP tests need a
 * helper server program and are compiled only when its macro is defined; the last test checks the
 * destination class without a runtime.
 */
#include "cli/runtime_wiring.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "runtime/policy.h"
#include "testsupport/testsupport.h"

namespace velmar::cli {
namespace {

using testsupport::TempDir;

// A tool whose name is its one variable part, so tests can place it in a list and recognise it by
// pointer.
class NamedTool : public runtime::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  base::Result<std::string> Execute(const base::Context&, const std::string&) override { return std::string("ok"); }
  runtime::ToolSpec Spec() const override { return {name_, "test tool", R"({"type":"object"})"}; }
  std::optional<runtime::Capability> Capability() const override { return std::nullopt; }

 private:
  std::string name_;
};

// Captures what the builder writes to its Stderr.
class CapturedStream {
 public:
  // tmpfile leaves no name to clean up: the file disappears when the destructor closes it.
  CapturedStream() : file_(std::tmpfile()) {}
  ~CapturedStream() { std::fclose(file_); }
  std::FILE* get() const { return file_; }
  std::string Text() const {
    // C streams need a flush or a reposition between writing and reading. Starting from the front
    // makes each call return everything written so far, so Text can be called again.
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

// A folder that cannot be opened gives an empty list. readdir promises no order, so the callers
// compare a list of one name or the size.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

std::vector<std::string> ToolNames(const runtime::Runtime& rt) {
  std::vector<std::string> names;
  for (const auto& t : rt.tools()) names.push_back(t->Spec().name);
  return names;
}

class WiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These helpers return a value that is true on failure, hence ASSERT_FALSE around a call that
    // should succeed.
    ASSERT_FALSE(base::MkdirAll(tmp_.Join("home")));
    ASSERT_FALSE(base::MkdirAll(tmp_.Join("work")));
    ASSERT_FALSE(base::WriteFileAtomic(
        script_path(), R"({"responses":[{"kind":"text","text":"one"},{"kind":"text","text":"two"}]})"));
  }
  std::string script_path() const { return tmp_.Join("script.json"); }
  // The stub provider takes its endpoint as the path of the script. SetUp does not create the
  // sessions folder, so what FilesIn finds there comes from the build. stderr points into the
  // fixture, which outlives the configs made by a test.
  Config StubConfig() {
    Config c;
    c.provider_name = "stub";
    c.endpoint = script_path();
    c.workspace = tmp_.Join("work");
    c.home_dir = tmp_.Join("home");
    c.session_dir = tmp_.Join("sessions");
    c.stderr = err_.get();
    return c;
  }

  TempDir tmp_;
  CapturedStream err_;
};

TEST_F(WiringTest, DefaultsGiveDangerFullSevenToolsAndTheDefaultPrompt) {
  auto built = BuildRuntime(base::Context(), StubConfig());
  ASSERT_TRUE(built.ok()) << built.error().Message();
  const BuildResult& r = built->result;
  EXPECT_EQ(runtime::String(r.mode), "danger-full");
  EXPECT_EQ(ToolNames(*r.runtime), (std::vector<std::string>{"bash", "read_file", "write_file", "edit_file",
                                                              "insert_at_line", "glob_search", "grep_search"}));
  EXPECT_EQ(r.runtime->options().system_prompt, kDefaultSystemPrompt);
  EXPECT_EQ(kDefaultSystemPrompt.size(), 228u);
  EXPECT_EQ(r.runtime->options().max_tokens, 4096);
  // StubConfig leaves max_iterations at 0, so this shows the default being filled in.
  EXPECT_EQ(r.runtime->options().max_iterations, 100);
  ASSERT_TRUE(r.runtime->options().policy.has_value());
  EXPECT_EQ(r.runtime->options().policy->mode, runtime::ModeDangerFullAccess);
  // Missing hooks and MCP files are no failure: no warning, an empty config.
  EXPECT_EQ(err_.Text(), "");
  ASSERT_TRUE(r.hooks_config.has_value());
  EXPECT_EQ(r.hooks_path, tmp_.Join("work") + "/.velmar/hooks.json");
  EXPECT_EQ(r.tenant.id, "");
  ASSERT_TRUE(r.runtime->Session());
  // The session file exists as soon as the runtime is built, before a turn has run.
  EXPECT_EQ(FilesIn(tmp_.Join("sessions")), std::vector<std::string>{r.runtime->Session()->ID() + ".jsonl"});
  built->cleanup();
  r.runtime->Session()->Close();
}

TEST_F(WiringTest, BadPermissionModeLeavesTheEmptySessionFileAndFails) {
  Config c = StubConfig();
  c.permission_mode = "sudo";
  auto built = BuildRuntime(base::Context(), c);
  ASSERT_FALSE(built.ok());
  // rfind with position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(built.error().Message().rfind("cli: permission-mode: unknown permission mode \"sudo\"", 0), 0u)
      << built.error().Message();
  // The session is made before the mode is parsed, so the failed build leaves one file with no
  // bytes in it.
  std::vector<std::string> files = FilesIn(tmp_.Join("sessions"));
  ASSERT_EQ(files.size(), 1u);
  // The struct keyword is needed because a function named stat hides the type name.
  struct stat st {};
  ASSERT_EQ(stat((tmp_.Join("sessions") + "/" + files[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

// Each config breaks a single step and keeps the ones before it valid, so the prefix shows which
// step failed.
TEST_F(WiringTest, FailingStepsAreWrappedInOrder) {
  Config no_script = StubConfig();
  no_script.endpoint = "";
  EXPECT_EQ(BuildRuntime(base::Context(), no_script).error().Message(),
            "cli: provider: stub: script path is required (pass via -endpoint)");
  Config unknown = StubConfig();
  // Provider names are matched by case: the capital A makes this one unknown.
  unknown.provider_name = "Anthropic";
  EXPECT_EQ(BuildRuntime(base::Context(), unknown).error().Message(),
            "cli: provider: provider: unknown \"Anthropic\" (supported: anthropic, openai, stub)");
  Config missing_session = StubConfig();
  missing_session.resume_id = "0123456789abcdef";
  auto r = BuildRuntime(base::Context(), missing_session);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("cli: session: ", 0), 0u) << r.error().Message();
}

TEST_F(WiringTest, BrokenHooksAndMCPFilesOnlyWarn) {
  ASSERT_FALSE(base::WriteFileAtomic(tmp_.Join("hooks.json"), "{not json"));
  ASSERT_FALSE(base::WriteFileAtomic(tmp_.Join("mcp.json"), "[1,"));
  Config c = StubConfig();
  c.hooks_path = tmp_.Join("hooks.json");
  c.mcp_config_path = tmp_.Join("mcp.json");
  auto built = BuildRuntime(base::Context(), c);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_FALSE(built->result.hooks_config.has_value());
  EXPECT_EQ(built->result.hooks_path, tmp_.Join("hooks.json"));
  const std::string warnings = err_.Text();
  EXPECT_NE(warnings.find("warning: mcp config: mcp: parse config "), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("warning: hooks config: "), std::string::npos) << warnings;
  // The MCP file is read before the hooks file. Both warnings come from one build, so the first
  // failure does not stop the second load.
  EXPECT_LT(warnings.find("warning: mcp config"), warnings.find("warning: hooks config"));
  built->cleanup();
}

TEST_F(WiringTest, ExtraToolsReplaceByNameInPlaceOrAppend) {
  Config c = StubConfig();
  auto shell = std::make_shared<NamedTool>("bash");
  auto extra = std::make_shared<NamedTool>("extra");
  // The null entry is skipped: seven defaults with bash replaced, plus one new tool, make eight.
  c.extra_tools = {shell, nullptr, extra};
  auto built = BuildRuntime(base::Context(), c);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  const auto& tools = built->result.runtime->tools();
  ASSERT_EQ(tools.size(), 8u);
  EXPECT_EQ(tools[0], shell);
  EXPECT_EQ(tools[7], extra);

  // Only the first tool of a name is replaced.
  auto a1 = std::make_shared<NamedTool>("a");
  auto a2 = std::make_shared<NamedTool>("a");
  auto a3 = std::make_shared<NamedTool>("a");
  // a3 takes the first slot and a2 keeps the second, so a duplicate name stays in the list.
  auto merged = AppendOrReplaceTools({a1, a2}, {a3});
  EXPECT_EQ(merged, (std::vector<std::shared_ptr<runtime::Tool>>{a3, a2}));
}

// Runtimes built with one table share its default tools per mode and
// workspace; an extra tool still replaces its default in that runtime alone.
TEST_F(WiringTest, ADefaultToolTableIsSharedByModeAndWorkspace) {
  auto table = std::make_shared<DefaultToolTable>();
  // Runs the clean-up and closes the session before returning. The lambda returns the tool list by
  // value, so it stays usable once the runtime is gone.
  auto build = [&](const std::string& mode, std::vector<std::shared_ptr<runtime::Tool>> extra) {
    Config c = StubConfig();
    c.default_tools = table;
    c.permission_mode = mode;
    c.extra_tools = std::move(extra);
    auto built = BuildRuntime(base::Context(), c);
    EXPECT_TRUE(built.ok()) << built.error().Message();
    built->cleanup();
    (void)built->result.runtime->Session()->Close();
    return built->result.runtime->tools();
  };
  const auto first = build("danger-full", {});
  const auto second = build("danger-full", {});
  // Comparing shared pointers compares identity: both runtimes hold the very same tool objects,
  // not equal copies.
  EXPECT_EQ(first, second);
  auto shell = std::make_shared<NamedTool>("bash");
  const auto replaced = build("danger-full", {shell});
  ASSERT_EQ(replaced.size(), first.size());
  EXPECT_EQ(replaced[0], shell);
  EXPECT_EQ(std::vector(replaced.begin() + 1, replaced.end()), std::vector(first.begin() + 1, first.end()));
  EXPECT_EQ(build("danger-full", {}), first);  // the table kept its own bash
  const auto readonly = build("readonly", {});
  ASSERT_FALSE(readonly.empty());
  // Another mode is another key in the table, so even the first tool is a separate object.
  EXPECT_NE(readonly[0], first[0]);
  EXPECT_EQ(err_.Text(), "");
}

TEST_F(WiringTest, PromptParts) {
  Config fixed = StubConfig();
  fixed.system_prompt_suffix = "\n\n[suffix]";
  auto a = BuildRuntime(base::Context(), fixed);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->result.runtime->options().system_prompt, std::string(kDefaultSystemPrompt) + "\n\n[suffix]");

  Config resolved = StubConfig();
  int calls = 0;
  // The counter is captured by reference and must outlive the use of the resolver. The first value
  // read below is 1, which proves that the build itself did not call it.
  resolved.system_prompt_resolver = [&calls] { return "prompt " + std::to_string(++calls); };
  resolved.system_prompt_suffix = "+s";
  auto b = BuildRuntime(base::Context(), resolved);
  ASSERT_TRUE(b.ok());
  const auto& fn = b->result.runtime->options().system_prompt_func;
  ASSERT_TRUE(fn);
  EXPECT_EQ(fn(), "prompt 1+s");
  EXPECT_EQ(fn(), "prompt 2+s");  // asked afresh before every model call
}

TEST_F(WiringTest, EgressReportGetsTheMetaOfEveryRequest) {
  Config c = StubConfig();
  c.tenant_id = "agent-7";
  std::vector<egressguard::EgressMeta> seen;
  c.egress_report = [&seen](const egressguard::EgressMeta& meta, const egressguard::EgressReport&) {
    seen.push_back(meta);
  };
  auto built = BuildRuntime(base::Context(), c);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->result.tenant.id, "agent-7");
  auto turn = built->result.runtime->RunTurn(base::Context(), "hi");
  ASSERT_TRUE(turn.ok()) << turn.error().Message();
  // The scripted answer is plain text, so the turn ends after a single model request and yields
  // one report.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].destination.provider, "stub");
  EXPECT_EQ(seen[0].destination.endpoint, script_path());
  EXPECT_EQ(seen[0].destination.destination_class, "stub");
  EXPECT_EQ(seen[0].source, "native-chat");
  EXPECT_EQ(seen[0].agent_id, "agent-7");
  // The reporter's meta is copied before the callback is stored in the original, so it holds none.
  EXPECT_FALSE(seen[0].report);
  built->result.runtime->Session()->Close();
}

// A reporter that keeps only what there is to audit is not called for a
// clean turn.
TEST_F(WiringTest, AuditedOnlyEgressReportSkipsCleanRequests) {
  Config c = StubConfig();
  int reports = 0;
  c.egress_report = [&reports](const egressguard::EgressMeta&, const egressguard::EgressReport&) { ++reports; };
  c.egress_report_audited_only = true;
  auto built = BuildRuntime(base::Context(), c);
  ASSERT_TRUE(built.ok());
  auto turn = built->result.runtime->RunTurn(base::Context(), "hi");
  ASSERT_TRUE(turn.ok()) << turn.error().Message();
  // The same input without the audited-only flag gives one report in the test above, so the zero
  // comes from the flag.
  EXPECT_EQ(reports, 0);
  built->result.runtime->Session()->Close();
}

#ifdef VELMAR_FAKE_MCP_SERVER
mcp::ServerConfig FakeServer(const std::string& tool) {
  return mcp::ServerConfig{VELMAR_FAKE_MCP_SERVER,
                           {"--page", R"([{"name":")" + tool + R"(","inputSchema":{"type":"object"}}])"},
                           {}};
}

TEST_F(WiringTest, MCPToolsComeLastFilteredByServerAndASharedRegistryStaysOpen) {
  auto shared = std::make_shared<mcp::Registry>();
  ASSERT_FALSE(shared->AddServer(base::Context(), "github", FakeServer("create_issue")));
  // Shares its bare name with a default tool. The server prefix, as in mcp__other__bash, keeps
  // both in the list under different names.
  ASSERT_FALSE(shared->AddServer(base::Context(), "other", FakeServer("bash")));

  Config only_github = StubConfig();
  only_github.shared_mcp_registry = shared;
  only_github.allowed_mcp_servers = {"github"};
  auto a = BuildRuntime(base::Context(), only_github);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  std::vector<std::string> names = ToolNames(*a->result.runtime);
  // Seven defaults plus the one tool of the allowed server; the tool of "other" is filtered out
  // although its server is registered.
  ASSERT_EQ(names.size(), 8u);
  EXPECT_EQ(names[0], "bash");
  EXPECT_EQ(names[7], "mcp__github__create_issue");
  a->cleanup();
  EXPECT_EQ(shared->ServerList().size(), 2u);  // the caller's registry is not closed

  Config all = StubConfig();
  all.shared_mcp_registry = shared;
  auto b = BuildRuntime(base::Context(), all);
  ASSERT_TRUE(b.ok());
  names = ToolNames(*b->result.runtime);
  ASSERT_EQ(names.size(), 9u);
  EXPECT_EQ(names[8], "mcp__other__bash");
  b->cleanup();
  EXPECT_EQ(shared->ServerList().size(), 2u);
  shared->Close();
}

TEST_F(WiringTest, CleanupClosesOnlyARegistryTheBuilderStarted) {
  mcp::Config config;
  config.servers["gh"] = FakeServer("list");
  ASSERT_FALSE(mcp::SaveConfig(tmp_.Join("mcp.json"), config));
  Config c = StubConfig();
  c.mcp_config_path = tmp_.Join("mcp.json");
  auto built = BuildRuntime(base::Context(), c);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  // A second owner keeps the registry reachable, so its state can be read after clean-up.
  std::shared_ptr<mcp::Registry> registry = built->result.mcp_registry;
  ASSERT_EQ(registry->ServerList().size(), 1u);
  EXPECT_EQ(ToolNames(*built->result.runtime).back(), "mcp__gh__list");
  built->cleanup();
  EXPECT_EQ(registry->ServerList().size(), 0u);

  Config skip = StubConfig();
  skip.mcp_config_path = tmp_.Join("mcp.json");
  // The config file still names a server, so the empty registry shows that the file is ignored.
  skip.skip_mcp_bootstrap = true;
  auto skipped = BuildRuntime(base::Context(), skip);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped->result.mcp_registry->ServerList().size(), 0u);
  EXPECT_EQ(skipped->result.runtime->tools().size(), 7u);
  skipped->cleanup();
}
#endif

TEST(EgressDestinationClass, ParsesTheHost) {
  struct Case {
    std::string provider, endpoint, want;
  };
  // Scheme and host are compared without regard to case, and outer blanks are dropped. The row
  // with a backslash would parse to localhost after the last @, but the backslash alone makes it
  // external. "Stub" with a capital is not the stub provider, so its address decides and gives
  // local.
  const std::vector<Case> cases = {
      {"stub", "https://api.example.com", "stub"},
      {"openai", "  HTTP://LOCALHOST:8080/v1  ", "local"},
      {"openai", "http://127.0.0.1:8080/v1", "local"},
      {"openai", "http://[::1]:9000", "local"},
      {"openai", "http://localhost", "local"},
      {"openai", "https://127.0.0.1:8080", "external"},
      {"openai", "", "external"},
      {"anthropic", "https://api.anthropic.com/v1/messages", "external"},
      // Hosts that merely begin like a loopback name are not local.
      {"openai", "http://localhost.example.com", "external"},
      {"openai", "http://127.0.0.1.nip.io/v1", "external"},
      {"openai", "http://localhost@evil.example/v1", "external"},
      {"openai", "http://evil.example\\@localhost/v1", "external"},
      {"openai", "http://[::1].evil.example", "external"},
      {"openai", "http://localhost:80x", "external"},
      {"Stub", "http://127.0.0.1", "local"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EgressDestinationClass(c.provider, c.endpoint), c.want) << c.provider << " " << c.endpoint;
  }
}

}  // namespace
}  // namespace velmar::cli
