/*
 * Pins down what callers of the two stores can observe: defaults, trimming, exact error texts,
 * list filters and limits, and policy replacement. The tests run through the public store methods
 * on the fixture's database and count rows with SQL where a return value cannot prove what was
 * stored. Those counts are absolute, so each test relies on its tables starting empty.
 */
#include "store/scout_automation_store.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "store/table_store_test_fixture.h"

namespace velmar::store {
namespace {

using base::Context;

class ScoutAutomationStoreTest : public TableStoreTest {
 protected:
  // A new store for every call is enough, because a store holds nothing but a reference to the
  // database handle.
  ScoutAutomationDecisionStore decisions() { return NewScoutAutomationDecisionStore(*db_); }
  ScoutAutomationPolicyStore policies() { return NewScoutAutomationPolicyStore(*db_); }
};

TEST_F(ScoutAutomationStoreTest, DecisionDefaultsAndJson) {
  // Taken before the call, this is the lower bound for the defaulted checked_at; created_at is the
  // upper one.
  const int64_t before = base::NowUnixNanos();
  auto d = decisions().Create(Context(), {.workspace_id = " /ws ", .decision = "  would_run "});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->workspace_id, "/ws");
  EXPECT_EQ(d->decision, "would_run");
  EXPECT_EQ(d->source, "dry_run");
  EXPECT_EQ(d->reasons, "[]");
  EXPECT_EQ(d->guards, "[]");
  EXPECT_EQ(d->metrics, "{}");
  EXPECT_EQ(d->policy, "{}");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(d->id.rfind("sad-", 0), 0u);
  EXPECT_GE(d->checked_at, before);
  EXPECT_LE(d->checked_at, d->created_at);

  auto given = decisions().Create(Context(), {.workspace_id = "/ws", .task_id = " agt-1 ", .decision = "blocked",
                                              .reasons = R"({"why": "busy", "n": 1.0})", .metrics = " [1, 2] ",
                                              .checked_at = 1234});
  ASSERT_TRUE(given.ok()) << given.error().Message();
  EXPECT_EQ(given->checked_at, 1234);
  EXPECT_EQ(given->task_id, "agt-1");
  EXPECT_EQ(given->reasons, R"({"why": "busy", "n": 1.0})");  // verbatim, an object is fine
  // The outer spaces survive because JSON texts are not trimmed, and an array passes although the
  // default for metrics is an object.
  EXPECT_EQ(given->metrics, " [1, 2] ");
  // Comparing the whole text also fixes the key order and the absence of the empty topic, provider
  // and runner_agent_id. Only the id and created_at vary between runs, so they are taken from the
  // record.
  EXPECT_EQ(ScoutAutomationDecisionJson(*given),
            R"({"id":")" + given->id +
                R"(","workspace_id":"/ws","task_id":"agt-1","decision":"blocked","reasons":{"why":"busy","n":1.0},)"
                R"("guards":[],"metrics":[1,2],"policy":{},"source":"dry_run","checked_at":"1970-01-01T00:00:00.000001234Z",)"
                R"("created_at":")" + base::FormatRFC3339Nano(given->created_at) + R"("})");
}

// Each case breaks one rule and keeps the rest valid, so the expected message can come from that
// check alone. The JSON cases use truncated or bare text, such as "nul".
TEST_F(ScoutAutomationStoreTest, DecisionRefusals) {
  struct Case {
    ScoutAutomationDecisionCreateOptions opts;
    const char* want;
  } cases[] = {
      {{.workspace_id = " ", .decision = "started"}, "store: scout automation decision workspace_id required"},
      {{.workspace_id = "/ws", .decision = " "}, "store: scout automation decision required"},
      {{.workspace_id = "/ws", .decision = "run"}, "store: invalid scout automation decision \"run\""},
      {{.workspace_id = "/ws", .decision = "started", .reasons = "[1,"},
       "store: invalid scout automation decision reasons: invalid JSON"},
      {{.workspace_id = "/ws", .decision = "started", .guards = "x"},
       "store: invalid scout automation decision guards: invalid JSON"},
      {{.workspace_id = "/ws", .decision = "started", .metrics = "{"},
       "store: invalid scout automation decision metrics: invalid JSON"},
      {{.workspace_id = "/ws", .decision = "started", .policy = "nul"},
       "store: invalid scout automation decision policy: invalid JSON"},
  };
  for (const Case& c : cases) EXPECT_EQ(decisions().Create(Context(), c.opts).error().Message(), c.want);
  // Shows that every refusal above happened before the insert.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM scout_automation_decisions"), 0);
  EXPECT_EQ(decisions().Get(Context(), "/ws", "sad-none").error().Message(),
            "store: scout automation decision not found");
  EXPECT_EQ(decisions().Get(Context(), "/ws", " ").error().Message(), "store: scout automation decision id required");
}

TEST_F(ScoutAutomationStoreTest, DecisionListing) {
  // Gives each decision its own checked_at, from 1001 upwards. Listing does not sort by it but by
  // created_at, which the store sets.
  int64_t t = 1000;
  auto add = [&](const char* task, const char* decision, const char* source) {
    auto d = decisions().Create(Context(), {.workspace_id = "/ws", .task_id = task, .decision = decision,
                                            .source = source, .checked_at = ++t});
    // A fatal assertion cannot be used in a lambda that returns a value, so a failure is recorded
    // here and an empty id returned.
    EXPECT_TRUE(d.ok()) << d.error().Message();
    return d.ok() ? d->id : std::string();
  };
  add("a", "started", "auto");
  // The empty source is stored as "dry_run", which is why the blocked and dry_run filter below
  // finds two rows, not one.
  add("b", "blocked", "");
  const std::string newest = add("a", "blocked", "dry_run");
  auto list = [&](ScoutAutomationDecisionListOptions o) { return decisions().List(Context(), o).value(); };
  EXPECT_EQ(list({.workspace_id = "/ws"}).front().id, newest);
  // The filters are trimmed as well: " a " matches the first and third rows.
  EXPECT_EQ(list({.workspace_id = " /ws ", .task_id = " a "}).size(), 2u);
  EXPECT_EQ(list({.workspace_id = "/ws", .decision = "blocked", .source = "dry_run"}).size(), 2u);
  EXPECT_EQ(list({.workspace_id = "/ws", .task_id = "a", .decision = "blocked"}).size(), 1u);
  EXPECT_TRUE(list({.workspace_id = "/other"}).empty());
  // Brings the total to 3 + 50 = 53, just over the default limit: an unset limit returns 50, while
  // 501 is lowered to 500 and returns all 53.
  for (int i = 0; i < 50; ++i) add("", "skipped", "");
  EXPECT_EQ(list({.workspace_id = "/ws"}).size(), 50u);
  EXPECT_EQ(list({.workspace_id = "/ws", .limit = 501}).size(), 53u);
}

TEST_F(ScoutAutomationStoreTest, PolicyPerWorkspace) {
  auto none = policies().Get(Context(), "/ws");
  EXPECT_TRUE(base::Is(none.error(), kErrNoRows));
  // The exact text proves that the error arrives without a "store:" prefix.
  EXPECT_EQ(none.error().Message(), "sql: no rows in result set");

  // The updated_at of 1 is there to be overwritten; a returned time above 1 shows that the store
  // used its own clock.
  auto first = policies().Upsert(Context(), {.workspace_id = "/ws", .policy_json = R"({"enabled":true})",
                                             .updated_at = 1, .updated_by = "alice"});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_GT(first->updated_at, 1);
  // Text that is not JSON is accepted, since the store only refuses an empty policy.
  auto second = policies().Upsert(Context(), {.workspace_id = "/ws", .policy_json = "not json", .updated_by = "bob"});
  ASSERT_TRUE(second.ok());
  auto got = policies().Get(Context(), "/ws").value();
  EXPECT_EQ(got.policy_json, "not json");
  EXPECT_EQ(got.updated_by, "bob");
  // Upsert does not read its row back, so this confirms that the time it returned is the one
  // stored.
  EXPECT_EQ(got.updated_at, second->updated_at);
  // The second Upsert replaced the first row instead of adding another.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM scout_automation_policies"), 1);

  EXPECT_EQ(policies().Upsert(Context(), {.workspace_id = "/ws"}).error().Message(),
            "store: scout automation policy policy_json required");
  EXPECT_EQ(policies().Get(Context(), "").error().Message(), "store: scout automation policy workspace_id required");
}

}  // namespace
}  // namespace velmar::store
