/*
 * Drives a ReliabilityWrapper with a scripted turn function, a table-backed issue store and a
 * settings file in a temp directory, and checks when a turn is retried, escalated or nudged. The
 * fixture writes the settings, builds the wrapper and records its escalation and push callbacks in
 * vectors guarded by one mutex. Those callbacks may still be running when Run returns, so each
 * fixture test destroys the wrapper, which waits for them, before it reads the vectors. The last
 * test needs no wrapper and calls the detail helpers directly.
 */
#include "runtime/reliability.h"

#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/testsupport.h"
#include "runtime/turn_context.h"

namespace velmar::runtime {
namespace {

ContentBlock TextBlock(std::string text) {
  ContentBlock b;
  b.type = "text";
  b.text = std::move(text);
  return b;
}

// Issue look-ups answered from a table, with optional escalation claims.
class FakeIssueOps : public IssueOps {
 public:
  std::string priority = "normal";
  std::string status = "in_progress";
  // False plays a claim that is refused: the turn still gets its escalate_pending stop reason, but
  // the escalation callback is not called.
  bool claim_answer = true;
  // Signal A reads the status, so a count of 0 shows that the check was skipped and did not merely
  // decide against escalating.
  int status_lookups = 0;
  // One "issue/signal/reason" entry for each claim, such as "ISS-9/signal_a/retries_exhausted".
  std::vector<std::string> claims;

  base::Result<std::string> GetIssuePriority(const base::Context&, const std::string&) override { return priority; }
  base::Result<std::string> GetIssueStatus(const base::Context&, const std::string&) override {
    ++status_lookups;
    return status;
  }
  base::Result<bool> ClaimEscalation(const base::Context&, const std::string& issue, const std::string& signal,
                                     const std::string& reason) override {
    claims.push_back(issue + "/" + signal + "/" + reason);
    return claim_answer;
  }
};

// Records what the turn function was asked and answers from a script.
struct ScriptedTurn {
  struct Answer {
    std::string stop_reason = "end_turn";
    int64_t output_tokens = 10;
    std::string text = "done";
    bool fail = false;
  };
  // Consumed from the front, one per call. Once the list is empty, further calls get a default
  // Answer, so a test with no script sees turns that end normally.
  std::vector<Answer> answers;
  std::vector<std::string> inputs;
  std::vector<std::string> sources;
  std::vector<std::string> issues;

  // The returned function captures this, so the ScriptedTurn must outlive each Run that uses it.
  // Source and issue are read from the context of the call itself, which is how tests see what the
  // wrapper changed for a retry.
  ReliabilityRunner Fn() {
    return [this](const base::Context& ctx, const std::string& input) {
      inputs.push_back(input);
      sources.push_back(SourceFromContext(ctx));
      issues.push_back(ExpectedIssueFromContext(ctx));
      // Taken by value, because the erase on the next line destroys the front element.
      Answer a = answers.empty() ? Answer{} : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      TurnSummary s;
      // Iterations, input tokens and the single tool call are fixed, so merged summaries have
      // predictable sums: two turns give 6 iterations, 200 input tokens and 2 tool calls.
      s.iterations = 3;
      s.stop_reason = a.stop_reason;
      s.usage.input_tokens = 100;
      s.usage.output_tokens = a.output_tokens;
      Message m;
      m.role = "assistant";
      m.content.push_back(TextBlock(a.text));
      s.assistant_messages.push_back(m);
      s.all_messages.push_back(m);
      ToolCallRecord call;
      call.tool_name = "bash";
      s.tool_calls.push_back(call);
      // A failure carries the filled summary as well as the error, so tests can check that both
      // come back through the wrapper.
      if (a.fail) return base::Result<TurnSummary>(s, base::Error::New("provider: boom"));
      return base::Result<TurnSummary>(s);
    };
  }
};

class Reliability : public ::testing::Test {
 protected:
  void WriteSettings(const std::string& block) {
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // wrapper can read it. Opening truncates, so a second call replaces the earlier settings.
    std::ofstream(settings_path_) << R"({"task_reliability":)" << block << "}";
  }
  // The callbacks capture the fixture and lock mu_, since they can run on another thread than the
  // test. They store only values taken from the context, not the context itself.
  std::unique_ptr<ReliabilityWrapper> MakeWrapper(std::shared_ptr<IssueOps> ops) {
    auto w = std::make_unique<ReliabilityWrapper>(settings_path_, std::move(ops));
    w->SetEscalateFn([this](const base::Context& ctx, const EscalateInfo& info) {
      std::lock_guard<std::mutex> l(mu_);
      escalations_.push_back(info);
      escalation_sources_.push_back(SourceFromContext(ctx));
    });
    w->SetPushFunc([this](const base::Context& ctx, const std::string& agent, const std::string& message) {
      std::lock_guard<std::mutex> l(mu_);
      pushes_.push_back({agent, message, SourceFromContext(ctx), ExpectedIssueFromContext(ctx)});
    });
    return w;
  }
  base::Context IssueContext(const std::string& issue = "ISS-1") {
    return WithExpectedIssue(base::Context(), issue);
  }

  testsupport::TempDir dir_;
  // Built from dir_, so dir_ has to stay declared above it: members are initialised in declaration
  // order.
  std::string settings_path_ = dir_.Join("settings.json");
  std::mutex mu_;
  std::vector<EscalateInfo> escalations_;
  // Each escalation callback appends one entry here and one to escalations_ under the same lock.
  std::vector<std::string> escalation_sources_;
  struct Push {
    std::string agent, message, source, issue;
  };
  std::vector<Push> pushes_;
};

// Each row runs the same turn a number of times on a fresh wrapper and checks the last stop reason
// and the callbacks received. Tries are counted per wrapper, so rows that share the issue ISS-1 do
// not influence each other.
TEST_F(Reliability, EscalationCases) {
  struct Case {
    const char* name;
    const char* settings;  // the task_reliability block
    std::string status;
    bool claim;
    std::string model;
    std::vector<ScriptedTurn::Answer> answers;
    int runs;
    bool with_issue;
    // Stop reason of the final run only; earlier runs are not compared.
    std::string last_stop_reason;
    std::vector<std::string> escalated;  // signal_reason of each escalation call
  };
  // Without policies the built-in one applies, which allows one retry: the first turn counts 1 and
  // passes, the second counts 2, exceeds 1 and escalates.
  const char* on = R"({"enabled":true})";
  // Limits of 0 make a row as strict as possible: with max_retries 0 the first try already exceeds
  // the limit. The cost rows set max_retries to 5 and run once, so the retry rule cannot fire and
  // only the spend decides.
  const Case cases[] = {
      {"switched off", R"({"enabled":false,"policies":{"normal":{"max_retries":0,"cost_ceiling_usd":0}}})", "in_progress",
       true, "", {}, 3, true, "end_turn", {}},
      {"no expected issue", R"({"enabled":true,"policies":{"normal":{"max_retries":0,"cost_ceiling_usd":0}}})",
       "in_progress", true, "", {}, 2, false, "end_turn", {}},
      {"fallback policy: second turn escalates", on, "in_progress", true, "", {}, 2, true,
       "escalate_pending:signal_a_retries_exhausted", {"signal_a_retries_exhausted"}},
      {"issue done: no signal A", on, "done", true, "", {}, 3, true, "end_turn", {}},
      {"issue cancelled: no signal A", on, "cancelled", true, "", {}, 3, true, "end_turn", {}},
      {"empty status: no signal A", on, "", true, "", {}, 3, true, "end_turn", {}},
      {"max retries 0: first try escalates", R"({"enabled":true,"policies":{"normal":{"max_retries":0,"cost_ceiling_usd":0}}})",
       "in_progress", true, "", {}, 1, true, "escalate_pending:signal_a_retries_exhausted",
       {"signal_a_retries_exhausted"}},
      {"ceiling 0 never escalates on cost", R"({"enabled":true,"policies":{"normal":{"max_retries":5,"cost_ceiling_usd":0}}})",
       "in_progress", true, "claude-sonnet-4-6", {{"end_turn", 1000000}}, 1, true, "end_turn", {}},
      {"no model name costs nothing", R"({"enabled":true,"policies":{"normal":{"max_retries":5,"cost_ceiling_usd":0.5}}})",
       "in_progress", true, "", {{"end_turn", 1000000}}, 1, true, "end_turn", {}},
      {"spend reaches the ceiling", R"({"enabled":true,"policies":{"normal":{"max_retries":5,"cost_ceiling_usd":0.5}}})",
       "in_progress", true, "claude-sonnet-4-6", {{"end_turn", 100000}}, 1, true,
       "escalate_pending:signal_a_cost_ceiling", {"signal_a_cost_ceiling"}},
      {"claim refused: marked, not escalated", R"({"enabled":true,"policies":{"normal":{"max_retries":0,"cost_ceiling_usd":0}}})",
       "in_progress", false, "", {}, 1, true, "escalate_pending:signal_a_retries_exhausted", {}},
      {"priority falls back to normal", R"({"enabled":true,"policies":{"high":{"max_retries":9,"cost_ceiling_usd":0},"normal":{"max_retries":0,"cost_ceiling_usd":0}}})",
       "in_progress", true, "", {}, 1, true, "escalate_pending:signal_a_retries_exhausted",
       {"signal_a_retries_exhausted"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.settings);
    // The vector belongs to the fixture and outlives a row. No lock is needed, because the
    // previous row's wrapper is already gone.
    escalations_.clear();
    auto ops = std::make_shared<FakeIssueOps>();
    ops->status = c.status;
    ops->claim_answer = c.claim;
    // No row has a policy named "low", so the "normal" one must be used. In the last row "high"
    // allows 9 retries, so picking it by mistake would leave the single run unescalated.
    ops->priority = "low";
    auto wrapper = MakeWrapper(ops);
    ScriptedTurn turn;
    turn.answers = c.answers;
    std::optional<base::Result<TurnSummary>> last;
    for (int i = 0; i < c.runs; ++i) {
      last = wrapper->Run(c.with_issue ? IssueContext() : base::Context(), "dev-1", c.model, "fix it", turn.Fn());
    }
    wrapper.reset();  // waits for dispatched escalations
    ASSERT_TRUE(last && last->has_value());
    EXPECT_TRUE(last->ok());
    EXPECT_EQ((*last)->stop_reason, c.last_stop_reason);
    std::vector<std::string> escalated;
    // Joins the two parts to the form used after "escalate_pending:", for example signal_a and
    // retries_exhausted to signal_a_retries_exhausted.
    for (const auto& e : escalations_) escalated.push_back(e.signal + "_" + e.reason);
    EXPECT_EQ(escalated, c.escalated);
    EXPECT_EQ(turn.inputs.size(), static_cast<size_t>(c.runs));  // nobody retried
  }
}

TEST_F(Reliability, EscalationInfoAndAsyncContext) {
  WriteSettings(R"({"enabled":true})");
  auto ops = std::make_shared<FakeIssueOps>();
  auto wrapper = MakeWrapper(ops);
  ScriptedTurn turn;
  // The spaces around the 300 x's show that trimming comes before cutting: cutting first would
  // leave only 198 x's in the 200 bytes.
  turn.answers = {{"end_turn", 10, "first"}, {"end_turn", 10, "  " + std::string(300, 'x') + "  "}};
  // Source and issue are set below the cancel layer, so the turns see both through cancelled.ctx.
  auto cancelled = base::WithCancel(WithSource(IssueContext("ISS-9"), "chat"));
  wrapper->Run(cancelled.ctx, "dev-1", "", "a", turn.Fn());
  wrapper->Run(cancelled.ctx, "dev-1", "", "b", turn.Fn());
  cancelled.cancel();  // the turn is over; the escalation must not depend on its context
  wrapper.reset();
  ASSERT_EQ(escalations_.size(), 1u);
  const EscalateInfo& info = escalations_[0];
  EXPECT_EQ(info.agent_id, "dev-1");
  EXPECT_EQ(info.issue_id, "ISS-9");
  // Two runs for the same issue, one more than the fallback policy allows.
  EXPECT_EQ(info.tries, 2);
  EXPECT_EQ(info.last_response, std::string(200, 'x') + "…");
  EXPECT_EQ(escalation_sources_[0], "chat");
  // A single claim for two runs: the first stayed within the limit and claimed nothing.
  EXPECT_EQ(ops->claims, (std::vector<std::string>{"ISS-9/signal_a/retries_exhausted"}));
}

// A turn stopped by max_iterations is run again once, with a nudge as its input. Here the second
// turn hits the limit too, so signal B escalates and the caller gets one summary covering both
// turns.
TEST_F(Reliability, MaxIterationsRetriesOnceWithNudge) {
  WriteSettings(R"({"enabled":true})");
  auto ops = std::make_shared<FakeIssueOps>();
  auto wrapper = MakeWrapper(ops);
  ScriptedTurn turn;
  turn.answers = {{"max_iterations", 10}, {"max_iterations", 20}};
  base::Result<TurnSummary> r = wrapper->Run(IssueContext(), "dev-1", "", "go", turn.Fn());
  wrapper.reset();
  ASSERT_EQ(turn.inputs.size(), 2u);
  // The numbers in the nudge come from the first turn's summary: 3 iterations and 1 tool call.
  EXPECT_EQ(turn.inputs[1],
            "[자동 retry — 시스템]\n"
            "이전 turn 이 max_iterations 에 도달했습니다 (iter=3, 도구 호출 1 회).\n"
            "작업을 마무리하고 update_issue(status=done) 을 호출하거나, 차단 사유가 있다면 "
            "update_issue(status=cancelled, ...) 로 보고해 주세요.");
  // The retry runs under its own source but keeps the expected issue, so its work still counts for
  // ISS-1.
  EXPECT_EQ(turn.sources[1], "system_retry");
  EXPECT_EQ(turn.issues[1], "ISS-1");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stop_reason, "escalate_pending:signal_b_retry_failed");
  // Both turns add up: 3 + 3 iterations, 100 + 100 input tokens and 10 + 20 output tokens, while
  // the message and tool call lists are joined.
  EXPECT_EQ(r->iterations, 6);
  EXPECT_EQ(r->usage.input_tokens, 200);
  EXPECT_EQ(r->usage.output_tokens, 30);
  EXPECT_EQ(r->assistant_messages.size(), 2u);
  EXPECT_EQ(r->all_messages.size(), 2u);
  EXPECT_EQ(r->tool_calls.size(), 2u);
  ASSERT_EQ(escalations_.size(), 1u);
  EXPECT_EQ(escalations_[0].tries, 2);
  EXPECT_EQ(ops->status_lookups, 0);  // signal A skips an already escalated turn
}

// A retry that ends normally does not trigger signal B, but the fake store still reports
// in_progress, so the merged turn goes on to the signal A check.
TEST_F(Reliability, RetryThatSucceedsStillFacesSignalA) {
  WriteSettings(R"({"enabled":true})");
  auto ops = std::make_shared<FakeIssueOps>();
  auto wrapper = MakeWrapper(ops);
  ScriptedTurn turn;
  turn.answers = {{"max_iterations", 10}, {"end_turn", 10}};
  base::Result<TurnSummary> r = wrapper->Run(IssueContext(), "dev-1", "", "go", turn.Fn());
  wrapper.reset();
  // Two tries counted by signal B, the third by signal A: over the limit of 1.
  EXPECT_EQ(r->stop_reason, "escalate_pending:signal_a_retries_exhausted");
  ASSERT_EQ(escalations_.size(), 1u);
  EXPECT_EQ(escalations_[0].tries, 3);
}

TEST_F(Reliability, FailingTurnsPassUnchanged) {
  // With max_retries 0 a completed turn would escalate at once, so silence here can only come from
  // the failure.
  WriteSettings(R"({"enabled":true,"policies":{"normal":{"max_retries":0,"cost_ceiling_usd":0}}})");
  auto ops = std::make_shared<FakeIssueOps>();
  auto wrapper = MakeWrapper(ops);
  ScriptedTurn turn;
  ScriptedTurn::Answer failing;
  failing.fail = true;
  turn.answers = {failing};
  base::Result<TurnSummary> r = wrapper->Run(IssueContext(), "dev-1", "", "go", turn.Fn());
  EXPECT_EQ(r.error().Message(), "provider: boom");
  EXPECT_EQ(r->stop_reason, "end_turn");
  EXPECT_EQ(ops->status_lookups, 0);

  // A retry that fails returns the merged summary with the retry's error.
  WriteSettings(R"({"enabled":true})");
  ScriptedTurn::Answer limit;
  limit.stop_reason = "max_iterations";
  turn.answers = {limit, failing};
  // A different issue, so tries recorded for ISS-1 play no part.
  r = wrapper->Run(IssueContext("ISS-2"), "dev-1", "", "go", turn.Fn());
  EXPECT_EQ(r.error().Message(), "provider: boom");
  // The failed retry's 3 iterations are still added to the first turn's 3.
  EXPECT_EQ(r->iterations, 6);
  wrapper.reset();
  // Covers both runs: neither the failing turn nor the failing retry escalated.
  EXPECT_TRUE(escalations_.empty());
}

TEST_F(Reliability, StuckIssueGetsOneNudge) {
  // The threshold of 0 is not taken literally: the nudge checked below speaks of 6 hours.
  WriteSettings(R"({"enabled":true,"auto_reconcile_enabled":true,"stuck_threshold_hours":0})");
  auto wrapper = MakeWrapper(std::make_shared<FakeIssueOps>());
  // The assignee look-up decides who receives the nudge. For ISS-404 it fails, and
  // HandleStuckIssue is still expected to return ok without pushing anything.
  wrapper->SetStuckAssigneeFn([](const base::Context&, const std::string& issue) -> base::Result<std::string> {
    if (issue == "ISS-404") return base::Error::New("store: issue not found");
    return std::string("dev-7");
  });
  EXPECT_TRUE(wrapper->HandleStuckIssue(base::Context(), "ISS-5").ok());
  // Repeats the call for an issue that was just nudged; it must succeed and push nothing more.
  EXPECT_TRUE(wrapper->HandleStuckIssue(base::Context(), "ISS-5").ok());
  EXPECT_TRUE(wrapper->HandleStuckIssue(base::Context(), "ISS-404").ok());
  EXPECT_TRUE(wrapper->HandleStuckIssue(base::Context(), "").ok());
  // An issue a wrapped turn already counted gets no nudge.
  ScriptedTurn turn;
  wrapper->Run(IssueContext("ISS-6"), "dev-1", "", "go", turn.Fn());
  EXPECT_TRUE(wrapper->HandleStuckIssue(base::Context(), "ISS-6").ok());
  wrapper.reset();
  // Five calls, one push: the repeat, the failed look-up, the empty id and the counted issue all
  // end quietly.
  ASSERT_EQ(pushes_.size(), 1u);
  EXPECT_EQ(pushes_[0].agent, "dev-7");
  EXPECT_EQ(pushes_[0].source, "system_retry");
  EXPECT_EQ(pushes_[0].issue, "ISS-5");
  EXPECT_EQ(pushes_[0].message,
            "[자동 reconcile — 시스템]\n"
            "issue ISS-5 가 in_progress 상태로 6 시간 동안 update 가 없습니다.\n"
            "작업을 마무리하고 update_issue(status=done) 을 호출하거나, 차단 사유가 있다면 "
            "update_issue(status=cancelled, description=차단 사유) 로 보고해 주세요.");

  WriteSettings(R"({"enabled":true,"auto_reconcile_enabled":false})");
  pushes_.clear();
  // A new wrapper starts without the earlier count for ISS-5, so the previous nudge cannot be the
  // reason that nothing is pushed now.
  wrapper = MakeWrapper(nullptr);
  wrapper->SetStuckAssigneeFn([](const base::Context&, const std::string&) -> base::Result<std::string> {
    return std::string("dev-7");
  });
  wrapper->HandleStuckIssue(base::Context(), "ISS-5");
  wrapper.reset();
  EXPECT_TRUE(pushes_.empty());
}

// The last response is the newest assistant text that is not blank, trimmed and bounded. Merging
// accepts a missing summary on either side of the retry.
TEST(ReliabilityDetail, LastResponseAndMerge) {
  EXPECT_EQ(detail::ExtractLastResponse(nullptr), "");
  TurnSummary s;
  Message older;
  older.content = {TextBlock("older answer")};
  Message newer;
  ContentBlock tool_use;
  tool_use.type = "tool_use";
  // The newest message holds only a tool call and blank text, so the search has to go on to the
  // older message.
  newer.content = {tool_use, TextBlock("   ")};
  s.assistant_messages = {older, newer};
  EXPECT_EQ(detail::ExtractLastResponse(&s), "older answer");
  // Exactly 200 bytes is still within the bound, so no ellipsis is added.
  s.assistant_messages[1].content.push_back(TextBlock(std::string(200, 'y')));
  EXPECT_EQ(detail::ExtractLastResponse(&s), std::string(200, 'y'));
  // Over 200 bytes: cut at 200 bytes, backing off to a character boundary.
  std::string korean;
  for (int i = 0; i < 70; ++i) korean += "가";  // 3 bytes each
  // 211 bytes in all. The x and 66 syllables take 1 + 198 = 199 bytes and the next syllable would
  // end at 202, so the cut falls back to 199.
  s.assistant_messages[1].content.back() = TextBlock("x" + korean);
  EXPECT_EQ(detail::ExtractLastResponse(&s), "x" + korean.substr(0, 198) + "…");

  std::optional<TurnSummary> none;
  EXPECT_FALSE(detail::MergeRetrySummary(none, none).has_value());
  // With only the retry's summary present, its two messages come through as they are.
  EXPECT_EQ(detail::MergeRetrySummary(none, s)->assistant_messages.size(), 2u);
}

}  // namespace
}  // namespace velmar::runtime
