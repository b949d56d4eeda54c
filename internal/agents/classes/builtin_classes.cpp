/*
 * Holds the table of built-in agent classes and turns it into registry entries. The table supplies
 * ids, labels, skills, tools and permissions, while descriptions and prompt templates come from
 * the loaded texts, joined to each row by its id. RegisterBuiltins takes those texts from the
 * registry itself, so the registry must already own them when it is called. The id lists are
 * written out separately from the table, so a new class has to be added in both places.
 */
#include "agents/classes/builtin_classes.h"

#include <array>
#include <string>

#include "agents/classes/registry.h"

namespace velmar::classes {
namespace {

// One built-in class; every one also has the baseline skill "ethos".
struct BuiltinRow {
  // Also the key into the texts, and what the start-up code looks up for "ceo" and
  // "velmar_master"; renaming either one there sends it to its fallback prompt.
  std::string id;
  std::string label;
  std::string emoji;
  Tier tier;
  // Empty for the top and exec tiers; each worker row names one.
  std::string department;
  std::vector<std::string> primary_skills;
  std::vector<std::string> secondary_skills;
  std::vector<std::string> default_tools;
  // "readonly" for qa_engineer, researcher and security_engineer, "workspace-write" for the other
  // rows.
  std::string permission_mode;
  std::vector<std::string> allowed_mcp_servers;
};

// Built once on the first call and then shared, so callers copy from the rows and must not expect
// to change them.
const std::vector<BuiltinRow>& BuiltinRows() {
  static const std::vector<BuiltinRow> rows = {
      {"ceo",
       "CEO",
       "\U0001F451" /* 👑 */,
       Tier::kTop,
       "",
       {"plan-ceo-review", "office-hours", "autoplan", "retro", "workflow-pull"},
       {},
       {"read_file", "glob_search", "grep_search", "list_agents", "hire_agent", "fire_agent", "hard_fire_agent",
        "restore_agent", "update_agent", "dispatch_to_agent", "list_departments", "create_department",
        "update_department", "delete_department", "team_create"},
       "workspace-write",
       {}},
      {"cfo",
       "CFO",
       "\U0001F4B0" /* 💰 */,
       Tier::kExec,
       "",
       {"exec-workflow"},
       {},
       {"read_file", "glob_search", "grep_search", "bash"},
       "workspace-write",
       {"notion", "gmail"}},
      {"cmo",
       "CMO",
       "\U0001F4CA" /* 📊 */,
       Tier::kExec,
       "",
       {"exec-workflow"},
       {},
       {"read_file", "glob_search", "grep_search"},
       "workspace-write",
       {"slack", "notion", "figma"}},
      {"coo",
       "COO",
       "\u2699" /* ⚙ */,
       Tier::kExec,
       "",
       {"exec-workflow"},
       {},
       {"read_file", "glob_search", "grep_search"},
       "workspace-write",
       {"slack", "notion", "gmail"}},
      {"cpo",
       "CPO",
       "\U0001F3AF" /* 🎯 */,
       Tier::kExec,
       "",
       {"exec-workflow"},
       {},
       {"read_file", "glob_search", "grep_search"},
       "workspace-write",
       {"notion", "github", "figma"}},
      {"cto",
       "CTO",
       "\U0001F3D7" /* 🏗 */,
       Tier::kExec,
       "",
       {"exec-workflow"},
       {},
       {"read_file", "glob_search", "grep_search"},
       "workspace-write",
       {"github", "playwright", "chrome-devtools"}},
      {"designer",
       "디자이너",
       "\U0001F3A8" /* 🎨 */,
       Tier::kWorker,
       "design",
       {"design-review"},
       {},
       {"read_file", "write_file", "edit_file", "glob_search", "grep_search"},
       "workspace-write",
       {"figma"}},
      {"developer",
       "개발자",
       "\U0001F6E0" /* 🛠 */,
       Tier::kWorker,
       "engineering",
       {"tdd", "verification", "executing-plans"},
       {"systematic-debugging"},
       {"bash", "read_file", "write_file", "edit_file", "glob_search", "grep_search"},
       "workspace-write",
       {"playwright", "chrome-devtools", "github"}},
      {"velmar_master",
       "벨마르 마스터",
       "\u2726" /* ✦ */,
       Tier::kTop,
       "",
       {"autoplan", "retro"},
       {},
       {"read_file", "glob_search", "grep_search"},
       "workspace-write",
       {"github", "playwright", "chrome-devtools"}},
      {"qa_engineer",
       "QA 엔지니어",
       "\U0001F9EA" /* 🧪 */,
       Tier::kWorker,
       "testing",
       {"qa-only"},
       {"systematic-debugging"},
       {"read_file", "glob_search", "grep_search", "bash"},
       "readonly",
       {"playwright", "cua", "chrome-devtools", "stubmcp"}},
      {"researcher",
       "리서처",
       "\U0001F50D" /* 🔍 */,
       Tier::kWorker,
       "product",
       {"brainstorming"},
       {"systematic-debugging"},
       {"read_file", "glob_search", "grep_search"},
       "readonly",
       {}},
      {"security_engineer",
       "보안 엔지니어",
       "\U0001F6E1" /* 🛡 */,
       Tier::kWorker,
       "engineering",
       {"cso"},
       {"systematic-debugging"},
       {"read_file", "glob_search", "grep_search"},
       "readonly",
       {"github"}},
  };
  return rows;
}

// Kept in the same order as the rows. The size is fixed by hand: a thirteenth id without raising
// it fails to compile, while raising it without adding an id leaves an empty one at the end.
constexpr std::array<std::string_view, 12> kBuiltinIDs = {
    "ceo",      "cfo",       "cmo",           "coo",         "cpo",        "cto",
    "designer", "developer", "velmar_master", "qa_engineer", "researcher", "security_engineer"};
// The top and exec classes; the five worker classes are left out, which makes seven of the twelve.
constexpr std::array<std::string_view, 7> kTemplateIDs = {"ceo", "cfo", "cmo", "coo", "cpo", "cto", "velmar_master"};

}  // namespace

// The span points into a constant array with static storage, so it stays valid for the whole run.
std::span<const std::string_view> BuiltinClassIDs() { return kBuiltinIDs; }

std::span<const std::string_view> BuiltinTemplateIDs() { return kTemplateIDs; }

// Returns fresh copies in table order, so a caller may move from them without harming the table.
std::vector<CharacterClass> BuiltinClasses(const ClassTexts& texts) {
  std::vector<CharacterClass> classes;
  for (const BuiltinRow& row : BuiltinRows()) {
    CharacterClass c;
    c.id = row.id;
    c.label = row.label;
    c.emoji = row.emoji;
    c.tier = row.tier;
    // A missing text is no error: the description stays at its default, and so does the template
    // below.
    if (auto it = texts.descriptions.find(row.id); it != texts.descriptions.end()) c.description = it->second;
    // Set here and not in the rows, so it adds to what a row lists: developer ends up with this
    // one, three primary skills and one secondary, five in all.
    c.baseline_skills = {"ethos"};
    c.primary_skills = row.primary_skills;
    c.secondary_skills = row.secondary_skills;
    c.department = row.department;
    if (auto it = texts.templates.find(row.id); it != texts.templates.end()) c.prompt_template = it->second;
    c.default_tools = row.default_tools;
    c.permission_mode = row.permission_mode;
    c.allowed_mcp_servers = row.allowed_mcp_servers;
    classes.push_back(std::move(c));
  }
  return classes;
}

void RegisterBuiltins(Registry& registry) {
  // The full list is built before the first Register call, so the texts are no longer being read
  // while the registry changes. Each element is a named reference, hence the explicit move.
  for (CharacterClass& c : BuiltinClasses(registry.texts())) registry.Register(std::move(c));
}

}  // namespace velmar::classes
