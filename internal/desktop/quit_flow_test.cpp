/*
 * Drives the quit flow against a scripted daemon process and scripted dialog answers. QuitFake
 * writes a JSON scenario, starts the child and learns its address from the ready event in a log of
 * JSON lines; the request events in the same log later show what the flow posted. ScriptedDialogs
 * stands in for the dialog child and ExitRecorder for ending the application, so after a flow
 * returns a test compares the dialogs shown, the bodies received and the exits made. The
 * concurrent cases share one fake and one flag, and wait on a condition variable because
 * SpawnQuitFlow works on other threads.
 */
#include "desktop/quit_flow.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "testsupport/testsupport.h"

namespace velmar::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Compared as whole strings with the logged body, so key order and spacing count as well as the
// values.
constexpr char kGracefulBody[] = R"({"mode":"graceful","timeout_seconds":30})";
constexpr char kForceBody[] = R"({"mode":"force","timeout_seconds":30})";

// Rereads the log from its start on each call, which lets WaitUntil poll it while the fake is
// still writing. Parsing has exceptions off: a half-written last line becomes a discarded value,
// fails is_object and is skipped until a later call finds it complete. A log that does not exist
// yet gives an empty list.
std::vector<json> QuitFakeEvents(const std::string& log, const std::string& kind) {
  std::vector<json> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    json e = json::parse(line, nullptr, false);
    if (e.is_object() && e.value("event", "") == kind) out.push_back(e);
  }
  return out;
}

// The bodies of the shutdown requests the fake received, in order.
std::vector<std::string> ShutdownBodies(const std::string& log) {
  std::vector<std::string> out;
  for (const json& e : QuitFakeEvents(log, "request")) {
    // rfind with position 0 tests for a prefix only. The space that ends the prefix keeps a longer
    // path that merely begins the same from matching.
    if (e.value("line", "").rfind("POST /v1/daemon/shutdown ", 0) == 0) out.push_back(e.value("body", ""));
  }
  return out;
}

// One scripted daemon on an ephemeral port of 127.0.0.1, with its own home.
class QuitFake {
 public:
  // The scenario file has to be complete before the spawn, and the address and token can be read
  // only after the ready event. Failures use EXPECT because gtest's ASSERT macros return from the
  // function, which a constructor does not allow; a fake that failed to start therefore leaves
  // addr_ or token_ empty.
  QuitFake(const testsupport::TempDir& dir, const std::string& name, json scenario) {
    const std::string home = dir.Join(name);
    EXPECT_TRUE(base::MkdirAll(home).ok());
    log_ = home + ".log";
    scenario["log"] = log_;
    // The temporary stream closes at the end of this statement, so the child finds the whole
    // scenario on disk.
    std::ofstream(home + ".json") << scenario.dump();
    base::ProcessOptions o;
    o.argv = {testsupport::SourcePath("tests/desktop/fake_daemon.py")};
    // Port 0 lets the kernel pick a free port, so fakes do not collide; the port really bound
    // comes back in the ready event.
    o.argv.insert(o.argv.end(), {"-serve", "-addr", "127.0.0.1:0", "-static-dir", "/x", "-workspace", home});
    o.extra_env = {"VELMAR_FAKE_DAEMON=" + home + ".json", "HOME=" + home};
    o.stdin_mode = base::StdioMode::kNull;
    auto p = base::Process::Spawn(o);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    if (p.ok()) process_ = std::move(*p);
    testsupport::WaitUntil([&] { return !QuitFakeEvents(log_, "ready").empty(); }, 20s, "the fake daemon's ready");
    std::vector<json> ready = QuitFakeEvents(log_, "ready");
    EXPECT_EQ(ready.size(), 1u) << "the fake daemon never got ready";
    // Guarded because indexing an empty vector would crash the test program, where the EXPECT
    // above has already reported the failure.
    if (!ready.empty()) addr_ = ready[0].value("addr", "");
    auto token = base::ReadFile(home + "/.velmar/runtime/daemon.token");
    // Keeps the first line only. Without a newline find gives npos, and substr then takes the
    // whole text.
    if (token.ok()) token_ = token->substr(0, token->find('\n'));
  }
  const std::string& addr() const { return addr_; }
  const std::string& token() const { return token_; }
  const std::string& log() const { return log_; }
  // Ends the fake now: a daemon that is gone.
  void Stop() { process_.reset(); }

 private:
  std::unique_ptr<base::Process> process_;
  std::string log_;
  std::string addr_;
  std::string token_;
};

// A dialog runner that plays scripted outcomes and keeps what it showed.
struct ScriptedDialogs {
  // One entry for each dialog expected, in order. An empty optional plays a dialog that could not
  // start, and running out of entries gives the same result.
  std::deque<std::optional<DialogChildOutput>> answers;
  std::vector<DialogSpec> shown;
  DialogChildRunner Runner() {
    // Captures this, so the struct must outlive the runner. The spec is recorded before an answer
    // is picked, which is why a dialog that cannot start still counts as shown.
    return [this](const DialogSpec& spec) -> std::optional<DialogChildOutput> {
      shown.push_back(spec);
      if (answers.empty()) return std::nullopt;
      auto a = answers.front();
      answers.pop_front();
      return a;
    };
  }
};

std::optional<DialogChildOutput> Chose(std::string label) { return DialogChildOutput{0, label + "\n"}; }
std::optional<DialogChildOutput> Exited(int code, std::string out = "") { return DialogChildOutput{code, out}; }
const std::optional<DialogChildOutput> kNotStarted = std::nullopt;

struct ExitRecorder {
  QuitAllowedFlag flag;
  int calls = 0;
  // Starts true and is only ever ANDed, so one exit made before the flag was set turns it false
  // for good, while a flow that makes no exit leaves it true.
  bool flag_set_before = true;
  std::function<void()> Fn() {
    return [this] {
      ++calls;
      flag_set_before = flag_set_before && flag.IsSet();
    };
  }
};

// The rows pin down when the flow ends the application. A graceful request must be accepted (200
// or 204); a 409 opens a second dialog, and other failures leave the application running. A force
// choice exits whatever the daemon does. Take "wait: 409, force (no answer)": the graceful body
// gets 409, the second dialog answers force, that request goes unanswered, and the flow still
// exits once, with two bodies logged and two dialogs shown.
TEST(QuitFlow, Table) {
  testsupport::TempDir dir;
  const json idle = json::object();
  struct Row {
    const char* name;
    json scenario;
    std::vector<std::optional<DialogChildOutput>> answers;
    // Stops the fake after it got ready, so the flow has a well-formed address and token but
    // nobody to talk to.
    bool daemon_gone;
    bool exits;
    // What the fake must have logged, in order. Empty for a cancelled dialog and for a stopped
    // daemon, which can log nothing.
    std::vector<std::string> bodies;
    size_t dialogs;
  };
  // clang-format off
  const Row rows[] = {
      {"cancel", idle, {Exited(1)}, false, false, {}, 1},
      {"dialog cannot start", idle, {kNotStarted}, false, false, {}, 1},
      {"dialog failed", idle, {Exited(2, "30초 대기\n")}, false, false, {}, 1},
      {"dialog killed", idle, {Exited(-1, "강제 종료\n")}, false, false, {}, 1},
      {"other output", idle, {Exited(0, "other\n")}, false, false, {}, 1},
      {"junk, invalid UTF-8", idle, {Exited(0, "\xff\xfe\x80")}, false, false, {}, 1},
      {"wait: 200", idle, {Chose("30초 대기")}, false, true, {kGracefulBody}, 1},
      {"wait: 204", {{"shutdown", {{"code", 204}}}}, {Chose("30초 대기")}, false, true, {kGracefulBody}, 1},
      {"wait amid invalid UTF-8", idle, {Exited(0, "\xff" "30초 대기\xfe")}, false, true, {kGracefulBody}, 1},
      {"wait: 409, force (answered)", {{"shutdown_modes", {{"graceful", {{"code", 409}}}}}},
       {Chose("30초 대기"), Chose("강제 종료")}, false, true, {kGracefulBody, kForceBody}, 2},
      {"wait: 409, force (no answer)",
       {{"shutdown_modes", {{"graceful", {{"code", 409}}}, {"force", {{"mode", "close"}}}}}},
       {Chose("30초 대기"), Chose("강제 종료")}, false, true, {kGracefulBody, kForceBody}, 2},
      {"wait: 409, cancel", {{"shutdown", {{"code", 409}}}}, {Chose("30초 대기"), Chose("취소")}, false, false,
       {kGracefulBody}, 2},
      {"wait: 409, Escape", {{"shutdown", {{"code", 409}}}}, {Chose("30초 대기"), Exited(1)}, false, false,
       {kGracefulBody}, 2},
      {"wait: 409, drain dialog cannot start", {{"shutdown", {{"code", 409}}}}, {Chose("30초 대기"), kNotStarted},
       false, false, {kGracefulBody}, 2},
      {"wait: daemon gone", idle, {Chose("30초 대기")}, true, false, {}, 1},
      {"wait: silent past the deadline", {{"shutdown", {{"mode", "silent"}}}}, {Chose("30초 대기")}, false, false,
       {kGracefulBody}, 1},
      {"wait: 401", {{"shutdown", {{"code", 401}}}}, {Chose("30초 대기")}, false, false, {kGracefulBody}, 1},
      {"wait: 500", {{"shutdown", {{"code", 500}}}}, {Chose("30초 대기")}, false, false, {kGracefulBody}, 1},
      {"force", idle, {Chose("강제 종료")}, false, true, {kForceBody}, 1},
      {"force before wait", idle, {Exited(0, "30초 대기 강제 종료\n")}, false, true, {kForceBody}, 1},
      {"force: 500", {{"shutdown", {{"code", 500}}}}, {Chose("강제 종료")}, false, true, {kForceBody}, 1},
      {"force: silent", {{"shutdown", {{"mode", "silent"}}}}, {Chose("강제 종료")}, false, true, {kForceBody}, 1},
      {"force: daemon gone", idle, {Chose("강제 종료")}, true, true, {}, 1},
  };
  // clang-format on
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The running number gives each row its own home and log, so requests from an earlier row
    // cannot show up in this row's bodies.
    QuitFake fake(dir, "row" + std::to_string(++n), row.scenario);
    if (row.daemon_gone) fake.Stop();
    ScriptedDialogs dialogs;
    dialogs.answers.assign(row.answers.begin(), row.answers.end());
    ExitRecorder exit;
    QuitFlowDeps deps;
    deps.dialog = dialogs.Runner();
    deps.flag = &exit.flag;
    deps.exit_app = exit.Fn();
    // Limits of 1 s and 1.5 s let the rows with a silent daemon finish well inside the 10 s bound
    // below.
    deps.shutdown_limits = {std::chrono::milliseconds(1000), std::chrono::milliseconds(1500), kMaxLocalResponse};
    const auto t0 = std::chrono::steady_clock::now();
    RunQuitFlow(deps, fake.addr(), fake.token());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // a hang only
    EXPECT_EQ(exit.calls, row.exits ? 1 : 0);
    EXPECT_EQ(exit.flag.IsSet(), row.exits);
    EXPECT_TRUE(exit.flag_set_before);
    EXPECT_EQ(ShutdownBodies(fake.log()), row.bodies);
    // An ASSERT, since the lines below index into shown. When it fails it leaves the whole test,
    // and the remaining rows do not run.
    ASSERT_EQ(dialogs.shown.size(), row.dialogs);
    EXPECT_EQ(dialogs.shown[0].buttons, (std::vector<std::string>{"취소", "30초 대기", "강제 종료"}));
    EXPECT_EQ(dialogs.shown[0].default_button, "30초 대기");
    EXPECT_EQ(dialogs.shown[0].cancel_button, "취소");
    // The second dialog turns the default around: the first offers the 30 second wait, this one
    // offers cancel, so forcing takes a deliberate choice. It also names no cancel button.
    if (row.dialogs == 2) {
      EXPECT_EQ(dialogs.shown[1].message, "진행 중 실행이 30초 안에 끝나지 않았습니다.\n\n강제로 종료할까요?");
      EXPECT_EQ(dialogs.shown[1].buttons, (std::vector<std::string>{"취소", "강제 종료"}));
      EXPECT_EQ(dialogs.shown[1].default_button, "취소");
      EXPECT_FALSE(dialogs.shown[1].cancel_button);
    }
    // Covers every logged request, not only the shutdown posts. The "-" default makes a missing
    // header differ from the token even if the token were empty.
    for (const json& e : QuitFakeEvents(fake.log(), "request")) {
      EXPECT_EQ(e["headers"].value("x-velmar-local-token", "-"), fake.token()) << e.dump();
    }
  }
}

// Cancels the dialog at once and looks only at the two counts in its text, which come from the
// daemon's status.
TEST(QuitFlow, CountsInTheQuitDialog) {
  testsupport::TempDir dir;
  struct Row {
    const char* name;
    json scenario;
    std::string running, queued;
  };
  // The counts stand or fall together: with active_runs 5 and queued_turns null, both show 0, not
  // 5 and 0. The upper edge is the 32-bit unsigned range, so 4294967295 is shown as it is and
  // 4294967296 is discarded.
  const Row rows[] = {
      {"3 and 2", {{"status_fields", {{"active_runs", 3}, {"queued_turns", 2}}}}, "3", "2"},
      {"largest counts", {{"status_fields", {{"active_runs", 4294967295u}, {"queued_turns", 0}}}}, "4294967295", "0"},
      {"absurd count", {{"status_fields", {{"active_runs", 4294967296u}}}}, "0", "0"},
      {"negative count", {{"status_fields", {{"queued_turns", -1}}}}, "0", "0"},
      {"member missing", {{"status_fields", {{"active_runs", 5}, {"queued_turns", nullptr}}}}, "0", "0"},
      {"status 500", {{"status", {{"code", 500}}}}, "0", "0"},
      {"status not JSON", {{"status", {{"mode", "badjson"}}}}, "0", "0"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QuitFake fake(dir, "count" + std::to_string(++n), row.scenario);
    ScriptedDialogs dialogs;
    // Exit status 1 reads as cancel, so the flow ends after this one dialog.
    dialogs.answers = {Exited(1)};
    ExitRecorder exit;
    QuitFlowDeps deps{dialogs.Runner(), &exit.flag, exit.Fn()};
    RunQuitFlow(deps, fake.addr(), fake.token());
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].message, "벨마르를 완전히 종료할까요?\n\n진행 중 실행: " + row.running +
                                            "개\n대기 중 메시지: " + row.queued +
                                            "개\n\n기본 종료는 새 작업을 막고 최대 30초 동안 진행 중 실행이 "
                                            "끝나기를 기다립니다.");
  }
  // No daemon at all: 0 and 0.
  ScriptedDialogs dialogs;
  dialogs.answers = {Exited(1)};
  ExitRecorder exit;
  // Port 1 on loopback stands for an address where no daemon listens. The dialog must still open,
  // with zeros in place of the counts.
  RunQuitFlow(QuitFlowDeps{dialogs.Runner(), &exit.flag, exit.Fn()}, "127.0.0.1:1", "");
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_NE(dialogs.shown[0].message.find("실행: 0개\n대기 중 메시지: 0개"), std::string::npos);
}

// The dialog child as the flow runs it: its raw output and status decide.
TEST(QuitFlow, DialogChildOutputIsReadAsItCame) {
  testsupport::TempDir dir;
  // One fake serves all four rows, because only the exits are compared and the log is not read.
  QuitFake fake(dir, "child", json::object());
  struct Row {
    const char* name;
    std::string script;  // empty: no such program
    bool exits;
  };
  // The octal escapes \377 and \376 make printf emit the bytes 0xFF and 0xFE, which are not valid
  // UTF-8. A known label among them still counts, but a nonzero status voids even a clean label.
  const Row rows[] = {
      {"junk", "printf '\\377\\376junk'", false},
      {"force with junk around", "printf '\\377강제 종료\\376'", true},
      {"label then failure", "printf '강제 종료\\n'; exit 3", false},
      {"no such program", "", false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The path is built for every row, but the file is written only when there is a script; the
    // last row thus runs a program that does not exist.
    std::string exe = dir.Join("dialog" + std::to_string(++n));
    if (!row.script.empty()) {
      // The script first reads its stdin to the end, so it cannot exit while the parent is still
      // writing to it. Mode 0755 makes it executable.
      ASSERT_TRUE(base::WriteFileAtomic(exe, "#!/bin/sh\ncat >/dev/null\n" + row.script + "\n", 0755).ok());
    }
    ExitRecorder exit;
    QuitFlowDeps deps;
    deps.dialog = [exe](const DialogSpec& spec) { return RunDialogChild(exe, spec); };
    deps.flag = &exit.flag;
    deps.exit_app = exit.Fn();
    RunQuitFlow(deps, fake.addr(), fake.token());
    EXPECT_EQ(exit.calls, row.exits ? 1 : 0);
  }
}

// Two flows at once (and then eight), each with its dialog open while the
// others' are: each posts its own request and all end the application; the
// flag is set and read across the threads.
void RunFlowsAtOnce(int pairs) {
  testsupport::TempDir dir;
  QuitFake fake(dir, "flows", json::object());
  const int flows = 2 * pairs;
  struct Shared {
    // Guards the counters and flag_seen. The flag is left out on purpose, as its own ordering
    // across threads is under test.
    std::mutex mu;
    std::condition_variable cv;
    int open = 0;
    int exits = 0;
    std::vector<bool> flag_seen;
    QuitAllowedFlag flag;
  };
  // Held through a shared pointer because the flow threads may outlast this function, for instance
  // when the ASSERT below returns early. Each callback keeps a reference, and the raw flag pointer
  // stays valid with it.
  auto shared = std::make_shared<Shared>();
  for (int i = 0; i < flows; ++i) {
    // Even flows choose the wait and odd ones force, so there are as many of one as of the other.
    const char* label = i % 2 == 0 ? "30초 대기" : "강제 종료";
    QuitFlowDeps deps;
    deps.flag = &shared->flag;
    std::string answer = std::string(label) + "\n";
    deps.dialog = [shared, answer, flows](const DialogSpec&) -> std::optional<DialogChildOutput> {
      std::unique_lock<std::mutex> lock(shared->mu);
      ++shared->open;
      shared->cv.notify_all();
      // A barrier: each dialog stays open until all are. open is never lowered, so the condition
      // stays true once reached. The 15 s cap ends before the 20 s wait below, so a missing dialog
      // does not block the others for good.
      shared->cv.wait_for(lock, 15s, [&] { return shared->open == flows; });
      return DialogChildOutput{0, answer};
    };
    deps.exit_app = [shared] {
      // Read before taking the mutex, so that this lock does not order the read and the flag has
      // to do it.
      bool set = shared->flag.IsSet();
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->flag_seen.push_back(set);
      ++shared->exits;
      shared->cv.notify_all();
    };
    // Must return while its dialog is still open, or the barrier could not fill from this loop.
    SpawnQuitFlow(std::move(deps), fake.addr(), fake.token());
  }
  {
    std::unique_lock<std::mutex> lock(shared->mu);
    ASSERT_TRUE(shared->cv.wait_for(lock, 20s, [&] { return shared->exits == flows; }));
    EXPECT_EQ(shared->flag_seen, std::vector<bool>(static_cast<size_t>(flows), true));
  }
  std::vector<std::string> bodies = ShutdownBodies(fake.log());
  // The arrival order of the requests is not fixed, so both sides are compared sorted. "force"
  // sorts before "graceful": with 4 pairs, four force bodies come first, then four graceful ones.
  std::sort(bodies.begin(), bodies.end());
  std::vector<std::string> want(static_cast<size_t>(pairs), kForceBody);
  want.insert(want.end(), static_cast<size_t>(pairs), kGracefulBody);
  EXPECT_EQ(bodies, want);
}

TEST(QuitFlowConcurrency, TwoFlowsAtOnce) { RunFlowsAtOnce(1); }
TEST(QuitFlowConcurrency, ManyFlowsAtOnce) { RunFlowsAtOnce(4); }

}  // namespace
}  // namespace velmar::desktop
