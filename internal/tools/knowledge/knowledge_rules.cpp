/*
 * Decides who may see or change a page, and measures how alike two pages are. Text is lowered and
 * cut into distinct terms, and overlaps are counts of shared terms. The similarity score adds
 * capped parts for title, tags, body and type; the conflict score starts from half of it and adds
 * points for opposing words. The other functions shape text and times for tool output. Nothing is
 * kept between calls.
 */
#include "tools/knowledge/knowledge_rules.h"

#include <algorithm>
#include <ctime>
#include <unordered_set>

#include <fmt/format.h>

#include "base/utf8.h"
#include "tools/text_fields.h"

namespace velmar::tools {

namespace {

bool KnowledgeEqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // The size test must come first, as std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Capitals are not term characters, so text must be lowered first. Other letters split words:
// "café" yields "caf".
bool IsKnowledgeTermRune(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '-' || r == '_' || (r >= 0xAC00 && r <= 0xD7A3);
}

// Terms of a text that is already lower-cased.
std::vector<std::string> KnowledgeTermsOfLowered(std::string_view lowered) {
  std::vector<std::string> out;
  // Holds views into the lowered text, which must stay alive for the whole call; the result owns
  // its copies.
  std::unordered_set<std::string_view> seen;
  size_t start = 0;
  // Closes the piece from start to end. Outer dashes and underscores go, so "--dry-run" gives
  // "dry-run"; pieces under two runes and repeats are dropped.
  const auto take = [&](size_t end) {
    std::string_view piece = lowered.substr(start, end - start);
    while (!piece.empty() && (piece.front() == '-' || piece.front() == '_')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == '-' || piece.back() == '_')) piece.remove_suffix(1);
    if (base::RuneCount(piece) >= 2 && seen.insert(piece).second) out.emplace_back(piece);
  };
  for (size_t pos = 0; pos < lowered.size();) {
    const base::DecodedRune r = base::DecodeRune(lowered, pos);
    // A byte that is not valid UTF-8 decodes as an error of size 1 and acts as a separator.
    const bool term = !(r.rune == base::kRuneError && r.size == 1) && IsKnowledgeTermRune(r.rune);
    if (!term) {
      take(pos);
      start = pos + r.size;
    }
    pos += r.size;
  }
  // The last term has no separator after it to close it.
  take(lowered.size());
  return out;
}

// Repeats in b would count again, so both lists must hold distinct terms, as KnowledgeTerms
// returns them.
int CountCommonKnowledgeTerms(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::unordered_set<std::string_view> in_a(a.begin(), a.end());
  int n = 0;
  for (const std::string& term : b) n += in_a.count(term) != 0 ? 1 : 0;
  return n;
}

std::string KnowledgeConflictText(const store::BrainPage& page) {
  return detail::ToLower(page.title + " " + page.body + " " + page.timeline);
}

bool KnowledgeTextContains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

}  // namespace

bool IsKnowledgePageType(std::string_view type) {
  return std::find(kKnowledgePageTypes.begin(), kKnowledgePageTypes.end(), type) != kKnowledgePageTypes.end();
}

bool CanModifyKnowledge(std::string_view agent_id, std::string_view agent_class, const store::BrainPage& page) {
  if (KnowledgeEqualsIgnoringAsciiCase(base::TrimSpace(agent_class), "ceo")) return true;
  // The test for an owner keeps an agent with an empty id from changing global pages, whose owner
  // is empty too.
  return !page.owner_agent_id.empty() && page.owner_agent_id == agent_id;
}

bool CanSeeKnowledge(std::string_view agent_id, const store::BrainPage& page) {
  return page.owner_agent_id.empty() || page.owner_agent_id == agent_id;
}

// Counts runes after trimming, and the marker comes on top: "abcdef" with max 3 gives
// "abc...[truncated]".
std::string TruncateToolText(std::string_view text, int max) {
  if (max <= 0) return "";
  const std::string_view trimmed = base::TrimSpace(text);
  if (base::RuneCount(trimmed) <= static_cast<size_t>(max)) return std::string(trimmed);
  return base::TruncateRunes(trimmed, static_cast<size_t>(max)) + "...[truncated]";
}

std::vector<std::string> NormalizeKnowledgeTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& tag : tags) {
    std::string normalized(base::TrimSpace(detail::ToLower(tag)));
    // The first occurrence sets the order: " Ops", "db", "ops" give "ops", "db".
    if (normalized.empty() || !seen.insert(normalized).second) continue;
    out.push_back(std::move(normalized));
  }
  return out;
}

std::vector<std::string> KnowledgeTerms(std::string_view text) {
  return KnowledgeTermsOfLowered(detail::ToLower(text));
}

std::string NormalizeKnowledgeTitle(std::string_view title) {
  return fmt::format("{}", fmt::join(KnowledgeTerms(title), " "));
}

int TitleTokenOverlap(std::string_view a, std::string_view b) {
  return CountCommonKnowledgeTerms(KnowledgeTerms(a), KnowledgeTerms(b));
}

int BodyTokenOverlap(std::string_view a, std::string_view b) {
  // Only the first 1000 runes of the trimmed bodies take part, which bounds the work per pair.
  return CountCommonKnowledgeTerms(KnowledgeTerms(TruncateToolText(a, 1000)),
                                   KnowledgeTerms(TruncateToolText(b, 1000)));
}

std::vector<std::string> SharedKnowledgeTags(const store::BrainPage& a, const store::BrainPage& b) {
  const std::vector<std::string> tags_a = NormalizeKnowledgeTags(a.tags);
  const std::unordered_set<std::string_view> in_a(tags_a.begin(), tags_a.end());
  std::vector<std::string> out;
  for (std::string& tag : NormalizeKnowledgeTags(b.tags)) {
    if (in_a.count(tag) != 0) out.push_back(std::move(tag));
  }
  return out;
}

// Titles "DB backup" and "DB restore", one shared tag, three common body terms and the same type
// give 12 + 8 + 12 + 10 = 42. The parts can reach 130, hence the final cap.
int KnowledgeSimilarityScore(const store::BrainPage& a, const store::BrainPage& b) {
  int score = 0;
  if (NormalizeKnowledgeTitle(a.title) == NormalizeKnowledgeTitle(b.title)) score += 45;
  score += std::min(12 * static_cast<int>(SharedKnowledgeTags(a, b).size()), 30);
  score += std::min(8 * TitleTokenOverlap(a.title, b.title), 25);
  score += std::min(4 * BodyTokenOverlap(a.body, b.body), 20);
  if (a.type == b.type) score += 10;
  return std::min(score, 100);
}

int ConflictMarkerScore(const store::BrainPage& a, const store::BrainPage& b) {
  int score = KnowledgeSimilarityScore(a, b) / 2;
  const std::string text_a = KnowledgeConflictText(a);
  const std::string text_b = KnowledgeConflictText(b);
  for (const auto& [left, right] : kOpposingKnowledgeWords) {
    // The two words must stand on different pages, in either direction, and a pair counts once. A
    // similarity of 42 with one such pair gives 21 + 25 = 46.
    if ((KnowledgeTextContains(text_a, left) && KnowledgeTextContains(text_b, right)) ||
        (KnowledgeTextContains(text_a, right) && KnowledgeTextContains(text_b, left))) {
      score += 25;
    }
  }
  return std::min(score, 100);
}

std::string KnowledgeTimelineEntry(std::string_view text) {
  const std::time_t now = static_cast<std::time_t>(base::NowUnixNanos() / 1000000000);
  std::tm tm{};
  // The date is in UTC, and gmtime_r fills a local struct, so threads share no buffer.
  gmtime_r(&now, &tm);
  return fmt::format("- {:04d}-{:02d}-{:02d}: {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, text);
}

std::string KnowledgeReason(std::string_view reason) {
  std::string_view trimmed = base::TrimSpace(reason);
  // A blank reason gets the stock text, so the result is not left empty for lack of one.
  if (trimmed.empty()) trimmed = kNoReasonProvided;
  return TruncateToolText(trimmed, 500);
}

std::string KnowledgePageTime(int64_t unix_nanos, base::Zone zone) { return base::FormatRFC3339(unix_nanos, zone); }

}  // namespace velmar::tools
