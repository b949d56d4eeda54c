// The fixture of the workflow tests that use a private database: the store
// handle, the issue store, the workflow table store and the step-issue
// operations of one workspace, in the tenant "t1".
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "store/issue_store.h"
#include "store/store.h"
#include "store/test_database.h"
#include "workflow/workflow.h"
#include "workflow/workflow_store.h"

namespace velmar::workflow {

inline constexpr const char* kWorkflowTestTenant = "t1";
inline constexpr const char* kWorkflowTestWorkspace = "/ws";

// Knows the classes "developer" and "writer"; departments and roles as the catalogue.
class FixtureClassResolver final : public ClassResolver {
 public:
  bool HasClass(std::string_view name) const override { return name == "developer" || name == "writer"; }
  bool HasDepartment(std::string_view name) const override { return CatalogResolver().HasDepartment(name); }
  bool HasExecRole(std::string_view name) const override { return CatalogResolver().HasExecRole(name); }
};

class WorkflowDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = VELMAR_MUST(store::Store::Open(base::Context(), store::MigratedTestDatabaseURL(),
                                         store::StoreOptions{.max_connections = 12}))
              .value();
    issue_store_ = std::make_unique<store::IssueStore>(*db_);
    wf_store_ = std::make_shared<SQLStore>(*db_);
    issue_ops_ = std::make_shared<SQLIssueOps>(issue_store_.get(), kWorkflowTestWorkspace);
  }

  base::Context TenantCtx(const std::string& tenant = kWorkflowTestTenant) const {
    return store::WithTenantID(base::Context(), tenant);
  }

  // Runs a statement of the test's own (fixed text only).
  void Sql(const std::string& sql) {
    auto r = db_->Exec(base::Context(), sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  }

  int64_t Count(const std::string& sql) {
    auto r = db_->QueryRow(base::Context(), sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? r->Int64(0) : -1;
  }

  std::string IssueStatus(const std::string& issue_id) {
    base::Result<store::Issue> issue = issue_store_->Get(base::Context(), issue_id);
    EXPECT_TRUE(issue.ok()) << (issue.ok() ? "" : issue.error().Message());
    return issue.ok() ? issue->status : "";
  }

  store::Issue GetIssue(const std::string& issue_id) {
    base::Result<store::Issue> issue = issue_store_->Get(base::Context(), issue_id);
    EXPECT_TRUE(issue.ok()) << (issue.ok() ? "" : issue.error().Message());
    return issue.ok() ? *issue : store::Issue{};
  }

  std::unique_ptr<store::Store> db_;
  std::unique_ptr<store::IssueStore> issue_store_;
  std::shared_ptr<SQLStore> wf_store_;
  std::shared_ptr<SQLIssueOps> issue_ops_;
};

}  // namespace velmar::workflow
