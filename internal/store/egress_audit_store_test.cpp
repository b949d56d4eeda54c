/*
 * Drives the audit store against the egress_audit_log table through the fixture's db_. Appends
 * carry the tenant in tenant_, while most reads use an empty Context, because listing a workspace
 * needs no tenant. What an append wrote is checked twice: raw, through Column, and as listed and
 * turned into the API's JSON. The limit test fills the table with SQL instead, since Append offers
 * no way to choose ids or times.
 */
#include "store/egress_audit_store.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "store/table_store_test_fixture.h"

namespace velmar::store {
namespace {

using base::Context;

class EgressAuditStoreTest : public TableStoreTest {
 protected:
  // Reads one stored column as text, past the store's own decoding. The name is joined into the
  // SQL because a placeholder can stand for a value but not for a column. The row must exist, as
  // value() is taken unchecked.
  std::string Column(const std::string& id, const std::string& column) {
    // column is one of the fixed names the tests pass
    return db_->QueryRow(Context(), "SELECT " + column + " FROM egress_audit_log WHERE id = ?", id).value().Text(0);
  }

  EgressAuditStore audit() { return NewEgressAuditStore(*db_); }
  Context tenant_ = WithTenantID(Context(), "agent-1");
};

TEST_F(EgressAuditStoreTest, AppendChecks) {
  auto no_tenant = audit().Append(Context(), {.workspace_id = "/ws"});
  EXPECT_EQ(no_tenant.error().Message(), "store: egress audit tenant: store: tenant id missing from context");
  // The wrapped error keeps its cause, so a caller can test for kErrMissingTenant whatever text
  // stands before it.
  EXPECT_TRUE(base::Is(no_tenant.error(), kErrMissingTenant));
  EXPECT_EQ(audit().Append(tenant_, {}).error().Message(), "store: egress audit workspace_id required");
  EXPECT_EQ(audit().RecentAcrossWorkspace(Context(), {}).error().Message(),
            "store: egress audit workspace_id required");
  EXPECT_TRUE(audit().RecentAcrossWorkspace(Context(), {.workspace_id = "/ws"}).value().empty());

  // Tenant and workspace are both given below, so the absent database is what makes these calls
  // fail.
  EgressAuditStore nil;
  EXPECT_EQ(nil.Append(tenant_, {.workspace_id = "/ws"}).error().Message(), "store: egress audit store is nil");
  EXPECT_EQ(nil.RecentAcrossWorkspace(tenant_, {.workspace_id = "/ws"}).error().Message(),
            "store: egress audit store is nil");
}

TEST_F(EgressAuditStoreTest, AppendWithoutFindingsStoresNullAndAllow) {
  // The report is left at its defaults: the empty decision is stored as "allow", and the empty
  // findings as JSON null, which reads back as an empty list.
  EgressAuditEntry e = audit().Append(tenant_, {.workspace_id = "/ws",
                                                .destination = {.provider = "anthropic", .model = "m",
                                                                .endpoint = "https://api.example/v1",
                                                                .endpoint_class = "external"}}).value();
  EXPECT_EQ(e.id.size(), 26u);
  EXPECT_EQ(e.decision, "allow");
  EXPECT_EQ(e.destination.endpoint, "");
  EXPECT_EQ(Column(e.id, "finding_summary"), "null");
  EXPECT_EQ(Column(e.id, "decision"), "allow");

  auto listed = audit().RecentAcrossWorkspace(Context(), {.workspace_id = "/ws"}).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].findings.empty());
  EXPECT_EQ(listed[0].tenant_id, "agent-1");
  const std::string json = EgressAuditEntryJson(listed[0]);
  // The ordered form keeps the keys as written, so the comparison covers their order as well as
  // the absence of agent_id, source, policy_mode, request_hash and findings.
  base::OrderedJson j = base::ParseOrderedJson(json).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "tenant_id", "workspace_id", "destination", "decision", "created_at"}));
  EXPECT_EQ(base::Dump(j["destination"]), R"({"provider":"anthropic","model":"m","class":"external"})");
}

TEST_F(EgressAuditStoreTest, FindingsAreSummarisedWithoutPlaceholders) {
  EgressAuditReport report{
      .decision = "mask",
      .policy_mode = "balanced",
      .findings = {{.category = "api_key", .severity = "high", .source_layer = "system", .action = "mask",
                    .placeholder = "<SECRET:api_key:sha256=0123abcd>", .count = 0},
                   {.category = "email", .severity = "medium", .source_layer = "message.0.content.0.text",
                    .action = "mask", .placeholder = "<SECRET:email:sha256=feedbeef>", .count = 1}},
      .request_hash = "0123456789abcdef"};
  EgressAuditEntry e = audit().Append(tenant_, {.workspace_id = "/ws", .agent_id = "a", .source = "native-chat",
                                                .destination = {.endpoint_class = "stub"}, .report = report}).value();
  ASSERT_EQ(e.findings.size(), 2u);
  // The report gave this finding a count of 0, which is raised to 1.
  EXPECT_EQ(e.findings[0].count, 1);
  const std::string stored = Column(e.id, "finding_summary");
  // Two checks, because a placeholder key with an empty value would get past the search for the
  // text alone.
  EXPECT_EQ(stored.find("SECRET"), std::string::npos);
  EXPECT_EQ(stored.find("placeholder"), std::string::npos);

  EgressAuditEntry back = audit().RecentAcrossWorkspace(Context(), {.workspace_id = "/ws"}).value().at(0);
  EXPECT_EQ(EgressAuditEntryJson(back),
            R"({"id":")" + e.id + R"(","tenant_id":"agent-1","workspace_id":"/ws","agent_id":"a",)"
            R"("source":"native-chat","destination":{"class":"stub"},"decision":"mask","policy_mode":"balanced",)"
            R"("request_hash":"0123456789abcdef","findings":[)"
            R"({"category":"api_key","severity":"high","source_layer":"system","action":"mask","count":1},)"
            R"({"category":"email","severity":"medium","source_layer":"message.0.content.0.text","action":"mask",)"
            R"("count":1}],"created_at":")" + base::FormatRFC3339Nano(e.created_at) + R"("})");
}

TEST_F(EgressAuditStoreTest, RecentAcrossWorkspaceFiltersOrdersAndLimits) {
  // Ids run from e0001 to e0501. g / 2 is integer division, so rows 500 and 501 share the time 250
  // and form the tie checked below; even rows go to agent a, odd ones to b.
  ASSERT_TRUE(db_->Exec(Context(),
                        "INSERT INTO egress_audit_log (id, tenant_id, workspace_id, agent_id, decision, created_at) "
                        "SELECT 'e' || lpad(g::text, 4, '0'), 't', '/ws', CASE WHEN g % 2 = 0 THEN 'a' ELSE 'b' END, "
                        "'mask', g / 2 FROM generate_series(1, 501) AS g")
                  .ok());
  auto dflt = audit().RecentAcrossWorkspace(Context(), {.workspace_id = "/ws"}).value();
  EXPECT_EQ(dflt.size(), 100u);
  EXPECT_EQ(dflt[0].id, "e0501");  // newest first, id breaks the tie with e0500
  EXPECT_EQ(dflt[1].id, "e0500");
  // The table holds 501 rows, one more than the cap, so a limit of 1000 taken as given would
  // return 501.
  EXPECT_EQ(audit().RecentAcrossWorkspace(Context(), {.workspace_id = "/ws", .limit = 1000}).value().size(), 500u);
  auto only_a = audit().RecentAcrossWorkspace(Context(), {.workspace_id = "/ws", .agent_id = "a", .limit = 500}).value();
  // The even numbers from 2 to 500 make 250 rows. The limit of 500 is well above that, so the
  // filter and not the limit sets the size.
  EXPECT_EQ(only_a.size(), 250u);
  for (const EgressAuditEntry& e : only_a) EXPECT_EQ(e.agent_id, "a");
  EXPECT_TRUE(audit().RecentAcrossWorkspace(Context(), {.workspace_id = "/other"}).value().empty());
}

}  // namespace
}  // namespace velmar::store
