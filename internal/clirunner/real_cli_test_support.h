// Test support for the cases with the real coding CLIs (pinned in
// tests/clis, run by tests/clis/process_test.sh): where they are, the fake
// model service of tests/clis/fake_model_server.mjs, and the home and
// environment that point each CLI at it with telemetry and updates off.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/process.h"
#include "testsupport/http_test_client.h"
#include "testsupport/testsupport.h"

namespace velmar::clirunner::testing {

using namespace std::chrono_literals;

struct RealCLISetup {
  std::string clis_bin;  // the pinned CLIs' node_modules/.bin
  std::string velmar;    // the velmar binary for the MCP entry
  std::string skip;      // why the cases cannot run here
};

inline RealCLISetup RealCLIs() {
  RealCLISetup s;
  const char* netns = std::getenv("VELMAR_REAL_CLI_NETNS");
  const char* dir = std::getenv("VELMAR_CLIS_DIR");
  const char* velmar = std::getenv("VELMAR_BINARY_PATH");
  if (netns == nullptr || std::string(netns) != "loopback-only") {
    s.skip = "the real CLIs run only in tests/clis/process_test.sh's loopback-only network namespace";
  } else if (dir == nullptr || !base::FileExists(std::string(dir) + "/node_modules/.bin/claude")) {
    s.skip = "the pinned CLIs are not installed (tests/clis/install.sh)";
  } else if (velmar == nullptr || !base::FileExists(velmar)) {
    s.skip = "VELMAR_BINARY_PATH does not name the velmar binary";
  } else {
    s.clis_bin = std::string(dir) + "/node_modules/.bin";
    s.velmar = velmar;
    // The runner finds the programs on the daemon's own search path.
    const char* path = std::getenv("PATH");
    if (path == nullptr || std::string(path).find(s.clis_bin) == std::string::npos) {
      ::setenv("PATH", (s.clis_bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
    }
  }
  return s;
}

// tests/clis/fake_model_server.mjs with a script, on a free port.
class NodeModelServer {
 public:
  NodeModelServer(const testsupport::TempDir& dir, const std::string& script) : dir_(dir) {
    std::ofstream(dir_.Join("script.json")) << script;
    base::ProcessOptions opts;
    opts.argv = {"node", testsupport::SourcePath("tests/clis/fake_model_server.mjs"), dir_.Join("script.json"),
                 dir_.Join("model.port"), dir_.Join("model.log")};
    auto spawned = base::Process::Spawn(opts);
    EXPECT_TRUE(spawned.ok()) << spawned.error().Message();
    if (spawned.ok()) proc_ = std::move(*spawned);
    (void)testsupport::WaitUntil(
        [&] {
          auto port = base::ReadFile(dir_.Join("model.port"));
          if (!port.ok() || port->empty()) return false;
          url_ = "http://127.0.0.1:" + *port;
          return true;
        },
        20s, "the fake model server's port file");
    EXPECT_FALSE(url_.empty()) << "the fake model server did not start";
  }
  ~NodeModelServer() {
    if (proc_) {
      proc_->KillGroup(SIGKILL);
      (void)proc_->Wait();
    }
  }
  const std::string& url() const { return url_; }
  // Replaces the script; its replies start again from the first.
  bool SetScript(const std::string& script) const {
    auto resp = testsupport::HttpDo(url_.substr(std::string("http://").size()), "POST", "/__script",
                                    {{"Content-Type", "application/json"}}, script);
    return resp.ok() && resp->status == 200;
  }
  std::string Log() const { return base::ReadFile(dir_.Join("model.log")).value_or(""); }

 private:
  const testsupport::TempDir& dir_;
  std::unique_ptr<base::Process> proc_;
  std::string url_;
};

// The environment the CLIs need beside the runner's: the fake model service,
// telemetry and updates off, a home of the test's own.
inline std::map<std::string, std::string> CLIEnv(const RealCLISetup& s, const testsupport::TempDir& dir,
                                                 const std::string& model_url) {
  return {
      {"PATH", s.clis_bin + ":/usr/bin:/bin"},
      {"HOME", dir.Join("home")},
      {"DISABLE_AUTOUPDATER", "1"},
      {"DISABLE_TELEMETRY", "1"},
      {"DISABLE_ERROR_REPORTING", "1"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"ANTHROPIC_BASE_URL", model_url},
      {"ANTHROPIC_API_KEY", "sk-ant-test"},
      {"OPENAI_API_KEY", "sk-test"},
      {"CODEX_HOME", dir.Join("home/.codex")},
      {"GOOGLE_GEMINI_BASE_URL", model_url},
      {"GEMINI_API_KEY", "test"},
      {"GEMINI_MODEL", "gemini-2.5-flash"},
  };
}

// codex learns the fake service from overrides, gemini its auth and model
// from its user settings; claude from the environment alone.
inline void PrepareHome(const testsupport::TempDir& dir, const std::string& model_url) {
  ASSERT_FALSE(base::MkdirAll(dir.Join("home/.codex")));
  ASSERT_FALSE(base::MkdirAll(dir.Join("home/.gemini")));
  std::ofstream(dir.Join("home/.codex/config.toml"))
      << "model_provider = \"fake\"\n"
      << "[model_providers.fake]\nname = \"fake\"\nbase_url = \"" << model_url << "/v1\"\n"
      << "wire_api = \"responses\"\nenv_key = \"OPENAI_API_KEY\"\nstream_max_retries = 1\nrequest_max_retries = 1\n"
      << "stream_idle_timeout_ms = 600000\n";
  std::ofstream(dir.Join("home/.gemini/settings.json"))
      << R"({"security":{"auth":{"selectedType":"gemini-api-key"}},"model":{"name":"gemini-2.5-flash"},)"
      << R"("telemetry":{"enabled":false},"general":{"disableAutoUpdate":true,"disableUpdateNag":true},)"
      << R"("privacy":{"usageStatisticsEnabled":false}})";
}

}  // namespace velmar::clirunner::testing
