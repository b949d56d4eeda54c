// The handlers of the knowledge family's rows (knowledge_tools.cpp) and what
// they share. Inside the package only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"
#include "store/brain_page_store.h"
#include "tools/knowledge/knowledge_tools.h"
#include "tools/tool_table.h"

namespace velmar::tools::detail {

// What a row over pages captures: the store and who calls.
struct KnowledgeScope {
  store::BrainPageStore* pages = nullptr;
  std::string workspace_id;
  std::string agent_id;
  std::string agent_class;
};

// The checks every tool over pages makes before it reads its input: a store
// and a workspace.
base::Error KnowledgeHead(std::string_view tool, const KnowledgeScope& scope);

// A JSON result as the tools write it: <, > and & inside texts escaped.
std::string KnowledgeResult(const base::JsonWriter& w);
void WriteKnowledgeStrings(base::JsonWriter& w, const std::vector<std::string>& items);
// The source label of a page a tool writes: "<tool>" or "<tool>:<agent id>".
std::string KnowledgeSourceLabel(std::string_view tool, std::string_view agent_id);

// knowledge_reading_tools.cpp
base::Result<std::string> RunSearchKnowledge(ToolCall& call, const KnowledgeScope& scope);
base::Result<std::string> RunOpenKnowledgeDoc(ToolCall& call, const KnowledgeScope& scope);
base::Result<std::string> RunRelatedKnowledge(ToolCall& call, const KnowledgeScope& scope);
base::Result<std::string> RunInspectKnowledge(ToolCall& call, const KnowledgeScope& scope);
// knowledge_writing_tools.cpp
base::Result<std::string> RunRememberKnowledge(ToolCall& call, const KnowledgeScope& scope);
base::Result<std::string> RunUpdateKnowledgeMetadata(ToolCall& call, const KnowledgeScope& scope);
base::Result<std::string> RunMergeKnowledge(ToolCall& call, const KnowledgeScope& scope);
base::Result<std::string> RunDeleteKnowledge(ToolCall& call, const KnowledgeScope& scope);
base::Result<std::string> RunArchiveKnowledge(ToolCall& call, const KnowledgeScope& scope);
// knowledge_write_file.cpp: the write_file row over pages.
ToolRow WriteFileWithKnowledgeRow(store::BrainPageStore* pages, std::string workspace_id, std::string agent_id);
// knowledge_tools.cpp
base::Result<std::string> RunKnowledgeFunction(
    std::string_view tool, std::string_view missing,
    const std::function<base::Result<base::OrderedJson>(const base::Context&)>& fn, const base::Context& ctx);

// knowledge_reading_tools.cpp, exposed for the tests.
std::string RelatedKnowledgeQuery(const store::BrainPage& page);
int RelatedKnowledgeScore(const store::BrainPage& base_page, const std::string& query,
                          const store::BrainPage& candidate);
// knowledge_writing_tools.cpp, exposed for the tests.
std::vector<std::string> ApplyKnowledgeTagDelta(const std::vector<std::string>& base,
                                                const std::vector<std::string>& add,
                                                const std::vector<std::string>& remove);

}  // namespace velmar::tools::detail
