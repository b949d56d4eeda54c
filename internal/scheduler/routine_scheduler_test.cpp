#include "scheduler/routine_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "store/routine_store.h"
#include "store/table_store_test_fixture.h"
#include "testsupport/testsupport.h"

namespace velmar::scheduler {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kSecond = 1'000'000'000;
constexpr const char* kWorkspace = "/ws";

// A runner that records every turn; "ghost" is an unknown agent, and a turn
// lasts `delay` (or until its context ends when `until_cancelled`).
class RecordingRunner final : public TurnRunner {
 public:
  struct Call {
    std::string agent_id;
    std::string input;
    int64_t at;
  };
  milliseconds delay{0};
  bool until_cancelled = false;
  std::function<void()> on_call;  // at the start of each turn

  base::Result<runtime::TurnSummary> RunTurn(const base::Context& ctx, const std::string& agent_id,
                                             const std::string& input) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      calls_.push_back({agent_id, input, base::NowUnixNanos()});
    }
    if (on_call) on_call();
    if (agent_id == "ghost") return base::Error::New("supervisor: agent \"ghost\" not registered");
    if (until_cancelled) {
      ctx.WaitFor(seconds(30));
      return ctx.Err();
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return runtime::TurnSummary{};
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

// The warning lines a scheduler writes.
class CapturedLines {
 public:
  CapturedLines() : file_(std::tmpfile()) {}
  ~CapturedLines() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  std::string Text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

class RoutineSchedulerTest : public store::TableStoreTest {
 protected:
  void SetUp() override {
    TableStoreTest::SetUp();
    routines_ = std::make_unique<store::RoutineStore>(*db_);
  }
  store::RoutineStore& routines() { return *routines_; }
  store::Routine Make(const std::string& agent_id, const std::string& cron, bool enabled, std::string prompt = "go") {
    return routines_
        ->Create(base::Context(), {.workspace_id = kWorkspace,
                                   .agent_id = agent_id,
                                   .name = "routine-" + agent_id,
                                   .prompt = std::move(prompt),
                                   .cron_expr = cron,
                                   .enabled = enabled})
        .value();
  }
  void SetNextRun(const std::string& id, int64_t next) {
    ASSERT_TRUE(db_->Exec(base::Context(), "UPDATE routines SET next_run_at = ? WHERE id = ?", next, id).ok());
  }
  store::Routine Get(const std::string& id) { return routines_->Get(base::Context(), id).value(); }

  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  CapturedLines lines_;

 private:
  std::unique_ptr<store::RoutineStore> routines_;
};

// One tick over a mixed set: overdue routines fire once (also one of an
// unknown agent, whose run is still recorded), a disabled one never, one not
// yet due not yet, and an empty prompt becomes the run-time text.
TEST_F(RoutineSchedulerTest, ConcurrencyOneTickFiresEachDueRoutineOnce) {
  const int64_t now = base::NowUnixNanos();
  struct Case {
    const char* agent;
    bool enabled;
    int64_t next_run;
    const char* prompt;
    bool fires;
  } cases[] = {
      {"overdue", true, now - 86400 * kSecond, "check the queue", true},
      {"ghost", true, now - 60 * kSecond, "hello", true},
      {"empty", true, now - kSecond, "", true},
      {"disabled", false, now - 86400 * kSecond, "never", false},
      {"later", true, now + 3600 * kSecond, "not yet", false},
  };
  std::vector<store::Routine> made;
  for (const Case& c : cases) {
    made.push_back(Make(c.agent, "0 9 * * *", c.enabled, c.prompt));
    SetNextRun(made.back().id, c.next_run);
  }
  Scheduler sched(routines(), runner_, kWorkspace);
  sched.WithStderr(lines_.file());
  EXPECT_EQ(sched.Tick(), 3);
  sched.Stop();
  EXPECT_EQ(sched.Tick(), 0);  // every fire moved its routine on
  sched.Stop();

  std::vector<RecordingRunner::Call> calls = runner_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    int seen = 0;
    for (const auto& call : calls) {
      if (call.agent_id != c.agent) continue;
      ++seen;
      if (std::string(c.prompt).empty()) {
        EXPECT_EQ(call.input.rfind("루틴 'routine-empty' 실행 시각: ", 0), 0u) << call.input;
      } else {
        EXPECT_EQ(call.input, c.prompt);
      }
    }
    EXPECT_EQ(seen, c.fires ? 1 : 0) << c.agent;
    const store::Routine after = Get(made[i].id);
    EXPECT_EQ(after.last_run_at.has_value(), c.fires) << c.agent;
    if (c.fires) {
      EXPECT_GT(after.next_run_at, now) << c.agent;
    }
  }
  const std::string text = lines_.Text();
  EXPECT_NE(text.find("scheduler: routine routine-ghost (" + made[1].id + "): run: supervisor: agent \"ghost\""),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("record:"), std::string::npos) << text;
}

TEST(RoutineSchedulerTextTest, EmptyPromptNamesTheRoutineAndTheLocalTime) {
  const int64_t at = base::ParseRFC3339("2024-05-01T09:00:00Z").value();
  EXPECT_EQ(EmptyRoutinePrompt("daily", at), "루틴 'daily' 실행 시각: " + base::FormatRFC3339(at, base::Zone::kLocal));
}

// The next run after a fire: a run just after the due time moves to the same
// time the next day; a named zone and @every are read through the store.
TEST_F(RoutineSchedulerTest, ConcurrencyRecordedNextRunFollowsTheExpression) {
  struct Case {
    const char* cron;
    const char* due;  // the stored next run, long past
  };
  const Case cases[] = {
      {"TZ=UTC 0 9 * * *", "2024-05-01T09:00:00Z"},
      {"TZ=Asia/Seoul 0 9 * * *", "2024-05-01T00:00:00Z"},
      {"@every 2s", "2024-05-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    store::Routine r = Make("a", c.cron, true);
    const int64_t due = base::ParseRFC3339(c.due).value();
    SetNextRun(r.id, due);
    // The scheduler fires at "now"; the store moves on from the later of the
    // run and the due time, so a fire today gives the next due time after now.
    Scheduler sched(routines(), runner_, kWorkspace);
    const int64_t before = base::NowUnixNanos();
    ASSERT_EQ(sched.Tick(), 1) << c.cron;
    sched.Stop();
    const store::Routine after = Get(r.id);
    ASSERT_TRUE(after.last_run_at.has_value());
    EXPECT_GE(*after.last_run_at, before);
    const std::string next = base::FormatRFC3339(after.next_run_at);
    if (std::string(c.cron).find("@every") != std::string::npos) {
      EXPECT_GE(after.next_run_at, *after.last_run_at + 1 * kSecond) << next;
      EXPECT_LE(after.next_run_at, *after.last_run_at + 2 * kSecond) << next;
    } else if (std::string(c.cron).find("Seoul") != std::string::npos) {
      EXPECT_EQ(next.substr(10), "T00:00:00Z") << next;  // 09:00 in Seoul
    } else {
      EXPECT_EQ(next.substr(10), "T09:00:00Z") << next;
    }
    ASSERT_TRUE(routines().Delete(base::Context(), r.id).ok());
  }
  // Run at 09:00:30 on the due day: the next run is 09:00 of the next day.
  store::Routine r = Make("b", "0 9 * * *", true);
  const int64_t due = base::ParseRFC3339("2024-05-01T09:00:00Z").value();
  SetNextRun(r.id, due);
  ASSERT_TRUE(routines().RecordExecution(base::Context(), r.id, due + 30 * kSecond, base::Zone::kUTC).ok());
  EXPECT_EQ(base::FormatRFC3339(Get(r.id).next_run_at), "2024-05-02T09:00:00Z");
}

// A routine "@every 2s" under a short tick fires once per due time, and a
// turn slower than the tick is not fired again while it runs.
TEST_F(RoutineSchedulerTest, ConcurrencyEveryTwoSecondsFiresOncePerDueTime) {
  store::Routine r = Make("a", "@every 2s", true);
  SetNextRun(r.id, base::NowUnixNanos());
  runner_->delay = milliseconds(700);  // longer than seven ticks
  // The due time each fire left in the store, read as its turn starts: the
  // next fire is checked against that, not against the turn's own clock,
  // which a loaded machine starts later than the run it records.
  std::mutex due_mu;
  std::vector<int64_t> next_due;
  runner_->on_call = [&] {
    const int64_t next = Get(r.id).next_run_at;
    std::lock_guard<std::mutex> l(due_mu);
    next_due.push_back(next);
  };
  Scheduler sched(routines(), runner_, kWorkspace);
  sched.WithInterval(milliseconds(100)).WithStderr(lines_.file());
  base::CancellableContext run = base::WithCancel(base::Context::Background());
  std::thread loop([&] { sched.Run(run.ctx); });
  // Until the second fire, however long a loaded machine takes to get there
  // (bounded only against a hang): a fire while the first turn runs, or
  // before its due time, fails the spacing below. Asserted once the loop
  // is joined, so that a failure leaves no thread running.
  const ::testing::AssertionResult fired_twice =
      testsupport::WaitUntil([&] { return runner_->Calls().size() >= 2; }, seconds(60), "the second fire");
  run.cancel();
  loop.join();
  ASSERT_TRUE(fired_twice);

  std::vector<RecordingRunner::Call> calls = runner_->Calls();
  std::lock_guard<std::mutex> l(due_mu);
  ASSERT_EQ(next_due.size(), calls.size());
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_GE(calls[i].at, next_due[i - 1]) << "fired again before its next due time";
    EXPECT_GE(calls[i].at, calls[i - 1].at + std::chrono::nanoseconds(runner_->delay).count()) << "fired again while its turn ran";
  }
  EXPECT_EQ(lines_.Text(), "");
}

// The due time is taken before the turn starts, so a daemon killed during
// the turn does not fire it again when it starts anew.
TEST_F(RoutineSchedulerTest, ConcurrencyDueTimeIsRecordedBeforeItsTurn) {
  store::Routine r = Make("a", "0 9 * * *", true);
  const int64_t now = base::NowUnixNanos();
  SetNextRun(r.id, now - 60 * kSecond);
  std::optional<store::Routine> seen;
  runner_->on_call = [&] { seen = Get(r.id); };
  Scheduler sched(routines(), runner_, kWorkspace);
  sched.WithStderr(lines_.file());
  ASSERT_EQ(sched.Tick(), 1);
  sched.Stop();
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(seen->last_run_at.has_value());
  EXPECT_GT(seen->next_run_at, now);
  // A scheduler started afresh (the restart) finds nothing due.
  Scheduler again(routines(), runner_, kWorkspace);
  EXPECT_EQ(again.Tick(), 0);
  again.Stop();
  EXPECT_EQ(runner_->Calls().size(), 1u);
}

// A turn that uses its whole limit is still recorded, so the routine moves
// on instead of firing at every tick.
TEST_F(RoutineSchedulerTest, ConcurrencyTurnThatHitsItsLimitIsRecorded) {
  store::Routine r = Make("a", "0 9 * * *", true);
  const int64_t now = base::NowUnixNanos();
  SetNextRun(r.id, now - 60 * kSecond);
  runner_->until_cancelled = true;
  Scheduler sched(routines(), runner_, kWorkspace);
  sched.WithFireLimit(milliseconds(300)).WithStderr(lines_.file());
  ASSERT_EQ(sched.Tick(), 1);
  EXPECT_EQ(sched.Tick(), 0);  // still running: not fired twice
  sched.Stop();
  const store::Routine after = Get(r.id);
  EXPECT_TRUE(after.last_run_at.has_value());
  EXPECT_GT(after.next_run_at, now);
  EXPECT_EQ(sched.Tick(), 0);
  sched.Stop();
  EXPECT_EQ(runner_->Calls().size(), 1u);
  const std::string text = lines_.Text();
  EXPECT_NE(text.find(": run: "), std::string::npos) << text;
  EXPECT_EQ(text.find("record:"), std::string::npos) << text;
}

// Run ticks at once and returns when its context ends, after its fires.
TEST_F(RoutineSchedulerTest, ConcurrencyRunTicksAtOnceAndJoinsItsFires) {
  store::Routine r = Make("a", "0 9 * * *", true);
  SetNextRun(r.id, base::NowUnixNanos() - kSecond);
  runner_->delay = milliseconds(300);
  Scheduler sched(routines(), runner_, kWorkspace);  // the default 60 s interval
  base::CancellableContext run = base::WithCancel(base::Context::Background());
  std::thread loop([&] { sched.Run(run.ctx); });
  testsupport::WaitUntil([&] { return !runner_->Calls().empty(); }, seconds(20), "the first fire");
  run.cancel();
  loop.join();
  ASSERT_EQ(runner_->Calls().size(), 1u);
  EXPECT_TRUE(Get(r.id).last_run_at.has_value());  // recorded before Run returned
}

}  // namespace
}  // namespace velmar::scheduler
