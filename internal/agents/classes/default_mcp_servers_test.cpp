/*
 * Checks the server lists derived from department and id with one table of cases, including their
 * order.
 */
#include "agents/classes/default_mcp_servers.h"

#include <gtest/gtest.h>

namespace velmar::classes {
namespace {

TEST(DefaultAllowedMCPServers, DepartmentThenKeywordRules) {
  using List = std::vector<std::string>;
  struct Case {
    const char* department;
    const char* id;
    std::optional<List> want;
  };
  // Order matters in the comparison: for "Scrum_PM_Coach" finance gives notion first, and the
  // scrum rule then adds only slack. In the "frontend_developer" row the keyword rule adds
  // nothing, as engineering already gave both of its servers.
  const Case cases[] = {
      {"engineering", "frontend_developer", List{"playwright", "chrome-devtools", "github"}},
      {"academic", "historian", std::nullopt},
      {"marketing", "content_creator", List{"slack", "notion"}},
      {"design", "ui_designer", List{"figma"}},
      {"academic", "guide_writer", List{"figma", "notion"}},  // "ui" inside "guide"
      {"unknown", "qa_web_sales", List{"playwright", "cua", "chrome-devtools", "slack", "gmail"}},
      {"testing", "api_tester", List{"playwright", "cua", "chrome-devtools"}},
      {"finance", "Scrum_PM_Coach", List{"notion", "slack"}},  // lower-cased before matching
      {"", "", std::nullopt},
      {"Engineering", "historian", std::nullopt},  // departments match exactly
  };
  // The department and id are printed on failure to tell the rows apart.
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultAllowedMCPServers(c.department, c.id), c.want) << c.department << " " << c.id;
  }
}

}  // namespace
}  // namespace velmar::classes
