/*
 * Examines a set of knowledge pages and suggests upkeep, and also computes statistics over them.
 * InspectKnowledgePages runs the detectors that the mode selects, gathers their lists in a fixed
 * order, sorts them by score and cuts the result to the limit. The two pair detectors share one
 * pass over precomputed pages, because comparing every page with every other grows with the square
 * of their number. InspectKnowledgeStatsForPages works separately from the detectors, and the two
 * Json functions turn the results into text. No state outlives a call.
 */
#include "tools/knowledge/knowledge_inspect.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "base/format.h"
#include "base/json_text.h"
#include "base/utf8.h"
#include "tools/knowledge/knowledge_rules.h"
#include "tools/text_fields.h"

namespace velmar::tools::detail {

namespace {

// The braces make the product 64-bit: an hour is 3.6e12 nanoseconds, which does not fit in 32
// bits.
constexpr int64_t kInspectHourNanos = int64_t{3600} * 1000000000;
constexpr int64_t kInspectDayNanos = 24 * kInspectHourNanos;

constexpr std::string_view kInspectDuplicateReason =
    "제목/태그/본문 키워드가 많이 겹칩니다. canonical target을 정해 merge_knowledge로 합치는 후보입니다.";
constexpr std::string_view kInspectConflictReason =
    "같은 주제의 결정/프로젝트 지식에서 이전/현재, 외부/번들, 사용/미사용 같은 상반 신호가 보입니다. "
    "open_knowledge_doc으로 확인 후 오래된 쪽을 archive 또는 metadata 정리하세요.";

// Interns texts as small integers, so that a pair of pages compares sorted
// integer lists instead of strings.
class InspectTextIds {
 public:
  // A new text gets the number of texts seen so far, so ids run 0, 1, 2 in order of first
  // appearance. A known text keeps its id, since try_emplace leaves an existing entry alone.
  uint32_t Id(const std::string& text) {
    auto [it, added] = ids_.try_emplace(text, static_cast<uint32_t>(ids_.size()));
    return it->second;
  }
  // Sorted by id, not alphabetically, which is the order InspectCommonCountUpTo needs. Repeated
  // texts stay repeated.
  std::vector<uint32_t> SortedIds(const std::vector<std::string>& texts) {
    std::vector<uint32_t> out;
    out.reserve(texts.size());
    for (const std::string& text : texts) out.push_back(Id(text));
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::unordered_map<std::string, uint32_t> ids_;
};

// What the pair scores need of one page, worked out once.
struct InspectPreparedPage {
  uint32_t title_id = 0;  // of the normalised title
  uint32_t type_id = 0;
  std::vector<uint32_t> title_terms;  // sorted; distinct by construction
  std::vector<uint32_t> body_terms;   // of the body cut to 1000 characters
  std::vector<uint32_t> tags;         // of the normalised tags
  // One bit (id % 64) per tag and per title term: two pages whose bits do
  // not meet share none, which settles most pairs without a list walk.
  uint64_t tag_bits = 0;
  // Built from term ids in the same way as tag_bits. Ids 6 and 70 share bit 6, so meeting bits
  // prove nothing and the lists must still be compared.
  uint64_t title_bits = 0;
  uint32_t opposing = 0;       // bit 2k: left word of pair k occurs in the page's text; bit 2k+1: right word
  bool conflict_type = false;  // "decision" or "project"
};

// Elements two sorted lists share, counted up to cap.
int InspectCommonCountUpTo(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int cap) {
  // Walks both lists once, always advancing past the smaller id. With {1, 3, 5} and {3, 5, 9} and
  // a cap of 3 it returns 2; with a cap of 1 it stops after the 3.
  int n = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end() && n < cap) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++n;
      ++i;
      ++j;
    }
  }
  return n;
}

std::vector<InspectPreparedPage> PrepareInspectPages(const std::vector<store::BrainPage>& pages) {
  // One interner per kind of text. Titles and bodies use the same one for their terms, while whole
  // titles, types and tags are numbered separately, so ids from different fields must not be
  // compared.
  InspectTextIds titles, types, terms, tags;
  std::vector<InspectPreparedPage> out;
  out.reserve(pages.size());
  for (const store::BrainPage& page : pages) {
    InspectPreparedPage p;
    const std::vector<std::string> title_terms = KnowledgeTerms(page.title);
    // The title is identified by its joined terms, so two titles that differ only in ways
    // KnowledgeTerms removes count as equal.
    p.title_id = titles.Id(fmt::format("{}", fmt::join(title_terms, " ")));
    p.type_id = types.Id(page.type);
    p.title_terms = terms.SortedIds(title_terms);
    p.body_terms = terms.SortedIds(KnowledgeTerms(TruncateToolText(page.body, 1000)));
    p.tags = tags.SortedIds(NormalizeKnowledgeTags(page.tags));
    for (uint32_t id : p.tags) p.tag_bits |= uint64_t{1} << (id % 64);
    for (uint32_t id : p.title_terms) p.title_bits |= uint64_t{1} << (id % 64);
    // Unlike the body terms, this search covers the whole body and the timeline. It looks for
    // substrings, so a word also counts when it is part of a longer one. The spaces keep a match
    // from forming across two fields.
    const std::string text = ToLower(page.title + " " + page.body + " " + page.timeline);
    for (size_t k = 0; k < kOpposingKnowledgeWords.size(); ++k) {
      // Two bits per pair, so the 32-bit mask has room for 16 pairs.
      if (text.find(kOpposingKnowledgeWords[k].first) != std::string::npos) p.opposing |= 1u << (2 * k);
      if (text.find(kOpposingKnowledgeWords[k].second) != std::string::npos) p.opposing |= 1u << (2 * k + 1);
    }
    p.conflict_type = page.type == "decision" || page.type == "project";
    out.push_back(std::move(p));
  }
  return out;
}

// Opposing pairs whose words are split across the two pages, either way round.
int InspectOpposingPairs(uint32_t a, uint32_t b) {
  // Nine pairs fit this mask, k = 0 to 8. A tenth would use bits 18 and 19, which the mask drops,
  // so it has to grow together with the word table.
  constexpr uint32_t kLeft = 0x15555;  // bits 0, 2, ..., 16
  // Shifting right moves a right-word bit onto its left-word position. If a has the left word of
  // pair 1 (bit 2) and b the right one (bit 3), b >> 1 sets bit 2 and the AND keeps it.
  const uint32_t a_left_b_right = a & (b >> 1) & kLeft;
  const uint32_t a_right_b_left = (a >> 1) & b & kLeft;
  // The OR comes before the count, so a pair that is split both ways counts once.
  return __builtin_popcount(a_left_b_right | a_right_b_left);
}

// Fills what duplicates and conflicts have in common. The type is that of the first page, and
// title, age and confidence are left unset because they would describe just one of the two.
InspectKnowledgeSuggestion InspectPairSuggestion(std::string kind, std::string action, int score,
                                                 std::string_view reason, const store::BrainPage& a,
                                                 const store::BrainPage& b, std::string recommended_tool) {
  InspectKnowledgeSuggestion s;
  s.kind = std::move(kind);
  s.action = std::move(action);
  s.score = score;
  s.reason = std::string(reason);
  s.slugs = {a.slug, b.slug};
  s.type = a.type;
  s.tags = SharedKnowledgeTags(a, b);
  s.recommended_tool = std::move(recommended_tool);
  return s;
}

// Both pair detectors in one pass over the pairs (i before j), each keeping
// its own list in pair order. A pair's body terms are compared only when the
// other parts leave the score a chance to count.
void InspectPairs(const std::vector<store::BrainPage>& pages, bool duplicates, bool conflicts,
                  std::vector<InspectKnowledgeSuggestion>* duplicate_out,
                  std::vector<InspectKnowledgeSuggestion>* conflict_out) {
  // prepared[i] describes pages[i]; the loops rely on the shared index when they build a
  // suggestion.
  const std::vector<InspectPreparedPage> prepared = PrepareInspectPages(pages);
  const size_t n = prepared.size();
  for (size_t i = 0; i < n; ++i) {
    const InspectPreparedPage& a = prepared[i];
    for (size_t j = i + 1; j < n; ++j) {
      const InspectPreparedPage& b = prepared[j];
      // Equal type ids mean equal types, so testing conflict_type on one page covers both.
      const bool check_conflict = conflicts && a.conflict_type && a.type_id == b.type_id;
      if (!duplicates && !check_conflict) continue;
      const bool may_share_tags = (a.tag_bits & b.tag_bits) != 0;
      const bool may_share_title = (a.title_bits & b.title_bits) != 0;
      // Nothing shared and different titles: at most 20 + 10 points, no
      // duplicate, and no conflict check.
      if (!may_share_tags && !may_share_title && a.title_id != b.title_id) continue;
      // The caps lose nothing. Three tags already give 36 points, cut to 30, and four title terms
      // give 32, cut to 25. The conflict test below asks only for one tag or two title terms.
      const int shared_tags = may_share_tags ? InspectCommonCountUpTo(a.tags, b.tags, 3) : 0;
      const int title_overlap = may_share_title ? InspectCommonCountUpTo(a.title_terms, b.title_terms, 4) : 0;
      // Everything but the body: equal titles 45, tags up to 30, title terms up to 25, equal types
      // 10. Two shared tags, two shared title terms and the same type give 24 + 16 + 10 = 50.
      int base = (a.title_id == b.title_id ? 45 : 0) + std::min(12 * shared_tags, 30) +
                 std::min(8 * title_overlap, 25) + (a.type_id == b.type_id ? 10 : 0);
      // The best this pair could reach if the body gave its full 20 points. Both detectors use it
      // to rule pairs out before any body terms are compared.
      const int best_similarity = std::min(base + 20, 100);
      // -1 means not computed yet. The lambda stores the result here, so a pair tested by both
      // detectors compares its body terms at most once.
      int similarity = -1;
      const auto similarity_now = [&] {
        if (similarity < 0) {
          similarity = std::min(base + std::min(4 * InspectCommonCountUpTo(a.body_terms, b.body_terms, 5), 20), 100);
        }
        return similarity;
      };
      // The cheap bound has to be tested first, and the call then fills similarity for the
      // suggestion. From a base of 50, four shared body terms give 66 and a duplicate; three give
      // 62 and none.
      if (duplicates && best_similarity > 64 && similarity_now() > 64) {
        duplicate_out->push_back(InspectPairSuggestion("duplicate", "merge", similarity, kInspectDuplicateReason,
                                                       pages[i], pages[j], "merge_knowledge"));
      }
      // Conflicts need a common subject as well as a common type: one shared tag, or two shared
      // title terms.
      if (check_conflict && (shared_tags > 0 || title_overlap >= 2)) {
        // Each split pair of opposing words adds 25 points to half the similarity. The same type
        // and one shared tag give a base of 22; with two shared body terms and one split pair that
        // is 30 / 2 + 25 = 40, just enough. With one body term it is 26 / 2 + 25 = 38 and the pair
        // is dropped.
        const int markers = 25 * InspectOpposingPairs(a.opposing, b.opposing);
        if (best_similarity / 2 + markers < 40) continue;
        const int score = std::min(similarity_now() / 2 + markers, 100);
        if (score >= 40) {
          conflict_out->push_back(InspectPairSuggestion("possible_conflict", "review_and_curate", score,
                                                        kInspectConflictReason, pages[i], pages[j],
                                                        "open_knowledge_doc"));
        }
      }
    }
  }
}

// Go's Duration.Hours() / 24, cut toward zero.
int64_t InspectAgeDays(int64_t age_nanos) {
  // Whole hours and the remainder are converted separately and then added, so the large part stays
  // exact in a double. An age of 36 hours gives 36.0 / 24 = 1.5, which the cast cuts to 1.
  const double hours = static_cast<double>(age_nanos / kInspectHourNanos) +
                       static_cast<double>(age_nanos % kInspectHourNanos) / (60.0 * 60 * 1e9);
  return static_cast<int64_t>(hours / 24);
}

// A page counts as stale from the day its age reaches stale_days, not the day after.
void InspectStale(const std::vector<store::BrainPage>& pages, int64_t now, int64_t stale_days,
                  std::vector<InspectKnowledgeSuggestion>* out) {
  for (const store::BrainPage& page : pages) {
    const int64_t age_days = InspectAgeDays(now - page.updated_at);
    if (age_days < stale_days) continue;
    InspectKnowledgeSuggestion s;
    s.kind = "stale";
    s.action = "archive_or_review";
    // Scores run from 50 to 100: with a limit of 90 days, a page of 100 days scores 60 and one of
    // 140 days or more scores 100. The cap keeps very old pages level with the strongest pair
    // suggestions.
    s.score = std::min<int64_t>(age_days - stale_days, 50) + 50;
    s.reason = fmt::format(
        "{}일 동안 업데이트되지 않았습니다. 현재 정책과 맞는지 확인하고 필요 없으면 archive_knowledge 후보입니다.",
        age_days);
    s.slugs = {page.slug};
    s.title = page.title;
    s.type = page.type;
    s.tags = page.tags;
    s.age_days = age_days;
    s.confidence = page.confidence;
    s.recommended_tool = "archive_knowledge";
    out->push_back(std::move(s));
  }
}

void InspectLowConfidence(const std::vector<store::BrainPage>& pages, double threshold,
                          std::vector<InspectKnowledgeSuggestion>* out) {
  for (const store::BrainPage& page : pages) {
    // Written as a negated comparison so that a NaN confidence is skipped too, which keeps NaN
    // away from the integer cast below.
    if (!(page.confidence < threshold)) continue;
    InspectKnowledgeSuggestion s;
    s.kind = "low_confidence";
    s.action = "review_metadata";
    // Binary floating point, cut toward zero: 0.7 - 0.5 scores 19, not 20.
    s.score = static_cast<int64_t>((threshold - page.confidence) * 100) + 50;
    s.reason =
        fmt::format("confidence {:.2f}가 기준 {:.2f}보다 낮습니다. 근거를 보강하거나 보관/삭제 여부를 검토하세요.",
                    page.confidence, threshold);
    s.slugs = {page.slug};
    s.title = page.title;
    s.type = page.type;
    s.tags = page.tags;
    s.confidence = page.confidence;
    s.recommended_tool = "update_knowledge_metadata";
    out->push_back(std::move(s));
  }
}

// Serves as the tie-breaker between suggestions of equal score.
std::string InspectJoinedSlugs(const InspectKnowledgeSuggestion& s) {
  return fmt::format("{}", fmt::join(s.slugs, ","));
}

// The windows are cumulative and include their far edge: a page three days old counts in last_7d
// and last_30d but not in last_1d. A time of zero or one later than now is in none of them.
void InspectAddRecent(InspectKnowledgeRecent* recent, int64_t t, int64_t now) {
  if (t == 0 || t > now) return;
  const int64_t age = now - t;
  if (age <= kInspectDayNanos) ++recent->last_1d;
  if (age <= 7 * kInspectDayNanos) ++recent->last_7d;
  if (age <= 30 * kInspectDayNanos) ++recent->last_30d;
}

// Highest count first, ties by key. A limit of 0 keeps all the buckets; the cut comes after the
// sort, so what remains is the top of the list.
std::vector<InspectKnowledgeBucket> SortedKnowledgeBuckets(const std::map<std::string, int64_t>& counts, size_t limit) {
  std::vector<InspectKnowledgeBucket> out;
  out.reserve(counts.size());
  for (const auto& [key, count] : counts) out.push_back({key, count});
  std::stable_sort(out.begin(), out.end(), [](const InspectKnowledgeBucket& a, const InspectKnowledgeBucket& b) {
    return a.count != b.count ? a.count > b.count : a.key < b.key;
  });
  if (limit > 0 && out.size() > limit) out.resize(limit);
  return out;
}

// Missing and blank values share the bucket "unspecified", and surrounding whitespace does not
// split a bucket in two.
std::string InspectBucketKey(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  return trimmed.empty() ? "unspecified" : std::string(trimmed);
}

void WriteInspectStrings(base::JsonWriter& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const std::string& item : items) w.String(item);
  w.EndArray();
}

void WriteInspectBuckets(base::JsonWriter& w, const std::vector<InspectKnowledgeBucket>& buckets) {
  w.BeginArray();
  for (const InspectKnowledgeBucket& b : buckets)
    w.BeginObject().Key("key").String(b.key).Key("count").Int(b.count).EndObject();
  w.EndArray();
}

void WriteInspectRecent(base::JsonWriter& w, const InspectKnowledgeRecent& r) {
  w.BeginObject()
      .Key("last_1d")
      .Int(r.last_1d)
      .Key("last_7d")
      .Int(r.last_7d)
      .Key("last_30d")
      .Int(r.last_30d)
      .EndObject();
}

}  // namespace

// Three outcomes have to be told apart: a filled list, an empty list for the mode "stats", and
// nullopt when the detectors found nothing or the mode is not known. The JSON function writes the
// last two as [] and null.
std::optional<std::vector<InspectKnowledgeSuggestion>> InspectKnowledgePages(const std::vector<store::BrainPage>& pages,
                                                                             const InspectKnowledgeConfig& config) {
  // A time of 0 means the current clock, and a limit of 0 or less means 10.
  const int64_t now = config.now == 0 ? base::NowUnixNanos() : config.now;
  const int limit = config.limit <= 0 ? 10 : config.limit;
  if (config.mode == "stats") return std::vector<InspectKnowledgeSuggestion>{};
  const bool all = config.mode == "all";
  const bool duplicates = all || config.mode == "duplicates";
  const bool conflicts = all || config.mode == "conflicts";
  std::vector<InspectKnowledgeSuggestion> duplicate_list, stale_list, low_list, conflict_list;
  // One call serves both pair detectors, with separate lists so that the stale and low-confidence
  // ones can be placed between them.
  if (duplicates || conflicts) InspectPairs(pages, duplicates, conflicts, &duplicate_list, &conflict_list);
  if (all || config.mode == "stale") InspectStale(pages, now, config.stale_days, &stale_list);
  if (all || config.mode == "low_confidence") InspectLowConfidence(pages, config.min_confidence, &low_list);

  std::vector<InspectKnowledgeSuggestion> out;
  // This order is visible in the result: suggestions with equal score and equal slugs keep it,
  // because the sort below is stable.
  for (auto* list : {&duplicate_list, &stale_list, &low_list, &conflict_list}) {
    for (InspectKnowledgeSuggestion& s : *list) out.push_back(std::move(s));
  }
  if (out.empty()) return std::nullopt;
  // Sorting small keys instead of the suggestions joins the slugs once per entry and leaves the
  // suggestions in place while the comparator reads their scores.
  std::vector<std::pair<std::string, size_t>> keys;  // joined slugs, position
  keys.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) keys.emplace_back(InspectJoinedSlugs(out[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [&out](const auto& a, const auto& b) {
    const int64_t sa = out[a.second].score, sb = out[b.second].score;
    return sa != sb ? sa > sb : a.first < b.first;
  });
  std::vector<InspectKnowledgeSuggestion> sorted;
  const size_t keep = std::min(keys.size(), static_cast<size_t>(limit));
  sorted.reserve(keep);
  // Moves from out only after the sort is finished. Each position occurs once in keys, so no
  // suggestion is moved twice.
  for (size_t i = 0; i < keep; ++i) sorted.push_back(std::move(out[keys[i].second]));
  return sorted;
}

// One pass collects the counts and a size record per page; averages, bucket lists and the ten
// largest pages are derived afterwards.
InspectKnowledgeStats InspectKnowledgeStatsForPages(const std::vector<store::BrainPage>& pages, int64_t now) {
  if (now == 0) now = base::NowUnixNanos();
  InspectKnowledgeStats stats;
  std::map<std::string, int64_t> by_type, by_source, by_owner_scope, by_tag;
  double confidence_sum = 0;
  for (const store::BrainPage& page : pages) {
    ++stats.total;
    const std::string scope = page.owner_agent_id.empty() ? "global" : "agent";
    if (page.owner_agent_id.empty()) {
      ++stats.global;
    } else {
      ++stats.agent_owned;
    }
    // An archived page is also part of the total and of all the other figures.
    if (page.archived_at) ++stats.archived;
    // Lengths are counted in code points rather than bytes, so Korean text is not counted three
    // times over.
    const auto body_chars = static_cast<int64_t>(base::RuneCount(page.body));
    const auto timeline_chars = static_cast<int64_t>(base::RuneCount(page.timeline));
    stats.total_body_chars += body_chars;
    stats.total_timeline_chars += timeline_chars;
    confidence_sum += page.confidence;
    ++by_type[InspectBucketKey(page.type)];
    ++by_source[InspectBucketKey(page.source)];
    ++by_owner_scope[scope];
    // Counts occurrences of tags, so a tag listed twice on a page adds two.
    for (const std::string& tag : page.tags) ++by_tag[InspectBucketKey(tag)];
    InspectAddRecent(&stats.created_recent, page.created_at, now);
    InspectAddRecent(&stats.updated_recent, page.updated_at, now);
    // The values are matched to the fields by position. The two lengths are both integers, so
    // swapping them would compile and go unnoticed.
    stats.largest_pages.push_back({page.slug, page.title, page.type, scope, body_chars, timeline_chars,
                                   KnowledgePageTime(page.updated_at, base::Zone::kLocal)});
  }
  // Without pages the average keeps its initial value instead of dividing by zero.
  if (stats.total > 0) stats.average_confidence = confidence_sum / static_cast<double>(stats.total);
  stats.by_type = SortedKnowledgeBuckets(by_type, 0);
  stats.by_source = SortedKnowledgeBuckets(by_source, 0);
  stats.by_owner_scope = SortedKnowledgeBuckets(by_owner_scope, 0);
  stats.top_tags = SortedKnowledgeBuckets(by_tag, 10);
  // Ranks by body plus timeline, with the slug deciding ties. The cut to ten must follow the sort,
  // since the records were added in page order.
  std::stable_sort(stats.largest_pages.begin(), stats.largest_pages.end(),
                   [](const InspectKnowledgePageSize& a, const InspectKnowledgePageSize& b) {
                     const int64_t sa = a.body_chars + a.timeline_chars, sb = b.body_chars + b.timeline_chars;
                     return sa != sb ? sa > sb : a.slug < b.slug;
                   });
  if (stats.largest_pages.size() > 10) stats.largest_pages.resize(10);
  return stats;
}

// The missing list and the empty list stay distinct in the output, as null and [].
std::string InspectKnowledgeSuggestionsJson(const std::optional<std::vector<InspectKnowledgeSuggestion>>& list) {
  if (!list) return "null";
  base::JsonWriter w;
  w.BeginArray();
  for (const InspectKnowledgeSuggestion& s : *list) {
    w.BeginObject();
    w.Key("kind").String(s.kind).Key("action").String(s.action).Key("score").Int(s.score);
    w.Key("reason").String(s.reason).Key("slugs");
    WriteInspectStrings(w, s.slugs);
    // Title, type, tags, age and confidence are written only when they are not empty or zero, so
    // readers must accept their absence. The other fields are present in every entry.
    if (!s.title.empty()) w.Key("title").String(s.title);
    if (!s.type.empty()) w.Key("type").String(s.type);
    if (!s.tags.empty()) {
      w.Key("tags");
      WriteInspectStrings(w, s.tags);
    }
    if (s.age_days != 0) w.Key("age_days").Int(s.age_days);
    if (s.confidence != 0) w.Key("confidence").Double(s.confidence);
    w.Key("recommended_tool").String(s.recommended_tool);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

// In contrast to the suggestions, all fields are written even when they are zero or empty, so the
// shape of the object is fixed. The keys appear in the order of these calls.
std::string InspectKnowledgeStatsJson(const InspectKnowledgeStats& stats) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("total").Int(stats.total).Key("global").Int(stats.global).Key("agent_owned").Int(stats.agent_owned);
  w.Key("archived").Int(stats.archived).Key("total_body_chars").Int(stats.total_body_chars);
  w.Key("total_timeline_chars").Int(stats.total_timeline_chars);
  w.Key("average_confidence").Double(stats.average_confidence);
  w.Key("by_type");
  WriteInspectBuckets(w, stats.by_type);
  w.Key("by_source");
  WriteInspectBuckets(w, stats.by_source);
  w.Key("by_owner_scope");
  WriteInspectBuckets(w, stats.by_owner_scope);
  w.Key("top_tags");
  WriteInspectBuckets(w, stats.top_tags);
  w.Key("created_recent");
  WriteInspectRecent(w, stats.created_recent);
  w.Key("updated_recent");
  WriteInspectRecent(w, stats.updated_recent);
  w.Key("largest_pages").BeginArray();
  for (const InspectKnowledgePageSize& p : stats.largest_pages) {
    w.BeginObject();
    w.Key("slug").String(p.slug).Key("title").String(p.title).Key("type").String(p.type);
    w.Key("owner_scope").String(p.owner_scope).Key("body_chars").Int(p.body_chars);
    w.Key("timeline_chars").Int(p.timeline_chars).Key("updated_at").String(p.updated_at);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace velmar::tools::detail
