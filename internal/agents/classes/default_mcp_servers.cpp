/*
 * Builds a server list in two passes over constant tables: first the row of the department, then
 * the keyword rules that match the id. Both passes append through the same helper, which drops
 * padding and repeats, so the order of the tables sets the order of the result. For "marketing"
 * and "visual_storyteller" the department gives slack and notion, and the "visual" keyword then
 * adds figma.
 */
#include "agents/classes/default_mcp_servers.h"

#include <algorithm>
#include <array>

#include "agents/classes/character_class.h"

namespace velmar::classes {
namespace {

// Rows pad their short lists with empty names, which appending skips.
using ServerList = std::array<std::string_view, 3>;

struct DepartmentServers {
  std::string_view department;
  ServerList servers;
};

// Keyed by exact department name; a department not listed has none.
constexpr std::array<DepartmentServers, 11> kDepartmentServers = {{
    {"engineering", {"playwright", "chrome-devtools", "github"}},
    {"testing", {"playwright", "cua", "chrome-devtools"}},
    {"design", {"figma"}},
    {"spatial-computing", {"figma"}},
    {"marketing", {"slack", "notion"}},
    {"sales", {"slack", "gmail"}},
    {"support", {"slack", "gmail"}},
    {"product", {"notion", "github"}},
    {"project-management", {"slack", "notion"}},
    {"strategy", {"notion"}},
    {"finance", {"notion"}},
}};

// Keywords match anywhere in the id, not just at word starts: "linux_admin" contains "ux" and so
// gets figma.
struct KeywordRule {
  std::array<std::string_view, 5> keywords;  // any one, as a substring of the lower-cased id
  ServerList servers;
};

// Applied in this order.
constexpr std::array<KeywordRule, 6> kKeywordRules = {{
    {{"qa", "test", "quality"}, {"playwright", "cua"}},
    {{"frontend", "browser", "web"}, {"playwright", "chrome-devtools"}},
    {{"design", "ux", "ui", "illustrat", "visual"}, {"figma"}},
    {{"content", "writer", "copy", "editor", "blog"}, {"notion"}},
    {{"scrum", "project_manager", "pm_"}, {"slack", "notion"}},
    {{"sales", "support", "customer"}, {"slack", "gmail"}},
}};

}  // namespace

std::optional<std::vector<std::string>> DefaultAllowedMCPServers(std::string_view department,
                                                                 std::string_view class_id) {
  std::vector<std::string> result;
  auto append = [&](const ServerList& servers) {
    for (std::string_view s : servers) {
      // The linear search for repeats is enough for lists this short and keeps the first position
      // of each name.
      if (s.empty() || std::find(result.begin(), result.end(), s) != result.end()) continue;
      result.emplace_back(s);
    }
  };
  for (const DepartmentServers& d : kDepartmentServers) {
    if (d.department == department) append(d.servers);
  }
  const std::string id = detail::LowerCaseID(class_id);
  // Matching does not stop at the first rule; several rules can add to one id.
  for (const KeywordRule& rule : kKeywordRules) {
    const bool match = std::any_of(rule.keywords.begin(), rule.keywords.end(),
                                   [&](std::string_view k) { return !k.empty() && id.find(k) != std::string::npos; });
    if (match) append(rule.servers);
  }
  // No match is reported as no list rather than as an empty list.
  if (result.empty()) return std::nullopt;
  return result;
}

}  // namespace velmar::classes
