/*
 * Rewrites the tail of stored system prompts and copies older markdown files into brain pages, in
 * two passes that share no state. The footer pass lists the agents, rebuilds a prompt through
 * ReplacePromptFooter and stores it when the text differs. The memory pass goes through fixed
 * paths and hands each file to ImportLegacyMemoryFile, which compares the trimmed text with the
 * page body before writing. Nothing records that a pass has run: the comparison alone keeps a
 * repeat from writing, so equal input must build equal text.
 */
#include "server/admin/startup_migrations.h"

#include <algorithm>

#include <fmt/format.h>

#include "agents/agent_store.h"
#include "agents/classes/registry.h"
#include "base/files.h"
#include "base/format.h"
#include "base/utf8.h"
#include "server/turns/post_turn.h"
#include "store/brain_page_store.h"
#include "store/store.h"

namespace velmar::server::admin {

namespace {

// An id joined into a path must stay one folder name.
bool IsPlainLegacyFolderName(std::string_view id) {
  // The length 3 is explicit because the set ends in a NUL byte; a view made from the bare literal
  // would stop before it. "a/b" and ".." are refused, "a..b" passes.
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

std::string ReplacePromptFooter(std::string_view prompt, std::string_view footer) {
  // npos is the largest size_t, so min picks the earlier marker, and npos is left when neither
  // occurs. All text from the cut on is dropped, even text that followed the old footer.
  size_t cut = std::min(prompt.find(kFooterMarkerDelegation), prompt.find(kFooterMarkerCompletion));
  std::string_view head = cut == std::string_view::npos ? prompt : prompt.substr(0, cut);
  while (!head.empty() && head.back() == '\n') head.remove_suffix(1);
  // "Build.\n\n\n" becomes "Build.\n\n" plus the footer. A repeat gives the same text as long as
  // the footer itself opens with one of the markers.
  std::string out(head);
  out += "\n\n";
  out += footer;
  return out;
}

base::Error MigrateAgentFooters(agents::Store* store, const classes::Registry& registry, const std::string& ceo_id,
                                std::FILE* out) {
  if (store == nullptr) return {};
  base::Result<std::vector<agents::Agent>> all = store->ListAll();
  if (!all.ok()) return base::Error::Wrap("list", all.error());
  // Agents of other tiers and unchanged prompts enter none of these counts, so the sum can be
  // below the number of agents.
  int migrated = 0;
  int refreshed = 0;
  int skipped = 0;
  for (agents::Agent& agent : *all) {
    const classes::CharacterClass* c = agent.class_id.empty() ? nullptr : registry.Lookup(agent.class_id);
    if (c == nullptr) {
      ++skipped;
      continue;
    }
    if (c->tier != classes::Tier::kExec && c->tier != classes::Tier::kWorker) continue;
    const std::string footer = registry.ResponsibilityFooter(c->tier, ceo_id);
    // Read from the old prompt, before it is overwritten below; it decides between refreshed and
    // migrated.
    const bool had_marker = agent.system_prompt.find(kFooterMarkerDelegation) != std::string::npos ||
                            agent.system_prompt.find(kFooterMarkerCompletion) != std::string::npos;
    std::string prompt = ReplacePromptFooter(agent.system_prompt, footer);
    if (prompt == agent.system_prompt) continue;
    agent.system_prompt = std::move(prompt);
    // A failed write is counted as skipped and the loop goes on with the next agent.
    if (store->Update(agent)) {
      ++skipped;
    } else if (had_marker) {
      ++refreshed;
    } else {
      ++migrated;
    }
  }
  if (migrated + refreshed + skipped > 0 && out != nullptr) {
    fmt::print(out, "[startup] agent footer migration: {} migrated, {} refreshed, {} skipped\n", migrated, refreshed,
               skipped);
    std::fflush(out);
  }
  return {};
}

base::Result<int> ImportLegacyMemoryFile(const base::Context& ctx, store::BrainPageStore* pages,
                                         const std::string& workspace_id, const std::string& path,
                                         const std::string& slug, const std::string& type, const std::string& title,
                                         const std::vector<std::string>& tags, const std::string& owner) {
  base::Result<std::string> read = base::ReadRegularFile(path);
  if (!read.ok()) {
    // A missing file is the ordinary case and counts as no change; other read failures go to the
    // caller with the path.
    if (read.error().Is(base::kErrNotExist)) return 0;
    return base::Error::Wrap("legacy memory import: read " + path, read.error());
  }
  // The trimmed text is both stored and compared, so white space at the edges is no change. A
  // blank file leaves an existing page as it is.
  const std::string text(base::TrimSpace(*read));
  if (text.empty()) return 0;
  const std::string source = "legacy-memory-md:" + path;
  // The first ten characters of an RFC 3339 time are the date, here in the local zone.
  const std::string entry = "- " + base::FormatRFC3339(base::NowUnixNanos(), base::Zone::kLocal).substr(0, 10) +
                            ": Imported from legacy markdown file `" + path + "`.";
  base::Result<store::BrainPage> page = pages->Get(ctx, workspace_id, slug);
  if (!page.ok()) {
    // Just "not found" may lead to a create; another store failure says nothing about whether the
    // page exists.
    if (!page.error().Is(store::kErrBrainPageNotFound)) return page.error();
    store::BrainPageCreateOptions create;
    create.workspace_id = workspace_id;
    create.slug = slug;
    create.type = type;
    create.title = title;
    create.tags = tags;
    create.body = text;
    create.timeline = entry;
    create.source = source;
    create.owner_agent_id = owner;
    create.confidence = 1.0;
    VELMAR_RETURN_IF_ERROR(pages->Create(ctx, create).error());
    return 1;
  }
  // The comparison is with the page as it stands, so a body edited there is replaced by the file's
  // text on the next run.
  if (base::TrimSpace(page->body) == text) return 0;
  store::BrainPageUpdateOptions update;
  update.body = text;
  update.source = source;
  update.tags = turns::MergeBrainTags(page->tags, tags);
  VELMAR_RETURN_IF_ERROR(pages->Update(ctx, workspace_id, slug, update).error());
  VELMAR_RETURN_IF_ERROR(pages->AppendTimeline(ctx, workspace_id, slug, entry).error());
  return 1;
}

base::Result<int> ImportLegacyMemoryFiles(const base::Context& ctx, store::BrainPageStore* pages,
                                          const agents::Store* agent_store, const std::string& tenant_id,
                                          const std::string& workspace, const std::string& home) {
  if (pages == nullptr || workspace.empty()) return 0;
  const base::Context tenant_ctx = tenant_id.empty() ? ctx : store::WithTenantID(ctx, tenant_id);
  int imported = 0;
  // Adds to the shared count by reference, so the error returns below carry what was imported
  // before the failure.
  auto one = [&](const std::string& path, const std::string& slug, const std::string& type, const std::string& title,
                 const std::vector<std::string>& tags, const std::string& owner) -> base::Error {
    base::Result<int> n = ImportLegacyMemoryFile(tenant_ctx, pages, workspace, path, slug, type, title, tags, owner);
    if (!n.ok()) return n.error();
    imported += *n;
    return {};
  };
  if (base::Error err = one(home + "/.velmar/USER.md", "legacy-user-memory", "person", "Legacy USER.md memory",
                            {"legacy", "user-memory"}, "")) {
    return base::Result<int>(imported, err);
  }
  if (base::Error err = one(workspace + "/.velmar/MEMORY.md", "legacy-project-memory", "project",
                            "Legacy project MEMORY.md", {"legacy", "project-memory"}, "")) {
    return base::Result<int>(imported, err);
  }
  // Without an agent store the two fixed files still count.
  if (agent_store == nullptr) return imported;
  base::Result<std::vector<agents::Agent>> all = agent_store->ListAll();
  if (!all.ok())
    return base::Result<int>(imported, base::Error::Wrap("legacy memory import: list agents", all.error()));
  for (const agents::Agent& a : *all) {
    if (!IsPlainLegacyFolderName(a.id)) continue;
    if (base::Error err = one(workspace + "/.velmar/agents/" + a.id + "/MEMORY.md",
                              "legacy-agent-memory-" + store::SlugifyBrainTitle(a.id), "agent",
                              "Legacy agent MEMORY.md: " + a.name, {"legacy", "agent-memory"}, a.id)) {
      return base::Result<int>(imported, err);
    }
  }
  return imported;
}

}  // namespace velmar::server::admin
