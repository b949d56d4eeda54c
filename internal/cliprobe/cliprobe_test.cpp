/*
 * Checks what the probe reports for claude-code, codex-cli and gemini-cli, in that fixed order:
 * where a program was found, which login evidence counts, and which commands and warning the user
 * is shown. The tests build throwaway folder trees, point PATH and the home option into them, and
 * read the returned Status values by index. Environment changes go through a scoped guard that
 * undoes them when a test or table row ends.
 */
#include "cliprobe/cliprobe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace velmar::cliprobe {
namespace {

// Sets (or with nullopt removes) one environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the change below, because setenv or unsetenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the callers here pass string
  // literals.
  const char* name_;
  // An empty optional means the variable was not set, which is restored as unset rather than as an
  // empty value.
  std::optional<std::string> old_;
};

void WriteProbeFile(const std::string& path, const std::string& body, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the body is written out before
  // the mode changes and the probe looks.
  std::ofstream(path) << body;
  ::chmod(path.c_str(), mode);
}

std::string FakeSecurity() { return testsupport::SourcePath("internal/testsupport/fakes/security"); }

TEST(CliProbe, FindsProgramsOnThePathThenInStandardFolders) {
  testsupport::TempDir dir;
  WriteProbeFile(dir.Join("path/codex"), "#!/bin/sh\n", 0755);
  WriteProbeFile(dir.Join("std1/claude"), "#!/bin/sh\n", 0755);
  WriteProbeFile(dir.Join("std1/gemini"), "#!/bin/sh\n", 0644);  // not executable
  std::filesystem::create_directories(dir.Join("std2/gemini"));  // a folder
  // PATH holds this one folder only, so programs installed on the test machine cannot be found
  // through it.
  ScopedEnv path("PATH", dir.Join("path"));
  std::vector<Status> got = All(ProbeOptions{.standard_paths = {dir.Join("std1"), dir.Join("std2")},
                                             .home = dir.Join("home"),
                                             .security_program = FakeSecurity(),
                                             .euid = 1000,
                                             .macos = true});
  // Stops the test on a wrong size, since the lines below index the vector.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].runner, "claude-code");
  EXPECT_TRUE(got[0].installed);
  EXPECT_EQ(got[0].binary_path, dir.Join("std1/claude"));
  EXPECT_EQ(got[1].runner, "codex-cli");
  EXPECT_EQ(got[1].binary_path, dir.Join("path/codex"));
  EXPECT_EQ(got[2].runner, "gemini-cli");
  EXPECT_FALSE(got[2].installed);
  EXPECT_EQ(got[2].binary_path, "");
  // The whole string is compared: key order counts, and the empty binary path and warning must
  // leave no key behind.
  EXPECT_EQ(StatusJson(got[2]),
            R"({"runner":"gemini-cli","installed":false,"authenticated":false,)"
            R"("install_command":"brew install gemini-cli","login_command":"gemini"})");
  EXPECT_EQ(got[0].install_command, "npm install -g @anthropic-ai/claude-code");
  EXPECT_EQ(got[1].login_command, "codex login");
  EXPECT_EQ(got[0].warning, "");

  // Elsewhere than macOS there is no Homebrew: npm installs all three; as
  // root, claude's status says it will refuse and what to do instead.
  got = All(ProbeOptions{.standard_paths = {}, .home = dir.Join("home"), .security_program = FakeSecurity(),
                         .euid = 0, .macos = false});
  EXPECT_EQ(got[1].install_command, "npm install -g @openai/codex");
  EXPECT_EQ(got[2].install_command, "npm install -g @google/gemini-cli");
  EXPECT_EQ(got[0].warning, kClaudeRootWarning);
  EXPECT_NE(StatusJson(got[0]).find(R"("warning":"claude refuses --dangerously-skip-permissions when run as root)"),
            std::string::npos);
  EXPECT_EQ(got[1].warning, "");
}

TEST(CliProbe, LoginEvidenceFirstFoundWins) {
  struct Case {
    const char* name;
    // Exit code the fake security program is told to return: in these rows "0" gives claude the
    // keychain method, while "44" leaves files and variables to decide.
    const char* security_exit;
    std::vector<std::pair<std::string, std::string>> files;  // home-relative path, content
    // A value starting with "@home/" is resolved to the row's own temporary home, whose path is
    // not known when the table is built.
    std::vector<std::pair<const char*, const char*>> env;
    const char* claude;  // expected auth methods, "" = none
    const char* codex;
    const char* gemini;
  };
  const Case cases[] = {
      {"nothing", "44", {}, {}, "", "", ""},
      {"keychain beats files", "0", {{".claude/.credentials.json", "{}"}}, {}, "keychain", "", ""},
      {"claude credentials", "44", {{".claude/.credentials.json", "{}"}}, {}, "credentials.json", "", ""},
      {"claude config credentials", "44", {{".config/claude/credentials.json", "x"}}, {}, "credentials.json", "", ""},
      {"empty credentials", "44", {{".claude/.credentials.json", ""}}, {}, "", "", ""},
      {"codex auth file", "44", {{".codex/auth.json", "{\"k\":1}"}}, {{"OPENAI_API_KEY", "sk"}}, "", "auth.json", ""},
      {"empty codex auth, key decides", "44", {{".codex/auth.json", ""}}, {{"OPENAI_API_KEY", "sk"}}, "", "env", ""},
      {"gemini settings", "44", {{".gemini/settings.json", R"({"security":{"auth":{"selectedType":"oauth"}}})"}},
       {{"GEMINI_API_KEY", "g"}}, "", "", "settings.json"},
      {"gemini settings not JSON", "44", {{".gemini/settings.json", "{nope"}}, {}, "", "", ""},
      {"gemini empty type, env", "44", {{".gemini/settings.json", R"({"security":{"auth":{"selectedType":""}}})"}},
       {{"GOOGLE_GENAI_USE_GCA", "true"}}, "", "", "env"},
      {"gemini vertex env", "44", {}, {{"GOOGLE_GENAI_USE_VERTEXAI", "1"}}, "", "", "env"},
      {"claude on an API key", "44", {}, {{"ANTHROPIC_API_KEY", "sk-ant"}}, "env", "", ""},
      {"codex auth in CODEX_HOME", "44", {{"codex-home/auth.json", "{\"k\":1}"}}, {{"CODEX_HOME", "@home/codex-home"}},
       "", "auth.json", ""},
      {"CODEX_HOME replaces ~/.codex", "44", {{".codex/auth.json", "{\"k\":1}"}}, {{"CODEX_HOME", "@home/none"}},
       "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir.Join("home"));
    for (const auto& [rel, body] : c.files) WriteProbeFile(dir.Join("home/" + rel), body);
    ScopedEnv path("PATH", dir.Join("nothing"));
    ScopedEnv exit_code("FAKE_SECURITY_EXIT", c.security_exit);
    ScopedEnv log("FAKE_LOG", dir.Join("security.log"));
    std::vector<ScopedEnv> cleared;
    // Reserving is required, not a speed-up: growing the vector would copy the guards and destroy
    // the originals, whose destructors would restore the environment too early. Six names are
    // added, so 8 slots suffice.
    cleared.reserve(8);
    // Variables the row does not mention are removed, so a key in the tester's own environment
    // cannot decide the result.
    for (const char* name : {"OPENAI_API_KEY", "GEMINI_API_KEY", "GOOGLE_GENAI_USE_VERTEXAI", "GOOGLE_GENAI_USE_GCA",
                             "ANTHROPIC_API_KEY", "CODEX_HOME"}) {
      std::optional<std::string> value;
      for (const auto& [k, v] : c.env) {
        if (std::string(k) == name) value = v;
      }
      if (value && value->starts_with("@home/")) value = dir.Join("home/" + value->substr(6));
      cleared.emplace_back(name, value);
    }
    std::vector<Status> got =
        All(ProbeOptions{.standard_paths = {}, .home = dir.Join("home"), .security_program = FakeSecurity()});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].auth_method, c.claude);
    EXPECT_EQ(got[1].auth_method, c.codex);
    EXPECT_EQ(got[2].auth_method, c.gemini);
    EXPECT_EQ(got[0].authenticated, std::string(c.claude) != "");
    // Login evidence is reported even for a program that is not installed.
    EXPECT_FALSE(got[0].installed);
    std::ifstream logged(dir.Join("security.log"));
    std::string line;
    // The log lives in the row's own folder, so its first line comes from this probe. It must be
    // the keychain lookup in every row, including those that files or variables decide.
    std::getline(logged, line);
    EXPECT_EQ(line, "security find-generic-password -s Claude Code-credentials");
  }
}

// The security program is left at its default and the home folder is empty, so the probe must
// answer "not logged in" rather than fail.
TEST(CliProbe, MissingSecurityToolIsNoEvidence) {
  testsupport::TempDir dir;
  ScopedEnv path("PATH", dir.Join("nothing"));
  std::vector<Status> got = All(ProbeOptions{.standard_paths = {}, .home = dir.path()});
  EXPECT_EQ(got[0].auth_method, "");
  EXPECT_FALSE(got[0].authenticated);
}

}  // namespace
}  // namespace velmar::cliprobe
