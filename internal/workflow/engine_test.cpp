/*
 * Runs the engine against the database fixture's store and issues, with a recording publisher and
 * push trigger in place of the real receivers. Tests submit YAML, approve it, set issue statuses
 * directly in SQL as an agent's work would, and report completions through the engine. They then
 * compare stored statuses, issue states, events and pushes. The last tests race threads on one
 * workflow and on KeyedMutex itself, to show that completions are serialised and lock entries are
 * dropped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/recording_push_trigger.h"
#include "workflow/dispatcher.h"
#include "workflow/engine.h"
#include "workflow/workflow_test_fixture.h"

namespace velmar::workflow {
namespace {

// Every engine event: its type and the workflow's status at that moment.
class RecordingPublisher final : public EventPublisher {
 public:
  // The step and issue ids are filled for step.ready only; workflow events leave them empty.
  struct Published {
    std::string type;
    std::string status;
    std::string step_id;
    std::string issue_id;
  };
  void PublishStepReady(const base::Context&, const Workflow& wf, const std::string& step_id,
                        const std::string& issue_id) override {
    // Engine calls on several threads can publish at once in the concurrency tests.
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back({"step.ready", wf.status, step_id, issue_id});
  }
  void PublishWorkflowEvent(const base::Context&, const std::string& type, const Workflow& wf) override {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back({type, wf.status, "", ""});
  }
  // Hands out a copy so that callers can walk it without the lock. Types and CountOf go through
  // here and must not take mu_ themselves, as it isn't recursive.
  std::vector<Published> Events() const {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const Published& p : Events()) out.push_back(p.type);
    return out;
  }
  // An empty step counts events of the type for any step. Each comparison adds 0 or 1.
  int CountOf(const std::string& type, const std::string& step = "") const {
    int n = 0;
    for (const Published& p : Events()) n += p.type == type && (step.empty() || p.step_id == step);
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Published> events_;
};

// Answers one agent per role (lower case), none for anything else.
class RoleRouter final : public AgentRouter {
 public:
  base::Result<std::string> PickAssignee(const base::Context&, const AssigneeCriteria& c) override {
    if (c.role == "CMO" || c.role == "cmo") return std::string("agent-cmo");
    // An empty id without an error means no agent fits, so a CTO step is opened unassigned.
    return std::string();
  }
};

// A straight chain of three: research is the only root, and each completion makes exactly one
// further step ready, which keeps the expected event counts simple.
constexpr const char* kChainYaml =
    "title: Chain\nsteps:\n"
    "  - id: research\n    title: Research\n    assignee_role: CMO\n"
    "  - id: draft\n    title: Draft\n    assignee_role: CMO\n    depends_on: [research]\n"
    "  - id: review\n    title: Review\n    assignee_role: CMO\n    depends_on: [draft]\n";

class WorkflowEngineTest : public WorkflowDatabaseTest {
 protected:
  void SetUp() override {
    WorkflowDatabaseTest::SetUp();
    MakeEngine(/*push=*/false);
  }

  // Replaces the publisher, trigger and engine together, so recorded events and pushes start from
  // nothing, while the store and issue operations of the base fixture stay. A test that wants push
  // mode calls it again before submitting.
  void MakeEngine(bool push) {
    publisher_ = std::make_shared<RecordingPublisher>();
    trigger_ = std::make_shared<tools::RecordingPushTrigger>();
    EngineOptions opts;
    opts.store = wf_store_;
    opts.issues = issue_ops_;
    if (push) {
      opts.dispatcher = std::make_shared<PushDispatcher>(issue_ops_, std::make_shared<RoleRouter>(), trigger_);
    } else {
      opts.dispatcher = std::make_shared<PullDispatcher>(issue_ops_, std::make_shared<RoleRouter>());
    }
    opts.resolver = std::make_shared<FixtureClassResolver>();
    opts.bus = publisher_;
    // The tests pass empty contexts, so the tenant comes from this default.
    opts.default_tenant_id = kWorkflowTestTenant;
    engine_ = std::make_unique<Engine>(std::move(opts));
  }

  Workflow Submit(const std::string& yaml) {
    base::Result<Workflow> wf = engine_->Submit(base::Context(), yaml);
    EXPECT_TRUE(wf.ok()) << (wf.ok() ? "" : wf.error().Message());
    // On failure the caller gets an empty workflow, whose step_issues has no entries to look up.
    return wf.ok() ? *wf : Workflow{};
  }

  // The agent marks the step's issue done, then the completion is reported.
  void Complete(const Workflow& wf, const std::string& step) {
    // The issue id comes from the workflow passed in, so after a revision the caller must pass a
    // copy that holds the new issues.
    Sql("UPDATE issues SET status = 'done' WHERE id = '" + wf.step_issues.at(step) + "'");
    // An Error converts to true when it holds one, so EXPECT_FALSE means the call succeeded.
    EXPECT_FALSE(engine_->OnIssueCompleted(base::Context(), wf.id, step));
  }

  // Reads the stored record, so it shows what was really written rather than what an operation
  // returned.
  std::string Status(const std::string& id) {
    base::Result<Workflow> wf = engine_->Get(base::Context(), id);
    EXPECT_TRUE(wf.ok());
    return wf.ok() ? wf->status : "";
  }

  std::shared_ptr<RecordingPublisher> publisher_;
  std::shared_ptr<tools::RecordingPushTrigger> trigger_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(WorkflowEngineTest, BlogTemplateRunsFromSubmitToCompleted) {
  std::optional<Template> blog = engine_->LookupTemplate("blog-post-v1");
  ASSERT_TRUE(blog.has_value());
  Workflow wf = Submit(blog->yaml);
  EXPECT_EQ(wf.id.rfind("wf-", 0), 0u);
  // The default id is "wf-" and a UUID in text form: 3 and 36 characters, 39 in all.
  EXPECT_EQ(wf.id.size(), 3u + 36u);
  EXPECT_EQ(wf.status, kStatusPendingApproval);
  EXPECT_EQ(wf.tenant_id, kWorkflowTestTenant);
  ASSERT_EQ(wf.step_issues.size(), 3u);
  for (const auto& [step, issue] : wf.step_issues) EXPECT_EQ(IssueStatus(issue), "blocked") << step;

  base::Result<Workflow> approved = engine_->Approve(base::Context(), wf.id, "ceo-1");
  ASSERT_TRUE(approved.ok()) << approved.error().Message();
  EXPECT_EQ(approved->approved_by, "ceo-1");
  EXPECT_TRUE(approved->approved_at.has_value());
  EXPECT_EQ(Status(wf.id), kStatusApproved);
  // Approval opens the root at once and assigns it, while draft still waits for research.
  EXPECT_EQ(IssueStatus(wf.step_issues.at("research")), "open");
  EXPECT_EQ(GetIssue(wf.step_issues.at("research")).assignee_id, "agent-cmo");
  EXPECT_EQ(IssueStatus(wf.step_issues.at("draft")), "blocked");
  // Steps opened by Approve send no step.ready; only those opened by Advance do.
  EXPECT_EQ(publisher_->CountOf("step.ready"), 0);

  Complete(wf, "research");
  EXPECT_EQ(Status(wf.id), kStatusRunning);
  EXPECT_EQ(IssueStatus(wf.step_issues.at("draft")), "open");
  EXPECT_EQ(publisher_->CountOf("step.ready", "draft"), 1);
  Complete(wf, "draft");
  Complete(wf, "review");
  EXPECT_EQ(Status(wf.id), kStatusCompleted);
  // Completing research gives running and the first step.ready, for draft; completing draft gives
  // the second, for review; completing review gives completed. Running is announced once because
  // the second completion finds the workflow running already.
  EXPECT_EQ(publisher_->Types(),
            (std::vector<std::string>{"workflow.submitted", "workflow.approved", "workflow.running", "step.ready",
                                      "step.ready", "workflow.completed"}));
  // Pull mode starts no turn.
  EXPECT_TRUE(trigger_->Pushes().empty());
}

TEST_F(WorkflowEngineTest, RefusalsAndInactiveWorkflows) {
  // One workflow is prepared for each decided state, so the refusals below can be compared side by
  // side.
  Workflow approved = Submit(kChainYaml);
  ASSERT_TRUE(engine_->Approve(base::Context(), approved.id, "ceo").ok());
  Workflow rejected = Submit(kChainYaml);
  ASSERT_TRUE(engine_->Reject(base::Context(), rejected.id, "too long").ok());
  Workflow cancelled = Submit(kChainYaml);
  ASSERT_TRUE(engine_->Cancel(base::Context(), cancelled.id).ok());

  EXPECT_EQ(engine_->Approve(base::Context(), approved.id, "ceo").error().Message(),
            "workflow: already approved or rejected");
  // The constant the tools check for must match the error the engine returns.
  EXPECT_TRUE(engine_->Approve(base::Context(), approved.id, "ceo").error().Is(tools::kErrWorkflowAlreadyDecided));
  // Rejected and cancelled workflows answer "not pending" rather than "already decided".
  EXPECT_TRUE(engine_->Approve(base::Context(), rejected.id, "ceo").error().Is(kErrNotPending));
  EXPECT_TRUE(engine_->Approve(base::Context(), cancelled.id, "ceo").error().Is(kErrNotPending));
  EXPECT_TRUE(engine_->Reject(base::Context(), approved.id, "no").error().Is(kErrNotPending));
  // The refused status is quoted in the message, and an approved workflow can't be revised.
  EXPECT_EQ(engine_->Update(base::Context(), approved.id, kChainYaml).error().Message(),
            "workflow update: status \"approved\" is final (only pending_approval/rejected can be revised)");
  EXPECT_TRUE(engine_->Get(base::Context(), "wf-missing").error().Is(kErrNotFound));
  // An unknown and an empty workflow id are both accepted quietly by the completion path, although
  // Get reports the unknown one as not found.
  EXPECT_FALSE(engine_->OnIssueCompleted(base::Context(), "wf-missing", "a"));
  EXPECT_FALSE(engine_->OnIssueCompleted(base::Context(), "", "a"));

  // Completions for workflows that are not approved or running change nothing.
  Workflow pending = Submit(kChainYaml);
  for (const Workflow* wf : {&pending, &rejected, &cancelled}) {
    const std::string before = Status(wf->id);
    Sql("UPDATE issues SET status = 'done' WHERE id = '" + wf->step_issues.at("research") + "'");
    // Research is done in the database, yet Advance stops at the workflow's status. Draft
    // therefore stays blocked or cancelled, which is why the check is only that it isn't open.
    EXPECT_FALSE(engine_->OnIssueCompleted(base::Context(), wf->id, "research"));
    EXPECT_EQ(Status(wf->id), before);
    EXPECT_NE(IssueStatus(wf->step_issues.at("draft")), "open");
  }
  // A bad definition reaches the caller unchanged.
  EXPECT_EQ(engine_->Submit(base::Context(), "title: T\nsteps: []\n").error().Message(),
            "workflow: at least one step required");
}

TEST_F(WorkflowEngineTest, RevisionCancelsOldIssuesAndReadsReturnNewOnes) {
  Workflow wf = Submit(kChainYaml);
  ASSERT_TRUE(engine_->Reject(base::Context(), wf.id, "shorter please").ok());
  const std::string revised_yaml =
      "title: Shorter\nsteps:\n  - id: research\n    title: Research\n    assignee_role: CMO\n"
      "  - id: draft\n    title: Draft\n    assignee_role: CMO\n    depends_on: [research]\n";
  // The revision drops the review step and comes from a rejected workflow, one of the two states
  // that may be revised.
  base::Result<Workflow> revised = engine_->Update(base::Context(), wf.id, revised_yaml);
  ASSERT_TRUE(revised.ok()) << revised.error().Message();
  EXPECT_EQ(revised->status, kStatusPendingApproval);
  EXPECT_EQ(revised->rejection_reason, "");
  EXPECT_EQ(revised->title, "Shorter");
  // A revision keeps the workflow's identity: the id and creation time stay, while the rejection
  // reason is cleared.
  EXPECT_EQ(revised->created_at, wf.created_at);
  for (const auto& [step, issue] : wf.step_issues) EXPECT_EQ(IssueStatus(issue), "cancelled") << step;

  base::Result<Workflow> read = engine_->Get(base::Context(), wf.id);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->step_issues, revised->step_issues);
  // Old and new issues share the step id "research", so a read has to resolve it to the new issue
  // and not the cancelled one.
  EXPECT_NE(read->step_issues.at("research"), wf.step_issues.at("research"));
  ASSERT_TRUE(engine_->Approve(base::Context(), wf.id, "ceo").ok());
  EXPECT_EQ(IssueStatus(revised->step_issues.at("research")), "open");
  // Uses the workflow read after the revision; the first copy would mark a cancelled issue done.
  Complete(*read, "research");
  Complete(*read, "draft");
  // Two completions are enough, since only the two steps of the revised definition are counted.
  EXPECT_EQ(Status(wf.id), kStatusCompleted);
}

TEST_F(WorkflowEngineTest, CancelAndDuplicateCompletions) {
  Workflow wf = Submit(kChainYaml);
  ASSERT_TRUE(engine_->Approve(base::Context(), wf.id, "ceo").ok());
  Complete(wf, "research");
  // The live event and a catch-up pass both report the same completion.
  Complete(wf, "research");
  EXPECT_FALSE(engine_->OnIssueCompleted(base::Context(), wf.id, "research"));
  EXPECT_EQ(publisher_->CountOf("step.ready", "draft"), 1);
  EXPECT_EQ(publisher_->CountOf("workflow.running"), 1);
  EXPECT_EQ(Status(wf.id), kStatusRunning);
  base::Result<std::vector<std::string>> reconciled = engine_->Reconcile(base::Context(), wf.id);
  ASSERT_TRUE(reconciled.ok());
  // Draft is open and not done, so there is nothing for Reconcile to open.
  EXPECT_TRUE(reconciled->empty());

  base::Result<Workflow> cancelled = engine_->Cancel(base::Context(), wf.id);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled->status, kStatusCancelled);
  // Cancel leaves finished work alone: research stays done, while the open draft is cancelled.
  EXPECT_EQ(IssueStatus(wf.step_issues.at("research")), "done");
  EXPECT_EQ(IssueStatus(wf.step_issues.at("draft")), "cancelled");
  ASSERT_TRUE(engine_->Cancel(base::Context(), wf.id).ok());
  // The second cancel returns early and sends no event.
  EXPECT_EQ(publisher_->CountOf("workflow.cancelled"), 1);
}

TEST_F(WorkflowEngineTest, ReconcileOpensStepsALostCompletionLeftBlocked) {
  Workflow wf = Submit(kChainYaml);
  ASSERT_TRUE(engine_->Approve(base::Context(), wf.id, "ceo").ok());
  // The issue is done but nobody tells the engine, as when the completion event was lost.
  Sql("UPDATE issues SET status = 'done' WHERE id = '" + wf.step_issues.at("research") + "'");
  base::Result<std::vector<std::string>> reconciled = engine_->Reconcile(base::Context(), wf.id);
  ASSERT_TRUE(reconciled.ok()) << reconciled.error().Message();
  // Reconcile finds research done from the stored status alone and returns the one step it opened.
  EXPECT_EQ(*reconciled, std::vector<std::string>{"draft"});
  EXPECT_EQ(Status(wf.id), kStatusRunning);
  // A step opened by hand is not dispatched again.
  Sql("UPDATE issues SET status = 'done' WHERE id = '" + wf.step_issues.at("draft") + "'");
  Sql("UPDATE issues SET status = 'open' WHERE id = '" + wf.step_issues.at("review") + "'");
  reconciled = engine_->Reconcile(base::Context(), wf.id);
  ASSERT_TRUE(reconciled.ok());
  // Draft is done, so review is ready, but its issue is already open and Advance picks blocked
  // ones only. The workflow doesn't complete either, because review isn't done.
  EXPECT_TRUE(reconciled->empty());
}

TEST_F(WorkflowEngineTest, DispatchErrorsBecomeEvents) {
  Workflow wf = Submit(kChainYaml);
  // The root's issue vanished: its id is missing from the step-issue map.
  Sql("DELETE FROM issues WHERE id = '" + wf.step_issues.at("research") + "'");
  base::Result<Workflow> approved = engine_->Approve(base::Context(), wf.id, "ceo");
  // The failed root doesn't make the approval fail; the event that follows is the only sign of it.
  ASSERT_TRUE(approved.ok()) << approved.error().Message();
  // The type is the fixed prefix, then the step id as the label, then the dispatcher's message.
  EXPECT_EQ(publisher_->CountOf(
                "workflow.dispatch_error:research:workflow: dispatch: empty issue id for step \"research\""),
            1);
  // Dispatch errors come before workflow.approved, which Approve publishes after it has tried
  // every root.
  EXPECT_EQ(publisher_->Types().back(), "workflow.approved");
}

TEST_F(WorkflowEngineTest, PushModeStartsTheAssigneesTurn) {
  MakeEngine(/*push=*/true);
  // Neither step depends on the other, so Approve dispatches both as roots.
  const std::string yaml =
      "title: Push\nsteps:\n  - id: write\n    title: Write it\n    assignee_role: CMO\n"
      "  - id: code\n    title: Code it\n    assignee_role: CTO\n";
  Workflow wf = Submit(yaml);
  ASSERT_TRUE(engine_->Approve(base::Context(), wf.id, "ceo-1").ok());
  // The CTO step finds nobody: opened unassigned, no turn.
  EXPECT_EQ(IssueStatus(wf.step_issues.at("code")), "open");
  EXPECT_EQ(GetIssue(wf.step_issues.at("code")).assignee_id, "");
  std::vector<tools::RecordingPushTrigger::Push> pushes = trigger_->Pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].agent_id, "agent-cmo");
  // The turn's context carries the id of the issue it was started for.
  EXPECT_EQ(pushes[0].expected_issue, wf.step_issues.at("write"));
  EXPECT_NE(pushes[0].message.find("[자동 발동 — 시스템]"), std::string::npos);
  // A step with a title is shown by the title, with the id in brackets.
  EXPECT_NE(pushes[0].message.find("step: Write it (id=write)"), std::string::npos);
  // The approver is the agent to report back to, so "ceo-1" appears as the quoted target of the
  // call.
  EXPECT_NE(pushes[0].message.find("dispatch_to_agent(target=\"ceo-1\""), std::string::npos);

  // Switching back to pull: later steps start no turn.
  engine_->SetDispatcher(std::make_shared<PullDispatcher>(issue_ops_, std::make_shared<RoleRouter>()));
  // If the null took effect, the next Approve would have no dispatcher to call; it must leave the
  // pull dispatcher in place.
  engine_->SetDispatcher(nullptr);
  Workflow second = Submit(yaml);
  ASSERT_TRUE(engine_->Approve(base::Context(), second.id, "ceo-1").ok());
  EXPECT_EQ(IssueStatus(second.step_issues.at("write")), "open");
  // The count is still the one push from the first workflow, though the second one's write step
  // was opened and has an assignee.
  EXPECT_EQ(trigger_->Pushes().size(), 1u);
}

TEST(WorkflowPushMessage, PlaceholdersInOrder) {
  // Title and approver are left empty on purpose, to reach both fallbacks.
  DispatchTarget target;
  target.workflow_id = "wf-1";
  target.step.id = "s1";
  target.issue_id = "iss-1";
  std::string message = FormatPushInput(target, "agent-7");
  // The step label falls back to the id; the assigner to the initiator.
  EXPECT_NE(message.find("step: s1 (id=s1)"), std::string::npos);
  EXPECT_NE(message.find("assignee: agent-7"), std::string::npos);
  EXPECT_NE(message.find("(없으면 CEO)"), std::string::npos);
  // The fallback wording for the assigner is used in its own line only; the target is the quoted
  // approver, here an empty pair of quotation marks.
  EXPECT_NE(message.find("target=\"\""), std::string::npos);
  size_t issue_mentions = 0;
  for (size_t at = message.find("iss-1"); at != std::string::npos; at = message.find("iss-1", at + 1)) ++issue_mentions;
  // Once in the issue line, once in the done call and once in the cancelled call.
  EXPECT_EQ(issue_mentions, 3u);
}

// Two steps reported done at the same moment: without serialising the
// engine per workflow both callers see the joint step ready and open it twice.
TEST_F(WorkflowEngineTest, ConcurrencyCompletionsOfOneWorkflowBothLand) {
  // Push mode lets the test count turns, so a step dispatched twice shows up as two pushes.
  MakeEngine(/*push=*/true);
  // Step c joins a and b, while d is a root of its own that is still unfinished in the first half,
  // so the workflow can't complete before the second.
  const std::string yaml =
      "title: Join\nsteps:\n  - id: a\n    title: A\n    assignee_role: CMO\n"
      "  - id: b\n    title: B\n    assignee_role: CMO\n"
      "  - id: c\n    title: C\n    assignee_role: CMO\n    depends_on: [a, b]\n"
      "  - id: d\n    title: D\n    assignee_role: CMO\n";
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    Workflow wf = Submit(yaml);
    ASSERT_TRUE(engine_->Approve(base::Context(), wf.id, "ceo").ok());
    // Both are done before either thread starts, so each report sees c ready. Whichever takes the
    // workflow's lock first opens c, and the other must find it open.
    Sql("UPDATE issues SET status = 'done' WHERE workflow_id = '" + wf.id + "' AND step_id IN ('a', 'b')");
    std::latch go(2);
    std::vector<std::thread> threads;
    for (const char* step : {"a", "b"}) {
      threads.emplace_back([&, step] {
        // The latch releases the threads together, so that the two reports are likely to overlap.
        go.arrive_and_wait();
        EXPECT_FALSE(engine_->OnIssueCompleted(base::Context(), wf.id, step));
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(Status(wf.id), kStatusRunning);
    EXPECT_EQ(IssueStatus(wf.step_issues.at("c")), "open");
    int c_pushes = 0;
    // The trigger keeps the pushes of earlier rounds, so they are matched by this round's issue
    // id.
    for (const auto& push : trigger_->Pushes()) c_pushes += push.expected_issue == wf.step_issues.at("c");
    EXPECT_EQ(c_pushes, 1) << "round " << round;

    // Both remaining steps finish at once: the workflow completes once.
    Sql("UPDATE issues SET status = 'done' WHERE workflow_id = '" + wf.id + "'");
    std::latch go_end(2);
    threads.clear();
    for (const char* step : {"c", "d"}) {
      threads.emplace_back([&, step] {
        go_end.arrive_and_wait();
        // Every issue is already done, so the first report completes the workflow and the second
        // stops at the completed status.
        EXPECT_FALSE(engine_->OnIssueCompleted(base::Context(), wf.id, step));
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(Status(wf.id), kStatusCompleted);
  }
  // One event for each of the six rounds; a second completion or running event in any round would
  // make the total larger than 6.
  EXPECT_EQ(publisher_->CountOf("workflow.completed"), kRounds);
  EXPECT_EQ(publisher_->CountOf("workflow.running"), kRounds);
}

TEST(WorkflowKeyedMutex, ConcurrencyOneHolderPerKeyAndEntriesDropped) {
  KeyedMutex locks;
  std::atomic<int> inside{0};
  std::atomic<int> worst{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) {
        // Eight threads share two keys: 0, 2, 4 and 6 use "even", the rest "odd". The odd ones add
        // traffic on the map beside the key being measured.
        KeyedMutex::Guard guard(locks, i % 2 ? "odd" : "even");
        if (i % 2 == 0) {
          int now = ++inside;
          // The load and the store are separate steps, which is enough because the guard lets one
          // even thread in at a time. Atomics keep the counting well defined even if that
          // exclusion failed.
          worst = std::max(worst.load(), now);
          --inside;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Each entry raises inside to 1 and lowers it again before the guard goes; a 2 would mean two
  // holders of one key.
  EXPECT_EQ(worst.load(), 1);
  // With every guard gone both keys have dropped to 0 users, so the map must be empty.
  EXPECT_EQ(locks.KeysForTest(), 0u);
}

}  // namespace
}  // namespace velmar::workflow
