#include "tools/tool_catalog.h"

#include <gtest/gtest.h>

#include "agents/classes/classes_test_fixture.h"

namespace velmar::tools {
namespace {

const classes::Registry& CatalogRegistry() {
  static const std::unique_ptr<classes::Registry> registry = [] {
    std::unique_ptr<classes::Registry> r = classes::testing::FixtureRegistry();
    r->Register(classes::testing::MakeClass("developer", "개발자", "💻", classes::Tier::kWorker, "d"));
    r->Register(classes::testing::MakeClass("cto", "CTO", "🧭", classes::Tier::kExec, "c"));
    return r;
  }();
  return *registry;
}

TEST(ComposeClassPromptTest, RolesClassesAndUnknownClasses) {
  const classes::Registry& reg = CatalogRegistry();
  const classes::CharacterClass& cto = *reg.Lookup("cto");
  const classes::CharacterClass& dev = *reg.Lookup("developer");
  struct Case {
    const char* role;
    const char* class_id;
    std::string want_role;
    std::string want_prompt;
  };
  const Case cases[] = {
      {"cto", "", "cto", reg.RenderSystemPromptWithCEO(cto, "extra", "")},  // the role names a class
      {"writer", "", "writer", "extra"},                                    // no class: unchanged
      {"", "developer", "developer", reg.RenderSystemPromptWithCEO(dev, "extra", "")},
      {"lead", "developer", "lead", reg.RenderSystemPromptWithCEO(dev, "extra", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + "/" + c.class_id);
    auto got = ComposeClassPrompt(reg, c.role, c.class_id, "extra");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->role, c.want_role);
    EXPECT_EQ(got->system_prompt, c.want_prompt);
  }

  std::string ids;
  for (const std::string& id : reg.IDs()) ids += (ids.empty() ? "" : " ") + id;
  auto ghost = ComposeClassPrompt(reg, "", "ghost", "extra");
  ASSERT_FALSE(ghost.ok());
  EXPECT_EQ(ghost.error().Message(), "unknown class \"ghost\" (available: [" + ids + "])");
}

}  // namespace
}  // namespace velmar::tools
