// Token-reduction estimate: what a graph query costs a language model beside
// handing it the whole corpus, over sample questions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"

namespace velmar::weftmap {

inline constexpr int kCharsPerToken = 4;

// Characters / 4, at least 1.
int64_t EstimateTokens(std::string_view text);

// The default questions.
const std::vector<std::string>& SampleQuestions();

// The result record, keys in order: corpus_tokens, corpus_words, nodes,
// edges, avg_query_tokens, reduction_ratio, per_question [{question,
// query_tokens, reduction}]; or only {error} when no question matched.
// Errors: the graph file cannot be read.
base::Result<base::OrderedJson> RunBenchmark(const std::string& graph_path,
                                             std::optional<int64_t> corpus_words = std::nullopt,
                                             const std::vector<std::string>& questions = SampleQuestions());

// The report text of a result record, and the same on standard output.
std::string BenchmarkText(const base::OrderedJson& result);
void PrintBenchmark(const base::OrderedJson& result);

// One decimal place, halves to the even neighbour: 12.25 -> "12.2".
std::string OneDecimal(double value);

}  // namespace velmar::weftmap
