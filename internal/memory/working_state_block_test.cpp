/*
 * Stores real rows through the working-state store and compares the rendered block character by
 * character. The fixture fixes both the local time zone and each row's update time, so the
 * expected text can be written out in full. The tests cover which fields appear, both cuts, the
 * inputs that give an empty block and a store error that must come through.
 */
#include "memory/working_state_block.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "store/table_store_test_fixture.h"
#include "store/working_state_store.h"

namespace velmar::memory {
namespace {

const std::string kWorkingStateHead =
    "<working-state>\n"
    "Current operational state for this agent. Treat this as a concise status snapshot, not a new user request.\n";

// 2024-05-06T13:06:40.123456789Z: a fraction and a local zone far from UTC
// show that neither reaches the block.
constexpr int64_t kStateTime = 1715000800123456789;

// The state store works on the database that the base fixture opens, so the base SetUp has to run
// first.
class WorkingStateBlockTest : public store::TableStoreTest {
 protected:
  void SetUp() override {
    TableStoreTest::SetUp();
    states_ = std::make_unique<store::WorkingStateStore>(*db_);
    const char* tz = std::getenv("TZ");
    // Copied at once, because the setenv that follows may invalidate the pointer from getenv.
    saved_tz_ = tz ? tz : "";
    // Tells a TZ that was unset from one that was set to "", so that TearDown can restore either.
    had_tz_ = tz != nullptr;
    ::setenv("TZ", "Asia/Seoul", 1);
    ::tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      ::setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // Stores the state and pins its update time.
  void PutState(const store::WorkingStateUpdateOptions& opts, int64_t updated_at = kStateTime) {
    // A failed ASSERT leaves only this helper, not the calling test; the test is marked as failed
    // and goes on.
    ASSERT_TRUE(states_->Upsert(base::Context(), opts).ok());
    ASSERT_TRUE(db_->Exec(base::Context(), "UPDATE agent_working_states SET updated_at = ? WHERE agent_id = ?",
                          updated_at, opts.agent_id)
                    .ok());
  }
  std::string Render(const std::string& agent_id) {
    auto r = RenderWorkingStateForAgent(base::Context(), states_.get(), "ws", agent_id);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    // An empty text would look like "nothing to show", so a failure gives a text that no case
    // expects.
    return r.ok() ? *r : "<error>";
  }

  std::unique_ptr<store::WorkingStateStore> states_;

 private:
  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST_F(WorkingStateBlockTest, Blocks) {
  const std::string long_text(800, 'x');
  struct Case {
    std::string name;
    store::WorkingStateUpdateOptions opts;
    int64_t updated_at;
    std::string want;
  };
  // The rows share one database and one workspace, so each case has its own agent id to keep them
  // apart. The case with only blanks also has a valid update time, which must not be enough to
  // produce a block.
  const std::vector<Case> cases = {
      {"only next actions",
       {.agent_id = "a1", .next_actions = "ship it"},
       kStateTime,
       kWorkingStateHead + "next_actions: ship it\nupdated_at: 2024-05-06T13:06:40Z\n</working-state>"},
      {"every field, trimmed, in order, line breaks kept",
       {.agent_id = "a2",
        .current_goal = " goal ",
        .current_work = "work\nmore",
        .recent_decisions = "dec",
        .open_questions = "q?",
        .next_actions = "next"},
       kStateTime,
       kWorkingStateHead + "current_goal: goal\ncurrent_work: work\nmore\nrecent_decisions: dec\nopen_questions: q?\n"
                           "next_actions: next\nupdated_at: 2024-05-06T13:06:40Z\n</working-state>"},
      {"only blanks and a source", {.agent_id = "a3", .current_goal = " \n\t", .source = "tool"}, kStateTime, ""},
      {"a long field is cut to 700 characters",
       {.agent_id = "a4", .current_work = long_text},
       kStateTime,
       kWorkingStateHead + "current_work: " + std::string(700, 'x') +
           "...\nupdated_at: 2024-05-06T13:06:40Z\n</working-state>"},
      {"a zero time leaves out its line",
       {.agent_id = "a5", .current_goal = "g"},
       0,
       kWorkingStateHead + "current_goal: g\n</working-state>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::WorkingStateUpdateOptions opts = c.opts;
    // Filled in here for all cases, to match the workspace that Render asks for.
    opts.workspace_id = "ws";
    PutState(opts, c.updated_at);
    EXPECT_EQ(Render(c.opts.agent_id), c.want);
  }

  // No row: nothing, and no error.
  EXPECT_EQ(Render("nobody"), "");
}

TEST_F(WorkingStateBlockTest, TheWholeBlockIsCutTo3000CharactersAndStoreFailuresPassThrough) {
  // Exactly 700 characters, so the four fields that use it as it is are not cut and get no "...".
  const std::string field(700, 'y');
  PutState({.workspace_id = "ws",
            .agent_id = "a1",
            .current_goal = "한" + field,
            .current_work = field,
            .recent_decisions = field,
            .open_questions = field,
            .next_actions = field});
  const std::string block = Render("a1");
  // With "한" in front the goal has 701 characters, so one "y" goes and 699 remain. Counted in
  // bytes, the three-byte "한" would leave fewer.
  const std::string uncut = kWorkingStateHead + "current_goal: 한" + std::string(699, 'y') +
                            "...\ncurrent_work: " + field + "\nrecent_decisions: " + field +
                            "\nopen_questions: " + field + "\nnext_actions: " + field +
                            "\nupdated_at: 2024-05-06T13:06:40Z\n</working-state>";
  // The heading and the first four fields take 2992 characters, so the cut falls inside the label
  // of the fifth, right after "next_act". The closing tag goes with the rest.
  EXPECT_EQ(block, base::TruncateRunes(uncut, 3000) + "...");
  EXPECT_EQ(base::RuneCount(block), 3003u);
  EXPECT_EQ(block.find("</working-state>"), std::string::npos);

  // Nothing asked for: no store, no workspace, no agent.
  EXPECT_EQ(*RenderWorkingStateForAgent(base::Context(), nullptr, "ws", "a1"), "");
  EXPECT_EQ(*RenderWorkingStateForAgent(base::Context(), states_.get(), "", "a1"), "");
  EXPECT_EQ(*RenderWorkingStateForAgent(base::Context(), states_.get(), "ws", ""), "");

  // Makes the read fail for a reason other than a missing row. The error must keep the store's own
  // text, recognised here by the table name, instead of turning into an empty block.
  Sql("DROP TABLE agent_working_states");
  auto failed = RenderWorkingStateForAgent(base::Context(), states_.get(), "ws", "a1");
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().Is(store::kErrNoRows));
  EXPECT_NE(failed.error().Message().find("agent_working_states"), std::string::npos) << failed.error().Message();
}

}  // namespace
}  // namespace velmar::memory
