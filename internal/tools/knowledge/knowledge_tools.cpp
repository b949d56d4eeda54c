// The knowledge family's rows; texts in specs/<name>.*.
#include "tools/knowledge/knowledge_tools.h"

#include "base/json.h"
#include "tools/knowledge/knowledge_tool_parts.h"

namespace velmar::tools {

namespace detail {

// Gives the first failed check as an error that starts with the tool's name, or a default Error
// when both pass. A handler has to run it before it uses scope.pages, which may be null. With both
// missing, the store is the one reported.
base::Error KnowledgeHead(std::string_view tool, const KnowledgeScope& scope) {
  if (scope.pages == nullptr) return base::Error::New(std::string(tool) + ": brain page store is not initialised");
  if (scope.workspace_id.empty()) return base::Error::New(std::string(tool) + ": workspace is not configured");
  return {};
}

// Escaping the finished text cannot harm its structure, because JSON has <, > and & only inside
// strings.
std::string KnowledgeResult(const base::JsonWriter& w) { return base::EscapeHTMLInJSON(w.str()); }

// Writes one whole array value, so inside an object the caller writes the key first. An empty list
// gives an empty array, not null.
void WriteKnowledgeStrings(base::JsonWriter& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const std::string& item : items) w.String(item);
  w.EndArray();
}

// "merge_knowledge" with agent "cto-1" gives "merge_knowledge:cto-1"; without an agent the colon
// is left out too.
std::string KnowledgeSourceLabel(std::string_view tool, std::string_view agent_id) {
  std::string label(tool);
  if (!agent_id.empty()) label += ":" + std::string(agent_id);
  return label;
}

namespace {

// Numbers as Go writes them (5, not 5.0); keys in the order the value holds them.
void WriteKnowledgeValue(base::JsonWriter& w, const base::OrderedJson& v) {
  // Each case writes exactly one value, which keeps keys and values paired as the function calls
  // itself for nested objects and arrays.
  switch (v.type()) {
    case base::OrderedJson::value_t::object:
      w.BeginObject();
      for (const auto& [key, item] : v.items()) {
        w.Key(key);
        WriteKnowledgeValue(w, item);
      }
      w.EndObject();
      return;
    case base::OrderedJson::value_t::array:
      w.BeginArray();
      for (const base::OrderedJson& item : v) WriteKnowledgeValue(w, item);
      w.EndArray();
      return;
    case base::OrderedJson::value_t::number_float:
      w.Double(v.get<double>());
      return;
    case base::OrderedJson::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return;
    // Integers, booleans and null end up here; only floats need the number form described above.
    default:
      w.Value(v);
      return;
  }
}

}  // namespace

// The common path of both graph tools: call the function, turn its value into JSON text, and put
// the tool's name on whatever fails. The missing text completes the error for an unset function.
base::Result<std::string> RunKnowledgeFunction(
    std::string_view tool, std::string_view missing,
    const std::function<base::Result<base::OrderedJson>(const base::Context&)>& fn, const base::Context& ctx) {
  // Calling an empty std::function throws, so an unset one becomes an ordinary error such as
  // "knowledge_status: status reader is not configured".
  if (!fn) return base::Error::New(std::string(tool) + ": " + std::string(missing));
  base::Result<base::OrderedJson> value = fn(ctx);
  // Only the error reaches the agent, never a partial record beside it.
  if (!value.ok()) return base::Error::Wrap(tool, value.error());
  // A result can be without an error and still hold no value; the dereference below relies on this
  // check.
  if (!value.has_value()) return base::Error::New(std::string(tool) + ": encode response: no value");
  base::JsonWriter w;
  WriteKnowledgeValue(w, *value);
  return KnowledgeResult(w);
}

}  // namespace detail

namespace {

using detail::KnowledgeScope;

// Joins a row's name and capability to its handler. The lambda owns its copy of the scope and
// passes it on as const, so repeated calls see the same strings, but the store inside is only a
// borrowed pointer.
ToolRow KnowledgePagesRow(std::string name, runtime::Capability capability, KnowledgeScope scope,
                          base::Result<std::string> (*run)(ToolCall&, const KnowledgeScope&)) {
  return {.name = std::move(name),
          .capability = capability,
          .empty_input = EmptyInput::kEmptyObject,
          .handler = [scope = std::move(scope), run](ToolCall& call) { return run(call, scope); }};
}

// Leaving out the class gives an empty one, which under CanModifyKnowledge allows changes to the
// agent's own pages only.
KnowledgeScope KnowledgeScopeOf(store::BrainPageStore* pages, std::string workspace_id, std::string agent_id,
                                std::string agent_class = "") {
  // The values are matched to KnowledgeScope's fields by position. Three of them are strings, so a
  // changed field order would still compile and mix them up.
  return {pages, std::move(workspace_id), std::move(agent_id), std::move(agent_class)};
}

ToolRow SearchKnowledgeRow(KnowledgeScope scope) {
  return KnowledgePagesRow("search_knowledge", runtime::CapRead, std::move(scope), detail::RunSearchKnowledge);
}
ToolRow OpenKnowledgeDocRow(KnowledgeScope scope) {
  return KnowledgePagesRow("open_knowledge_doc", runtime::CapRead, std::move(scope), detail::RunOpenKnowledgeDoc);
}
ToolRow RelatedKnowledgeRow(KnowledgeScope scope) {
  return KnowledgePagesRow("related_knowledge", runtime::CapRead, std::move(scope), detail::RunRelatedKnowledge);
}
ToolRow InspectKnowledgeRow(KnowledgeScope scope) {
  return KnowledgePagesRow("inspect_knowledge", runtime::CapRead, std::move(scope), detail::RunInspectKnowledge);
}
// A write tool, yet KnowledgeToolRows and NewRememberKnowledge both build it without an agent
// class, unlike the other four that write pages.
ToolRow RememberKnowledgeRow(KnowledgeScope scope) {
  return KnowledgePagesRow("remember_knowledge", runtime::CapWrite, std::move(scope), detail::RunRememberKnowledge);
}
ToolRow DeleteKnowledgeRow(KnowledgeScope scope) {
  return KnowledgePagesRow("delete_knowledge", runtime::CapWrite, std::move(scope), detail::RunDeleteKnowledge);
}
ToolRow ArchiveKnowledgeRow(KnowledgeScope scope) {
  return KnowledgePagesRow("archive_knowledge", runtime::CapWrite, std::move(scope), detail::RunArchiveKnowledge);
}
ToolRow MergeKnowledgeRow(KnowledgeScope scope) {
  return KnowledgePagesRow("merge_knowledge", runtime::CapWrite, std::move(scope), detail::RunMergeKnowledge);
}
ToolRow UpdateKnowledgeMetadataRow(KnowledgeScope scope) {
  return KnowledgePagesRow("update_knowledge_metadata", runtime::CapWrite, std::move(scope),
                           detail::RunUpdateKnowledgeMetadata);
}

// The graph tools take no input: whatever was sent is never read.
ToolRow KnowledgeStatusRow(KnowledgeStatusReader read) {
  // The row is made even when the reader is unset; the refusal comes when the tool is called. The
  // handler keeps its own copy of the function, and the call's context goes through to it.
  return {.name = "knowledge_status",
          .capability = runtime::CapRead,
          .empty_input = EmptyInput::kNeverRead,
          .handler = [read = std::move(read)](ToolCall& call) {
            return detail::RunKnowledgeFunction("knowledge_status", "status reader is not configured", read,
                                                call.ctx());
          }};
}
ToolRow RebuildKnowledgeGraphRow(KnowledgeGraphRebuilder rebuild) {
  // Same path as the status row, but marked as a write.
  return {.name = "rebuild_knowledge_graph",
          .capability = runtime::CapWrite,
          .empty_input = EmptyInput::kNeverRead,
          .handler = [rebuild = std::move(rebuild)](ToolCall& call) {
            return detail::RunKnowledgeFunction("rebuild_knowledge_graph", "rebuild function is not configured",
                                                rebuild, call.ctx());
          }};
}

}  // namespace

// Builds two scopes that differ only in the class: the curator's goes to the rows that change or
// remove existing pages, the reader's to the rest. Each row takes its own copy, so the options
// need not outlive this call, though the store must.
std::vector<ToolRow> KnowledgeToolRows(const KnowledgeToolOptions& o) {
  const KnowledgeScope reader = KnowledgeScopeOf(o.pages, o.workspace_id, o.agent_id);
  const KnowledgeScope curator = KnowledgeScopeOf(o.pages, o.workspace_id, o.agent_id, o.agent_class);
  std::vector<ToolRow> rows;
  // The push order is the order the header promises, so a new row belongs at its documented place,
  // not simply at the end.
  rows.push_back(detail::WriteFileWithKnowledgeRow(o.pages, o.workspace_id, o.agent_id));
  rows.push_back(SearchKnowledgeRow(reader));
  rows.push_back(OpenKnowledgeDocRow(reader));
  rows.push_back(RelatedKnowledgeRow(reader));
  rows.push_back(InspectKnowledgeRow(reader));
  rows.push_back(KnowledgeStatusRow(o.read));
  rows.push_back(RememberKnowledgeRow(reader));
  rows.push_back(DeleteKnowledgeRow(curator));
  rows.push_back(ArchiveKnowledgeRow(curator));
  rows.push_back(MergeKnowledgeRow(curator));
  rows.push_back(UpdateKnowledgeMetadataRow(curator));
  rows.push_back(RebuildKnowledgeGraphRow(o.rebuild));
  return rows;
}

// This and the functions below wrap the same row builders that KnowledgeToolRows uses, so a tool
// made alone has the same name, capability and handler as its row in the family.
std::shared_ptr<runtime::Tool> NewSearchKnowledge(store::BrainPageStore* pages, std::string workspace_id,
                                                  std::string agent_id) {
  return MakeTool(SearchKnowledgeRow(KnowledgeScopeOf(pages, std::move(workspace_id), std::move(agent_id))));
}
std::shared_ptr<runtime::Tool> NewOpenKnowledgeDoc(store::BrainPageStore* pages, std::string workspace_id,
                                                   std::string agent_id) {
  return MakeTool(OpenKnowledgeDocRow(KnowledgeScopeOf(pages, std::move(workspace_id), std::move(agent_id))));
}
std::shared_ptr<runtime::Tool> NewRelatedKnowledge(store::BrainPageStore* pages, std::string workspace_id,
                                                   std::string agent_id) {
  return MakeTool(RelatedKnowledgeRow(KnowledgeScopeOf(pages, std::move(workspace_id), std::move(agent_id))));
}
std::shared_ptr<runtime::Tool> NewInspectKnowledge(store::BrainPageStore* pages, std::string workspace_id,
                                                   std::string agent_id) {
  return MakeTool(InspectKnowledgeRow(KnowledgeScopeOf(pages, std::move(workspace_id), std::move(agent_id))));
}
std::shared_ptr<runtime::Tool> NewRememberKnowledge(store::BrainPageStore* pages, std::string workspace_id,
                                                    std::string agent_id) {
  return MakeTool(RememberKnowledgeRow(KnowledgeScopeOf(pages, std::move(workspace_id), std::move(agent_id))));
}
// Takes the agent class, as do archive, merge and metadata update, because the right to change
// global pages and other agents' pages depends on it.
std::shared_ptr<runtime::Tool> NewDeleteKnowledge(store::BrainPageStore* pages, std::string workspace_id,
                                                  std::string agent_id, std::string agent_class) {
  return MakeTool(DeleteKnowledgeRow(
      KnowledgeScopeOf(pages, std::move(workspace_id), std::move(agent_id), std::move(agent_class))));
}
std::shared_ptr<runtime::Tool> NewArchiveKnowledge(store::BrainPageStore* pages, std::string workspace_id,
                                                   std::string agent_id, std::string agent_class) {
  return MakeTool(ArchiveKnowledgeRow(
      KnowledgeScopeOf(pages, std::move(workspace_id), std::move(agent_id), std::move(agent_class))));
}
std::shared_ptr<runtime::Tool> NewMergeKnowledge(store::BrainPageStore* pages, std::string workspace_id,
                                                 std::string agent_id, std::string agent_class) {
  return MakeTool(
      MergeKnowledgeRow(KnowledgeScopeOf(pages, std::move(workspace_id), std::move(agent_id), std::move(agent_class))));
}
std::shared_ptr<runtime::Tool> NewUpdateKnowledgeMetadata(store::BrainPageStore* pages, std::string workspace_id,
                                                          std::string agent_id, std::string agent_class) {
  return MakeTool(UpdateKnowledgeMetadataRow(
      KnowledgeScopeOf(pages, std::move(workspace_id), std::move(agent_id), std::move(agent_class))));
}
// The graph tools take no store, workspace or agent: all they work with is the function given
// here.
std::shared_ptr<runtime::Tool> NewKnowledgeStatus(KnowledgeStatusReader read) {
  return MakeTool(KnowledgeStatusRow(std::move(read)));
}
std::shared_ptr<runtime::Tool> NewRebuildKnowledgeGraph(KnowledgeGraphRebuilder rebuild) {
  return MakeTool(RebuildKnowledgeGraphRow(std::move(rebuild)));
}

// The row comes from knowledge_write_file.cpp and is handed the store, workspace and agent
// directly, without a KnowledgeScope or an agent class.
std::shared_ptr<runtime::Tool> NewWriteFileWithKnowledge(store::BrainPageStore* pages, std::string workspace_id,
                                                         std::string agent_id) {
  return MakeTool(detail::WriteFileWithKnowledgeRow(pages, std::move(workspace_id), std::move(agent_id)));
}

}  // namespace velmar::tools
