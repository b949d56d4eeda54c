/*
 * Finds a tool's embedded description and schema by name and checks that rows and texts fit
 * together. The lookup is a binary search over a constant table included from a generated index,
 * and it answers views into the embedded bytes without copying them. The checks build on one
 * another: one tool's texts, then a list of rows, then the rows of the whole package. That last
 * check also goes the other way, from the text files back to the rows, and ends with the
 * catalogue.
 */
#include "tools/tool_texts.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>
#include <string>

#include "base/format.h"
#include "base/json_text.h"
#include "base/utf8.h"
#include "embedded/velmar_tools_texts.h"
#include "tools/coordination/dispatch_tools.h"
#include "tools/coordination/meeting_tools.h"
#include "tools/coordination/plan_review_tools.h"
#include "tools/files/file_tools.h"
#include "tools/files/search_tools.h"
#include "tools/files/shell_tools.h"
#include "tools/issues/goal_tools.h"
#include "tools/issues/issue_tools.h"
#include "tools/issues/workflow_tools.h"
#include "tools/knowledge/knowledge_tools.h"
#include "tools/org/agent_listing_tools.h"
#include "tools/org/department_tools.h"
#include "tools/org/staff_tools.h"
#include "tools/self/budget_audit_tools.h"
#include "tools/self/instruction_tools.h"
#include "tools/self/working_state_tools.h"
#include "tools/tool_catalog.h"
#include "tools/tool_table.h"
#include "tools/web/web_tools.h"

namespace velmar::tools {

namespace {

// The files' bytes; null for a missing file. Pointers, so that the table is
// constant whatever the order in which the embedded texts are initialised.
struct ToolTextFiles {
  std::string_view name;
  const std::string_view* description;
  const std::string_view* schema;
};

// Sorted by name (the generator sorts), for the binary search.
constexpr ToolTextFiles kToolTextFiles[] = {
#include "tool_texts_index.inc"
};
// Evaluated by the compiler: an index out of order stops the build, where a binary search would
// otherwise miss names that are present.
static_assert(std::is_sorted(std::begin(kToolTextFiles), std::end(kToolTextFiles),
                             [](const ToolTextFiles& a, const ToolTextFiles& b) { return a.name < b.name; }));

// The file's one final line feed is the file's, not the text's.
std::string_view WithoutFinalLineFeed(std::string_view file) {
  // Takes off one line feed at most. A description ending in two keeps the second, which
  // CheckToolTexts then reports as white space. The empty test comes first because back() needs at
  // least one character.
  if (!file.empty() && file.back() == '\n') file.remove_suffix(1);
  return file;
}

// The name is tested first because the later messages quote it. Texts are looked up under
// SpecName(), so the row WebFetch is checked against the files of web_fetch.
base::Error CheckOneToolTexts(const ToolRow& row) {
  if (row.name.empty()) return base::Error::New("tools: a row has no name");
  if (!row.handler) return base::Error::New("tools: " + base::Quote(row.name) + " has no handler");
  return detail::CheckToolTexts(row.SpecName(), FindToolTexts(row.SpecName()));
}

}  // namespace

ToolTexts FindToolTexts(std::string_view name) {
  const auto* end = std::end(kToolTextFiles);
  const auto* it = std::lower_bound(std::begin(kToolTextFiles), end, name,
                                    [](const ToolTextFiles& files, std::string_view n) { return files.name < n; });
  // lower_bound stops at the first name not less than the one sought, which for an unknown name is
  // a neighbour or the end; hence both tests. An unknown name gives two empty views, the same as
  // missing files.
  if (it == end || it->name != name) return {};
  ToolTexts texts;
  if (it->description != nullptr) texts.description = WithoutFinalLineFeed(*it->description);
  if (it->schema != nullptr) texts.schema = WithoutFinalLineFeed(*it->schema);
  return texts;
}

// The order decides which fault is named when a text has several: the description comes before the
// schema, and emptiness before content.
base::Error detail::CheckToolTexts(std::string_view name, const ToolTexts& texts) {
  const std::string tool = "tools: " + base::Quote(name);
  const std::string description_file = fmt::format("specs/{}.description.txt", name);
  const std::string schema_file = fmt::format("specs/{}.schema.json", name);
  if (texts.description.empty()) {
    return base::Error::New(fmt::format("{}: {} is missing or empty", tool, description_file));
  }
  if (!base::ValidUTF8(texts.description)) {
    return base::Error::New(fmt::format("{}: {} is not valid UTF-8", tool, description_file));
  }
  if (base::TrimSpace(texts.description).size() != texts.description.size()) {
    return base::Error::New(fmt::format("{}: {} has white space around its text", tool, description_file));
  }
  if (texts.schema.empty()) return base::Error::New(fmt::format("{}: {} is missing or empty", tool, schema_file));
  const std::string schema_at = fmt::format("{}: {}", tool, schema_file);
  // Returns at once when the schema is not valid JSON, with the file named in front of the
  // parser's message. The lines below can therefore rely on a compacted value.
  const std::string compact = VELMAR_TRY_WRAP(base::CompactJson(texts.schema), schema_at);
  if (compact.front() != '{') return base::Error::New(schema_at + ": not a JSON object");
  // Compares byte for byte: {"type": "object"} compacts to {"type":"object"}, one blank shorter,
  // and is refused. A line feed left at the end fails here too.
  if (compact != texts.schema) {
    return base::Error::New(schema_at + ": not written compactly (it is sent to the model as it stands)");
  }
  return {};
}

// Stops at the first row at fault; an empty list passes.
base::Error CheckToolTexts(const std::vector<ToolRow>& rows) {
  for (const ToolRow& row : rows) VELMAR_RETURN_IF_ERROR(CheckOneToolTexts(row));
  return {};
}

base::Error CheckToolTexts() {
  // Every family of the package, built with no collaborators: only the rows
  // are looked at. A new family adds its rows here.
  std::vector<ToolRow> rows = ShellToolRows(runtime::ModeReadOnly, "");
  // family is a copy on purpose: the elements of an initializer list are const, so rows could not
  // be moved out of them directly.
  for (std::vector<ToolRow> family :
       {FileToolRows(), SearchToolRows(), IssueToolRows(), GoalToolRows(), WorkflowToolRows(), KnowledgeToolRows({}),
        DispatchToolRows(), PlanReviewToolRows(), MeetingToolRows(), WorkingStateToolRows({})}) {
    for (ToolRow& row : family) rows.push_back(std::move(row));
  }
  rows.push_back(TodoWriteToolRow({}));
  rows.push_back(TokenBudgetToolRow({}));
  rows.push_back(AuditLogToolRow({}));
  rows.push_back(WebFetchToolRow());
  for (ToolRow& row : InstructionToolRows({})) rows.push_back(std::move(row));
  rows.push_back(WebSearchToolRow({}));
  for (ToolRow& row : StaffToolRows()) rows.push_back(std::move(row));
  rows.push_back(HardFireAgentToolRow());
  for (ToolRow& row : AgentListingToolRows()) rows.push_back(std::move(row));
  for (ToolRow& row : DepartmentToolRows()) rows.push_back(std::move(row));
  rows.push_back(ToolHelpToolRow());
  VELMAR_RETURN_IF_ERROR(CheckToolTexts(rows));
  // Holds views into the strings of rows, so rows must not grow or change from here on.
  std::set<std::string_view> names;
  for (const ToolRow& row : rows) names.insert(row.SpecName());
  // The reverse direction: a text file left behind after its tool was removed or renamed is an
  // error as well.
  for (const ToolTextFiles& files : kToolTextFiles) {
    if (names.count(files.name) == 0) {
      return base::Error::New(
          fmt::format("tools: specs/ holds texts of {}, which no tool row has", base::Quote(files.name)));
    }
  }
  // The catalogue reads its rows' texts by name: each must exist.
  return CheckCatalog();
}

}  // namespace velmar::tools
