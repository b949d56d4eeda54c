/*
 * Drives SyncLinkedPRAgentTask against an agent-task store on the fixture's database and checks
 * what ends up there. The tests edit their own copy of the PR task and sync it after each change,
 * so the order of the edits is the status path under test. Two side channels are captured next to
 * the stored row: the bus events, through a subscription opened in SetUp, and the warning lines,
 * through a temporary file put in place of the error stream. Both gather over a whole test, so an
 * expectation on them covers every sync made up to that point.
 */
#include "server/prtasks/pr_task_linked_agent_task.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "server/prtasks/pr_task_repo_test_fixture.h"

namespace velmar::server::prtasks {
namespace {

class PRTaskLinkedAgentTaskTest : public testing::PRTaskRepoFixture {
 public:
  // The base set-up runs first because door_ is used right after it. The subscription is opened
  // before a test makes its first sync, so the creation event of the linked task is caught too.
  void SetUp() override {
    PRTaskRepoFixture::SetUp();
    ServerDeps& deps = door_.deps();
    deps.agent_tasks = std::make_unique<store::AgentTaskStore>(*deps.database);
    deps.ceo_id = "ceo";
    warnings_ = std::tmpfile();
    deps.cfg.stderr = warnings_;
    events_ = deps.bus->Subscribe(512);
  }
  // The stream is taken out of the configuration before the file is closed, so nothing that runs
  // later can write to a closed file.
  void TearDown() override {
    door_.deps().cfg.stderr = nullptr;
    std::fclose(warnings_);
  }
  // Reads the stored row afresh on each call. A failed lookup is recorded as a test failure and
  // gives an empty task, so the checks after it still run.
  store::AgentTask Linked(const store::WorkerPRTask& task) {
    auto got = door_.deps().agent_tasks->GetByLinkedPRTaskID(base::Context::Background(), task.workspace_id, task.id);
    EXPECT_TRUE(got.ok()) << got.error().Message();
    return got.value_or(store::AgentTask{});
  }
  // "type tenant" of each event so far, agent-task events only.
  std::vector<std::string> AgentTaskEvents() {
    std::vector<std::string> out;
    // Receiving takes the events off the subscription, so a second call returns just those that
    // arrived since the first. The last test uses this to drop its earlier events.
    while (auto e = events_->TryReceive()) {
      // The " chat" suffix marks an event whose tenant is "ceo", the creator's id from SetUp; the
      // same type for another tenant stays bare and is counted apart.
      if (e->type.rfind("agent.task.", 0) == 0) out.push_back(e->type + (e->tenant_id == "ceo" ? " chat" : ""));
    }
    return out;
  }
  std::string Warnings() {
    // Buffered writes are flushed before the rewind, and reading starts at the beginning, so the
    // result holds every warning since SetUp and not just the new ones.
    std::fflush(warnings_);
    std::rewind(warnings_);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, warnings_)) out.append(buf, n);
    return out;
  }

  std::FILE* warnings_ = nullptr;
  std::shared_ptr<events::Subscription> events_;
};

// The linked task follows the PR task along its typical road; only its
// completion notifies the creator in chat.
TEST_F(PRTaskLinkedAgentTaskTest, FollowsThePRTask) {
  store::WorkerPRTask task = NewTask("created", {"docs/"});
  task.cli_provider = "claude";
  struct Step {
    const char* pr_status;
    const char* linked_status;
  } steps[] = {
      {"created", "queued"},           {"running", "running"},
      {"review_requested", "waiting_review"}, {"revision_requested", "revision_requested"},
      {"running", "running"},          {"ready_to_push", "waiting_review"},
      {"merged", "completed"},         {"cleaned", "cleaned"},
  };
  // The first pass creates the linked task and the others must find it again. The second "running"
  // is reached through "revision_requested", the step that lets the linked task leave
  // "waiting_review".
  for (const Step& s : steps) {
    SCOPED_TRACE(s.pr_status);
    task.status = s.pr_status;
    SyncLinkedPRAgentTask(base::Context::Background(), PRTaskServicesOf(door_.deps()), task);
    EXPECT_EQ(Linked(task).status, s.linked_status);
  }
  const store::AgentTask linked = Linked(task);
  EXPECT_EQ(linked.type, "pr");
  EXPECT_EQ(linked.mode, "write");
  EXPECT_EQ(linked.idempotency_key, "pr:" + task.id);
  EXPECT_EQ(linked.created_by_agent_id, "ceo");
  EXPECT_EQ(linked.write_scope, std::vector<std::string>{"docs/"});  // the allowed paths
  EXPECT_EQ(linked.resource_keys, std::vector<std::string>{"agent:dev"});
  EXPECT_EQ(linked.reason,
            "This repository change needs durable agent-task visibility, scheduling, and review tracking.");
  const base::Json result = base::ParseJson(linked.result_payload).value();
  EXPECT_EQ(result["worker_status"], "merged");  // the clean step writes no payload
  EXPECT_EQ(result["worker_pr_task_id"], task.id);
  const std::vector<std::string> events = AgentTaskEvents();
  EXPECT_EQ(events.front(), "agent.task.created");
  // One creation over eight syncs shows that later syncs reuse the linked task instead of making
  // another.
  EXPECT_EQ(std::count(events.begin(), events.end(), "agent.task.created"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "agent.task.completed chat"), 1);
  EXPECT_EQ(Warnings(), "");
}

TEST_F(PRTaskLinkedAgentTaskTest, BlockRefusalsAndPayload) {
  store::WorkerPRTask task = NewTask("created");
  // The blanks around the id must be gone from the reason text checked below.
  task.issue_id = " ISS-9 ";
  task.scheduler_decision = "blocked";
  task.blocked_by_task_id = "wpr-other";
  task.blocked_reason = "docs/ is locked";
  SyncLinkedPRAgentTask(base::Context::Background(), PRTaskServicesOf(door_.deps()), task);
  store::AgentTask linked = Linked(task);
  EXPECT_EQ(linked.scheduler_decision, "blocked");
  EXPECT_EQ(linked.blocked_by_task_id, "wpr-other");
  EXPECT_EQ(linked.reason,
            "This repository change is tied to issue ISS-9 and needs durable agent-task visibility, scheduling, and "
            "review tracking.");
  // The same task is synced again with the block lifted, so the stored decision has to be
  // overwritten and not just set once.
  task.scheduler_decision = "run";
  SyncLinkedPRAgentTask(base::Context::Background(), PRTaskServicesOf(door_.deps()), task);
  EXPECT_NE(Linked(task).scheduler_decision, "blocked");

  // Running again after checks failed: the store refuses, one warning line.
  task.status = "checks_failed";
  // 40000 bytes are over the limit of 32768, so 7232 are dropped and the marker is appended to the
  // rest.
  task.last_check_output = std::string(40000, 'x');
  SyncLinkedPRAgentTask(base::Context::Background(), PRTaskServicesOf(door_.deps()), task);
  linked = Linked(task);
  EXPECT_EQ(linked.status, "waiting_review");
  const std::string cut = base::ParseJson(linked.result_payload).value()["last_check_output"];
  EXPECT_EQ(cut, std::string(32768, 'x') + "\n[output truncated]");
  task.status = "running";
  SyncLinkedPRAgentTask(base::Context::Background(), PRTaskServicesOf(door_.deps()), task);
  EXPECT_EQ(Linked(task).status, "waiting_review");
  const std::string warnings = Warnings();
  EXPECT_EQ(warnings.rfind("warning: sync linked PR agent task status: ", 0), 0u) << warnings;
  // One newline in the whole file means that the three syncs before the refused one wrote no
  // warning.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1);

  // Cleaned while still waiting: completed and cleaned in one sync, with no
  // completion event.
  AgentTaskEvents();
  task.status = "cleaned";
  SyncLinkedPRAgentTask(base::Context::Background(), PRTaskServicesOf(door_.deps()), task);
  EXPECT_EQ(Linked(task).status, "cleaned");
  const std::vector<std::string> events = AgentTaskEvents();
  EXPECT_EQ(std::count(events.begin(), events.end(), "agent.task.completed"), 0);
  // The linked task passes two statuses here, but a single change is announced.
  EXPECT_EQ(std::count(events.begin(), events.end(), "agent.task.status_changed"), 1);
}

}  // namespace
}  // namespace velmar::server::prtasks
