// Start-up migrations: every agent's system prompt gets the current
// responsibility footer of its class tier, and the older memory files
// (USER.md, the project's and each agent's MEMORY.md) are imported into
// brain pages. Both run once per start, before any agent is registered or
// any turn runs; both are safe to run again (an unchanged prompt or file
// changes nothing).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmar::agents {
class Store;
}  // namespace velmar::agents
namespace velmar::classes {
class Registry;
}  // namespace velmar::classes
namespace velmar::store {
class BrainPageStore;
}  // namespace velmar::store

namespace velmar::server::admin {

// The headings that open a footer block in a system prompt.
inline constexpr std::string_view kFooterMarkerDelegation = "📌 워커 위임 도구 선택 가이드";
inline constexpr std::string_view kFooterMarkerCompletion = "📌 절대 규칙 — 작업 완료 후 필수 수행 절차";

// The prompt with its footer replaced: cut at the first marker (or not),
// trailing line breaks dropped, an empty line, the footer.
std::string ReplacePromptFooter(std::string_view prompt, std::string_view footer);

// Executive and worker classes get their tier's footer (the executives'
// naming ceo_id, or how to look it up when empty). Writes only changed
// prompts; prints the counts on out when any is above 0. Fails only when
// the records cannot be listed ("list: ...").
base::Error MigrateAgentFooters(agents::Store* store, const classes::Registry& registry, const std::string& ceo_id,
                                std::FILE* out);

// One file into the page of slug: created, or its body replaced when the
// file's text differs (tags merged, one timeline line added). Answers 1
// when the page changed.
base::Result<int> ImportLegacyMemoryFile(const base::Context& ctx, store::BrainPageStore* pages,
                                         const std::string& workspace_id, const std::string& path,
                                         const std::string& slug, const std::string& type, const std::string& title,
                                         const std::vector<std::string>& tags, const std::string& owner);

// <home>/.velmar/USER.md, <workspace>/.velmar/MEMORY.md, then each agent's
// <workspace>/.velmar/agents/<id>/MEMORY.md (archived agents included). The
// first failure ends the import; the count so far comes with it.
base::Result<int> ImportLegacyMemoryFiles(const base::Context& ctx, store::BrainPageStore* pages,
                                          const agents::Store* agent_store, const std::string& tenant_id,
                                          const std::string& workspace, const std::string& home);

}  // namespace velmar::server::admin
