// remember_knowledge, update_knowledge_metadata, merge_knowledge,
// delete_knowledge and archive_knowledge: the knowledge tools that write.
// Every check of a call runs before its first write.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "base/format.h"
#include "tools/knowledge/knowledge_rules.h"
#include "tools/knowledge/knowledge_tool_parts.h"
#include "tools/text_fields.h"

namespace velmar::tools::detail {

namespace {

// Trims and lowercases before comparing, so " Agent " counts as agent scope. Any other word, an
// unknown one included, answers false here and raises no error, whereas RunUpdateKnowledgeMetadata
// rejects words it doesn't know.
bool IsKnowledgeAgentScope(std::string_view owner_scope) { return ToLower(base::TrimSpace(owner_scope)) == "agent"; }

// Puts the entry on a new line below the trimmed timeline. A blank timeline gives the entry alone,
// so no page starts with an empty line. Callers pass the timeline they read earlier and store the
// whole result, which replaces the old text.
std::string AppendedKnowledgeTimeline(std::string_view timeline, std::string_view entry) {
  std::string out(base::TrimSpace(timeline));
  if (!out.empty()) out += '\n';
  out += entry;
  return out;
}

// Reads a live page, wording not-found and other failures for the tool.
base::Result<store::BrainPage> ReadLiveKnowledgePage(std::string_view tool, std::string_view what,
                                                     const KnowledgeScope& scope, const base::Context& ctx,
                                                     const std::string& slug) {
  base::Result<store::BrainPage> page = scope.pages->Get(ctx, scope.workspace_id, slug);
  // Not-found is tested before the general failure because it gets its own wording, with `what`
  // telling the caller which page is meant: merge_knowledge passes "target page" or "source page".
  // Other store errors keep their cause and gain the tool name in front.
  if (base::Is(page.error(), store::kErrBrainPageNotFound)) {
    return base::Error::New(fmt::format("{}: {} {} not found", tool, what, base::Quote(slug)));
  }
  if (!page.ok()) return base::Error::Wrap(tool, page.error());
  return page;
}

base::Error KnowledgePermissionDenied(std::string_view tool, std::string_view what, const std::string& slug) {
  return base::Error::New(fmt::format("{}: permission denied for {} {}", tool, what, base::Quote(slug)));
}

// Keeps the first occurrence of each trimmed slug in the order given: {" a", "b", "a", ""} becomes
// {"a", "b"}. RunMergeKnowledge relies on this, since a repeated slug would have its body merged
// twice and its page deleted twice.
std::vector<std::string> UniqueNonEmptySlugs(const std::vector<std::string>& slugs) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& slug : slugs) {
    std::string trimmed(base::TrimSpace(slug));
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.push_back(std::move(trimmed));
  }
  return out;
}

// Starts from the target's trimmed body and adds one headed section per source, in the order of
// `sources`. Target "A" and a source titled "B" with slug b and body "C" give "A", a blank line,
// "## Merged from B (`b`)", a blank line, "C". A source with a blank body gets no heading, and a
// blank target body leaves no gap at the top.
std::string MergeKnowledgeBody(const std::vector<store::BrainPage>& sources, const store::BrainPage& target) {
  std::string body(base::TrimSpace(target.body));
  for (const store::BrainPage& source : sources) {
    const std::string_view source_body = base::TrimSpace(source.body);
    if (source_body.empty()) continue;
    if (!body.empty()) body += "\n\n";
    body += fmt::format("## Merged from {} (`{}`)\n\n{}", source.title, source.slug, source_body);
  }
  return body;
}

// Gathers the target's tags, then those of the sources, then the call's, then "merged", and
// normalises the whole list once at the end, so stored and newly sent tags go through the same
// rules.
std::vector<std::string> MergeKnowledgeTags(const std::vector<store::BrainPage>& sources,
                                            const std::vector<std::string>& extra, const store::BrainPage& target) {
  std::vector<std::string> tags = target.tags;
  for (const store::BrainPage& source : sources) tags.insert(tags.end(), source.tags.begin(), source.tags.end());
  tags.insert(tags.end(), extra.begin(), extra.end());
  tags.push_back("merged");
  return NormalizeKnowledgeTags(tags);
}

// Order of the result: the target's own history, the entry recording this merge, then each
// source's history under its own heading. The merge entry is written even when no page has a
// timeline, so `parts` is never empty. With sources a and b the entry names them as [a, b].
std::string MergeKnowledgeTimeline(const std::vector<store::BrainPage>& sources, std::string_view agent_id,
                                   std::string_view reason, const store::BrainPage& target) {
  std::vector<std::string> parts;
  const std::string_view own = base::TrimSpace(target.timeline);
  if (!own.empty()) parts.emplace_back(own);
  // These views point into the pages in `sources`, which outlive the join below.
  std::vector<std::string_view> slugs;
  for (const store::BrainPage& source : sources) slugs.push_back(source.slug);
  parts.push_back(KnowledgeTimelineEntry(fmt::format("merged sources [{}] into this page by agent {}. Reason: {}",
                                                     fmt::join(slugs, ", "), agent_id, KnowledgeReason(reason))));
  for (const store::BrainPage& source : sources) {
    const std::string_view timeline = base::TrimSpace(source.timeline);
    if (timeline.empty()) continue;
    parts.push_back(fmt::format("### Timeline from {} (`{}`)\n{}", source.title, source.slug, timeline));
  }
  return fmt::format("{}", fmt::join(parts, "\n"));
}

// The answer of archive_knowledge, showing the page as given.
std::string ArchiveKnowledgeResponse(bool archived, bool updated, const store::BrainPage& page, base::Zone zone) {
  base::JsonWriter w;
  // `archived` and `updated` come from the caller and are not derived from the page. updated=false
  // means that the page already was in the requested state and nothing was written.
  w.BeginObject().Key("archived").Bool(archived);
  // The key is left out for a page that isn't archived; dereferencing the time without this test
  // would be undefined.
  if (page.archived_at) w.Key("archived_at").String(KnowledgePageTime(*page.archived_at, zone));
  w.Key("owner_agent_id").String(page.owner_agent_id).Key("slug").String(page.slug).Key("title").String(page.title);
  w.Key("type").String(page.type).Key("updated").Bool(updated);
  w.Key("updated_at").String(KnowledgePageTime(page.updated_at, zone)).EndObject();
  return KnowledgeResult(w);
}

}  // namespace

// Removal runs before addition, so a tag named in both lists ends up on the page. Base {a, b} with
// add {c} and remove {a} leaves b and c. The base and the removals are both normalised before they
// are compared, so different spellings of one tag still match; the additions go in raw and are
// normalised by the last line.
std::vector<std::string> ApplyKnowledgeTagDelta(const std::vector<std::string>& base,
                                                const std::vector<std::string>& add,
                                                const std::vector<std::string>& remove) {
  const std::vector<std::string> removed_list = NormalizeKnowledgeTags(remove);
  const std::unordered_set<std::string> removed(removed_list.begin(), removed_list.end());
  std::vector<std::string> out;
  // The loop keeps the temporary vector alive until it ends, so its strings can be moved out
  // rather than copied.
  for (std::string& tag : NormalizeKnowledgeTags(base)) {
    if (removed.count(tag) == 0) out.push_back(std::move(tag));
  }
  out.insert(out.end(), add.begin(), add.end());
  return NormalizeKnowledgeTags(out);
}

// Saves a page under its slug, creating it when the slug is unknown and otherwise overwriting the
// page found there, which may be archived or soft-deleted. Input is cleaned and checked first,
// then the existing page is looked up, and only then does a branch write. Both branches leave the
// stored page in `page`, from which the answer is built.
base::Result<std::string> RunRememberKnowledge(ToolCall& call, const KnowledgeScope& scope) {
  VELMAR_RETURN_IF_ERROR(KnowledgeHead("remember_knowledge", scope));
  std::string title, body, type, slug, timeline, owner_scope;
  std::vector<std::string> tags;
  double confidence = 0;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("title", &title)
                             .String("body", &body)
                             .String("type", &type)
                             .Strings("tags", &tags)
                             .String("slug", &slug)
                             .String("timeline", &timeline)
                             .String("owner_scope", &owner_scope)
                             .Number("confidence", &confidence)
                             .Decoded());
  title = std::string(base::TrimSpace(title));
  body = std::string(base::TrimSpace(body));
  if (title.empty() || body.empty()) return base::Error::New("remember_knowledge: title and body required");
  type = std::string(base::TrimSpace(type));
  // The default is filled in before the type check, so a missing type passes through the same test
  // as a given one.
  if (type.empty()) type = "project";
  if (!IsKnowledgePageType(type)) {
    return base::Error::New("remember_knowledge: invalid type " + base::Quote(type));
  }
  slug = std::string(base::TrimSpace(slug));
  // A slug sent by the caller is only trimmed; the title is turned into a slug just when none was
  // sent. That can come out empty, hence the second check.
  if (slug.empty()) slug = store::SlugifyBrainTitle(title);
  if (slug.empty()) return base::Error::New("remember_knowledge: slug could not be generated");
  // The condition groups as (agent scope || type "agent") ? agent_id : "". An agent page therefore
  // belongs to the caller whatever owner_scope says. An empty owner stands for a global page, the
  // same value that update_knowledge_metadata sets for "global".
  const std::string owner = IsKnowledgeAgentScope(owner_scope) || type == "agent" ? scope.agent_id : "";
  // Out-of-range values fall back to 1 without an error, which also covers a call that leaves the
  // field at its initial 0. So 0.7 is kept, while 0, -2 and 1.5 all become 1. The update and merge
  // tools reject such values instead.
  if (confidence <= 0 || confidence > 1) confidence = 1;
  tags = NormalizeKnowledgeTags(tags);
  std::string entry_text(base::TrimSpace(timeline));
  if (entry_text.empty()) entry_text = fmt::format("Saved by remember_knowledge from agent {}.", scope.agent_id);
  // The text is cut before it is made into an entry, so the limit of 500 applies to the wording
  // and not to what KnowledgeTimelineEntry makes of it.
  const std::string entry = KnowledgeTimelineEntry(TruncateToolText(entry_text, 500));
  const std::string source = KnowledgeSourceLabel("remember_knowledge", scope.agent_id);

  const base::Context& ctx = call.ctx();
  // The lookup includes soft-deleted pages, so that saving under the slug of a deleted page brings
  // that page back with its history instead of trying to create a second one.
  base::Result<store::BrainPage> existing = scope.pages->GetIncludingDeleted(ctx, scope.workspace_id, slug);
  bool created = false;
  store::BrainPage page;
  // Not-found is the one error that leads to a create. Any other failure must stop the call,
  // because it doesn't show that the slug is free.
  if (base::Is(existing.error(), store::kErrBrainPageNotFound)) {
    page = VELMAR_TRY_WRAP(scope.pages->Create(ctx, {.workspace_id = scope.workspace_id,
                                                     .slug = slug,
                                                     .type = type,
                                                     .title = title,
                                                     .tags = tags,
                                                     .body = body,
                                                     .timeline = entry,
                                                     .source = source,
                                                     .owner_agent_id = owner,
                                                     .confidence = confidence}),
                           "remember_knowledge");
    created = true;
  } else if (!existing.ok()) {
    return base::Error::Wrap("remember_knowledge", existing.error());
  } else {
    if (!CanSeeKnowledge(scope.agent_id, *existing))
      return KnowledgePermissionDenied("remember_knowledge", "slug", slug);
    // The two marks are tested separately, so a page that is both deleted and archived has both
    // lifted before the update. Both tests use the copy read above, which these calls don't
    // refresh.
    if (existing->deleted_at) {
      VELMAR_TRY_WRAP(scope.pages->Restore(ctx, scope.workspace_id, slug), "remember_knowledge: restore deleted page");
    }
    if (existing->archived_at) {
      VELMAR_TRY_WRAP(scope.pages->Unarchive(ctx, scope.workspace_id, slug),
                      "remember_knowledge: restore archived page");
    }
    // The type stays what it was; everything else is the call's.
    page = VELMAR_TRY_WRAP(scope.pages->Update(ctx, scope.workspace_id, slug,
                                               {.title = title,
                                                .tags = tags,
                                                .body = body,
                                                .timeline = AppendedKnowledgeTimeline(existing->timeline, entry),
                                                .source = source,
                                                .owner_agent_id = owner,
                                                .confidence = confidence}),
                           "remember_knowledge");
  }
  // Built from the page the store returned, not from the input. The keys are written in
  // alphabetical order, as in the other answers of these tools.
  base::JsonWriter w;
  w.BeginObject().Key("created").Bool(created).Key("id").String(page.id);
  w.Key("owner_agent_id").String(page.owner_agent_id).Key("slug").String(page.slug).Key("tags");
  WriteKnowledgeStrings(w, page.tags);
  w.Key("title").String(page.title).Key("type").String(page.type);
  w.Key("updated_at").String(KnowledgePageTime(page.updated_at, base::Zone::kUTC)).EndObject();
  return KnowledgeResult(w);
}

// Compares each given field with the stored page and puts only real differences into one update.
// `update` and `changed` must grow together: `changed` decides whether anything is written and is
// also what the timeline and the answer report. A new field needs both.
base::Result<std::string> RunUpdateKnowledgeMetadata(ToolCall& call, const KnowledgeScope& scope) {
  constexpr std::string_view kTool = "update_knowledge_metadata";
  VELMAR_RETURN_IF_ERROR(KnowledgeHead(kTool, scope));
  std::string slug, title, type, owner_scope, reason;
  std::optional<std::vector<std::string>> tags;
  std::vector<std::string> add_tags, remove_tags;
  std::optional<double> confidence;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("slug", &slug)
                             .String("title", &title)
                             .String("type", &type)
                             .OptionalStrings("tags", &tags)
                             .Strings("add_tags", &add_tags)
                             .Strings("remove_tags", &remove_tags)
                             .String("owner_scope", &owner_scope)
                             .OptionalNumber("confidence", &confidence)
                             .String("reason", &reason)
                             .Decoded());
  slug = std::string(base::TrimSpace(slug));
  if (slug.empty()) return base::Error::New("update_knowledge_metadata: slug required");
  const store::BrainPage page = VELMAR_TRY(ReadLiveKnowledgePage(kTool, "page", scope, call.ctx(), slug));
  if (!CanModifyKnowledge(scope.agent_id, scope.agent_class, page)) {
    return KnowledgePermissionDenied(kTool, "slug", slug);
  }

  store::BrainPageUpdateOptions update;
  std::vector<std::string> changed;
  const std::string_view new_title = base::TrimSpace(title);
  // A blank title means "leave it", so this tool can't clear a title. Sending the current title
  // isn't counted as a change.
  if (!new_title.empty() && new_title != page.title) {
    update.title = std::string(new_title);
    changed.push_back("title");
  }
  const std::string_view new_type = base::TrimSpace(type);
  if (!new_type.empty()) {
    // The type is checked even if it would turn out to equal the stored one; the comparison
    // follows only for known types.
    if (!IsKnowledgePageType(new_type)) {
      return base::Error::New("update_knowledge_metadata: invalid type " + base::Quote(new_type));
    }
    if (new_type != page.type) {
      update.type = std::string(new_type);
      changed.push_back("type");
    }
  }
  // `tags` is optional so that an absent list differs from an empty one. Absent, the delta starts
  // from the page's own tags; an empty list starts from nothing and so drops them all. Page tags
  // {a, b} with tags {x} and add_tags {c} become x and c.
  if (tags || !add_tags.empty() || !remove_tags.empty()) {
    std::vector<std::string> new_tags = ApplyKnowledgeTagDelta(tags ? *tags : page.tags, add_tags, remove_tags);
    // Both sides are normalised for the comparison, so a stored list that differs only in its
    // spelling doesn't cause a write.
    if (NormalizeKnowledgeTags(new_tags) != NormalizeKnowledgeTags(page.tags)) {
      update.tags = std::move(new_tags);
      changed.push_back("tags");
    }
  }
  // A blank scope leaves the owner alone. "agent" makes the calling agent the owner, also when the
  // page belonged to somebody else, provided that the caller may modify it.
  const std::string scope_word = ToLower(base::TrimSpace(owner_scope));
  if (!scope_word.empty()) {
    std::string owner;
    if (scope_word == "agent") {
      owner = scope.agent_id;
    } else if (scope_word == "global") {
      // The class is tested before the owners are compared, so another class gets this error even
      // when the page is already global.
      if (ToLower(base::TrimSpace(scope.agent_class)) != "ceo") {
        return base::Error::New("update_knowledge_metadata: only CEO can set owner_scope=global");
      }
    } else {
      return base::Error::New("update_knowledge_metadata: owner_scope must be global or agent");
    }
    // `owner` is still empty here for "global", and that empty string is what gets stored to make
    // the page global.
    if (owner != page.owner_agent_id) {
      update.owner_agent_id = owner;
      changed.push_back("owner_scope");
    }
  }
  if (confidence) {
    if (*confidence <= 0 || *confidence > 1) {
      return base::Error::New("update_knowledge_metadata: confidence must be > 0 and <= 1");
    }
    if (*confidence != page.confidence) {
      update.confidence = *confidence;
      changed.push_back("confidence");
    }
  }

  base::JsonWriter w;
  // Returning here keeps a call without effect out of the timeline and leaves the page unwritten.
  if (changed.empty()) {
    w.BeginObject().Key("reason").String("no metadata changes").Key("slug").String(page.slug);
    w.Key("updated").Bool(false).EndObject();
    return KnowledgeResult(w);
  }
  // The timeline goes into the same Update as the fields, so the change and its record are written
  // by one store call. Changing title and tags is recorded as "Changed: title, tags."
  update.timeline = AppendedKnowledgeTimeline(
      page.timeline,
      KnowledgeTimelineEntry(fmt::format("metadata updated by agent {}. Changed: {}. Reason: {}", scope.agent_id,
                                         fmt::join(changed, ", "), KnowledgeReason(reason))));
  const store::BrainPage updated = VELMAR_TRY_WRAP(scope.pages->Update(call.ctx(), scope.workspace_id, slug, update),
                                                   "update_knowledge_metadata: update");
  w.BeginObject().Key("changed");
  WriteKnowledgeStrings(w, changed);
  w.Key("confidence").Double(updated.confidence).Key("owner_agent_id").String(updated.owner_agent_id);
  w.Key("slug").String(updated.slug).Key("tags");
  WriteKnowledgeStrings(w, updated.tags);
  w.Key("title").String(updated.title).Key("type").String(updated.type).Key("updated").Bool(true);
  w.Key("updated_at").String(KnowledgePageTime(updated.updated_at, base::Zone::kUTC)).EndObject();
  return KnowledgeResult(w);
}

// Folds the source pages into the target and then soft-deletes them. All pages are read and
// checked first, the merged content is computed from those copies, the target is written, and the
// sources go last.
base::Result<std::string> RunMergeKnowledge(ToolCall& call, const KnowledgeScope& scope) {
  constexpr std::string_view kTool = "merge_knowledge";
  VELMAR_RETURN_IF_ERROR(KnowledgeHead(kTool, scope));
  std::string target_slug, reason, title, body;
  std::vector<std::string> source_slugs, tags;
  bool confirm = false;
  std::optional<double> confidence;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("target_slug", &target_slug)
                             .Strings("source_slugs", &source_slugs)
                             .Bool("confirm", &confirm)
                             .String("reason", &reason)
                             .String("title", &title)
                             .String("body", &body)
                             .Strings("tags", &tags)
                             .OptionalNumber("confidence", &confidence)
                             .Decoded());
  target_slug = std::string(base::TrimSpace(target_slug));
  if (target_slug.empty()) return base::Error::New("merge_knowledge: target_slug required");
  const std::vector<std::string> slugs = UniqueNonEmptySlugs(source_slugs);
  if (slugs.empty()) return base::Error::New("merge_knowledge: source_slugs required");
  // Checked before the store is touched, so an unconfirmed call doesn't even reveal whether the
  // pages exist.
  if (!confirm) return base::Error::New("merge_knowledge: confirm=true required");

  const base::Context& ctx = call.ctx();
  const store::BrainPage target = VELMAR_TRY(ReadLiveKnowledgePage(kTool, "target page", scope, ctx, target_slug));
  if (!CanModifyKnowledge(scope.agent_id, scope.agent_class, target)) {
    return KnowledgePermissionDenied(kTool, "target slug", target_slug);
  }
  std::vector<store::BrainPage> sources;
  for (const std::string& slug : slugs) {
    // The target must not be among its sources: its text would be merged into itself and the page
    // then deleted by the loop at the end.
    if (slug == target_slug) {
      return base::Error::New(fmt::format("merge_knowledge: source slug {} is the target slug", base::Quote(slug)));
    }
    // Every source has to be live and modifiable by the caller, because it will be deleted. One
    // that fails ends the call while nothing has been written yet.
    store::BrainPage source = VELMAR_TRY(ReadLiveKnowledgePage(kTool, "source page", scope, ctx, slug));
    if (!CanModifyKnowledge(scope.agent_id, scope.agent_class, source)) {
      return KnowledgePermissionDenied(kTool, "source slug", slug);
    }
    sources.push_back(std::move(source));
  }
  store::BrainPageUpdateOptions update;
  const std::string_view new_title = base::TrimSpace(title);
  update.title = new_title.empty() ? target.title : std::string(new_title);
  const std::string_view new_body = base::TrimSpace(body);
  // A body in the call replaces everything, the target's old text included, and no "Merged from"
  // sections are added. Without one the sections are built from the pages. Tags and timelines are
  // merged in both cases.
  update.body = new_body.empty() ? MergeKnowledgeBody(sources, target) : std::string(new_body);
  update.tags = MergeKnowledgeTags(sources, tags, target);
  update.timeline = MergeKnowledgeTimeline(sources, scope.agent_id, reason, target);
  update.source = KnowledgeSourceLabel(kTool, scope.agent_id);
  // The range check stands late in the method but still ahead of the first write, so a bad value
  // leaves all pages as they were.
  if (confidence) {
    if (*confidence <= 0 || *confidence > 1) {
      return base::Error::New("merge_knowledge: confidence must be > 0 and <= 1");
    }
    update.confidence = *confidence;
  }

  // The target is saved before any source is deleted. If this fails, every source is still live
  // and no text is lost.
  const store::BrainPage merged = VELMAR_TRY_WRAP(scope.pages->Update(ctx, scope.workspace_id, target_slug, update),
                                                  "merge_knowledge: update target");
  std::vector<std::string> deleted;
  for (const store::BrainPage& source : sources) {
    const std::string entry =
        KnowledgeTimelineEntry(fmt::format("merged into `{}` by agent {}.", target_slug, scope.agent_id));
    // Append comes before Delete because the store appends to live pages only. The loop stops at
    // the first failure, with earlier sources already deleted and later ones still live; the error
    // names the slug where it stopped.
    VELMAR_TRY_WRAP(scope.pages->AppendTimeline(ctx, scope.workspace_id, source.slug, entry),
                    fmt::format("merge_knowledge: append source timeline {}", base::Quote(source.slug)));
    VELMAR_RETURN_IF_ERROR_WRAP(scope.pages->Delete(ctx, scope.workspace_id, source.slug),
                                fmt::format("merge_knowledge: delete source {}", base::Quote(source.slug)));
    deleted.push_back(source.slug);
  }
  base::JsonWriter w;
  w.BeginObject().Key("deleted_sources");
  WriteKnowledgeStrings(w, deleted);
  // Each failure above returns early, so this count equals the number of distinct source slugs.
  w.Key("merged_source_count").Int(static_cast<int64_t>(deleted.size())).Key("tags");
  WriteKnowledgeStrings(w, merged.tags);
  w.Key("target_slug").String(merged.slug).Key("title").String(merged.title).Key("type").String(merged.type);
  w.Key("updated_at").String(KnowledgePageTime(merged.updated_at, base::Zone::kUTC)).EndObject();
  return KnowledgeResult(w);
}

// Soft-deletes one page after noting who did it and why. The page keeps its slug and history in
// the store, and a later remember_knowledge with the same slug restores it.
base::Result<std::string> RunDeleteKnowledge(ToolCall& call, const KnowledgeScope& scope) {
  constexpr std::string_view kTool = "delete_knowledge";
  VELMAR_RETURN_IF_ERROR(KnowledgeHead(kTool, scope));
  std::string slug, reason;
  bool confirm = false;
  VELMAR_RETURN_IF_ERROR(
      call.Fields().String("slug", &slug).Bool("confirm", &confirm).String("reason", &reason).Decoded());
  slug = std::string(base::TrimSpace(slug));
  if (slug.empty()) return base::Error::New("delete_knowledge: slug required");
  if (!confirm) return base::Error::New("delete_knowledge: confirm=true required");
  const base::Context& ctx = call.ctx();
  const store::BrainPage page = VELMAR_TRY(ReadLiveKnowledgePage(kTool, "page", scope, ctx, slug));
  if (!CanModifyKnowledge(scope.agent_id, scope.agent_class, page)) {
    return KnowledgePermissionDenied(kTool, "slug", slug);
  }
  // The line first: the store appends to live pages only.
  const std::string entry = KnowledgeTimelineEntry(
      fmt::format("soft-deleted by agent {}. Reason: {}", scope.agent_id, KnowledgeReason(reason)));
  VELMAR_TRY_WRAP(scope.pages->AppendTimeline(ctx, scope.workspace_id, slug, entry),
                  "delete_knowledge: append timeline");
  VELMAR_RETURN_IF_ERROR_WRAP(scope.pages->Delete(ctx, scope.workspace_id, slug), "delete_knowledge");
  base::JsonWriter w;
  // Taken from the copy read before the deletion, since a live read would no longer find the page.
  w.BeginObject().Key("deleted").Bool(true).Key("owner_agent_id").String(page.owner_agent_id);
  w.Key("slug").String(page.slug).Key("soft_deleted").Bool(true).Key("title").String(page.title).EndObject();
  return KnowledgeResult(w);
}

// Moves a page into the archive or back out, depending on `action`. Asking for the state the page
// is already in succeeds with updated=false and adds no timeline entry, so a repeated call does no
// harm.
base::Result<std::string> RunArchiveKnowledge(ToolCall& call, const KnowledgeScope& scope) {
  constexpr std::string_view kTool = "archive_knowledge";
  VELMAR_RETURN_IF_ERROR(KnowledgeHead(kTool, scope));
  std::string slug, action, reason;
  bool confirm = false;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("slug", &slug)
                             .String("action", &action)
                             .Bool("confirm", &confirm)
                             .String("reason", &reason)
                             .Decoded());
  slug = std::string(base::TrimSpace(slug));
  if (slug.empty()) return base::Error::New("archive_knowledge: slug required");
  if (!confirm) return base::Error::New("archive_knowledge: confirm=true required");
  action = ToLower(base::TrimSpace(action));
  // A missing action means archive; case and outer spaces don't matter, so " Restore" is accepted.
  if (action.empty()) action = "archive";
  if (action != "archive" && action != "restore") {
    return base::Error::New("archive_knowledge: action must be archive or restore");
  }
  const base::Context& ctx = call.ctx();
  // Has to find archived pages too: restore works on them, and a repeated archive must answer with
  // the page rather than with "not found".
  base::Result<store::BrainPage> read = scope.pages->GetIncludingArchived(ctx, scope.workspace_id, slug);
  if (base::Is(read.error(), store::kErrBrainPageNotFound)) {
    return base::Error::New("archive_knowledge: page " + base::Quote(slug) + " not found");
  }
  if (!read.ok()) return base::Error::Wrap(kTool, read.error());
  // Refers into `read`, which must stay unchanged for the rest of the method.
  const store::BrainPage& page = *read;
  if (!CanModifyKnowledge(scope.agent_id, scope.agent_class, page)) {
    return KnowledgePermissionDenied(kTool, "slug", slug);
  }
  const std::string why = KnowledgeReason(reason);
  if (action == "archive") {
    if (page.archived_at) return ArchiveKnowledgeResponse(true, false, page, base::Zone::kLocal);
    // The line while the page is live: the store appends to live pages only.
    VELMAR_TRY_WRAP(scope.pages->AppendTimeline(
                        ctx, scope.workspace_id, slug,
                        KnowledgeTimelineEntry(fmt::format("archived by agent {}. Reason: {}", scope.agent_id, why))),
                    "archive_knowledge: append timeline");
    VELMAR_RETURN_IF_ERROR_WRAP(scope.pages->Archive(ctx, scope.workspace_id, slug), "archive_knowledge: archive");
    // `page` is the copy from before the write and has no archived_at, so the page is read again
    // to show the time the store set.
    const store::BrainPage archived = VELMAR_TRY_WRAP(scope.pages->GetIncludingArchived(ctx, scope.workspace_id, slug),
                                                      "archive_knowledge: read archived page");
    return ArchiveKnowledgeResponse(true, true, archived, base::Zone::kLocal);
  }
  if (!page.archived_at) return ArchiveKnowledgeResponse(false, false, page, base::Zone::kLocal);
  // The reverse of the archive order: the page has to be live again before the store takes the
  // entry. AppendTimeline returns the page as it then stands, which saves a second read.
  VELMAR_TRY_WRAP(scope.pages->Unarchive(ctx, scope.workspace_id, slug), "archive_knowledge: restore");
  const store::BrainPage restored = VELMAR_TRY_WRAP(
      scope.pages->AppendTimeline(
          ctx, scope.workspace_id, slug,
          KnowledgeTimelineEntry(fmt::format("restored from archive by agent {}. Reason: {}", scope.agent_id, why))),
      "archive_knowledge: append restore timeline");
  return ArchiveKnowledgeResponse(false, true, restored, base::Zone::kUTC);
}

}  // namespace velmar::tools::detail
