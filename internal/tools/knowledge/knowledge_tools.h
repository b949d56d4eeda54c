// The knowledge family: tools over the workspace's brain pages.
//
// Reading: `search_knowledge` (pages by words), `open_knowledge_doc` (one
// page whole), `related_knowledge` (pages close to a page) and
// `inspect_knowledge` (curation suggestions and statistics). Writing:
// `remember_knowledge` (create or rewrite a page), `update_knowledge_metadata`,
// `merge_knowledge`, `delete_knowledge` and `archive_knowledge`. The graph:
// `knowledge_status` and `rebuild_knowledge_graph`, which only call the
// function they are given. And `write_file` in its knowledge-aware variant,
// which can keep the file it writes as a page.
//
// Each tool is built for one agent: it sees global pages and the agent's
// own, never another agent's; only an agent of class "ceo" changes global
// pages and other agents' pages. The tools hold only what they are built
// with and lock nothing, so calls may overlap; a read-then-write of one page
// races other writers of that page (last writer wins). The store and the
// functions given must outlive the tools.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_text.h"
#include "runtime/tool.h"
#include "tools/tool_table.h"

namespace velmar::store {
class BrainPageStore;
}  // namespace velmar::store

namespace velmar::tools {

// The daemon's knowledge status, and the graph rebuild (which answers the
// status after the rebuild). The value is written as JSON with its keys in
// the order it holds them; a value that comes with an error is dropped.
using KnowledgeStatusReader = std::function<base::Result<base::OrderedJson>(const base::Context&)>;
using KnowledgeGraphRebuilder = std::function<base::Result<base::OrderedJson>(const base::Context&)>;

// What the family is built with. A missing store or workspace makes the
// tools over pages refuse every call; a missing function the graph tool
// that needs it.
struct KnowledgeToolOptions {
  store::BrainPageStore* pages = nullptr;
  std::string workspace_id{};  // the tenant's workspace folder
  std::string agent_id{};      // the calling agent
  std::string agent_class{};   // its class id, for the rules on who may change a page
  KnowledgeStatusReader read{};
  KnowledgeGraphRebuilder rebuild{};
};

// Every row of the family, in the order an agent gets them: write_file (the
// knowledge-aware variant), search_knowledge, open_knowledge_doc,
// related_knowledge, inspect_knowledge, knowledge_status, remember_knowledge,
// delete_knowledge, archive_knowledge, merge_knowledge,
// update_knowledge_metadata and rebuild_knowledge_graph (which the runtime
// factory gives only to executives).
std::vector<ToolRow> KnowledgeToolRows(const KnowledgeToolOptions& options);

// One tool each.
std::shared_ptr<runtime::Tool> NewSearchKnowledge(store::BrainPageStore* pages, std::string workspace_id,
                                                  std::string agent_id);
std::shared_ptr<runtime::Tool> NewOpenKnowledgeDoc(store::BrainPageStore* pages, std::string workspace_id,
                                                   std::string agent_id);
std::shared_ptr<runtime::Tool> NewRelatedKnowledge(store::BrainPageStore* pages, std::string workspace_id,
                                                   std::string agent_id);
std::shared_ptr<runtime::Tool> NewInspectKnowledge(store::BrainPageStore* pages, std::string workspace_id,
                                                   std::string agent_id);
std::shared_ptr<runtime::Tool> NewRememberKnowledge(store::BrainPageStore* pages, std::string workspace_id,
                                                    std::string agent_id);
std::shared_ptr<runtime::Tool> NewDeleteKnowledge(store::BrainPageStore* pages, std::string workspace_id,
                                                  std::string agent_id, std::string agent_class);
std::shared_ptr<runtime::Tool> NewArchiveKnowledge(store::BrainPageStore* pages, std::string workspace_id,
                                                   std::string agent_id, std::string agent_class);
std::shared_ptr<runtime::Tool> NewMergeKnowledge(store::BrainPageStore* pages, std::string workspace_id,
                                                 std::string agent_id, std::string agent_class);
std::shared_ptr<runtime::Tool> NewUpdateKnowledgeMetadata(store::BrainPageStore* pages, std::string workspace_id,
                                                          std::string agent_id, std::string agent_class);
std::shared_ptr<runtime::Tool> NewKnowledgeStatus(KnowledgeStatusReader read);
std::shared_ptr<runtime::Tool> NewRebuildKnowledgeGraph(KnowledgeGraphRebuilder rebuild);

// write_file that also keeps what it writes as a brain page of workspace_id
// when asked to (`remember`), or on its own for Markdown and text under a
// docs/ or memory/ folder of the workspace. It takes the base write_file's
// place in an agent's tool list.
std::shared_ptr<runtime::Tool> NewWriteFileWithKnowledge(store::BrainPageStore* pages, std::string workspace_id,
                                                         std::string agent_id);

}  // namespace velmar::tools
