/*
 * Pins the control tool table as callers see it: its size, order and capabilities, the shape of
 * each input schema and the wording of chosen descriptions. Each test builds its own list, so none
 * depends on another having run. Schemas are walked recursively by a helper that gathers rule
 * breaks as text with their path, so one run shows all the breaks of a tool at once. Some checks
 * reach a row by its index, so inserting or moving a row means updating those numbers along with
 * the table.
 */
#include "tools/control/control_tools.h"
#include "tools/tool_text_lint.h"

#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"

namespace velmar::tools {
namespace {

// The three class counts add up to the size, 23 + 30 + 6 = 59, so a new row changes the size, one
// class count and the position of every row after it.
TEST(ControlTools, FiftyNineRowsInTheirOrderWithTheirClasses) {
  // An error counts as true when it holds a failure, so false means the texts passed; the second
  // call only supplies the message.
  ASSERT_FALSE(CheckControlToolTexts()) << CheckControlToolTexts().Message();
  std::vector<MCPControlToolSpec> rows = VelmarMCPControlTools();
  // Fatal on purpose: the positions below index up to rows[58], which a shorter list does not
  // have.
  ASSERT_EQ(rows.size(), 59u);
  std::set<std::string> names;
  std::map<runtime::Capability, int> classes;
  for (const MCPControlToolSpec& row : rows) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    ++classes[row.capability];
  }
  EXPECT_EQ(classes[runtime::CapRead], 23);
  EXPECT_EQ(classes[runtime::CapWrite], 30);
  EXPECT_EQ(classes[runtime::CapExec], 6);
  // Positions (the # column counts from 1) and classes along the table.
  const std::vector<std::tuple<size_t, const char*, runtime::Capability>> spots = {
      {1, "list_issues", runtime::CapRead},           {3, "dispatch_to_agent", runtime::CapExec},
      {11, "list_agents", runtime::CapRead},          {16, "create_issue", runtime::CapWrite},
      {23, "dry_run_scout_automation", runtime::CapRead}, {25, "run_scout_automation_scheduled_dry_run", runtime::CapWrite},
      {30, "delete_issue", runtime::CapWrite},        {35, "search_knowledge", runtime::CapRead},
      {45, "delete_executive_meeting", runtime::CapWrite}, {46, "create_pr_task", runtime::CapExec},
      {48, "explain_task_schedule", runtime::CapRead}, {56, "run_pr_task_checks", runtime::CapExec},
      {58, "cleanup_pr_task", runtime::CapExec},      {59, "write_file", runtime::CapWrite},
  };
  for (const auto& [number, name, capability] : spots) {
    // The numbers count from 1, so number 59 reads rows[58].
    EXPECT_EQ(rows[number - 1].name, name) << "#" << number;
    EXPECT_EQ(rows[number - 1].capability, capability) << name;
  }
  // Each call builds a new list: a caller's change stays in its copy.
  rows[0].name = "changed";
  EXPECT_EQ(VelmarMCPControlTools()[0].name, "list_issues");
}

// Walks one schema node, collecting what breaks the rules: only the listed
// keywords, arrays of strings (topics holds objects), required keys that exist.
void CheckSchemaNode(const base::Json& node, const std::string& at, std::vector<std::string>& faults) {
  static const std::set<std::string> kKeywords = {"type", "properties", "required", "items", "enum", "description",
                                                  "default"};
  static const std::set<std::string> kTypes = {"string", "boolean", "integer", "number", "array", "object"};
  // Looks only at the node's own keys. The names under "properties" are one level deeper, so a
  // property may have any name without being taken for a keyword.
  for (const auto& [key, value] : node.items()) {
    if (kKeywords.count(key) == 0) faults.push_back(at + ": keyword " + key);
  }
  // A missing type reads as "", which is not in the list, so leaving the type out is reported like
  // a wrong one.
  const std::string type = node.value("type", "");
  if (kTypes.count(type) == 0) faults.push_back(at + ": type " + type);
  if (type == "array") {
    const base::Json items = node.value("items", base::Json());
    const std::string item_type = items.is_object() ? items.value("type", "") : "";
    // The path tells which array this is: one ending in ".topics" must hold objects, any other
    // strings. The size test comes first because a path shorter than 7 characters would make the
    // subtraction wrap around.
    const bool topics = at.size() >= 7 && at.compare(at.size() - 7, 7, ".topics") == 0;
    if (item_type != (topics ? "object" : "string")) faults.push_back(at + ": items " + item_type);
    // Items are nodes under the same rules; the "[]" in the path tells a fault in an item from one
    // in the array itself.
    if (items.is_object()) CheckSchemaNode(items, at + "[]", faults);
  }
  if (node.contains("properties")) {
    for (const auto& [name, property] : node["properties"].items()) CheckSchemaNode(property, at + "." + name, faults);
  }
  if (node.contains("required")) {
    // Without "properties" each required key is a fault, since nothing defines it.
    for (const base::Json& key : node["required"]) {
      if (!node.contains("properties") || !node["properties"].contains(key.get<std::string>())) {
        faults.push_back(at + ": required " + key.dump());
      }
    }
  }
  if (node.contains("enum") && type != "string") faults.push_back(at + ": enum on " + type);
}

// Parses each schema and applies the walk above, except to the tools that take no input.
TEST(ControlTools, SchemasUseOnlyTheListedKeywords) {
  // Tools without input have the empty object schema.
  const std::set<std::string> no_input = {"get_agent_status",  "get_working_state", "get_scout_automation_status",
                                          "list_goals",        "knowledge_status",  "rebuild_knowledge_graph",
                                          "list_task_locks",   "inspect_scheduler_status"};
  for (const MCPControlToolSpec& row : VelmarMCPControlTools()) {
    SCOPED_TRACE(row.name);
    const base::Json schema = base::Json::parse(row.input_schema);
    EXPECT_EQ(schema["type"], "object");
    if (no_input.count(row.name) != 0) {
      // Compared as text, not as parsed JSON: even an added empty "properties" object would fail.
      // The walk is skipped, as this one comparison already settles the whole schema.
      EXPECT_EQ(row.input_schema, R"({"type":"object"})");
      continue;
    }
    std::vector<std::string> faults;
    CheckSchemaNode(schema, row.name, faults);
    EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "; "));
  }
  // Index 17 is the 18th row, create_agent_task. JSON arrays compare in order, so reordering the
  // required keys or the modes fails here too.
  const base::Json create_task = base::Json::parse(VelmarMCPControlTools()[17].input_schema);
  EXPECT_EQ(create_task["required"], base::Json::parse(R"(["type","title","goal","reason"])"));
  EXPECT_EQ(create_task["properties"]["mode"]["enum"], base::Json::parse(R"(["read_only","write","qa","review"])"));
}

TEST(ControlTools, QuotedDescriptionsAreExactAndTwelveAreKorean) {
  // Whole texts, and the first lines of the longer English ones.
  const std::map<std::string, std::string> whole = {
      {"list_issues", "List velmar issues. Defaults to active workflow context when active_workflows_only is true."},
      {"dispatch_to_agent",
       "Send a turn to another velmar agent and return the response. Guarded by permission mode, cooldown, daily cap, "
       "and MCP recursion depth."},
      {"create_scout_issue",
       "Create a structured read-only scout finding as a velmar issue. Enforces reason/evidence/impact/recommendation "
       "fields and suppresses duplicate active titles."},
      {"delete_executive_meeting",
       "Delete an executive meeting record by meeting_id. Useful for cleaning dogfood meetings."},
      {"write_file", "Write a UTF-8 text file under VELMAR_WORKSPACE."},
  };
  const std::map<std::string, std::string> first_lines = {
      {"create_agent_task", "Create a generic Taskvane task record."},
      {"run_pr_task_checks", "Run Phase 3A safety checks for a worker PR task."},
      {"run_pr_task_with_worker",
       "Create or resume an isolated worker PR task, ask one agent to complete it, then re-run control-path checks."},
  };
  const std::set<std::string> korean = {
      "list_agents",       "token_budget",        "get_working_state", "update_working_state",
      "open_knowledge_doc", "knowledge_status",   "remember_knowledge", "delete_knowledge",
      "archive_knowledge", "update_knowledge_metadata", "list_executive_meetings", "get_executive_meeting"};
  for (const MCPControlToolSpec& row : VelmarMCPControlTools()) {
    SCOPED_TRACE(row.name);
    // Works both ways: the listed tools must contain Hangul and all others must not, so
    // translating a description means changing the set as well.
    EXPECT_EQ(lint::HasHangulSyllable(row.description), korean.count(row.name) == 1);
    if (auto it = whole.find(row.name); it != whole.end()) {
      EXPECT_EQ(row.description, it->second);
    }
    if (auto it = first_lines.find(row.name); it != first_lines.end()) {
      // Without a line feed, find gives npos and substr returns the whole text, so a one-line
      // description could pass this comparison; the next check demands that more text follows.
      EXPECT_EQ(row.description.substr(0, row.description.find('\n')), it->second);
      EXPECT_NE(row.description.find('\n'), std::string::npos);
    }
  }
  // Index 57 is the 58th row, cleanup_pr_task.
  const base::Json cleanup = base::Json::parse(VelmarMCPControlTools()[57].input_schema);
  EXPECT_EQ(cleanup["properties"]["delete_remote_branch"]["description"],
            "Delete origin/<branch> after local cleanup. Defaults to true.");
}

}  // namespace
}  // namespace velmar::tools
