// Test support: the fake claude, codex and gemini programs of
// testsupport/fakes put first on PATH, and the runs they log.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace velmar::clirunner::testing {

inline constexpr char kFakeClaudeSession[] = "8c5d0f7e-2a1b-4c3d-9e8f-0a1b2c3d4e5f";
inline constexpr char kFakeCodexThread[] = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";
inline constexpr char kFakeGeminiSession[] = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

// One run of a fake as it logged itself.
struct FakeRun {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::map<std::string, std::string> env;
  std::string stdin_text;
  std::string grandchild;  // pid of the forked sleep (scenario sleep_grandchild)
  std::map<std::string, std::string> files;  // the run folder's files (scenario run_files)
  bool files_done = false;

  bool HasArg(const std::string& a) const {
    for (const auto& x : args) {
      if (x == a) return true;
    }
    return false;
  }
  // The argument after flag ("" when absent).
  std::string ArgAfter(const std::string& flag) const {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == flag) return args[i + 1];
    }
    return "";
  }
};

inline std::vector<FakeRun> ReadFakeLog(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::vector<FakeRun> runs;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    const std::string rec = text.substr(at, end - at);
    at = end + 1;
    if (rec == "files_done" && !runs.empty()) {
      runs.back().files_done = true;
      continue;
    }
    if (rec == "run") {
      runs.emplace_back();
      continue;
    }
    if (runs.empty()) continue;
    FakeRun& r = runs.back();
    const size_t eq = rec.find('=');
    const std::string key = rec.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : rec.substr(eq + 1);
    if (key == "program") r.program = value;
    if (key == "arg") r.args.push_back(value);
    if (key == "cwd") r.cwd = value;
    if (key == "stdin") r.stdin_text = value;
    if (key == "grandchild") r.grandchild = value;
    if (key == "file") {
      const size_t eq2 = value.find('=');
      r.files[value.substr(0, eq2)] = eq2 == std::string::npos ? "" : value.substr(eq2 + 1);
    }
    if (key == "env") {
      const size_t eq2 = value.find('=');
      r.env[value.substr(0, eq2)] = value.substr(eq2 + 1);
    }
  }
  return runs;
}

// Puts the fakes first on PATH and gives them a log and a scenario; undoes
// it on destruction.
class FakeCLIEnvironment {
 public:
  FakeCLIEnvironment() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (testsupport::SourcePath("internal/testsupport/fakes") + ":" + old_path_).c_str(), 1);
    ::setenv("FAKE_LOG", log_path().c_str(), 1);
    SetScenario("normal");
  }
  ~FakeCLIEnvironment() {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("FAKE_LOG");
    ::unsetenv("FAKE_SCENARIO");
  }
  FakeCLIEnvironment(const FakeCLIEnvironment&) = delete;
  FakeCLIEnvironment& operator=(const FakeCLIEnvironment&) = delete;

  void SetScenario(const std::string& scenario) { ::setenv("FAKE_SCENARIO", scenario.c_str(), 1); }
  std::string log_path() const { return dir_.Join("fake.log"); }
  std::vector<FakeRun> Runs() const { return ReadFakeLog(log_path()); }
  FakeRun LastRun() const {
    std::vector<FakeRun> runs = Runs();
    EXPECT_FALSE(runs.empty());
    return runs.empty() ? FakeRun{} : runs.back();
  }
  const testsupport::TempDir& dir() const { return dir_; }

 private:
  std::string old_path_;
  testsupport::TempDir dir_;
};

}  // namespace velmar::clirunner::testing
