/*
 * Runs both tools through their rows against the fixture's store and supervisor and compares whole
 * answers, so a changed key order or wording fails. The listing test checks which fields and
 * agents appear; the status test follows one agent from idle to busy while a turn is held open on
 * a second thread.
 */
#include "tools/org/agent_listing_tools.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "tools/org_tools_test_fixture.h"

namespace velmar::tools {
namespace {

using base::Context;
using testing::OrgToolsTest;

class AgentListingToolsTest : public OrgToolsTest {
 protected:
  // Passing false builds the rows without a supervisor, for the answer given when none is
  // connected.
  std::vector<ToolRow> Rows(bool with_supervisor = true) {
    return AgentListingToolRows({.agents = agents_.get(), .supervisor = with_supervisor ? &supervisor_ : nullptr});
  }
};

TEST_F(AgentListingToolsTest, EntriesKeepTheirKeyOrderAndLeaveOutWhatIsUnset) {
  // Has to run before the first Hire, while the store is still empty. The empty input also shows
  // that this tool accepts a call without a JSON object.
  EXPECT_EQ(Call(Rows(), "list_agents", ""), "[]");
  agents::Agent ceo = Hire("ceo");
  agents::Agent dev = Hire("developer", "dept-<1>");
  // Created at 00:00:01, so the exact time is 00:01:31.5 and the entry must show 00:01:31.
  dev.last_active_at = dev.created_at + int64_t{90'500'000'000};  // 90.5 s later: cut to the second
  ASSERT_FALSE(agents_->Update(dev));
  agents::Agent fired = Hire("cto", "", /*archived=*/true);
  const std::string ceo_entry =
      R"({"id":")" + ceo.id + R"(","name":"ceo","class":"ceo","created_at":"2026-01-01T00:00:00Z"})";
  const std::string dev_entry = R"({"id":")" + dev.id +
                                R"(","name":"developer","class":"developer","department_id":"dept-\u003c1\u003e",)"
                                R"("created_at":"2026-01-01T00:00:01Z","last_active_at":"2026-01-01T00:01:31Z"})";
  // Read back from the store, because the test doesn't fix the archiving time itself.
  const std::string fired_at = base::FormatRFC3339(*agents_->Load(fired.id)->archived_at);
  const std::string fired_entry = R"({"id":")" + fired.id + R"(","name":"cto","class":"cto","archived":true,)" +
                                  R"("archived_at":")" + fired_at + R"(","created_at":"2026-01-01T00:00:02Z"})";
  struct Case {
    const char* input;
    std::string want;
  };
  const Case cases[] = {
      {"", "[" + ceo_entry + "," + dev_entry + "]"},
      {"{}", "[" + ceo_entry + "," + dev_entry + "]"},
      {R"({"include_archived":false})", "[" + ceo_entry + "," + dev_entry + "]"},
      {R"({"include_archived":true})", "[" + ceo_entry + "," + dev_entry + "," + fired_entry + "]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(Rows(), "list_agents", c.input), c.want) << c.input;
  EXPECT_TRUE(Call(Rows(), "list_agents", "[]").starts_with("list_agents: invalid input: "));
  EXPECT_TRUE(Call(Rows(), "list_agents", R"({"include_archived":"yes"})").starts_with("list_agents: invalid input: "));
}

TEST_F(AgentListingToolsTest, StatusAnswersTheSupervisorsState) {
  agents::Agent dev = Hire("developer");
  std::shared_ptr<testing::ScriptedRunner> runner = Register(dev.id);
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {R"({"id":")" + dev.id + R"("})", "agent " + dev.id + ": idle"},
      {R"({"id":"ghost"})", "agent ghost: unknown"},
      {R"({"id":" ghost"})", "agent  ghost: unknown"},  // asked as sent
      {R"({"id":"  "})", "get_agent_status: id 필요"},
      {"{}", "get_agent_status: id 필요"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(Rows(), "get_agent_status", c.input), c.want) << c.input;
  // Unlike list_agents, this row sets no empty_input, and empty input is an error.
  EXPECT_TRUE(Call(Rows(), "get_agent_status", "").starts_with("get_agent_status: invalid input: "));
  EXPECT_EQ(Call(Rows(false), "get_agent_status", R"({"id":"x"})"), "agent x: unknown (supervisor 미연결)");

  // Hold must come before the turn starts, and WaitStarted before the question; otherwise the turn
  // could be over, or not yet begun, when the state is read.
  runner->Hold();
  std::thread turn([&] { (void)supervisor_.RunTurn(Context(), dev.id, "work"); });
  ASSERT_TRUE(runner->WaitStarted());
  EXPECT_EQ(Call(Rows(), "get_agent_status", R"({"id":")" + dev.id + R"("})"), "agent " + dev.id + ": busy");
  runner->Release();
  turn.join();
}

}  // namespace
}  // namespace velmar::tools
