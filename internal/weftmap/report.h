// The graph report GRAPH_REPORT.md: corpus size, counts and confidence mix,
// community hubs, god nodes, surprising connections, hyperedges, communities,
// ambiguous edges, knowledge gaps and suggested questions, as Markdown lines
// joined with LF (no final line end).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "weftmap/analyze.h"
#include "weftmap/cluster.h"
#include "weftmap/graph.h"

namespace velmar::weftmap {

struct DetectionSummary {
  int64_t total_files = 0;
  int64_t total_words = 0;
  std::optional<std::string> warning;
};

struct TokenCost {
  int64_t input = 0;
  int64_t output = 0;
};

// The report's date is the local date of this clock's time (a seam for tests).
using ReportClock = std::function<std::chrono::system_clock::time_point()>;

struct ReportInput {
  const Graph& graph;
  const CommunityMap& communities;
  const std::map<int, double>& cohesion_scores;
  const std::map<int, std::string>& community_labels;
  const std::vector<GodNode>& god_nodes;
  const std::vector<Surprise>& surprises;
  DetectionSummary detection;
  TokenCost token_cost;
  std::string root;
  const std::vector<Question>* questions = nullptr;  // none: no questions section
  ReportClock clock;                                 // empty: the system clock
};

std::string Generate(const ReportInput& input);

// A community label as a file name: line breaks as spaces, \ / * ? : " < > |
// # ^ [ ] removed, trimmed, a final ".md", ".mdx" or ".markdown" (any case)
// removed, "unnamed" when nothing is left.
std::string SafeCommunityName(std::string_view label);

// 12345 -> "12,345".
std::string WithCommas(int64_t value);
// A share in whole percent, an exact half to the even number.
int64_t WholePercent(double count, double total);

}  // namespace velmar::weftmap
