/*
 * Joins a fixed table of tool names and capabilities with the embedded description and schema
 * texts, which are found by name. One path builds the list callers get and leaves the texts empty
 * where the lookup finds none. The other path walks the same join as a check, first from rows to
 * texts and then from texts back to rows, and returns the first mismatch as an error. Both cut the
 * texts with the same helper, so what is checked is what is handed out. All tables are constant
 * and neither path keeps state between calls.
 */
#include "tools/control/control_tools.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json_text.h"
#include "base/utf8.h"
#include "embedded/velmar_tools_control_texts.h"

namespace velmar::tools {

namespace {

// The name is also the key into the text index, so it must match the entry there byte for byte.
struct ControlToolRow {
  std::string_view name;
  runtime::Capability capability;
};

// The table's order is what tools/list shows; it never changes.
constexpr ControlToolRow kControlToolRows[] = {
    {"list_issues", runtime::CapRead},
    {"update_issue", runtime::CapWrite},
    {"dispatch_to_agent", runtime::CapExec},
    {"get_workflow", runtime::CapRead},
    {"list_workflows", runtime::CapRead},
    {"create_workflow", runtime::CapWrite},
    {"update_workflow", runtime::CapWrite},
    {"approve_workflow", runtime::CapWrite},
    {"reject_workflow", runtime::CapWrite},
    {"cancel_workflow", runtime::CapWrite},
    {"list_agents", runtime::CapRead},
    {"get_agent_status", runtime::CapRead},
    {"token_budget", runtime::CapRead},
    {"get_working_state", runtime::CapRead},
    {"update_working_state", runtime::CapWrite},
    {"create_issue", runtime::CapWrite},
    {"create_scout_issue", runtime::CapWrite},
    {"create_agent_task", runtime::CapWrite},
    {"start_scout_task", runtime::CapWrite},
    {"start_scout_round", runtime::CapWrite},
    {"get_scout_automation_status", runtime::CapRead},
    {"update_scout_automation_policy", runtime::CapWrite},
    {"dry_run_scout_automation", runtime::CapRead},
    {"list_scout_automation_decisions", runtime::CapRead},
    {"run_scout_automation_scheduled_dry_run", runtime::CapWrite},
    {"list_agent_tasks", runtime::CapRead},
    {"get_agent_task", runtime::CapRead},
    {"run_agent_task", runtime::CapWrite},
    {"update_agent_task_status", runtime::CapWrite},
    {"delete_issue", runtime::CapWrite},
    {"list_goals", runtime::CapRead},
    {"create_goal", runtime::CapWrite},
    {"update_goal", runtime::CapWrite},
    {"link_issue_to_goal", runtime::CapWrite},
    {"search_knowledge", runtime::CapRead},
    {"open_knowledge_doc", runtime::CapRead},
    {"knowledge_status", runtime::CapRead},
    {"remember_knowledge", runtime::CapWrite},
    {"rebuild_knowledge_graph", runtime::CapWrite},
    {"delete_knowledge", runtime::CapWrite},
    {"archive_knowledge", runtime::CapWrite},
    {"update_knowledge_metadata", runtime::CapWrite},
    {"list_executive_meetings", runtime::CapRead},
    {"get_executive_meeting", runtime::CapRead},
    {"delete_executive_meeting", runtime::CapWrite},
    {"create_pr_task", runtime::CapExec},
    {"run_pr_task_with_worker", runtime::CapExec},
    {"explain_task_schedule", runtime::CapRead},
    {"list_task_locks", runtime::CapRead},
    {"recheck_blocked_pr_tasks", runtime::CapWrite},
    {"inspect_scheduler_status", runtime::CapRead},
    {"create_pr_task_record", runtime::CapWrite},
    {"list_pr_tasks", runtime::CapRead},
    {"get_pr_task", runtime::CapRead},
    {"update_pr_task_status", runtime::CapWrite},
    {"run_pr_task_checks", runtime::CapExec},
    {"open_pr_for_task", runtime::CapExec},
    {"cleanup_pr_task", runtime::CapExec},
    {"write_file", runtime::CapWrite},
};

// Only the name is read by the build-time order check; the texts stay behind pointers and are read
// when a tool list is built or checked.
struct ControlTextFiles {
  std::string_view name;
  const std::string_view* description;
  const std::string_view* schema;
};

// Sorted by name (the generator sorts), for the binary search.
constexpr ControlTextFiles kControlTextFiles[] = {
#include "control_texts_index.inc"
};
// The binary search below would miss names in an unsorted index and report them as having no
// texts; this makes a wrong order fail the build instead.
static_assert(std::is_sorted(std::begin(kControlTextFiles), std::end(kControlTextFiles),
                             [](const ControlTextFiles& a, const ControlTextFiles& b) { return a.name < b.name; }));

// Cuts at most one line feed: "a\n\n" becomes "a\n", which the text check then refuses. The result
// is a view of the same bytes, not a copy, and the empty test comes first because back() needs at
// least one character.
std::string_view ControlTextWithoutLineFeed(std::string_view file) {
  if (!file.empty() && file.back() == '\n') file.remove_suffix(1);
  return file;
}

// Returns a pointer into the static index, or null for an unknown name.
const ControlTextFiles* FindControlTextFiles(std::string_view name) {
  const auto* end = std::end(kControlTextFiles);
  const auto* it = std::lower_bound(std::begin(kControlTextFiles), end, name,
                                    [](const ControlTextFiles& f, std::string_view n) { return f.name < n; });
  // lower_bound gives the first entry not less than the name, so an absent name lands on its
  // successor or on the end. With entries "a" and "c", a search for "b" stops at "c"; only the
  // comparison tells that from a hit.
  return it == end || it->name != name ? nullptr : it;
}

}  // namespace

std::vector<MCPControlToolSpec> VelmarMCPControlTools() {
  std::vector<MCPControlToolSpec> out;
  out.reserve(std::size(kControlToolRows));
  for (const ControlToolRow& row : kControlToolRows) {
    MCPControlToolSpec spec{std::string(row.name), "", "", row.capability};
    // A name without texts still gets its row, so positions do not shift; CheckControlToolTexts is
    // what reports the gap.
    if (const ControlTextFiles* files = FindControlTextFiles(row.name)) {
      spec.description = ControlTextWithoutLineFeed(*files->description);
      spec.input_schema = ControlTextWithoutLineFeed(*files->schema);
    }
    out.push_back(std::move(spec));
  }
  return out;
}

base::Error CheckControlToolTexts() {
  std::set<std::string_view> names;
  for (const ControlToolRow& row : kControlToolRows) {
    const std::string at = "tools: control tool " + base::Quote(row.name);
    // The set refuses a second insert of the same name. It is also kept for the last loop, which
    // needs the names of all rows.
    if (!names.insert(row.name).second) return base::Error::New(at + ": named twice");
    const ControlTextFiles* files = FindControlTextFiles(row.name);
    if (files == nullptr) return base::Error::New(at + ": control_specs/ has no texts for it");
    const std::string_view description = ControlTextWithoutLineFeed(*files->description);
    const std::string_view schema = ControlTextWithoutLineFeed(*files->schema);
    // Trimming can only shorten the text, so equal sizes mean there was no white space at either
    // end.
    if (description.empty() || !base::ValidUTF8(description) ||
        base::TrimSpace(description).size() != description.size()) {
      return base::Error::New(at + ": its description is empty, not UTF-8 or has white space around it");
    }
    // Text that does not parse returns from here with the row's name in the error. Otherwise the
    // schema must equal its own compact form: {"type": "object"} fails because of the space after
    // the colon, and [] fails the brace test although it is compact.
    const std::string compact = VELMAR_TRY_WRAP(base::CompactJson(schema), at + ": schema");
    if (compact.front() != '{' || compact != schema) {
      return base::Error::New(at + ": its schema is not one compactly written JSON object");
    }
  }
  // The other direction: a text left behind after its row was removed or renamed is an error too.
  // It runs only once every row has passed, so the set is complete here.
  for (const ControlTextFiles& files : kControlTextFiles) {
    if (names.count(files.name) == 0) {
      return base::Error::New(
          fmt::format("tools: control_specs/ holds texts of {}, which no control tool has", base::Quote(files.name)));
    }
  }
  return {};
}

}  // namespace velmar::tools
