// What the knowledge tools (knowledge_tools.h) share: who may change a page,
// the page types, timeline entries, text cuts, tag and term normalisation,
// and the similarity and conflict scores between two pages.
//
// Plain functions over values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "store/brain_page_store.h"

namespace velmar::tools {

// The seven page types, compared byte for byte ("Decision" is not one).
inline constexpr std::array<std::string_view, 7> kKnowledgePageTypes = {"decision", "project",  "person", "agent",
                                                                        "issue",    "workflow", "lesson"};
bool IsKnowledgePageType(std::string_view type);

// The reason written into a timeline entry when the caller gave none.
inline constexpr std::string_view kNoReasonProvided = "No reason provided.";

// An agent of class "ceo" (any case, spaces around) may change every page;
// any other only the pages it owns (never a global one).
bool CanModifyKnowledge(std::string_view agent_id, std::string_view agent_class, const store::BrainPage& page);
// Whether the agent may see the page: a global page or its own.
bool CanSeeKnowledge(std::string_view agent_id, const store::BrainPage& page);

// The trimmed text, cut to max characters followed by "...[truncated]" when
// longer; "" when max is 0 or less.
std::string TruncateToolText(std::string_view text, int max);

// Lower-cased and trimmed, empty tags and repeats dropped, first order kept.
std::vector<std::string> NormalizeKnowledgeTags(const std::vector<std::string>& tags);

// The lower-cased text's runs of a-z, 0-9, "-", "_" and Hangul syllables,
// each trimmed of "-" and "_", kept when at least 2 characters long and not
// a repeat, in order of first occurrence.
std::vector<std::string> KnowledgeTerms(std::string_view text);
// The title's terms joined with single blanks.
std::string NormalizeKnowledgeTitle(std::string_view title);
// How many distinct terms of b are also terms of a.
int TitleTokenOverlap(std::string_view a, std::string_view b);
// The same on the two bodies, each first cut to 1000 characters.
int BodyTokenOverlap(std::string_view a, std::string_view b);
// The normalised tags of b, in b's order, that a has too.
std::vector<std::string> SharedKnowledgeTags(const store::BrainPage& a, const store::BrainPage& b);
// 45 for equal normalised titles, 12 a shared tag (at most 30), 8 a common
// title term (at most 25), 4 a common body term (at most 20), 10 for equal
// types; at most 100.
int KnowledgeSimilarityScore(const store::BrainPage& a, const store::BrainPage& b);
// Half the similarity plus 25 for each opposing pair of words found across
// the two pages' texts; at most 100.
int ConflictMarkerScore(const store::BrainPage& a, const store::BrainPage& b);

// The opposing words of ConflictMarkerScore, in the order they are tried.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kOpposingKnowledgeWords = {{
    {"외부", "번들"},
    {"external", "bundled"},
    {"local", "bundled"},
    {"사용", "미사용"},
    {"use", "do not use"},
    {"현재", "이전"},
    {"new", "legacy"},
    {"old", "current"},
    {"deprecated", "current"},
}};

// "- <UTC date>: <text>", the form of every timeline entry the tools write.
std::string KnowledgeTimelineEntry(std::string_view text);
// The caller's reason trimmed, "No reason provided." when empty, cut to 500
// characters.
std::string KnowledgeReason(std::string_view reason);

// A page time as the tools print it: RFC 3339 at whole seconds, in UTC for
// a page the store just wrote, in the local zone for one it read.
std::string KnowledgePageTime(int64_t unix_nanos, base::Zone zone);

}  // namespace velmar::tools
