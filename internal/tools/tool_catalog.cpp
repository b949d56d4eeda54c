/*
 * Lists the tools with their text, scope and availability, answers tool_help from that list, and
 * composes class prompts for new agents. Catalog builds a new list per call: the base tools first,
 * then kCatalogRows in table order, each description fetched from where the row's source says. A
 * text that is not found leaves an empty description rather than an error; CheckCatalog gathers
 * those gaps into one error naming where each text was expected. ComposeClassPrompt stands apart
 * and works on the class registry alone.
 */
#include "tools/tool_catalog.h"

#include <algorithm>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json.h"
#include "embedded/velmar_tools_catalog_texts.h"
#include "tools/control/control_tools.h"
#include "tools/files/default_tools.h"
#include "tools/tool_events.h"
#include "tools/tool_texts.h"

namespace velmar::tools {

namespace {

// Where a row's description comes from.
enum class CatalogSource {
  kOwnSpec,      // the tool's own description file, specs/<spec>.description.txt
  kCatalogText,  // an older, shorter text of the catalogue's own
  kControlTool,  // the control-plane tool of that name
};

// The views point at string literals, so the constexpr table owns no memory; Catalog copies name
// and scope into each entry. The spec field is read for kOwnSpec rows alone.
struct CatalogRowSpec {
  std::string_view name;
  std::string_view scope;
  CatalogSource source;
  std::string_view spec;  // the specs/ name when it differs from the row's name
};

// Scopes are labels: Catalog returns rows of every scope, and RunToolHelp sorts by them as plain
// strings.
constexpr std::string_view kCatalogAll = "all";
constexpr std::string_view kCatalogExec = "executive";
constexpr std::string_view kCatalogCEO = "ceo";
// Used both in the table and in Catalog's availability test, so the two cannot drift apart.
constexpr std::string_view kCatalogWebSearch = "WebSearch";

// Rows 8 to 82; rows 1 to 7 are the base tool set's, built at each call.
constexpr CatalogRowSpec kCatalogRows[] = {
    {"WebFetch", kCatalogAll, CatalogSource::kOwnSpec, "web_fetch"},
    {kCatalogWebSearch, kCatalogAll, CatalogSource::kOwnSpec, "web_search"},
    {"TodoWrite", kCatalogAll, CatalogSource::kOwnSpec, "todo_write"},
    {"update_instructions", kCatalogAll, CatalogSource::kOwnSpec, ""},
    {"read_instructions", kCatalogAll, CatalogSource::kOwnSpec, ""},
    {"revert_instructions", kCatalogAll, CatalogSource::kOwnSpec, ""},
    {"token_budget", kCatalogAll, CatalogSource::kOwnSpec, ""},
    {"get_working_state", kCatalogAll, CatalogSource::kOwnSpec, ""},
    {"update_working_state", kCatalogAll, CatalogSource::kOwnSpec, ""},
    {"tool_help", kCatalogAll, CatalogSource::kOwnSpec, ""},
    {"audit_log", kCatalogAll, CatalogSource::kOwnSpec, ""},
    {"search_knowledge", kCatalogAll, CatalogSource::kOwnSpec, ""},
    {"open_knowledge_doc", kCatalogAll, CatalogSource::kOwnSpec, ""},
    {"related_knowledge", kCatalogAll, CatalogSource::kOwnSpec, ""},
    {"inspect_knowledge", kCatalogAll, CatalogSource::kOwnSpec, ""},
    {"knowledge_status", kCatalogAll, CatalogSource::kOwnSpec, ""},
    {"remember_knowledge", kCatalogAll, CatalogSource::kOwnSpec, ""},
    {"rebuild_knowledge_graph", kCatalogExec, CatalogSource::kOwnSpec, ""},
    {"delete_knowledge", kCatalogAll, CatalogSource::kOwnSpec, ""},
    {"archive_knowledge", kCatalogAll, CatalogSource::kOwnSpec, ""},
    {"merge_knowledge", kCatalogAll, CatalogSource::kOwnSpec, ""},
    {"update_knowledge_metadata", kCatalogAll, CatalogSource::kOwnSpec, ""},
    {"create_scout_issue", kCatalogAll, CatalogSource::kCatalogText, ""},
    {"list_agents", kCatalogExec, CatalogSource::kOwnSpec, ""},
    {"dispatch_to_agent", kCatalogExec, CatalogSource::kOwnSpec, ""},
    {"delegate_task", kCatalogExec, CatalogSource::kOwnSpec, ""},
    {"review_worker_plan", kCatalogExec, CatalogSource::kOwnSpec, ""},
    {"submit_executive_meeting_report", kCatalogExec, CatalogSource::kOwnSpec, ""},
    {"create_issue", kCatalogExec, CatalogSource::kOwnSpec, ""},
    {"list_issues", kCatalogExec, CatalogSource::kCatalogText, ""},
    {"update_issue", kCatalogExec, CatalogSource::kCatalogText, ""},
    {"create_goal", kCatalogExec, CatalogSource::kOwnSpec, ""},
    {"list_goals", kCatalogExec, CatalogSource::kCatalogText, ""},
    {"update_goal", kCatalogExec, CatalogSource::kOwnSpec, ""},
    {"link_issue_to_goal", kCatalogExec, CatalogSource::kOwnSpec, ""},
    {"list_departments", kCatalogExec, CatalogSource::kOwnSpec, ""},
    {"create_agent_task", kCatalogExec, CatalogSource::kControlTool, ""},
    {"start_scout_task", kCatalogExec, CatalogSource::kControlTool, ""},
    {"start_scout_round", kCatalogExec, CatalogSource::kControlTool, ""},
    {"get_scout_automation_status", kCatalogExec, CatalogSource::kControlTool, ""},
    {"update_scout_automation_policy", kCatalogExec, CatalogSource::kControlTool, ""},
    {"dry_run_scout_automation", kCatalogExec, CatalogSource::kControlTool, ""},
    {"list_scout_automation_decisions", kCatalogExec, CatalogSource::kControlTool, ""},
    {"run_scout_automation_scheduled_dry_run", kCatalogExec, CatalogSource::kControlTool, ""},
    {"list_agent_tasks", kCatalogExec, CatalogSource::kControlTool, ""},
    {"get_agent_task", kCatalogExec, CatalogSource::kControlTool, ""},
    {"hire_agent", kCatalogCEO, CatalogSource::kOwnSpec, ""},
    {"fire_agent", kCatalogCEO, CatalogSource::kOwnSpec, ""},
    {"restore_agent", kCatalogCEO, CatalogSource::kOwnSpec, ""},
    {"update_agent", kCatalogCEO, CatalogSource::kOwnSpec, ""},
    {"create_department", kCatalogCEO, CatalogSource::kOwnSpec, ""},
    {"update_department", kCatalogCEO, CatalogSource::kOwnSpec, ""},
    {"delete_department", kCatalogCEO, CatalogSource::kOwnSpec, ""},
    {"team_create", kCatalogCEO, CatalogSource::kOwnSpec, ""},
    {"start_executive_meeting", kCatalogCEO, CatalogSource::kOwnSpec, ""},
    {"list_executive_meetings", kCatalogCEO, CatalogSource::kOwnSpec, ""},
    {"get_executive_meeting", kCatalogCEO, CatalogSource::kOwnSpec, ""},
    {"draft_executive_meeting_summary", kCatalogCEO, CatalogSource::kOwnSpec, ""},
    {"complete_executive_meeting", kCatalogCEO, CatalogSource::kOwnSpec, ""},
    {"create_pr_task", kCatalogCEO, CatalogSource::kControlTool, ""},
    {"run_pr_task_with_worker", kCatalogCEO, CatalogSource::kControlTool, ""},
    {"explain_task_schedule", kCatalogExec, CatalogSource::kControlTool, ""},
    {"list_task_locks", kCatalogExec, CatalogSource::kControlTool, ""},
    {"recheck_blocked_pr_tasks", kCatalogCEO, CatalogSource::kControlTool, ""},
    {"create_pr_task_record", kCatalogCEO, CatalogSource::kControlTool, ""},
    {"inspect_scheduler_status", kCatalogExec, CatalogSource::kControlTool, ""},
    {"list_pr_tasks", kCatalogExec, CatalogSource::kControlTool, ""},
    {"get_pr_task", kCatalogExec, CatalogSource::kControlTool, ""},
    {"run_agent_task", kCatalogCEO, CatalogSource::kControlTool, ""},
    {"update_agent_task_status", kCatalogCEO, CatalogSource::kControlTool, ""},
    {"update_pr_task_status", kCatalogCEO, CatalogSource::kControlTool, ""},
    {"run_pr_task_checks", kCatalogCEO, CatalogSource::kControlTool, ""},
    {"open_pr_for_task", kCatalogCEO, CatalogSource::kControlTool, ""},
    {"cleanup_pr_task", kCatalogCEO, CatalogSource::kControlTool, ""},
    {"request_plan_review", kCatalogAll, CatalogSource::kOwnSpec, ""},
};

// Says in Korean that the named environment variable is not set. The code here tests just whether
// the key handed to Catalog is empty; it does not read the environment.
constexpr std::string_view kCatalogNoSearchKey = "BRAVE_SEARCH_API_KEY 환경변수가 설정되지 않았습니다.";

// Drops at most one line feed, so "x\n\n" becomes "x\n". The result is a view into the embedded
// text, not a copy.
std::string_view CatalogTextWithoutLineFeed(std::string_view file) {
  if (!file.empty() && file.back() == '\n') file.remove_suffix(1);
  return file;
}

// Needs one branch for each kCatalogText row of the table. A row added without its branch gets an
// empty description, which CheckCatalog then reports.
std::string_view CatalogOwnText(std::string_view name) {
  if (name == "create_scout_issue") return CatalogTextWithoutLineFeed(embedded::CatalogCreateScoutIssue);
  if (name == "list_issues") return CatalogTextWithoutLineFeed(embedded::CatalogListIssues);
  if (name == "update_issue") return CatalogTextWithoutLineFeed(embedded::CatalogUpdateIssue);
  if (name == "list_goals") return CatalogTextWithoutLineFeed(embedded::CatalogListGoals);
  return {};
}

// Where a row's text is expected, for the start-up check.
std::string CatalogTextSource(const CatalogRowSpec& row) {
  // The WebFetch row has spec "web_fetch" and gives "specs/web_fetch.description.txt";
  // token_budget has none and gives "specs/token_budget.description.txt". The choice must match
  // the lookup in Catalog, or the error would point to the wrong file.
  switch (row.source) {
    case CatalogSource::kOwnSpec:
      return fmt::format("specs/{}.description.txt", row.spec.empty() ? row.name : row.spec);
    case CatalogSource::kCatalogText:
      return fmt::format("catalog_texts/{}.txt", row.name);
    case CatalogSource::kControlTool:
      return fmt::format("control_specs/{}.description.txt", row.name);
  }
  // Reached only by a value outside the three enumerators.
  return {};
}

}  // namespace

std::vector<CatalogEntry> Catalog(std::string_view web_search_key) {
  std::vector<CatalogEntry> out;
  // The 7 here is just a capacity hint, unlike the 7 in CheckCatalog, which must equal the number
  // of base tools.
  out.reserve(std::size(kCatalogRows) + 7);
  // The base tools are created merely to read their specs and are dropped after the loop. The spec
  // is a local copy, so moving its strings out does not touch the tool.
  for (const std::shared_ptr<runtime::Tool>& tool : Default(runtime::ModeDangerFullAccess, "")) {
    runtime::ToolSpec spec = tool->Spec();
    out.push_back({.name = std::move(spec.name), .description = std::move(spec.description), .scope = "all"});
  }
  // std::less<> lets find take the row's string_view directly, without building a std::string for
  // each lookup.
  std::map<std::string, std::string, std::less<>> control;
  // emplace keeps the first entry if a name occurs twice.
  for (MCPControlToolSpec& spec : VelmarMCPControlTools()) control.emplace(spec.name, std::move(spec.description));
  for (const CatalogRowSpec& row : kCatalogRows) {
    CatalogEntry entry{.name = std::string(row.name), .scope = std::string(row.scope)};
    switch (row.source) {
      case CatalogSource::kOwnSpec:
        entry.description = std::string(FindToolTexts(row.spec.empty() ? row.name : row.spec).description);
        break;
      case CatalogSource::kCatalogText:
        entry.description = std::string(CatalogOwnText(row.name));
        break;
      case CatalogSource::kControlTool:
        // A control tool that is not in the map leaves the description empty; the row is still
        // listed.
        if (auto it = control.find(row.name); it != control.end()) entry.description = it->second;
        break;
    }
    // The row stays in the list with its description; just its availability changes. Other rows
    // keep the default, available.
    if (row.name == kCatalogWebSearch && web_search_key.empty()) {
      entry.available = false;
      entry.reason = std::string(kCatalogNoSearchKey);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::string CatalogEntryJson(const CatalogEntry& entry) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("name").String(entry.name);
  w.Key("description").String(entry.description);
  w.Key("scope").String(entry.scope);
  w.Key("available").Bool(entry.available);
  // Tests the reason alone, not the available flag; entries from Catalog have a reason exactly
  // when they are unavailable.
  if (!entry.reason.empty()) w.Key("reason").String(entry.reason);
  w.EndObject();
  return ToolJsonText(w.str());
}

base::Error CheckCatalog() {
  // The key affects availability and reason but no description, so an empty one is enough for this
  // check.
  const std::vector<CatalogEntry> entries = Catalog("");
  std::vector<std::string> missing;
  // Entry i belongs to kCatalogRows[i - 7]: entry 7 is WebFetch at index 0, entry 81 is
  // request_plan_review at index 74. This holds only while Default returns exactly seven tools;
  // with another number the pairing shifts and the index can leave the table.
  for (size_t i = 7; i < entries.size(); ++i) {
    if (entries[i].description.empty()) {
      missing.push_back(fmt::format("{} ({})", base::Quote(entries[i].name), CatalogTextSource(kCatalogRows[i - 7])));
    }
  }
  // Base tools bring their own description, so there is no text path to name. The size test guards
  // against a list shorter than seven.
  for (size_t i = 0; i < 7 && i < entries.size(); ++i) {
    if (entries[i].description.empty()) missing.push_back(base::Quote(entries[i].name) + " (base tool)");
  }
  // An empty Error means success.
  if (missing.empty()) return {};
  std::string list;
  // The comma goes before every item but the first, so two gaps read as one list: "a"
  // (specs/a.description.txt), "b" (base tool).
  for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
  return base::Error::New("tools: catalog rows without a description: " + list);
}

namespace {

// With a tool_name it answers with that one row including its description; with an empty one it
// lists all rows without descriptions, which keeps the list short. The catalogue is built again
// for each call.
base::Result<std::string> RunToolHelp(const std::string& web_search_key, ToolCall& call) {
  std::string tool_name;
  VELMAR_RETURN_IF_ERROR(call.Fields().String("tool_name", &tool_name).Decoded());
  std::vector<CatalogEntry> entries = Catalog(web_search_key);
  if (!tool_name.empty()) {
    for (const CatalogEntry& e : entries) {
      // The match is exact and case-sensitive: "webfetch" does not find "WebFetch" and ends in the
      // error below.
      if (e.name != tool_name) continue;
      base::Json answer{
          {"available", e.available}, {"description", e.description}, {"name", e.name}, {"scope", e.scope}};
      if (!e.available && !e.reason.empty()) answer["reason"] = e.reason;
      return ToolJson(answer);
    }
    // The Korean part of the message tells the caller to leave tool_name empty to see the list.
    return base::Error::New("tool_help: " + base::Quote(tool_name) +
                            " not in catalog. tool_name 비우고 호출해서 목록 확인");
  }
  // Scopes compare as strings, giving "all", "ceo", "executive", which is not an order of rank.
  // Names compare by character code, so "WebFetch" comes before "audit_log". Sorting changes this
  // call's own list; Catalog's order stays fixed for others.
  std::stable_sort(entries.begin(), entries.end(), [](const CatalogEntry& a, const CatalogEntry& b) {
    return a.scope != b.scope ? a.scope < b.scope : a.name < b.name;
  });
  base::JsonWriter w;
  w.BeginObject();
  w.Key("count").Int(static_cast<int64_t>(entries.size()));
  w.Key("hint").String("tool_help(tool_name='...') 로 개별 도구의 description + schema 조회");
  w.Key("tools").BeginArray();
  for (const CatalogEntry& e : entries) {
    w.BeginObject();
    w.Key("name").String(e.name);
    w.Key("scope").String(e.scope);
    w.Key("available").Bool(e.available);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return ToolJsonText(w.str());
}

}  // namespace

// The handler owns the key, so the row does not depend on the caller's string. With kEmptyObject a
// call without any input counts as {} and gets the whole list.
ToolRow ToolHelpToolRow(std::string web_search_key) {
  return {.name = "tool_help",
          .capability = runtime::CapRead,
          .empty_input = EmptyInput::kEmptyObject,
          .handler = [key = std::move(web_search_key)](ToolCall& call) { return RunToolHelp(key, call); }};
}

base::Result<ClassPrompt> ComposeClassPrompt(const classes::Registry& registry, std::string_view role,
                                             std::string_view class_id, std::string_view system_prompt) {
  std::string cls(class_id);
  // The role is taken as the class only if the registry knows it. A free-form role therefore falls
  // through to the unchanged return below, and the unknown-class error can arise only from an
  // explicit class_id.
  if (cls.empty() && !role.empty() && registry.Lookup(role) != nullptr) cls = std::string(role);
  if (cls.empty()) return ClassPrompt{std::string(role), std::string(system_prompt)};
  const classes::CharacterClass* c = registry.Lookup(cls);
  // An unknown class_id fails even when the role names a known class; there is no fallback to the
  // role.
  if (c == nullptr) {
    std::string available = "[";
    bool first = true;
    for (const std::string& id : registry.IDs()) {
      if (!first) available += ' ';
      available += id;
      first = false;
    }
    available += ']';
    return base::Error::New("unknown class " + base::Quote(cls) + " (available: " + available + ")");
  }
  ClassPrompt out;
  // An explicit role wins over the class id: role "lead" with class "cto" keeps "lead" and renders
  // the prompt of "cto".
  out.role = role.empty() ? cls : std::string(role);
  out.system_prompt = registry.RenderSystemPromptWithCEO(*c, system_prompt, "");
  return out;
}

}  // namespace velmar::tools
