/*
 * Estimates what a graph query would cost a language model in tokens and compares that with an
 * estimate for the whole corpus. RunBenchmark loads the graph and sizes the corpus from a word
 * count. It then runs each question through a label search and a bounded breadth-first walk, and
 * measures the resulting text with EstimateTokens. The outcome is a JSON record holding either the
 * figures or an error, so BenchmarkText looks for the error key before it reads the rest.
 */
#include "weftmap/benchmark.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "weftmap/report.h"
#include "weftmap/serve.h"

namespace velmar::weftmap {

namespace {

// Stands in for the corpus size when the caller gives no word count: 200 nodes count as 10000
// words.
constexpr int64_t kWordsPerNode = 50;
constexpr size_t kBenchmarkStartNodes = 3;
constexpr int64_t kBenchmarkDepth = 3;
constexpr size_t kQuestionShownChars = 55;

// The subgraph text a question would hand the model, in tokens; 0 when no
// node matches.
int64_t QuerySubgraphTokens(const Graph& graph, const std::string& question) {
  std::vector<std::string> terms;
  for (const std::string& w : SplitWords(question)) {
    // Short words are dropped because matching is by substring: "is" would otherwise hit a label
    // such as "list".
    if (base::RuneCount(w) > 2) terms.push_back(LowerText(w));
  }
  struct Scored {
    int64_t score;
    size_t node;
  };
  std::vector<Scored> scored;
  for (size_t n = 0; n < graph.NodeCount(); ++n) {
    const std::string label = LowerText(AttributeText(graph.NodeAttributes(n), "label"));
    int64_t score = 0;
    // A term adds one point however often the label contains it. The terms "authentication" and
    // "work" give the label "Network Authentication" a score of 2, as "work" lies inside
    // "network".
    for (const std::string& t : terms) score += label.find(t) != std::string::npos ? 1 : 0;
    if (score > 0) scored.push_back({score, n});
  }
  if (scored.empty()) return 0;
  // Equal scores are ordered by id, larger first, so the choice of start nodes does not depend on
  // the order in which the graph holds them.
  std::stable_sort(scored.begin(), scored.end(), [&](const Scored& a, const Scored& b) {
    return a.score != b.score ? a.score > b.score : graph.NodeId(a.node) > graph.NodeId(b.node);
  });
  std::vector<size_t> start;
  for (size_t i = 0; i < scored.size() && i < kBenchmarkStartNodes; ++i) start.push_back(scored[i].node);
  const Traversal t = Bfs(graph, start, kBenchmarkDepth);
  std::vector<char> visited(graph.NodeCount(), 0);
  std::string text;
  for (size_t n : t.visited) {
    visited[n] = 1;
    if (!text.empty()) text += '\n';
    const base::OrderedJson& a = graph.NodeAttributes(n);
    text += fmt::format("NODE {} src={} loc={}", NodeLabelOrId(graph, n), AttributeText(a, "source_file"),
                        AttributeText(a, "source_location"));
  }
  for (const auto& [from, to] : t.edges) {
    // Keeps out edges that lead to a node without a NODE line above.
    if (!visited[from] || !visited[to]) continue;
    const std::optional<size_t> edge = graph.FindEdge(from, to);
    const std::string relation = edge ? AttributeText(graph.EdgeAttributes(*edge), "relation") : "";
    if (!text.empty()) text += '\n';
    text += fmt::format("EDGE {} --{}--> {}", NodeLabelOrId(graph, from), relation, NodeLabelOrId(graph, to));
  }
  return EstimateTokens(text);
}

// Going through the printed form makes the number in the record agree with the one in the report.
double RoundOneDecimal(double value) { return std::strtod(OneDecimal(value).c_str(), nullptr); }

}  // namespace

// Division rounds down, so 11 characters count as 2 tokens. The minimum of 1 keeps a matched
// question distinct from the 0 that QuerySubgraphTokens returns for no match, and lets
// RunBenchmark divide by a cost.
int64_t EstimateTokens(std::string_view text) {
  return std::max<int64_t>(1, static_cast<int64_t>(base::RuneCount(text)) / kCharsPerToken);
}

const std::vector<std::string>& SampleQuestions() {
  static const std::vector<std::string> questions = {
      "how does authentication work", "what is the main entry point", "how are errors handled",
      "what connects the data layer to the api", "what are the core abstractions"};
  return questions;
}

std::string OneDecimal(double value) {
  // The C library rounds the exact binary value, ties to even.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

base::Result<base::OrderedJson> RunBenchmark(const std::string& graph_path, std::optional<int64_t> corpus_words,
                                             const std::vector<std::string>& questions) {
  const Graph graph = VELMAR_TRY(LoadLookupGraph(graph_path));
  const int64_t words = corpus_words ? *corpus_words : static_cast<int64_t>(graph.NodeCount()) * kWordsPerNode;
  // Assumes 0.75 words per token. Multiplying first matters in integer arithmetic: 50 words give
  // 5000 / 75 = 66, whereas dividing first would give 0.
  const int64_t corpus_tokens = words * 100 / 75;
  base::OrderedJson per_question = base::OrderedJson::array();
  int64_t total = 0;
  for (const std::string& question : questions) {
    const int64_t cost = QuerySubgraphTokens(graph, question);
    if (cost == 0) continue;
    total += cost;
    base::OrderedJson row = base::OrderedJson::object();
    row["question"] = question;
    row["query_tokens"] = cost;
    row["reduction"] = RoundOneDecimal(static_cast<double>(corpus_tokens) / static_cast<double>(cost));
    per_question.push_back(std::move(row));
  }
  base::OrderedJson result = base::OrderedJson::object();
  // Also reached when the question list is empty. Returning here keeps the division by the row
  // count below from dividing by zero.
  if (per_question.empty()) {
    result["error"] = "No matching nodes found for sample questions. Build the graph first.";
    return result;
  }
  const int64_t average = total / static_cast<int64_t>(per_question.size());
  result["corpus_tokens"] = corpus_tokens;
  result["corpus_words"] = words;
  result["nodes"] = graph.NodeCount();
  result["edges"] = graph.EdgeCount();
  result["avg_query_tokens"] = average;
  // Based on the average cost, not on the mean of the rows: with 6000 corpus tokens and costs of
  // 100 and 300 the ratio is 6000 / 200 = 30, while the rows show 60 and 20.
  result["reduction_ratio"] = RoundOneDecimal(static_cast<double>(corpus_tokens) / static_cast<double>(average));
  result["per_question"] = std::move(per_question);
  return result;
}

std::string BenchmarkText(const base::OrderedJson& result) {
  if (result.contains("error")) return "Benchmark error: " + result["error"].get<std::string>() + "\n";
  std::string rule;
  // The character takes several bytes in UTF-8, so the rule is built by appending strings and not
  // with a repeat count of one char.
  for (int i = 0; i < 50; ++i) rule += "\u2500";
  std::string out = "\nweftmap token reduction benchmark\n" + rule + "\n";
  out += fmt::format("  Corpus:          {} words \u2192 ~{} tokens (naive)\n",
                     WithCommas(result["corpus_words"].get<int64_t>()),
                     WithCommas(result["corpus_tokens"].get<int64_t>()));
  out += fmt::format("  Graph:           {} nodes, {} edges\n", WithCommas(result["nodes"].get<int64_t>()),
                     WithCommas(result["edges"].get<int64_t>()));
  out += fmt::format("  Avg query cost:  ~{} tokens\n", WithCommas(result["avg_query_tokens"].get<int64_t>()));
  out += fmt::format("  Reduction:       {}x fewer tokens per query\n",
                     OneDecimal(result["reduction_ratio"].get<double>()));
  out += "\n  Per question:\n";
  for (const auto& row : result["per_question"]) {
    out += fmt::format("    [{}x] {}\n", OneDecimal(row["reduction"].get<double>()),
                       base::TruncateRunes(row["question"].get<std::string>(), kQuestionShownChars));
  }
  out += "\n";
  return out;
}

void PrintBenchmark(const base::OrderedJson& result) {
  const std::string text = BenchmarkText(result);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace velmar::weftmap
