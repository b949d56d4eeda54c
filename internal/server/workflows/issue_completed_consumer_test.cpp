/*
 * Checks how issue.completed events become calls of a completion function, with a recorder in the
 * engine's place and a memory stream in place of the error output. Live payloads go in through
 * HandleLive, logged ones through CatchUp; Tick starts a catch-up when the subscription's dropped
 * count has risen, and Run does both on a thread. The catch-up tests append to an event log in a
 * migrated test database, so batching, order, cursor and tenant filter are checked on stored
 * events.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "events/event_bus.h"
#include "server/workflows/issue_completed_consumer.h"
#include "store/event_log.h"
#include "store/store.h"
#include "store/test_database.h"
#include "testsupport/testsupport.h"

namespace velmar::server::workflows {
namespace {

// The completions the engine was handed; may fail one of them once.
struct CompletionRecorder {
  // Guards seen and fail_once, because Run calls the function on its own thread while the test
  // polls Seen().
  std::mutex mu;
  std::vector<std::string> seen;  // "wf/step"
  std::string fail_once;          // "wf/step"

  // The returned function captures this, so the recorder must outlive every consumer that holds
  // it.
  IssueCompletedFunc Func() {
    return [this](const base::Context&, const std::string& wf, const std::string& step) -> base::Error {
      std::lock_guard<std::mutex> l(mu);
      const std::string key = wf + "/" + step;
      if (key == fail_once) {
        // Clearing the key makes the next attempt at the same step succeed, which the retry test
        // relies on. The failed attempt is not added to seen.
        fail_once.clear();
        return base::Error::New("engine down");
      }
      seen.push_back(key);
      return {};
    };
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> l(mu);
    return seen;
  }
};

// A writer whose text the test reads.
class CapturedWriter {
 public:
  CapturedWriter() : file_(open_memstream(&buf_, &len_)) {}
  ~CapturedWriter() {
    // The stream is closed before its buffer is freed, since fclose still flushes into the buffer;
    // open_memstream leaves the freeing to the caller.
    std::fclose(file_);
    std::free(buf_);
  }
  std::FILE* file() { return file_; }
  std::string Text() {
    // open_memstream brings buf_ and len_ up to date only on a flush or close, so without this the
    // text could be stale.
    std::fflush(file_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  // Declared after buf_ and len_ on purpose: members are initialised in this order, and their null
  // and zero would otherwise overwrite what open_memstream stored through the pointers.
  std::FILE* file_;
};

std::string CompletionPayload(const std::string& wf, const std::string& step) {
  return base::Dump(base::Json{{"workflow_id", wf}, {"step_id", step}, {"issue_id", "i"}});
}

// A payload that is empty or lacks the workflow or step id is no error and makes no call; broken
// JSON and a failing function each give an error with its own prefix.
TEST(IssueCompletedConsumer, PayloadsAndLiveErrors) {
  CompletionRecorder rec;
  rec.fail_once = "wf-2/b";
  struct Case {
    std::string payload;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {R"({"workflow_id":"","step_id":"x"})", ""},
      {R"({"issue_id":"only"})", ""},
      {CompletionPayload("wf-1", "a"), ""},
      {"not json", "payload: *"},
      {CompletionPayload("wf-2", "b"), "auto-unblock wf-2/b: engine down"},
  };
  for (const Case& c : cases) {
    base::Error err = ProcessIssueCompletedPayload(base::Context(), c.payload, rec.Func());
    // A trailing '*' asks for a prefix match, as the JSON parser's own wording follows: "payload:
    // *" accepts each message that starts with "payload: ".
    if (!c.want_error.empty() && c.want_error.back() == '*') {
      EXPECT_EQ(err.Message().rfind(c.want_error.substr(0, c.want_error.size() - 1), 0), 0u) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want_error) << c.payload;
    }
  }
  // The three payloads without ids and the failed wf-2/b left no entry, so only one completion
  // remains.
  EXPECT_EQ(rec.Seen(), std::vector<std::string>{"wf-1/a"});

  CapturedWriter out;
  // The event log is null here, as this test calls only HandleLive and never a catch-up.
  IssueCompletedConsumer consumer(out.file(), std::make_shared<events::EventBus>(), nullptr, "default", rec.Func());
  consumer.HandleLive(R"({"workflow_id":""})");
  EXPECT_EQ(out.Text(), "");
  consumer.HandleLive("{oops");
  EXPECT_EQ(out.Text().rfind("issue.completed: payload: ", 0), 0u) << out.Text();
}

class IssueCompletedCatchUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = VELMAR_MUST(store::Store::Open(base::Context(), store::MigratedTestDatabaseURL())).value();
    log_ = std::make_unique<store::EventLog>(*db_);
  }
  void Log(const std::string& tenant, const std::string& type, const std::string& payload) {
    // A failed ASSERT_TRUE leaves only this helper, not the test that called it.
    ASSERT_TRUE(log_->Append(store::WithTenantID(base::Context(), tenant), "agent", type, payload).ok());
  }

  std::unique_ptr<store::Store> db_;
  // Built on *db_ and declared after it, so it is destroyed first.
  std::unique_ptr<store::EventLog> log_;
};

TEST_F(IssueCompletedCatchUpTest, BatchesCursorAndRetryOfAFailure) {
  // 150 completions of the tenant (two batches), others of another type or tenant.
  for (int i = 0; i < 150; ++i) Log("default", "issue.completed", CompletionPayload("wf", std::to_string(i)));
  Log("default", "issue.created", CompletionPayload("wf", "other-type"));
  Log("someone", "issue.completed", CompletionPayload("wf", "other-tenant"));

  CompletionRecorder rec;
  // Steps 0 to 119 succeed before this one, hence the 120 recorded below; 120 lies inside the run
  // of 150, so the cursor has to stop between two events.
  rec.fail_once = "wf/120";
  CapturedWriter out;
  IssueCompletedConsumer consumer(out.file(), std::make_shared<events::EventBus>(), log_.get(), "default",
                                  rec.Func());
  consumer.CatchUp(base::Context());
  ASSERT_EQ(rec.Seen().size(), 120u);  // stopped before the failing event
  EXPECT_NE(out.Text().find(": auto-unblock wf/120: engine down\n"), std::string::npos) << out.Text();
  EXPECT_EQ(out.Text().rfind("issue.completed catch-up ", 0), 0u);

  consumer.CatchUp(base::Context());  // tries the failed one again and goes on
  std::vector<std::string> seen = rec.Seen();
  ASSERT_EQ(seen.size(), 150u);
  // The exact sequence shows that the retry began at 120: no step was skipped and none was handed
  // over twice.
  for (int i = 0; i < 150; ++i) EXPECT_EQ(seen[i], "wf/" + std::to_string(i));
  consumer.CatchUp(base::Context());  // nothing after the saved cursor
  EXPECT_EQ(rec.Seen().size(), 150u);
}

TEST_F(IssueCompletedCatchUpTest, ARisingDroppedCountTriggersACatchUpAtTheNextTick) {
  auto bus = std::make_shared<events::EventBus>();
  CompletionRecorder rec;
  CapturedWriter out;
  // The consumer subscribes when it is constructed, so the events published below fill its buffer
  // although Run is never called.
  IssueCompletedConsumer consumer(out.file(), bus, log_.get(), "default", rec.Func());

  Log("default", "issue.completed", CompletionPayload("wf", "logged-1"));
  consumer.Tick(base::Context());  // nothing dropped: no catch-up
  EXPECT_TRUE(rec.Seen().empty());

  // Nobody reads the subscription: events beyond its 128 places are dropped.
  for (int i = 0; i < kIssueCompletedBuffer + 3; ++i) {
    bus->Publish(events::NewEvent("default", "", "issue.completed", events::Payload(CompletionPayload("wf", "x"))));
  }
  // With 128 places, 131 published events leave 3 that found no room.
  ASSERT_EQ(consumer.subscription()->Dropped(), 3u);
  consumer.Tick(base::Context());
  // Only the logged event arrives: Tick reads the log, not the buffered "wf/x" events.
  EXPECT_EQ(rec.Seen(), std::vector<std::string>{"wf/logged-1"});

  Log("default", "issue.completed", CompletionPayload("wf", "logged-2"));
  consumer.Tick(base::Context());  // the count did not change since
  EXPECT_EQ(rec.Seen().size(), 1u);
}

// The task: live events reach the engine, and the end of the context ends it.
TEST_F(IssueCompletedCatchUpTest, ConcurrencyRunHandlesLiveEventsUntilTheContextEnds) {
  auto bus = std::make_shared<events::EventBus>();
  CompletionRecorder rec;
  CapturedWriter out;
  // Logged but never published, so it can reach the recorder only through the catch-up that Run
  // makes.
  Log("default", "issue.completed", CompletionPayload("wf", "before-start"));
  IssueCompletedConsumer consumer(out.file(), bus, log_.get(), "default", rec.Func(),
                                  std::chrono::milliseconds(20));
  base::CancellableContext run = base::WithCancel(base::Context());
  std::thread task([&] { consumer.Run(run.ctx); });
  // Published perhaps before the thread is in Run; the subscription already exists, so the event
  // waits in its buffer.
  bus->Publish(events::NewEvent("a", "a", "issue.completed", events::Payload(CompletionPayload("wf", "live"))));
  bus->Publish(events::NewEvent("a", "a", "turn.completed", events::Payload(CompletionPayload("wf", "ignored"))));
  testsupport::WaitUntil([&] { return rec.Seen().size() >= 2; }, std::chrono::seconds(20), "two seen completions");
  run.cancel();
  // The join returns only if Run ends on the cancelled context; a Run that ignored it would hang
  // the test here.
  task.join();
  EXPECT_EQ(rec.Seen(), (std::vector<std::string>{"wf/before-start", "wf/live"}));
}

}  // namespace
}  // namespace velmar::server::workflows
