/*
 * Runs AttachOrStart against real processes: a Python fake plays both the daemon found at start-up
 * and the one the shell starts. Fresh gives a run its own home, logs, port range and scenario
 * file, StartOld may then put a daemon on the range's first port, and Options builds the call with
 * a scripted dialog and captured log lines. The fakes report through JSON lines in their logs,
 * which the tests read back as events such as starts, requests and signals. Fresh must come before
 * StartOld, since it stops the fakes of the run before and changes the paths.
 */
#include "desktop/attach_or_start.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "desktop/app_config.h"
#include "desktop/instance_lock.h"
#include "testsupport/testsupport.h"

namespace velmar::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string FakeDaemon() { return testsupport::SourcePath("tests/desktop/fake_daemon.py"); }

// The name /proc/<pid>/exe shows for the fake daemon (its interpreter).
std::string InterpreterName() {
  char buf[PATH_MAX];
  // Symlinks are resolved because /proc shows the file that really runs, and python3 is often a
  // link to a versioned name.
  if (!::realpath("/usr/bin/python3", buf)) return "python3";
  std::string p = buf;
  return p.substr(p.rfind('/') + 1);
}

// Twenty consecutive ports that are free now, away from the real range.
PortRange FreeRange() {
  static std::mt19937 rng(static_cast<unsigned>(::getpid()));
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Lies between 20000 and 39999, so the highest port tried is 39999 + 19 = 40018 and p cannot
    // overflow its 16 bits.
    uint16_t first = static_cast<uint16_t>(20000 + rng() % 20000);
    bool all = true;
    for (uint16_t p = first; p < first + 20 && all; ++p) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(p);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // A bind is enough to find a port taken. The socket is closed at once, so the range is free
      // as of this check but not reserved.
      all = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      ::close(fd);
    }
    if (all) return {first, 20};
  }
  ADD_FAILURE() << "no free port range";
  return {};
}

// A listening socket held on a port of a range.
struct HeldPort {
  int fd = -1;
  // Binds and listens as a server would, so the port counts as taken until the object is
  // destroyed; a port that cannot be bound fails the test and shows its number.
  explicit HeldPort(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << port;
    EXPECT_EQ(::listen(fd, 1), 0);
  }
  ~HeldPort() { ::close(fd); }
};

std::vector<json> ReadEvents(const std::string& log) {
  std::vector<json> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a line the fake has only half written becomes a discarded value instead
    // of ending the test; EventsOf drops it as not an object.
    if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
  }
  return out;
}

std::vector<json> EventsOf(const std::string& log, const std::string& kind) {
  std::vector<json> out;
  for (json& e : ReadEvents(log)) {
    if (e.is_object() && e.value("event", "") == kind) out.push_back(e);
  }
  return out;
}

// Waits (bounded, for a hang only) until the log holds n events of a kind.
::testing::AssertionResult WaitForEvents(const std::string& log, const std::string& kind, size_t n = 1) {
  return testsupport::WaitUntil([&] { return EventsOf(log, kind).size() >= n; }, 20s,
                                std::to_string(n) + " '" + kind + "' event(s) in " + log);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AttachOrStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("HOME");
    saved_home_ = old ? old : "";
    Fresh();
  }
  void TearDown() override {
    StopAll();
    ::setenv("HOME", saved_home_.c_str(), 1);
    ::unsetenv("VELMAR_FAKE_DAEMON");
  }
  void StopAll() {
    // SIGKILL, since a fake may outlive SIGTERM, and by the logged pid, since the daemon
    // AttachOrStart launches is no child of ours and has no Process object here.
    for (const std::string& log : {new_log_, old_log_}) {
      for (const json& e : EventsOf(log, "start")) ::kill(e.value("pid", 0), SIGKILL);
    }
    old_.reset();
  }
  // A new home, logs and port range (one per row of a table).
  void Fresh() {
    // Has to come first: the pids to kill are in the logs of the run before, whose paths are
    // replaced below.
    StopAll();
    const std::string sub = dir_.Join("run" + std::to_string(++run_));
    home_ = sub + "/home";
    ASSERT_TRUE(base::MkdirAll(home_).ok());
    ::setenv("HOME", home_.c_str(), 1);  // the fakes write their files there
    range_ = FreeRange();
    new_log_ = sub + "/new.log";
    old_log_ = sub + "/old.log";
    // The daemon that AttachOrStart launches finds this scenario through the environment; StartOld
    // passes its own file to its child alone, so the two fakes keep separate logs.
    WriteScenario(sub + "/new.json", {{"log", new_log_}, {"version", std::string(Config().version)}});
    ::setenv("VELMAR_FAKE_DAEMON", (sub + "/new.json").c_str(), 1);
    lines_.clear();
    dialogs_.clear();
  }
  void WriteScenario(const std::string& path, const json& s) { std::ofstream(path) << s.dump(); }

  // Starts the daemon that was there before the shell, on the range's first port.
  void StartOld(json scenario) {
    scenario["log"] = old_log_;
    // The shell's own version unless the row says otherwise, so a scenario names just what differs
    // from a daemon fit to attach to.
    if (!scenario.contains("version")) scenario["version"] = std::string(Config().version);
    const std::string file = old_log_ + ".json";
    WriteScenario(file, scenario);
    base::ProcessOptions o;
    o.argv = {FakeDaemon(),  "-serve", "-addr",      "127.0.0.1:" + std::to_string(range_.first),
              "-static-dir", "/x",     "-workspace", home_};
    o.extra_env = {"VELMAR_FAKE_DAEMON=" + file};
    o.stdin_mode = base::StdioMode::kNull;
    auto p = base::Process::Spawn(o);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    old_ = std::move(*p);
    // Until this event the fake may not answer yet, and AttachOrStart could take a daemon that is
    // still starting for a dead one.
    ASSERT_TRUE(WaitForEvents(old_log_, "ready"));
  }
  std::string OldAddr() const { return "127.0.0.1:" + std::to_string(range_.first); }

  AttachOptions Options() {
    AttachOptions o;
    o.home = home_;
    o.product_version = std::string(Config().version);
    o.web_dir = "/res/_up_/dist";
    o.daemon_candidates = {FakeDaemon()};
    // The fake is a script, so its /proc exe link ends in the interpreter's name; without that
    // entry no old fake could pass the check and be signalled.
    o.daemon_exe_names = {"velmar", InterpreterName()};
    o.ports = range_;
    o.ready_deadline = 20s;
    o.probe_interval = 20ms;  // the tests wait for a fresh fake's first answer
    // Records what was asked and gives the preset answer, so no window opens and a test can count
    // the dialogs.
    o.dialog = [this](const DialogSpec& spec) {
      dialogs_.push_back(spec);
      return dialog_answer_;
    };
    o.log = [this](std::string_view line) { lines_ += line; };
    return o;
  }

  // Whether the old daemon got SIGTERM: a request it answers after the run
  // orders its signal handler before the check.
  bool OldSignalled() {
    // The run may have logged requests of its own, so the new one is told apart by count: with 2
    // before, it waits for a third. The fake has to go on serving after SIGTERM for this to work.
    size_t before = EventsOf(old_log_, "request").size();
    LocalHttpGet(OldAddr(), "/healthz", std::nullopt);
    EXPECT_TRUE(WaitForEvents(old_log_, "request", before + 1));
    return !EventsOf(old_log_, "signal").empty();
  }

  testsupport::TempDir dir_;
  int run_ = 0;
  std::string home_;
  std::string saved_home_;
  PortRange range_;
  std::string new_log_;
  std::string old_log_;
  std::unique_ptr<base::Process> old_;
  std::string lines_;
  std::vector<DialogSpec> dialogs_;
  DialogOutcome dialog_answer_;
};

TEST_F(AttachOrStartTest, NoStateStartsOnTheFirstFreePort) {
  // With the first three ports held the choice must be the fourth: for a range from 20000, port
  // 20003.
  HeldPort a(range_.first), b(range_.first + 1), c(range_.first + 2);
  AttachOptions o = Options();
  o.weftmap = "/opt/velmar-weftmap";
  base::Result<AttachResult> r = AttachOrStart(o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const std::string addr = "127.0.0.1:" + std::to_string(range_.first + 3);
  EXPECT_EQ(r->addr, addr);
  EXPECT_EQ(lines_, "velmar-desktop: daemon ready at " + addr + "\n");
  ASSERT_TRUE(r->state);  // the second read of daemon.json
  std::vector<json> starts = EventsOf(new_log_, "start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(r->state->pid, starts[0]["pid"].get<uint32_t>());
  EXPECT_EQ(starts[0]["argv"], json({"-serve", "-addr", addr, "-static-dir", "/res/_up_/dist", "-workspace", home_,
                                     "-weftmap-bin", "/opt/velmar-weftmap"}));
  EXPECT_FALSE(base::FileExists(RecoveredMarkerPath(home_)));
}

TEST_F(AttachOrStartTest, StartedDaemonIsDetachedAndHoldsNothingOfOurs) {
  InstanceLock lock = TakeInstanceLock(home_);
  // Taken before the start, so that an open lock descriptor exists which the daemon could inherit.
  ASSERT_EQ(lock.outcome, LockOutcome::kHeld);
  ::umask(0);  // the modes below must not come from the mask
  base::Result<AttachResult> r = AttachOrStart(Options());
  ::umask(022);
  // The mask is restored before this check, which leaves the test on failure and would carry a
  // mask of 0 into later tests.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::vector<json> starts = EventsOf(new_log_, "start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"],
            json({"-serve", "-addr", r->addr, "-static-dir", "/res/_up_/dist", "-workspace", home_}));
  const int pid = starts[0]["pid"];
  EXPECT_NE(starts[0]["sid"], ::getsid(0)) << "setsid: a session of its own";
  EXPECT_NE(starts[0]["pgid"], ::getpgid(0));
  EXPECT_NE(starts[0]["ppid"], ::getpid()) << "not our child";
  // No descriptor of the lock (or anything else of ours) beyond stdio and its own.
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  char target[PATH_MAX];
  ssize_t n = ::readlink((fds + "/0").c_str(), target, sizeof target - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(target, static_cast<size_t>(n)), "/dev/null");
  // Numbers not open in the daemon make readlink fail and are passed over, so just the open ones
  // are compared with the lock's path.
  for (int fd = 0; fd < 64; ++fd) {
    n = ::readlink((fds + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n > 0) {
      EXPECT_NE(std::string(target, static_cast<size_t>(n)), InstanceLockPath(home_)) << fd;
    }
  }
  EXPECT_NE(ReadText(DaemonLogPath(home_)).find("fake daemon: listening on " + r->addr), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(DaemonLogPath(home_).c_str(), &st), 0);
  // 0777 keeps the permission bits and drops the file type. With the mask at 0, these modes must
  // have been asked for by the code that made the log and its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(DaemonRuntimeDir(home_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AttachOrStartTest, StartFailures) {
  AttachOptions o = Options();
  o.daemon_candidates = {dir_.Join("missing/velmar")};
  base::Result<AttachResult> r = AttachOrStart(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "velmar sidecar binary not found");

  const std::string not_runnable = dir_.Join("velmar");
  std::ofstream(not_runnable) << "not a program\n";
  ::chmod(not_runnable.c_str(), 0644);
  // The first candidate is missing, so the second is picked: existing is enough for that, and the
  // lack of execute permission shows only at the spawn.
  o.daemon_candidates = {dir_.Join("missing/velmar"), not_runnable};
  r = AttachOrStart(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "spawn velmar daemon: exec " + not_runnable + ": permission denied");

  // All twenty ports held: the daemon gets the first one, cannot listen, and
  // the wait ends with the deadline.
  std::vector<std::unique_ptr<HeldPort>> held;
  for (uint16_t p = 0; p < range_.count; ++p) held.push_back(std::make_unique<HeldPort>(range_.first + p));
  o = Options();
  o.ready_deadline = 1s;
  r = AttachOrStart(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "velmar daemon did not become ready");
  ASSERT_TRUE(WaitForEvents(new_log_, "bind_failed"));
  // Neither case above ran the fake, so entry 0 is this start; argv[2] is the address after -serve
  // and -addr.
  EXPECT_EQ(EventsOf(new_log_, "start")[0]["argv"][2], "127.0.0.1:" + std::to_string(range_.first));
}

TEST_F(AttachOrStartTest, ReadinessProbesAtOnceThenEvery200msFor30s) {
  AttachOptions o = Options();
  o.daemon_candidates = {"/bin/true"};  // starts, never answers
  auto t = std::chrono::steady_clock::time_point{};
  std::vector<std::chrono::milliseconds> sleeps;
  o.ready_deadline = 30s;
  o.probe_interval = 200ms;
  // Time moves only when the loop sleeps, so 30 s pass at once and slow probes cannot change the
  // count.
  o.clock = {[&] { return t; },
             [&](std::chrono::milliseconds d) {
               sleeps.push_back(d);
               t += d;
             }};
  base::Result<AttachResult> r = AttachOrStart(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "velmar daemon did not become ready");
  // The deadline is tested before each probe: after 150 sleeps of 200 ms the clock stands at 30 s
  // and the loop ends without another probe.
  ASSERT_EQ(sleeps.size(), 150u);  // probes at 0, 0.2 .. 29.8 s
  for (auto d : sleeps) EXPECT_EQ(d, 200ms);
}

// One case of ScenarioTable. Rows are filled by position and may stop early, which leaves the
// later members at their defaults, so the order of the members matters.
struct Row {
  const char* name;
  json old;                 // scenario of the running daemon; null: none
  const char* write_state;  // daemon.json written by the test: "dead" or null
  DialogResult dialog = DialogResult::kFailed;
  const char* dialog_label = "";
  // Expectations.
  const char* outcome;             // "started", "attached", "exit"
  std::vector<std::string> lines;  // exact stderr lines; {old} {new} {pid} {v} are filled in
  bool old_signalled = false;
  int new_port_offset = 0;  // of a started daemon
  bool marker = false;
  bool dialog_shown = false;
  const char* attached_addr = nullptr;  // null: the old daemon's address
};

std::string Fill(std::string s, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    // Replaces a key until none is left, so a value must not contain its own key or the loop would
    // not end. "pid={pid}" with 7 for {pid} gives "pid=7".
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  }
  return s;
}

TEST_F(AttachOrStartTest, ScenarioTable) {
  const std::string v = std::string(Config().version);
  const std::string not_ours = "velmar-desktop: not signalling pid={pid}: not the daemon of daemon.json";
  const std::vector<std::string> replaced_mismatch = {"velmar-desktop: daemon version mismatch ui={v} daemon=0.0.9",
                                                      not_ours, "velmar-desktop: daemon ready at {new}"};
  // Where the status request yields nothing usable, the workspace and version of daemon.json
  // decide alone, with no dialog and no signal. That is why the row with bad JSON and another
  // workspace presets the switch answer and still expects no dialog.
  std::vector<Row> rows = {
      {"dead address",
       nullptr,
       "dead",
       DialogResult::kFailed,
       "",
       "started",
       {"velmar-desktop: stale daemon state removed", "velmar-desktop: daemon ready at {new}"},
       false,
       0,
       true},
      {"same workspace and version",
       {{"status_pid", 4242}, {"status_addr", "127.0.0.9:1234"}},
       nullptr,
       DialogResult::kFailed,
       "",
       "attached",
       {"velmar-desktop: attached to daemon pid=4242 addr=127.0.0.9:1234"},
       false,
       0,
       false,
       false,
       "127.0.0.9:1234"},
      {"other version",
       {{"version", "0.0.9"}},
       nullptr,
       DialogResult::kFailed,
       "",
       "started",
       {"velmar-desktop: daemon version mismatch ui={v} daemon=0.0.9", "velmar-desktop: daemon ready at {new}"},
       true,
       1},
      {"other workspace, switch",
       {{"workspace", "/elsewhere"}},
       nullptr,
       DialogResult::kChosen,
       "전환",
       "started",
       {"velmar-desktop: daemon ready at {new}"},
       true,
       1,
       false,
       true},
      {"other workspace, cancel",
       {{"workspace", "/elsewhere"}},
       nullptr,
       DialogResult::kChosen,
       "취소",
       "exit",
       {},
       false,
       0,
       false,
       true},
      {"other workspace, cancelled dialog",
       {{"workspace", "/elsewhere"}},
       nullptr,
       DialogResult::kCancelled,
       "",
       "exit",
       {},
       false,
       0,
       false,
       true},
      {"other workspace, dialog failure",
       {{"workspace", "/elsewhere"}},
       nullptr,
       DialogResult::kFailed,
       "",
       "exit",
       {},
       false,
       0,
       false,
       true},
      {"status 401, legacy attach",
       {{"status", {{"code", 401}}}},
       nullptr,
       DialogResult::kFailed,
       "",
       "attached",
       {"velmar-desktop: attached to legacy daemon pid={pid} addr={old}"}},
      {"status 404, other version: legacy start",
       {{"status", {{"code", 404}}}, {"version", "0.0.9"}},
       nullptr,
       DialogResult::kFailed,
       "",
       "started",
       {"velmar-desktop: daemon ready at {new}"},
       false,
       1},
      {"status silent, legacy attach",
       {{"status", {{"mode", "silent"}}}},
       nullptr,
       DialogResult::kFailed,
       "",
       "attached",
       {"velmar-desktop: attached to legacy daemon pid={pid} addr={old}"}},
      {"status bad JSON, other workspace: legacy start",
       {{"status", {{"mode", "badjson"}}}, {"workspace", "/else"}},
       nullptr,
       DialogResult::kChosen,
       "전환",
       "started",
       {"velmar-desktop: daemon ready at {new}"},
       false,
       1},
      {"status addr not loopback: legacy attach",
       {{"status_addr", "0.0.0.0:80"}},
       nullptr,
       DialogResult::kFailed,
       "",
       "attached",
       {"velmar-desktop: attached to legacy daemon pid={pid} addr={old}"}},
      {"status pid is not daemon.json's",
       {{"version", "0.0.9"}, {"status_pid", 4242}},
       nullptr,
       DialogResult::kFailed,
       "",
       "started",
       {"velmar-desktop: daemon version mismatch ui={v} daemon=0.0.9",
        "velmar-desktop: not signalling pid=4242: not the daemon of daemon.json",
        "velmar-desktop: daemon ready at {new}"},
       false,
       1},
  };
  // The status and daemon.json agree on these pids, so the range check has to refuse them. For
  // kill, 0 would mean our own process group and 1 is init; 2^31 and 2^32 - 1 turn negative as a
  // pid_t, the last into -1, which means every process we may signal. The old daemon is still
  // replaced, on the next port.
  for (uint64_t pid : {uint64_t{0}, uint64_t{1}, uint64_t{1} << 31, (uint64_t{1} << 32) - 1}) {
    Row r{"pid out of range",
          {{"version", "0.0.9"}, {"state_pid", pid}},
          nullptr,
          DialogResult::kFailed,
          "",
          "started",
          {},
          false,
          1};
    // Filled here with the pid under test, because the loop below would put the real pid of the
    // old fake in its place.
    for (const std::string& l : replaced_mismatch) r.lines.push_back(Fill(l, {{"{pid}", std::to_string(pid)}}));
    rows.push_back(r);
  }
  // The state's own address is not loopback: the state is absent and nothing
  // is asked of the old daemon.
  rows.push_back({"state addr not loopback",
                  {{"state_addr", "0.0.0.0:1"}},
                  nullptr,
                  DialogResult::kFailed,
                  "",
                  "started",
                  {"velmar-desktop: daemon ready at {new}"},
                  false,
                  1});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh();
    if (!row.old.is_null()) StartOld(row.old);
    // Nothing listens on the range's first port in this row, so the probe fails although workspace
    // and version match, and the new daemon can take that port.
    if (row.write_state && std::string(row.write_state) == "dead") {
      EnsureRuntimeDir(home_);
      std::ofstream(DaemonStatePath(home_)) << json({{"pid", 999999},
                                                     {"addr", "127.0.0.1:" + std::to_string(range_.first)},
                                                     {"version", v},
                                                     {"workspace", home_},
                                                     {"auth_token_path", DaemonTokenPath(home_)}})
                                                   .dump();
    }
    std::string old_pid = old_ ? std::to_string(old_->pid()) : "";
    // Kept from before the run, to show that a declined switch leaves daemon.json as present or
    // absent as it was.
    std::optional<DaemonState> before = ReadDaemonState(home_);
    dialog_answer_ = {row.dialog, row.dialog_label};
    base::Result<AttachResult> r = AttachOrStart(Options());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const std::string new_addr = "127.0.0.1:" + std::to_string(range_.first + row.new_port_offset);
    std::string want;
    for (const std::string& l : row.lines) {
      want += Fill(l, {{"{v}", v}, {"{new}", new_addr}, {"{old}", OldAddr()}, {"{pid}", old_pid}}) + "\n";
    }
    EXPECT_EQ(lines_, want);
    const std::string outcome = row.outcome;
    EXPECT_EQ(r->exit_quietly, outcome == "exit");
    EXPECT_EQ(EventsOf(new_log_, "start").size(), outcome == "started" ? 1u : 0u);
    if (outcome == "started") {
      EXPECT_EQ(r->addr, new_addr);
      ASSERT_TRUE(r->state);
      EXPECT_EQ(r->state->pid, EventsOf(new_log_, "start")[0]["pid"].get<uint32_t>()) << "daemon.json is the new one's";
    } else if (outcome == "attached") {
      // A status answer brings its own address, which wins over the one in daemon.json; a legacy
      // attach has just the latter.
      EXPECT_EQ(r->addr, row.attached_addr ? row.attached_addr : OldAddr());
      EXPECT_TRUE(r->state);
    } else {
      EXPECT_EQ(ReadDaemonState(home_).has_value(), before.has_value()) << "daemon.json left alone";
    }
    EXPECT_EQ(base::FileExists(RecoveredMarkerPath(home_)), row.marker);
    if (row.marker) {
      EXPECT_EQ(ReadText(RecoveredMarkerPath(home_)), "1\n");
    }
    EXPECT_EQ(dialogs_.size(), row.dialog_shown ? 1u : 0u);
    if (old_) {
      // Comes after the other checks on the run, as OldSignalled sends a request itself and so
      // adds one to the old log.
      EXPECT_EQ(OldSignalled(), row.old_signalled);
      if (std::string(row.name) == "state addr not loopback") {
        EXPECT_EQ(EventsOf(old_log_, "request").size(), 1u) << "only our own check reached it";
      }
    }
  }
}

TEST_F(AttachOrStartTest, WorkspaceDialogText) {
  // Quotes, a backslash and markup have to arrive in the dialog text unchanged; any escaping at
  // this stage would show up in the comparison.
  StartOld({{"workspace", "/srv/\"quoted\" \\back <b>bold</b>"}});
  dialog_answer_ = {DialogResult::kChosen, "취소"};
  base::Result<AttachResult> r = AttachOrStart(Options());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0].message,
            "다른 작업공간의 벨마르 런타임이 실행 중입니다.\n\n기존: /srv/\"quoted\" \\back <b>bold</b>\n현재: " +
                home_ + "\n\n기존 런타임을 종료하고 현재 작업공간으로 전환할까요?");
  EXPECT_EQ(dialogs_[0].buttons, (std::vector<std::string>{"취소", "전환"}));
  EXPECT_EQ(dialogs_[0].default_button, "취소");
  EXPECT_FALSE(dialogs_[0].cancel_button);
}

// Processes that must survive: a live `sleep` (not the daemon's executable)
// and, as root, an interpreter of another user (the daemon's name, not ours).
TEST_F(AttachOrStartTest, PidsThatAreNotOursSurvive) {
  struct Victim {
    const char* name;
    std::vector<std::string> argv;
  };
  std::vector<Victim> victims = {{"live sleep", {"/bin/sleep", "60"}}};
  if (::getuid() == 0) {
    victims.push_back({"another user's interpreter",
                       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                        "-c", "import time; time.sleep(60)"}});
  }
  for (const Victim& victim : victims) {
    SCOPED_TRACE(victim.name);
    Fresh();
    base::ProcessOptions po;
    po.argv = victim.argv;
    po.stdin_mode = base::StdioMode::kNull;
    auto p = base::Process::Spawn(po);
    ASSERT_TRUE(p.ok());
    std::unique_ptr<base::Process> proc = std::move(*p);
    // Wait until it runs its final program (setpriv execs the interpreter).
    const std::string want = victim.argv.size() > 2 ? InterpreterName() : "sleep";
    // Until the exec the link names setpriv, and the refusal could then come from the name instead
    // of the owner.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          char buf[PATH_MAX];
          ssize_t n = ::readlink(("/proc/" + std::to_string(proc->pid()) + "/exe").c_str(), buf, sizeof buf - 1);
          return n > 0 && std::string(buf, static_cast<size_t>(n)).ends_with("/" + want);
        },
        20s, "the victim to run " + want));
    // Both pids name the victim, so they agree and the range check passes; what remains is the
    // executable's name for the sleep and the owner for the interpreter.
    StartOld({{"version", "0.0.9"}, {"state_pid", proc->pid()}});
    base::Result<AttachResult> r = AttachOrStart(Options());
    ASSERT_TRUE(r.ok());
    EXPECT_NE(lines_.find("not signalling pid=" + std::to_string(proc->pid())), std::string::npos) << lines_;
    // SIGTERM ends either program by default, so a missing exit status means it still runs.
    auto status = proc->TryWait();
    ASSERT_TRUE(status.ok());
    EXPECT_FALSE(status->has_value()) << "the process was signalled";
  }
}

}  // namespace
}  // namespace velmar::desktop
