// Test helpers of the serve mode: an in-process daemon front door (the real
// router and route policy over a container the test fills, on 127.0.0.1)
// and a real `velmar -serve` child with a throwaway home.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "httpserver/server.h"
#include "server/core/background_tasks.h"
#include "server/core/daemon_state.h"
#include "server/core/server_deps.h"
#include "server/mux.h"
#include "server/run.h"
#include "store/store.h"
#include "store/test_database.h"
#include "testsupport/http_test_client.h"
#include "testsupport/testsupport.h"

namespace velmar::server::testing {

using namespace std::chrono_literals;

struct FrontDoorOptions {
  bool with_database = false;
  std::string static_dir{};
  bool loopback_only = true;
};

// The daemon's router over a container with a temporary home, a bus, a
// supervisor and (optionally) a private database, served on 127.0.0.1.
class FrontDoor {
 public:
  explicit FrontDoor(FrontDoorOptions options = {}) {
    home_ = tmp_.Join("home");
    deps_.home_dir = home_;
    deps_.workspace = tmp_.Join("ws");
    deps_.cfg.workspace = deps_.workspace;
    deps_.cfg.home_dir = home_;
    deps_.default_tid = "default";
    deps_.settings_path = home_ + "/.velmar/settings.json";
    deps_.static_dir = options.static_dir;
    deps_.loopback_only = options.loopback_only;
    deps_.bus = std::make_shared<events::EventBus>();
    deps_.sup = std::make_shared<runtime::Supervisor>();
    srv_ = base::WithCancel(base::Context::Background());
    deps_.srv_ctx = srv_.ctx;
    deps_.shutdown_cancel = srv_.cancel;
    tasks_ = std::make_unique<BackgroundTasks>(srv_.ctx);
    deps_.tasks = tasks_.get();
    deps_.daemon_started_at_unix_nanos = 1;
    if (options.with_database) {
      auto opened = store::Store::Open(base::Context::Background(), store::MigratedTestDatabaseURL());
      EXPECT_TRUE(opened.ok()) << opened.error().Message();
      if (opened.ok()) {
        db_ = std::move(*opened);
        deps_.database = db_.get();
        deps_.agent_run_store = std::make_unique<store::AgentRunStore>(*db_);
        deps_.turn_queue_store = std::make_unique<store::TurnQueueStore>(*db_);
        deps_.egress_audit_store = std::make_unique<store::EgressAuditStore>(*db_);
        deps_.issue_store = std::make_unique<store::IssueStore>(*db_);
        deps_.goal_store = std::make_unique<store::GoalStore>(*db_);
        deps_.lesson_store = std::make_unique<store::LessonStore>(*db_);
        deps_.routine_store = std::make_unique<store::RoutineStore>(*db_);
        deps_.meeting_store = std::make_unique<store::ExecutiveMeetingStore>(*db_);
        deps_.chat_event_store = std::make_unique<store::ChatEventStore>(*db_);
        deps_.event_log_store = std::make_unique<store::EventLog>(*db_);
        deps_.turn_store = std::make_unique<store::TurnStore>(*db_);
        deps_.agent_tasks = std::make_unique<store::AgentTaskStore>(*db_);
        deps_.brain_store = std::make_unique<store::BrainPageStore>(*db_);
      }
    }
  }
  ~FrontDoor() {
    if (http_) http_->Close();
    if (serve_.joinable()) serve_.join();
    http_.reset();
    srv_.cancel();
    tasks_->Join();
    deps_.sup.reset();
    if (db_) (void)db_->Close();
  }

  // Builds the router and starts serving; the container is final by then.
  void Start() {
    auto router = NewMux(deps_);
    ASSERT_TRUE(router.ok()) << router.error().Message();
    http_ = std::make_unique<httpserver::Server>(std::move(*router));
    auto addr = http_->Listen("127.0.0.1:0");
    ASSERT_TRUE(addr.ok()) << addr.error().Message();
    addr_ = *addr;
    serve_ = std::thread([this] { (void)http_->Serve(); });
  }

  ServerDeps& deps() { return deps_; }
  const std::string& addr() const { return addr_; }
  const std::string& home() const { return home_; }
  base::Context srv_ctx() const { return srv_.ctx; }
  std::string Token() {
    auto t = EnsureDaemonToken(DaemonTokenPath(home_));
    EXPECT_TRUE(t.ok()) << t.error().Message();
    return t.value_or("");
  }
  testsupport::HttpTestHeaders Auth() { return {{"Authorization", "Bearer " + Token()}}; }
  base::Result<testsupport::HttpTestResponse> Do(std::string_view method, std::string_view target,
                                                 const testsupport::HttpTestHeaders& headers = {},
                                                 std::string_view body = {}) {
    return testsupport::HttpDo(addr_, method, target, headers, body);
  }

 private:
  testsupport::TempDir tmp_;
  std::string home_;
  ServerDeps deps_;
  base::CancellableContext srv_;
  std::unique_ptr<BackgroundTasks> tasks_;
  std::unique_ptr<store::Store> db_;
  std::unique_ptr<httpserver::Server> http_;
  std::thread serve_;
  std::string addr_;
};

// A `velmar -serve` child with its own home and workspace; standard output
// and error go to files.
class ServeProcess {
 public:
  ServeProcess() : home_(tmp_.Join("home")), workspace_(tmp_.Join("ws")) {
    base::MkdirAll(home_);
    base::MkdirAll(workspace_);
  }
  ~ServeProcess() { Kill(); }

  const std::string& home() const { return home_; }
  const std::string& workspace() const { return workspace_; }
  // Another daemon's home and workspace, for a start beside it.
  void UseFolders(std::string home, std::string workspace) {
    home_ = std::move(home);
    workspace_ = std::move(workspace);
    base::MkdirAll(home_);
    base::MkdirAll(workspace_);
  }
  std::string StatePath() const { return DaemonStatePath(home_); }
  std::string TokenPath() const { return DaemonTokenPath(home_); }
  // Shell commands run before the daemon starts, such as "ulimit -n 1024; ".
  void SetShellPrefix(std::string prefix) { shell_prefix_ = std::move(prefix); }
  pid_t Pid() const { return proc_ ? proc_->pid() : -1; }

  // Starts velmar -serve with the flags and DATABASE_URL (unset when empty).
  void Start(std::vector<std::string> flags, const std::string& database_url) {
    Kill();
    ++runs_;
    out_ = tmp_.Join("out" + std::to_string(runs_));
    err_ = tmp_.Join("err" + std::to_string(runs_));
    base::ProcessOptions opts;
    opts.argv = {"/bin/sh",    "-c",          shell_prefix_ + "exec \"$@\" >\"$VELMAR_TEST_OUT\" 2>\"$VELMAR_TEST_ERR\"",
                 "sh",         VELMAR_BINARY, "-serve",
                 "-workspace", workspace_,    "-provider",
                 "stub",       "-endpoint",   VELMAR_DEMO_SCRIPT};
    for (std::string& f : flags) opts.argv.push_back(std::move(f));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (kv.rfind("DATABASE_URL=", 0) == 0 || kv.rfind("HOME=", 0) == 0) continue;
      env.push_back(kv);
    }
    env.push_back("HOME=" + home_);
    env.push_back("VELMAR_TEST_OUT=" + out_);
    env.push_back("VELMAR_TEST_ERR=" + err_);
    if (!database_url.empty()) env.push_back("DATABASE_URL=" + database_url);
    opts.env = env;
    opts.stdin_mode = base::StdioMode::kNull;
    opts.stdout_mode = base::StdioMode::kNull;
    opts.stderr_mode = base::StdioMode::kNull;
    auto p = base::Process::Spawn(opts);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    proc_ = std::move(*p);
  }

  // Waits for daemon.json of this child; its "addr", or "" when the child
  // ended or the file did not come within the time.
  std::string WaitReady(std::chrono::seconds timeout = 60s) {
    std::string addr;
    testsupport::WaitUntil(
        [&] {
          if (Exited()) return true;
          auto text = base::ReadFile(StatePath());
          if (!text.ok()) return false;
          auto j = base::ParseJson(*text);
          if (!j.ok() || j->value("pid", 0) != proc_->pid()) return false;
          addr = j->value("addr", "");
          return true;
        },
        timeout, "the child's daemon.json");
    return addr;
  }

  bool Exited() {
    if (!proc_) return true;
    auto st = proc_->TryWait();
    return !st.ok() || st->has_value();
  }
  // The exit status, waiting at most the time; nullopt when still running.
  std::optional<base::ExitStatus> WaitExit(std::chrono::seconds timeout = 60s) {
    std::optional<base::ExitStatus> status;
    testsupport::WaitUntil(
        [&] {
          auto st = proc_->TryWait();
          if (st.ok() && st->has_value()) status = **st;
          return status.has_value();
        },
        timeout, "the child's exit");
    return status;
  }
  void Signal(int sig) {
    if (proc_) ::kill(proc_->pid(), sig);
  }
  void Kill() {
    if (proc_ && !Exited()) {
      proc_->KillGroup(SIGKILL);
      (void)proc_->Wait();
    }
    proc_.reset();
  }
  std::string Stdout() const { return base::ReadFile(out_).value_or(""); }
  std::string Stderr() const { return base::ReadFile(err_).value_or(""); }

 private:
  std::string shell_prefix_;
  testsupport::TempDir tmp_;
  std::string home_;
  std::string workspace_;
  std::string out_;
  std::string err_;
  int runs_ = 0;
  std::unique_ptr<base::Process> proc_;
};

// Serve mode run in this process on a thread of its own, its output in
// <dir>/stdout and <dir>/stderr. Start waits (seconds, a hang bound) until
// daemon.json names the address; Stop cancels it and waits for Run.
class InProcessDaemon {
 public:
  InProcessDaemon(cli::Config cfg, const std::string& dir)
      : cfg_(std::move(cfg)), out_path_(dir + "/stdout"), err_path_(dir + "/stderr") {
    out_ = std::fopen(out_path_.c_str(), "w+");
    err_ = std::fopen(err_path_.c_str(), "w+");
    cfg_.stdout = out_;
    cfg_.stderr = err_;
  }
  ~InProcessDaemon() {
    if (run_.valid()) (void)Stop();
    std::fclose(out_);
    std::fclose(err_);
  }
  InProcessDaemon(const InProcessDaemon&) = delete;
  InProcessDaemon& operator=(const InProcessDaemon&) = delete;

  // Handlers that take the place of rows of the route table; before Start.
  void ReplaceRoutes(RouteReplacements replacements) { options_.route_replacements = std::move(replacements); }
  // The daemon's address, "" when it did not come up within 60 s.
  const std::string& Start() {
    run_ = std::async(std::launch::async, [this] { return server::Run(stop_.ctx, cfg_, options_); });
    testsupport::WaitUntil(
        [&] {
          auto text = base::ReadFile(DaemonStatePath(cfg_.home_dir));
          if (text.ok()) addr_ = base::ParseJson(*text).value_or(base::Json::object()).value("addr", "");
          return !addr_.empty();
        },
        std::chrono::seconds(60), "daemon.json's address");
    return addr_;
  }
  // Waits until the MCP start-up has registered every agent again (a turn in
  // that window could find its agent briefly away); false after 30 s.
  bool WaitForAgentsRegistered() {
    return testsupport::WaitUntil(
        [&] {
          const std::string text = Stderr();
          return text.find("background reregister done") != std::string::npos ||
                 text.find("background mcp bootstrap: ") != std::string::npos;
        },
        std::chrono::seconds(30), "the agents registered again");
  }
  testsupport::HttpTestHeaders Auth() const {
    return {{"Authorization", "Bearer " + EnsureDaemonToken(DaemonTokenPath(cfg_.home_dir)).value_or("")}};
  }
  // Cancels the daemon and waits up to 60 s: Run's error, or one saying it
  // did not end.
  base::Error Stop() {
    stop_.cancel();
    if (run_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return base::Error::New("serve mode did not end within 60 s");
    }
    return run_.get();
  }
  std::string Stdout() {
    std::fflush(out_);
    return base::ReadFile(out_path_).value_or("");
  }
  std::string Stderr() {
    std::fflush(err_);
    return base::ReadFile(err_path_).value_or("");
  }
  const cli::Config& config() const { return cfg_; }

 private:
  cli::Config cfg_;
  RunOptions options_;
  std::string out_path_;
  std::string err_path_;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  base::CancellableContext stop_ = base::WithCancel(base::Context::Background());
  std::future<base::Error> run_;
  std::string addr_;
};

inline mode_t FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace velmar::server::testing
