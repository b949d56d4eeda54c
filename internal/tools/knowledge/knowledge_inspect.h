// The report of `inspect_knowledge` over a list of pages: suggestions of
// pages to merge, archive, review or compare, and distribution statistics.
// Its row is in knowledge_tools.cpp; the pieces are here so that tests and
// benchmarks can run them on pages held in memory.
//
// Plain functions over values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/brain_page_store.h"

namespace velmar::tools::detail {

struct InspectKnowledgeConfig {
  std::string mode = "all";  // all, duplicates, stale, low_confidence, conflicts or stats
  int limit = 10;
  int64_t stale_days = 30;
  double min_confidence = 0.7;
  int64_t now = 0;  // Unix nanoseconds; 0 = the current time
};

struct InspectKnowledgeSuggestion {
  std::string kind{};
  std::string action{};
  int64_t score = 0;
  std::string reason{};
  std::vector<std::string> slugs{};
  // Left out of the JSON when empty or zero.
  std::string title{};
  std::string type{};
  std::vector<std::string> tags{};
  int64_t age_days = 0;
  double confidence = 0;
  std::string recommended_tool{};
};

struct InspectKnowledgeBucket {
  std::string key{};
  int64_t count = 0;
};

struct InspectKnowledgeRecent {
  int64_t last_1d = 0;
  int64_t last_7d = 0;
  int64_t last_30d = 0;
};

struct InspectKnowledgePageSize {
  std::string slug{};
  std::string title{};
  std::string type{};
  std::string owner_scope{};  // "agent" or "global"
  int64_t body_chars = 0;
  int64_t timeline_chars = 0;
  std::string updated_at{};  // RFC 3339
};

struct InspectKnowledgeStats {
  int64_t total = 0;
  int64_t global = 0;
  int64_t agent_owned = 0;
  int64_t archived = 0;
  int64_t total_body_chars = 0;
  int64_t total_timeline_chars = 0;
  double average_confidence = 0;
  std::vector<InspectKnowledgeBucket> by_type{};
  std::vector<InspectKnowledgeBucket> by_source{};
  std::vector<InspectKnowledgeBucket> by_owner_scope{};
  std::vector<InspectKnowledgeBucket> top_tags{};
  InspectKnowledgeRecent created_recent{};
  InspectKnowledgeRecent updated_recent{};
  std::vector<InspectKnowledgePageSize> largest_pages{};
};

// The suggestions of the configured mode, best first, at most limit of them;
// nullopt (JSON null) when no detector found anything, an empty list for the
// mode stats. The pages are in the store's order, most recently updated
// first. Terms, tag sets and lowered texts are worked out once per page, so
// the pair loops compare prepared values only.
std::optional<std::vector<InspectKnowledgeSuggestion>> InspectKnowledgePages(const std::vector<store::BrainPage>& pages,
                                                                             const InspectKnowledgeConfig& config);

// Statistics of the pages; times in the local zone, as the store read them.
InspectKnowledgeStats InspectKnowledgeStatsForPages(const std::vector<store::BrainPage>& pages, int64_t now);

// Their JSON forms, fields in declared order.
std::string InspectKnowledgeSuggestionsJson(const std::optional<std::vector<InspectKnowledgeSuggestion>>& list);
std::string InspectKnowledgeStatsJson(const InspectKnowledgeStats& stats);

}  // namespace velmar::tools::detail
