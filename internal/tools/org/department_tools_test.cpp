/*
 * Tests the department tools through their rows, as a caller would, against department and agent
 * stores in a temporary workspace. Each test sends JSON input to a tool by name, then compares the
 * answer text, the stored records and the number of logged events. Key order is checked on the raw
 * answer, because parsing it loses the order. Failures inside a successful call get as much
 * attention as outright refusals.
 */
#include "tools/org/department_tools.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "departments/department_store.h"
#include "teams/templates.h"
#include "tools/org/staff_tools_test_fixture.h"

namespace velmar::tools {
namespace {

using testing::StaffRegistry;
using testing::StaffToolsFixture;

// Adds a department store and a template loader to the staff fixture, which supplies the agents,
// the supervisor, the runtime factory and the calling agent ceo_.
class DepartmentToolsTest : public StaffToolsFixture {
 protected:
  // The base SetUp runs first because the department store is placed in the workspace it prepares.
  // Nothing is written to home_, so the "dev" template used below does not come from a file these
  // tests provide.
  void SetUp() override {
    StaffToolsFixture::SetUp();
    departments_ = std::move(*departments::NewStore(departments::Dir(workspace_.path())));
    templates_ = teams::NewLoader(teams::DefaultTemplatesPath(home_.path()));
  }

  // The rows are built anew for each call because they capture raw pointers. A test that replaces
  // templates_ therefore has its new loader used by the next Run.
  std::vector<ToolRow> Rows() {
    return DepartmentToolRows({.caller_id = ceo_.id,
                               .departments = departments_.get(),
                               .agents = agents_.get(),
                               .supervisor = &supervisor_,
                               .bus = Bus(),
                               .factory = factory_.Factory(),
                               .templates = templates_.get(),
                               .classes = &StaffRegistry()});
  }
  std::string Run(const std::string& tool, const std::string& input) { return Call(Rows(), tool, input); }

  // Declared before the loader, so the directory is destroyed after it.
  testsupport::TempDir home_;
  std::unique_ptr<departments::Store> departments_;
  std::unique_ptr<teams::Loader> templates_;
};

// The input names the lead twice, once as lead and once as member, and adds an unknown id and an
// empty one.
TEST_F(DepartmentToolsTest, CreatePlacesMembersAndTheLeadOnce) {
  agents::Agent lead = Hire("cto");
  agents::Agent dev = Hire("developer");
  const std::string answer =
      Run("create_department", R"({"name":"개발팀","icon":"💻","lead_agent_id":")" + lead.id + R"(","member_ids":[")" +
                                   lead.id + R"(",")" + dev.id + R"(","ghost",""]})");
  base::Json j = Parse(answer);
  // These keys are in sorted order, not in the order the handler adds them, because the answer is
  // built as base::Json.
  EXPECT_EQ(KeysInOrder(answer),
            (std::vector<std::string>{"department_id", "members_assigned", "members_failed", "name", "status"}));
  const std::string dept = j["department_id"];
  EXPECT_EQ(j["members_assigned"], (base::Json{lead.id, dev.id}));
  // The empty id is dropped silently; only "ghost" is reported, with the store's own error after
  // the id.
  EXPECT_EQ(j["members_failed"], (base::Json{"ghost: agents: agent not found"}));
  EXPECT_EQ(agents_->Load(lead.id)->department_id, dept);
  EXPECT_EQ(agents_->Load(dev.id)->department_id, dept);
  EXPECT_EQ(departments_->Load(dept)->lead_agent_id, lead.id);
  // One event for the call, even though a placement failed.
  EXPECT_EQ(LoggedFor("department.created", ceo_.id, ceo_.id), 1);

  // With no members and no lead, the pushed lead id is empty and nothing is left to place.
  base::Json none = Parse(Run("create_department", R"({"name":"빈 부서"})"));
  EXPECT_TRUE(none["members_assigned"].is_null());
  EXPECT_FALSE(none.contains("members_failed"));

  // A null want means that only the prefix of the error is checked, since the rest is the
  // decoder's own wording.
  struct Case {
    const char* input;
    const char* want;
  };
  const Case cases[] = {
      {"{}", "create_department: name is required"},
      {R"({"name":"x","member_ids":"a"})", nullptr},  // a decoding failure
  };
  for (const Case& c : cases) {
    const std::string got = Run("create_department", c.input);
    if (c.want != nullptr)
      EXPECT_EQ(got, c.want);
    else
      EXPECT_TRUE(got.starts_with("create_department: invalid input: ")) << got;
  }
  // Default options have no department store, and that is reported before the input is considered.
  EXPECT_EQ(Call(DepartmentToolRows(), "create_department", R"({"name":"x"})"),
            "create_department: department store unavailable");
}

// Follows department A through listing, two updates and deletion, with B beside it to show that it
// is left alone.
TEST_F(DepartmentToolsTest, ListUpdateAndDelete) {
  // No agent "l1" exists: the lead is stored as a plain id, and the member count comes from the
  // agents' own department_id.
  departments::Department a = *departments_->Create({.name = "A", .description = "설명", .lead_agent_id = "l1"});
  departments::Department b = *departments_->Create({.name = "B"});
  Hire("developer", a.id);
  Hire("developer", a.id, /*archived=*/true);  // not counted
  // The input is not even JSON; the call succeeds because the row is marked as never reading it.
  const std::string listed = Run("list_departments", "ignored, never read");
  base::Json l = Parse(listed);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["member_count"], 1);
  EXPECT_EQ(l[1]["member_count"], 0);
  // The entries are cut from the raw text, since the key order written by JsonWriter is part of
  // what is checked.
  const std::vector<std::string_view> entries = *base::RawArrayElements(listed);
  EXPECT_EQ(KeysInOrder(std::string(entries[0])),
            (std::vector<std::string>{"id", "name", "description", "lead_agent_id", "member_count", "created_at"}));
  // B has no description, lead or icon, so those keys are missing rather than empty.
  EXPECT_EQ(KeysInOrder(std::string(entries[1])),
            (std::vector<std::string>{"id", "name", "member_count", "created_at"}));

  // An absent key keeps the field; "" clears the lead.
  EXPECT_EQ(Parse(Run("update_department", R"({"department_id":")" + a.id + R"(","name":"A2"})")),
            (base::Json{{"department_id", a.id}, {"name", "A2"}, {"status", "updated"}}));
  EXPECT_EQ(departments_->Load(a.id)->lead_agent_id, "l1");
  EXPECT_EQ(departments_->Load(a.id)->description, "설명");
  Run("update_department", R"({"department_id":")" + a.id + R"(","lead_agent_id":""})");
  EXPECT_EQ(departments_->Load(a.id)->lead_agent_id, "");
  EXPECT_EQ(Run("update_department", R"({"department_id":"nope","name":"x"})"),
            "update_department: department not found: nope");
  EXPECT_EQ(Run("update_department", "{}"), "update_department: department_id is required");
  // Two updates succeeded; the unknown id and the missing id published nothing.
  EXPECT_EQ(LoggedFor("department.updated", ceo_.id, ceo_.id), 2);

  // Deleting demotes the archived member too.
  EXPECT_EQ(Parse(Run("delete_department", R"({"department_id":")" + a.id + R"("})")),
            (base::Json{{"department_id", a.id}, {"members_demoted", 2}, {"status", "deleted"}}));
  // ListAll includes the archived agent, which List would leave out.
  const std::vector<agents::Agent> all = *agents_->ListAll();
  for (const agents::Agent& agent : all) EXPECT_EQ(agent.department_id, "") << agent.id;
  // The second delete finds no record, so it is refused, and the event count below stays at 1.
  EXPECT_EQ(Run("delete_department", R"({"department_id":")" + a.id + R"("})"),
            "delete_department: department not found: " + a.id);
  EXPECT_EQ(Run("delete_department", R"({"department_id":"../x"})"), "delete_department: department not found: ../x");
  EXPECT_EQ(LoggedFor("department.deleted", ceo_.id, ceo_.id), 1);
  EXPECT_TRUE(departments_->Load(b.id).ok());
}

// The blanks around the name and the template id check the trimming. With no description or icon
// in the input, both must come from the template.
TEST_F(DepartmentToolsTest, TeamCreateHiresTheTemplatesMembers) {
  const std::string answer = Run("team_create", R"({"name":"  제품 개발팀 ","template":" dev "})");
  base::Json j = Parse(answer);
  EXPECT_EQ(KeysInOrder(answer),
            (std::vector<std::string>{"department_id", "name", "template", "hired_members", "status"}));
  EXPECT_EQ(j["name"], "제품 개발팀");
  EXPECT_EQ(j["template"], "dev");
  ASSERT_EQ(j["hired_members"].size(), 4u);
  const std::string dept = j["department_id"];
  const teams::Template dev_template = *templates_->Lookup("dev");
  EXPECT_EQ(departments_->Load(dept)->icon, dev_template.icon);
  EXPECT_EQ(departments_->Load(dept)->description, dev_template.description);

  // Keyed by name because the new ids are not known in advance; the count check in the loop shows
  // that each template member was hired.
  std::map<std::string, agents::Agent> by_name;
  const std::vector<agents::Agent> active = *agents_->List();
  for (const agents::Agent& a : active) by_name[a.name] = a;
  const classes::CharacterClass& developer = *StaffRegistry().Lookup("developer");
  const classes::CharacterClass& qa = *StaffRegistry().Lookup("qa_engineer");
  for (const teams::Member& m : dev_template.members) {
    SCOPED_TRACE(m.name);
    ASSERT_EQ(by_name.count(m.name), 1u);
    const agents::Agent& a = by_name[m.name];
    EXPECT_EQ(a.department_id, dept);
    EXPECT_EQ(a.parent_id, ceo_.id);
    // An idle state shows that the agent was registered with the supervisor, not just stored.
    EXPECT_EQ(State(a.id), "idle");
    EXPECT_FALSE(base::FileExists(agents::AgentsDir(workspace_.path()) + "/" + a.id));  // no instruction files
  }
  EXPECT_EQ(by_name["백엔드"].class_id, "developer");
  // This member has only a role, yet the role matches a class, so its prompt is rendered through
  // that class.
  EXPECT_EQ(by_name["백엔드"].system_prompt,
            StaffRegistry().RenderSystemPromptWithCEO(developer, dev_template.members[0].system_prompt, ""));
  EXPECT_TRUE(by_name["백엔드"].allowed_mcp_servers.empty());  // a role alone brings no servers
  EXPECT_EQ(by_name["QA"].class_id, "qa_engineer");
  EXPECT_EQ(by_name["QA"].allowed_mcp_servers, qa.allowed_mcp_servers);
  EXPECT_EQ(by_name["DevOps"].class_id, "devops");  // no such class: the role as given
  // With no matching class there is nothing to render, so the template's prompt is stored
  // unchanged.
  EXPECT_EQ(by_name["DevOps"].system_prompt, dev_template.members[3].system_prompt);
  EXPECT_EQ(LoggedFor("agent.hired", ceo_.id, ceo_.id), 4);
  EXPECT_EQ(LoggedFor("department.created", ceo_.id, ceo_.id), 1);
}

// Covers refusals that create nothing, a team without a template, and a template whose two members
// fail at different stages.
TEST_F(DepartmentToolsTest, TeamCreateRefusalsNotesAndFailedMembers) {
  EXPECT_EQ(Run("team_create", R"({"name":"x","template":"ghost"})"),
            "team_create: template \"ghost\" not found. 사용 가능한 템플릿: content, dev, marketing");
  EXPECT_TRUE(departments_->List()->empty());  // nothing made
  EXPECT_EQ(Run("team_create", R"({"name":"  "})"), "team_create: name is required");
  // Only the department store is given here; a missing agent store or supervisor is enough for a
  // refusal.
  EXPECT_EQ(Call(DepartmentToolRows({.departments = departments_.get()}), "team_create", R"({"name":"x"})"),
            "team_create: department store / agent store / supervisor unavailable");

  // Without a template the caller's own icon is kept, and the note is the only sign that nobody
  // was hired.
  base::Json empty = Parse(Run("team_create", R"({"name":"빈 팀","icon":"🧪"})"));
  EXPECT_EQ(empty["note"], "템플릿이 지정되지 않았거나 빈 템플릿입니다. hire_agent로 멤버를 따로 채용하세요.");
  EXPECT_FALSE(empty.contains("template"));
  EXPECT_FALSE(empty.contains("hired_members"));
  EXPECT_EQ(departments_->Load(empty["department_id"].get<std::string>())->icon, "🧪");

  // A member of an unknown class is skipped; a refused registration still hires.
  ASSERT_FALSE(base::WriteFileAtomic(templates_->path(), R"([{"id":"mixed","name":"혼합","members":[
    {"name":"유령","role":"x","class":"ghost","system_prompt":""},
    {"name":"개발","role":"developer","system_prompt":"p"}]}])"));
  templates_ = teams::NewLoader(templates_->path());  // a loader answers from what it loaded first
  // Makes building a runtime fail, so the second member gets a stored record but is not
  // registered.
  factory_.Refuse("busy");
  base::Json mixed = Parse(Run("team_create", R"({"name":"혼합팀","template":"mixed"})"));
  // Two members, one hire: the unknown class stops the first before a record exists, while the
  // second is refused only after its record was created.
  ASSERT_EQ(mixed["hired_members"].size(), 1u);
  const std::string hired_id = mixed["hired_members"][0]["agent_id"];
  const std::string note = mixed["note"];
  // Checked from both ends because the list of available classes in the middle depends on the
  // registry. The "; " at the start of the second check is the separator between the two failures.
  EXPECT_TRUE(note.starts_with("일부 멤버 채용 중 문제 발생: 유령: unknown class \"ghost\" (available: [")) << note;
  EXPECT_TRUE(note.ends_with("; 개발 (id=" + hired_id + "): supervisor rejected: build runtime: busy")) << note;
}

}  // namespace
}  // namespace velmar::tools
