/*
 * Runs both tools through MakeTool against the fixture's database and compares their answers as
 * text. Helper methods build the rows on db_ and insert turns and events, so a test reads as
 * inserts followed by calls. Because exact JSON is compared, key order, escaping and left-out keys
 * are checked along with the values.
 */
#include "tools/self/budget_audit_tools.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "base/format.h"
#include "store/table_store_test_fixture.h"
#include "tools/test_time_zone.h"

namespace velmar::tools {
namespace {

using base::Context;

// Folds a result and an error message into one string, so the same kind of comparison serves both
// outcomes.
std::string CallBudgetAuditRow(ToolRow row, const std::string& input) {
  base::Result<std::string> r = MakeTool(std::move(row))->Execute(Context(), input);
  return r.ok() ? *r : r.error().Message();
}

class BudgetAuditToolsTest : public store::TableStoreTest {
 protected:
  // The workspace and caller are fixed: an empty input must report "me", and turns outside "/ws"
  // must not be counted.
  std::string Budget(const std::string& input) {
    return CallBudgetAuditRow(
        TokenBudgetToolRow({.turns = store::TurnStore(*db_), .workspace_id = "/ws", .caller_id = "me"}), input);
  }
  std::string Audit(const std::string& tenant, const std::string& input) {
    return CallBudgetAuditRow(AuditLogToolRow({.events = store::EventLog(*db_), .tenant_id = tenant}), input);
  }
  // ASSERT_TRUE needs a function returning void, and its failure leaves this helper only, not the
  // calling test.
  void Turn(const std::string& workspace, const std::string& agent, int64_t in, int64_t out,
            const std::string& breakdown) {
    ASSERT_TRUE(store::TurnStore(*db_)
                    .Append(Context(), {.workspace_id = workspace,
                                        .agent_id = agent,
                                        .input_tokens = in,
                                        .output_tokens = out,
                                        .context_breakdown = breakdown})
                    .ok());
  }
  // An event at the given second of 2026-05-02 11:00 UTC.
  std::string Event(const std::string& tenant, const std::string& actor, const std::string& type,
                    const std::string& payload, int second) {
    // Append takes JSON only; an older row may hold anything, so the payload is set apart.
    store::LoggedEvent e =
        store::EventLog(*db_).Append(store::WithTenantID(Context(), tenant), actor, type, "{}").value();
    // Stored times are in nanoseconds. The int64_t factor matters: 3 seconds is 3,000,000,000,
    // which does not fit a 32-bit int.
    const int64_t at = base::ParseRFC3339("2026-05-02T11:00:00Z").value() + second * int64_t{1000000000};
    EXPECT_TRUE(
        db_->Exec(Context(), "UPDATE event_log SET created_at = ?, payload = ? WHERE id = ?", at, payload, e.id).ok());
    // The id is made by the store, so tests need it back to build the expected JSON.
    return e.id;
  }
};

TEST_F(BudgetAuditToolsTest, TokenBudgetSumsTheTargetsTurns) {
  // No turn exists yet: the numbers are zero and latest_context_breakdown is left out, not null.
  EXPECT_EQ(Budget(""), R"({"agent_id":"me","input_tokens":0,"output_tokens":0,"total_tokens":0,"turns":0})");
  // The two turns sum to 10 + 1 = 11 in and 5 + 2 = 7 out, 18 in total. This older breakdown must
  // not show up in the answer.
  Turn("/ws", "me", 10, 5, R"({"system":3,"note":"<b>"})");
  Turn("/ws", "me", 1, 2, R"({"system":7})");  // newest
  Turn("/ws", "other", 100, 0, "{}");
  Turn("/elsewhere", "other", 1000, 0, R"({"x":1})");
  EXPECT_EQ(Budget(""),
            R"({"agent_id":"me","input_tokens":11,"latest_context_breakdown":{"system":7},"output_tokens":7,)"
            R"("total_tokens":18,"turns":2})");
  // The newest turn's "{}" gives no breakdown; the other workspace is not counted.
  EXPECT_EQ(Budget(R"({"agent_id":"other"})"),
            R"({"agent_id":"other","input_tokens":100,"output_tokens":0,"total_tokens":100,"turns":1})");
  EXPECT_EQ(Budget(R"({"agent_id":"never"})"),
            R"({"agent_id":"never","input_tokens":0,"output_tokens":0,"total_tokens":0,"turns":0})");
  // A number where a string is expected fails in decoding; rfind at position 0 checks the prefix
  // and leaves the decoder's own wording open.
  EXPECT_EQ(Budget(R"({"agent_id":1})").rfind("token_budget: invalid input: ", 0), 0u);
  // Default options hold no store.
  EXPECT_EQ(CallBudgetAuditRow(TokenBudgetToolRow({}), ""), "token_budget: turn store not initialised");
}

TEST_F(BudgetAuditToolsTest, AuditLogListsTheTenantsEvents) {
  // Fixes the local zone, since created_at is printed in it; otherwise the +09:00 texts below
  // would depend on the machine.
  ScopedTimeZone zone("Asia/Seoul");
  EXPECT_EQ(Audit("a1", ""), R"({"count":0,"events":[]})");
  // The spaces and the order b before a show that the payload is compacted without sorting its
  // keys, and "<x>" shows the escaping.
  const std::string first = Event("a1", "a1", "agent.hired", R"({"b": 1, "a": "<x>"})", 0);
  Event("a2", "a2", "agent.hired", "{}", 1);
  const std::string second = Event("a1", "cto", "turn.completed", "not json", 2);
  Event("a1", "a1", "turn.completed", "{}", 3);

  // Doubled braces are fmt's way to write one literal brace.
  const std::string first_json = fmt::format(R"({{"actor":"a1","created_at":"2026-05-02T20:00:00+09:00","id":"{}",)"
                                             R"("payload":{{"b":1,"a":"\u003cx\u003e"}},"type":"agent.hired"}})",
                                             first);
  const std::string second_json = fmt::format(
      R"({{"actor":"cto","created_at":"2026-05-02T20:00:02+09:00","id":"{}","payload":"not json","type":"turn.completed"}})",
      second);
  // Newest first without since, oldest first with it.
  EXPECT_EQ(Audit("a1", R"({"actor":"cto"})"), fmt::format(R"({{"count":1,"events":[{}]}})", second_json));
  // Position 1 is right after the opening brace, so count must be the first key.
  EXPECT_EQ(Audit("a1", R"({"limit":2})").find(R"("count":2)"), 1u);
  // The start is inclusive: the event at exactly 11:00:00 is returned. The one at second 1 belongs
  // to a2, and the limit of 2 cuts off the one at second 3.
  EXPECT_EQ(Audit("a1", R"({"since":"2026-05-02T11:00:00Z","limit":2})"),
            fmt::format(R"({{"count":2,"events":[{},{}]}})", first_json, second_json));
  // Starting at second 1 drops the first event, and the type and actor filters must both hold,
  // which leaves one.
  EXPECT_EQ(Audit("a1", R"({"since":"2026-05-02T11:00:01Z","type":"turn.completed","actor":"cto"})"),
            fmt::format(R"({{"count":1,"events":[{}]}})", second_json));
  EXPECT_EQ(Audit("a1", R"({"type":"department.created"})"), R"({"count":0,"events":[]})");
  // Every tenant when the tool has none.
  EXPECT_EQ(Audit("", R"({"type":"agent.hired"})").find(R"("count":2)"), 1u);

  // A date without a time is not RFC3339.
  EXPECT_EQ(Audit("a1", R"({"since":"2026-05-02"})").rfind("audit_log: invalid since (RFC3339 expected): ", 0), 0u);
  EXPECT_EQ(Audit("a1", R"({"limit":"x"})").rfind("audit_log: invalid input: ", 0), 0u);
  EXPECT_EQ(CallBudgetAuditRow(AuditLogToolRow({}), ""), "audit_log: event_log not initialised");
}

TEST_F(BudgetAuditToolsTest, AuditLogClampsTheLimit) {
  // 250 rows of one tenant are more than the cap of 200, so the cap and not the supply decides the
  // count.
  ASSERT_TRUE(db_->Exec(Context(),
                        "INSERT INTO event_log (id, tenant_id, type, payload, created_at) "
                        "SELECT 'e' || g, 'a1', 'bulk', '{}', g FROM generate_series(1, 250) AS g")
                  .ok());
  // The comma in each expected text ends the number, so 50 cannot match a count such as 500.
  for (const auto& [input, want] :
       {std::pair{R"({"limit":0})", R"("count":50,)"}, std::pair{R"({"limit":-3})", R"("count":50,)"},
        std::pair{R"({"limit":1000})", R"("count":200,)"}, std::pair{R"({"limit":7})", R"("count":7,)"}}) {
    EXPECT_EQ(Audit("a1", input).find(want), 1u) << input;
  }
}

}  // namespace
}  // namespace velmar::tools
