// search_knowledge, open_knowledge_doc, related_knowledge and inspect_knowledge:
// the knowledge tools that only read.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "base/format.h"
#include "tools/knowledge/knowledge_inspect.h"
#include "tools/knowledge/knowledge_rules.h"
#include "tools/knowledge/knowledge_tool_parts.h"
#include "tools/text_fields.h"

namespace velmar::tools::detail {

namespace {

// The store's list is cut to this many pages before any scoring, so related_knowledge ranks only
// what the store put among its first 80. It stays above the result cap of 20 so that the scores
// have something to choose from.
constexpr int kRelatedKnowledgeCandidates = 80;
// Statistics and suggestions cover at most this many pages; page_count in the report tells how
// many were really looked at.
constexpr int kInspectKnowledgePageLimit = 10000;

// Zero also stands for a field the caller left out, so zero and negative values take the fallback.
// With a fallback of 5 and a cap of 20, 0 gives 5, 12 stays 12 and 50 gives 20. The caps used here
// are small, so the callers' casts to int lose nothing.
int64_t ClampedKnowledgeLimit(int64_t limit, int64_t fallback, int64_t most) {
  if (limit <= 0) return fallback;
  return std::min(limit, most);
}

// The store lists the caller's pages and the global ones; an agent without
// an id must not see every agent's pages through that filter.
std::vector<store::BrainPage> VisibleKnowledgePages(std::vector<store::BrainPage> pages, std::string_view agent_id) {
  // With an empty agent_id only pages without an owner remain. This runs after the store has
  // applied its limit, so a result can hold fewer pages than were asked for.
  std::erase_if(pages, [agent_id](const store::BrainPage& p) { return !CanSeeKnowledge(agent_id, p); });
  return pages;
}

// A reader of the JSON must take a missing key as empty text.
void WriteOptionalKnowledgeText(base::JsonWriter& w, const char* key, const std::string& text) {
  if (!text.empty()) w.Key(key).String(text);
}

void WriteOptionalKnowledgeTags(base::JsonWriter& w, const std::vector<std::string>& tags) {
  if (tags.empty()) return;
  w.Key("tags");
  WriteKnowledgeStrings(w, tags);
}

// One search hit (`item`).
void WriteSearchKnowledgeItem(base::JsonWriter& w, const store::BrainPage& p) {
  // The keys follow a fixed order and the optional ones drop out when empty, so the shape of a hit
  // varies with the page.
  w.BeginObject();
  w.Key("id").String(p.id).Key("slug").String(p.slug).Key("type").String(p.type).Key("title").String(p.title);
  WriteOptionalKnowledgeTags(w, p.tags);
  // The cut trims first and counts runes, so a body of blanks only comes out empty and its key is
  // left out. The truncation marker is added on top of the 1200.
  WriteOptionalKnowledgeText(w, "body", TruncateToolText(p.body, 1200));
  WriteOptionalKnowledgeText(w, "timeline", TruncateToolText(p.timeline, 800));
  WriteOptionalKnowledgeText(w, "source", p.source);
  WriteOptionalKnowledgeText(w, "owner_agent_id", p.owner_agent_id);
  w.Key("confidence").Double(p.confidence);
  w.Key("updated_at").String(KnowledgePageTime(p.updated_at, base::Zone::kLocal));
  if (p.archived_at) w.Key("archived_at").String(KnowledgePageTime(*p.archived_at, base::Zone::kLocal));
  w.EndObject();
}

// One related hit (`relatedItem`).
void WriteRelatedKnowledgeItem(base::JsonWriter& w, const store::BrainPage& p, int score) {
  w.BeginObject();
  w.Key("id").String(p.id).Key("slug").String(p.slug).Key("type").String(p.type).Key("title").String(p.title);
  WriteOptionalKnowledgeTags(w, p.tags);
  // Related hits carry shorter extracts than search hits, 1000 and 600 runes against 1200 and 800.
  WriteOptionalKnowledgeText(w, "body", TruncateToolText(p.body, 1000));
  WriteOptionalKnowledgeText(w, "timeline", TruncateToolText(p.timeline, 600));
  WriteOptionalKnowledgeText(w, "source", p.source);
  WriteOptionalKnowledgeText(w, "owner_agent_id", p.owner_agent_id);
  w.Key("confidence").Double(p.confidence);
  w.Key("updated_at").String(KnowledgePageTime(p.updated_at, base::Zone::kLocal));
  w.Key("score").Int(score);
  w.EndObject();
}

// An opened page, whole (`brainPageToolDocument`).
void WriteKnowledgeDocument(base::JsonWriter& w, const store::BrainPage& p) {
  w.BeginObject();
  w.Key("id").String(p.id).Key("slug").String(p.slug).Key("type").String(p.type).Key("title").String(p.title);
  WriteOptionalKnowledgeTags(w, p.tags);
  // The body is written uncut and even when empty, so the key is present in every opened document.
  w.Key("body").String(p.body);
  WriteOptionalKnowledgeText(w, "timeline", p.timeline);
  WriteOptionalKnowledgeText(w, "source", p.source);
  WriteOptionalKnowledgeText(w, "owner_agent_id", p.owner_agent_id);
  w.Key("confidence").Double(p.confidence);
  w.Key("created_at").String(KnowledgePageTime(p.created_at, base::Zone::kLocal));
  w.Key("updated_at").String(KnowledgePageTime(p.updated_at, base::Zone::kLocal));
  if (p.archived_at) w.Key("archived_at").String(KnowledgePageTime(*p.archived_at, base::Zone::kLocal));
  w.EndObject();
}

// Applied only at the ends of a word, so "(v1.2)," becomes "v1.2" and keeps its inner dot.
bool IsRelatedTrimChar(char c) { return std::string_view(" \t\r\n.,:;!?()[]{}\"'").find(c) != std::string_view::npos; }

struct RelatedKnowledgeHit {
  // Points into the candidate list, which must outlive the hits and must not grow or be reordered
  // while they exist.
  const store::BrainPage* page;
  int score;
};

// Reads the one page a tool works on, refusing another agent's.
base::Result<store::BrainPage> ReadVisibleKnowledgePage(std::string_view tool, const KnowledgeScope& scope,
                                                        const base::Context& ctx, const std::string& slug,
                                                        bool include_archived) {
  // Archived pages are reached through a separate store call, chosen by the caller's flag.
  base::Result<store::BrainPage> page = include_archived
                                            ? scope.pages->GetIncludingArchived(ctx, scope.workspace_id, slug)
                                            : scope.pages->Get(ctx, scope.workspace_id, slug);
  // Tested ahead of the general failure so that the message names the slug; other store errors are
  // wrapped with the tool's name and keep their own text.
  if (base::Is(page.error(), store::kErrBrainPageNotFound)) {
    return base::Error::New(fmt::format("{}: page {} not found", tool, base::Quote(slug)));
  }
  if (!page.ok()) return base::Error::Wrap(tool, page.error());
  // The owner is known only once the page is read, so the check comes last. It is the same rule
  // that filters lists, which keeps a page hidden there from being opened by its slug.
  if (!CanSeeKnowledge(scope.agent_id, *page)) {
    return base::Error::New(fmt::format("{}: permission denied for slug {}", tool, base::Quote(slug)));
  }
  return page;
}

}  // namespace

std::string RelatedKnowledgeQuery(const store::BrainPage& page) {
  // Tags come before title words, so they take the 12 places first. Tags "Ops" and "db" with the
  // title "DB backup (weekly)" give "ops db backup weekly": the second "db" is a repeat and the
  // brackets are trimmed. The entries are views into the page's strings.
  std::vector<std::string_view> words(page.tags.begin(), page.tags.end());
  for (std::string_view word : Fields(page.title)) words.push_back(word);
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  for (std::string_view word : words) {
    const std::string lowered = ToLower(word);
    std::string_view term = lowered;
    while (!term.empty() && IsRelatedTrimChar(term.front())) term.remove_prefix(1);
    while (!term.empty() && IsRelatedTrimChar(term.back())) term.remove_suffix(1);
    // The length test also drops words that trimming left empty. The set and the list keep their
    // own copies because the lowered word ends with this pass of the loop.
    if (base::RuneCount(term) < 2 || !seen.emplace(term).second) continue;
    terms.emplace_back(term);
    if (terms.size() == 12) break;
  }
  return fmt::format("{}", fmt::join(terms, " "));
}

// Sums 8 for a shared tag, 4 for an equal type, 2 for a query word found in the text and 1 for the
// same owner. One shared tag, the same type and two words found give 8 + 4 + 4 = 16, or 17 with
// the same owner. There is no upper cap, so scores serve to rank candidates of one base page.
int RelatedKnowledgeScore(const store::BrainPage& base_page, const std::string& query,
                          const store::BrainPage& candidate) {
  int score = 0;
  std::unordered_set<std::string> base_tags;
  for (const std::string& tag : base_page.tags) base_tags.insert(ToLower(tag));
  for (const std::string& tag : candidate.tags) score += base_tags.count(ToLower(tag)) != 0 ? 8 : 0;
  if (base_page.type == candidate.type) score += 4;
  // The line breaks keep a word from matching across the end of one field and the start of the
  // next. Matching is by substring, so "art" is also found in "start".
  const std::string haystack = ToLower(candidate.title + "\n" + candidate.body + "\n" + candidate.timeline);
  for (std::string_view word : Fields(query)) {
    if (haystack.find(ToLower(word)) != std::string::npos) score += 2;
  }
  // Global pages have an empty owner; without the first test two of them would earn the point for
  // belonging to nobody.
  if (!candidate.owner_agent_id.empty() && candidate.owner_agent_id == base_page.owner_agent_id) score += 1;
  return score;
}

base::Result<std::string> RunSearchKnowledge(ToolCall& call, const KnowledgeScope& scope) {
  VELMAR_RETURN_IF_ERROR(KnowledgeHead("search_knowledge", scope));
  std::string query, type;
  bool include_archived = false;
  int64_t limit = 0;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("query", &query)
                             .String("type", &type)
                             .Bool("include_archived", &include_archived)
                             .Int("limit", &limit)
                             .Decoded());
  // The limit falls back to 5 and is capped at 20. Blank query and type texts are trimmed to empty
  // before they reach the store.
  const store::BrainPageListOptions options{
      .workspace_id = scope.workspace_id,
      .query = std::string(base::TrimSpace(query)),
      .type = std::string(base::TrimSpace(type)),
      .owner_agent_id = scope.agent_id,
      .include_global = true,
      .include_archived = include_archived,
      .limit = static_cast<int>(ClampedKnowledgeLimit(limit, 5, 20)),
  };
  // Filtering has to come before the writing, since count goes out ahead of the items.
  std::vector<store::BrainPage> pages = VisibleKnowledgePages(
      VELMAR_TRY_WRAP(scope.pages->List(call.ctx(), options), "search_knowledge"), scope.agent_id);
  base::JsonWriter w;
  w.BeginObject().Key("count").Int(static_cast<int64_t>(pages.size())).Key("items").BeginArray();
  for (const store::BrainPage& page : pages) WriteSearchKnowledgeItem(w, page);
  // The query is echoed as it was sent, while the store got the trimmed form.
  w.EndArray().Key("query").String(query).EndObject();
  return KnowledgeResult(w);
}

base::Result<std::string> RunOpenKnowledgeDoc(ToolCall& call, const KnowledgeScope& scope) {
  VELMAR_RETURN_IF_ERROR(KnowledgeHead("open_knowledge_doc", scope));
  std::string slug;
  bool include_archived = false;
  VELMAR_RETURN_IF_ERROR(call.Fields().String("slug", &slug).Bool("include_archived", &include_archived).Decoded());
  // Trimming comes before the test, so a slug of blanks is refused without a store read.
  slug = std::string(base::TrimSpace(slug));
  if (slug.empty()) return base::Error::New("open_knowledge_doc: slug required");
  const store::BrainPage page =
      VELMAR_TRY(ReadVisibleKnowledgePage("open_knowledge_doc", scope, call.ctx(), slug, include_archived));
  base::JsonWriter w;
  WriteKnowledgeDocument(w, page);
  return KnowledgeResult(w);
}

base::Result<std::string> RunRelatedKnowledge(ToolCall& call, const KnowledgeScope& scope) {
  VELMAR_RETURN_IF_ERROR(KnowledgeHead("related_knowledge", scope));
  std::string slug;
  int64_t limit = 0;
  VELMAR_RETURN_IF_ERROR(call.Fields().String("slug", &slug).Int("limit", &limit).Decoded());
  slug = std::string(base::TrimSpace(slug));
  if (slug.empty()) return base::Error::New("related_knowledge: slug required");
  limit = ClampedKnowledgeLimit(limit, 5, 20);
  const store::BrainPage base_page =
      VELMAR_TRY(ReadVisibleKnowledgePage("related_knowledge", scope, call.ctx(), slug, false));
  // The same text selects the candidates in the store and scores them below. When tags and title
  // yield no term it is empty, and only tags, type and owner can add points.
  const std::string query = RelatedKnowledgeQuery(base_page);
  const store::BrainPageListOptions options{
      .workspace_id = scope.workspace_id,
      .query = query,
      .owner_agent_id = scope.agent_id,
      .include_global = true,
      .limit = kRelatedKnowledgeCandidates,
  };
  const std::vector<store::BrainPage> candidates = VisibleKnowledgePages(
      VELMAR_TRY_WRAP(scope.pages->List(call.ctx(), options), "related_knowledge: list candidates"), scope.agent_id);
  std::vector<RelatedKnowledgeHit> hits;
  for (const store::BrainPage& candidate : candidates) {
    // The base page would match its own tags and words and rank near the top of its own list.
    if (candidate.slug == base_page.slug) continue;
    const int score = RelatedKnowledgeScore(base_page, query, candidate);
    // A score of zero means nothing in common, so such a candidate is dropped even when fewer than
    // limit hits remain.
    if (score > 0) hits.push_back({&candidate, score});
  }
  // Equal scores put the more recently updated page first, and the stable sort keeps the store's
  // order when the times are equal too.
  std::stable_sort(hits.begin(), hits.end(), [](const RelatedKnowledgeHit& a, const RelatedKnowledgeHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.page->updated_at > b.page->updated_at;
  });
  // Cut only after sorting, so the best hits stay. The count written below is of the hits
  // returned, not of all that scored.
  if (hits.size() > static_cast<size_t>(limit)) hits.resize(static_cast<size_t>(limit));
  base::JsonWriter w;
  w.BeginObject().Key("count").Int(static_cast<int64_t>(hits.size())).Key("items").BeginArray();
  for (const RelatedKnowledgeHit& hit : hits) WriteRelatedKnowledgeItem(w, *hit.page, hit.score);
  w.EndArray().Key("query").String(query).Key("slug").String(base_page.slug).EndObject();
  return KnowledgeResult(w);
}

base::Result<std::string> RunInspectKnowledge(ToolCall& call, const KnowledgeScope& scope) {
  VELMAR_RETURN_IF_ERROR(KnowledgeHead("inspect_knowledge", scope));
  std::string mode;
  int64_t limit = 0, stale_days = 0;
  double min_confidence = 0;
  bool include_archived = false;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("mode", &mode)
                             .Int("limit", &limit)
                             .Int("stale_days", &stale_days)
                             .Number("min_confidence", &min_confidence)
                             .Bool("include_archived", &include_archived)
                             .Decoded());
  // The mode is matched without regard to case or outer blanks, and a blank one means all.
  mode = ToLower(base::TrimSpace(mode));
  if (mode.empty()) mode = "all";
  static constexpr std::string_view kModes[] = {"all", "duplicates", "stale", "low_confidence", "conflicts", "stats"};
  // An unknown mode is refused before up to 10000 pages are read.
  if (std::find(std::begin(kModes), std::end(kModes), mode) == std::end(kModes)) {
    return base::Error::New(
        "inspect_knowledge: mode must be all, duplicates, stale, low_confidence, conflicts, or stats");
  }
  InspectKnowledgeConfig config;
  config.mode = mode;
  config.limit = static_cast<int>(ClampedKnowledgeLimit(limit, 10, 50));
  // Out-of-range values are replaced, not refused: 0 or -5 days become 30, and a confidence of 0
  // or 1.5 becomes 0.7, while exactly 1 is kept.
  config.stale_days = stale_days <= 0 ? 30 : stale_days;
  config.min_confidence = min_confidence <= 0 || min_confidence > 1 ? 0.7 : min_confidence;
  const store::BrainPageListOptions options{
      .workspace_id = scope.workspace_id,
      .owner_agent_id = scope.agent_id,
      .include_global = true,
      .include_archived = include_archived,
      .limit = kInspectKnowledgePageLimit,
  };
  const std::vector<store::BrainPage> pages = VisibleKnowledgePages(
      VELMAR_TRY_WRAP(scope.pages->List(call.ctx(), options), "inspect_knowledge"), scope.agent_id);
  // One clock reading serves both calls below, so ages in the suggestions and the recent counts in
  // the statistics refer to the same moment.
  config.now = base::NowUnixNanos();
  const auto suggestions = InspectKnowledgePages(pages, config);
  // Worked out in every mode, so the report carries statistics even when only one kind of
  // suggestion was asked for.
  const InspectKnowledgeStats stats = InspectKnowledgeStatsForPages(pages, config.now);
  base::JsonWriter w;
  w.BeginObject();
  // No finding at all counts as 0 here, though the list itself is then written as null rather than
  // as an empty array.
  w.Key("count").Int(suggestions ? static_cast<int64_t>(suggestions->size()) : 0);
  w.Key("include_archived").Bool(include_archived);
  // The settings written are those in effect after the defaults, so a caller can see when a value
  // was replaced.
  w.Key("min_confidence").Double(config.min_confidence);
  w.Key("mode").String(config.mode);
  w.Key("page_count").Int(static_cast<int64_t>(pages.size()));
  w.Key("stale_days").Int(config.stale_days);
  // Both parts are already JSON text and go in as they are; writing them as strings would quote
  // them.
  w.Key("stats").Raw(InspectKnowledgeStatsJson(stats));
  w.Key("suggestions").Raw(InspectKnowledgeSuggestionsJson(suggestions));
  w.EndObject();
  return KnowledgeResult(w);
}

}  // namespace velmar::tools::detail
