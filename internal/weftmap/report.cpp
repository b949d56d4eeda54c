/*
 * Renders an analysed graph and its findings as Markdown text. Generate appends finished lines to
 * one vector, section by section, and joins them at the end. Two results computed early feed later
 * sections: the community members left after file nodes are dropped, and the tally of edge
 * confidences. The small helpers above it settle what is printed when a label, confidence or
 * community name is missing, so the sections agree on the same fallbacks.
 */
#include "weftmap/report.h"

#include <cmath>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/utf8.h"

namespace velmar::weftmap {
namespace {

// A missing key and a value that is not a string both give an empty text, so callers need one
// emptiness test for their fallback.
std::string ReportText(const base::OrderedJson& attrs, const char* key) {
  auto it = attrs.find(key);
  return (it != attrs.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Falls back to the node id when the label is missing, not a string, or empty.
std::string ReportLabel(const Graph& graph, size_t node) {
  std::string label = ReportText(graph.NodeAttributes(node), "label");
  return label.empty() ? graph.NodeId(node) : label;
}

// An id with no node in the graph is returned unchanged, so a stale community member is still
// listed.
std::string ReportLabelOf(const Graph& graph, const std::string& id) {
  auto node = graph.FindNode(id);
  return node ? ReportLabel(graph, *node) : id;
}

std::string CommunityLabel(const std::map<int, std::string>& labels, int cid) {
  auto it = labels.find(cid);
  return it != labels.end() ? it->second : fmt::format("Community {}", cid);
}

// An edge without a textual confidence counts as EXTRACTED. Both the tally and the ambiguous-edge
// list in Generate read it through here, which keeps them in step.
std::string ReportConfidence(const base::OrderedJson& attrs) {
  auto it = attrs.find("confidence");
  if (it == attrs.end() || !it->is_string()) return "EXTRACTED";
  return it->get<std::string>();
}

// At most limit items are written, then the number left out: 11 items with limit 8 end in " (+3
// more)". Callers that want the full list pass the list's own size.
std::string Joined(const std::vector<std::string>& items, size_t limit, bool backticks) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < limit; ++i) {
    if (i) out += ", ";
    out += backticks ? "`" + items[i] + "`" : items[i];
  }
  if (items.size() > limit) out += fmt::format(" (+{} more)", items.size() - limit);
  return out;
}

// The day depends on the process time zone, because localtime_r converts to local time. tm_year
// counts from 1900 and tm_mon from 0, hence the two offsets.
std::string LocalDate(const ReportClock& clock) {
  std::time_t t = std::chrono::system_clock::to_time_t(clock ? clock() : std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

std::string WithCommas(int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits still to come, itself included, are a multiple
    // of three. For 12345 that is at i = 2, with three left, giving 12,345; i > 0 prevents a
    // leading comma for 999.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

// total must not be zero. 1 of 8 is 12.5 and gives 12, while 7 of 8 is 87.5 and gives 88.
int64_t WholePercent(double count, double total) {
  // nearbyint rounds an exact half to the even number in the default mode.
  return static_cast<int64_t>(std::nearbyint(count / total * 100.0));
}

std::string SafeCommunityName(std::string_view label) {
  std::string out;
  for (size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    if (c == '\r') {
      out += ' ';
      // A CR LF pair is one line break, so its LF is skipped and only one space is written.
      if (i + 1 < label.size() && label[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += ' ';
    } else if (std::string_view("\\/*?:\"<>|#^[]").find(c) == std::string_view::npos) {
      out += c;
    }
  }
  // Trimming follows the removal, so spaces that stood next to removed characters at either end go
  // too.
  std::string trimmed(base::TrimSpace(out));
  for (std::string_view suffix : {".markdown", ".mdx", ".md"}) {
    if (trimmed.size() < suffix.size()) continue;
    std::string tail = trimmed.substr(trimmed.size() - suffix.size());
    for (char& ch : tail) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    if (tail == suffix) {
      trimmed.resize(trimmed.size() - suffix.size());
      // Only one suffix is taken off: "x.mdx.md" becomes "x.mdx".
      break;
    }
  }
  return trimmed.empty() ? "unnamed" : trimmed;
}

// Corpus Check, Summary, God Nodes, Surprising Connections and Communities have their headings in
// every report; the other sections depend on their data. The input holds references, so the graph
// and maps behind it must outlive the call.
std::string Generate(const ReportInput& in) {
  const Graph& graph = in.graph;
  std::vector<std::string> lines;
  lines.push_back(fmt::format("# Graph Report - {}  ({})", in.root, LocalDate(in.clock)));
  lines.push_back("");
  lines.push_back("## Corpus Check");
  // A detection warning replaces both the size line and the verdict.
  if (in.detection.warning) {
    lines.push_back("- " + *in.detection.warning);
  } else {
    lines.push_back(
        fmt::format("- {} files · ~{} words", in.detection.total_files, WithCommas(in.detection.total_words)));
    lines.push_back("- Verdict: corpus is large enough that graph structure adds value.");
  }

  // Members without file nodes, per community with any left.
  std::map<int, std::vector<std::string>> members;
  for (const auto& [cid, ids] : in.communities) {
    std::vector<std::string> kept;
    for (const std::string& id : ids) {
      auto node = graph.FindNode(id);
      // An id unknown to the graph is kept here and later printed as the id itself.
      if (node && IsFileNode(graph, *node)) continue;
      kept.push_back(id);
    }
    // A community with nothing left gets no entry, so members.size() is the community count shown
    // in the summary.
    if (!kept.empty()) members[cid] = std::move(kept);
  }

  std::vector<Graph::EdgeRef> edges = graph.Edges();
  // An edge with some other confidence text enters none of the three counters but still counts in
  // the total, so the percentages need not add up to 100.
  size_t extracted = 0, inferred = 0, ambiguous = 0;
  double inferred_score = 0;
  for (const auto& e : edges) {
    const base::OrderedJson& attrs = graph.EdgeAttributes(e.edge);
    std::string confidence = ReportConfidence(attrs);
    if (confidence == "INFERRED") {
      ++inferred;
      auto score = attrs.find("confidence_score");
      // An inferred edge without a numeric score enters the average as 0.5.
      inferred_score += (score != attrs.end() && score->is_number()) ? score->get<double>() : 0.5;
    } else if (confidence == "AMBIGUOUS") {
      ++ambiguous;
    } else if (confidence == "EXTRACTED") {
      ++extracted;
    }
  }
  // With no edges the divisor becomes 1, so every share is 0% instead of the result of 0 / 0.
  double total = edges.empty() ? 1.0 : static_cast<double>(edges.size());
  lines.push_back("");
  lines.push_back("## Summary");
  lines.push_back(
      fmt::format("- {} nodes · {} edges · {} communities detected", graph.NodeCount(), edges.size(), members.size()));
  std::string extraction = fmt::format(
      "- Extraction: {}% EXTRACTED · {}% INFERRED · {}% AMBIGUOUS", WholePercent(static_cast<double>(extracted), total),
      WholePercent(static_cast<double>(inferred), total), WholePercent(static_cast<double>(ambiguous), total));
  if (inferred > 0) {
    // Rounding through text and back leaves a number with at most two decimals and no padding: 0.5
    // is formatted as 0.50, read back, and printed as 0.5.
    double average =
        std::strtod(fmt::format("{:.2f}", inferred_score / static_cast<double>(inferred)).c_str(), nullptr);
    extraction += fmt::format(" · INFERRED: {} edges (avg confidence: {})", inferred, ShortestDecimal(average));
  }
  lines.push_back(extraction);
  lines.push_back(fmt::format("- Token cost: {} input · {} output", WithCommas(in.token_cost.input),
                              WithCommas(in.token_cost.output)));

  if (!members.empty()) {
    lines.push_back("");
    lines.push_back("## Community Hubs (Navigation)");
    for (const auto& [cid, ids] : members) {
      std::string label = CommunityLabel(in.community_labels, cid);
      // Left of the bar stands the label in its file-name form, right of it the label as given.
      lines.push_back(fmt::format("- [[_COMMUNITY_{}|{}]]", SafeCommunityName(label), label));
    }
  }

  lines.push_back("");
  lines.push_back("## God Nodes (most connected - your core abstractions)");
  for (size_t i = 0; i < in.god_nodes.size(); ++i) {
    lines.push_back(fmt::format("{}. `{}` - {} edges", i + 1, in.god_nodes[i].label, in.god_nodes[i].degree));
  }

  lines.push_back("");
  lines.push_back("## Surprising Connections (you probably didn't know these)");
  if (in.surprises.empty()) lines.push_back("- None detected - all connections are within the same source files.");
  for (const Surprise& s : in.surprises) {
    std::string line = fmt::format("- `{}` --{}--> `{}`  [{}]", s.source, s.relation, s.target, s.confidence);
    if (s.relation == "semantically_similar_to") line += " [semantically similar]";
    lines.push_back(line);
    std::string files = "  " + s.source_files[0] + " → " + s.source_files[1];
    if (s.note && !s.note->empty()) files += "  _" + *s.note + "_";
    lines.push_back(files);
  }

  // Hyperedges are an attribute of the graph, not edges, so the edge count and percentages above
  // do not include them.
  auto hyperedges = graph.Attributes().find("hyperedges");
  if (hyperedges != graph.Attributes().end() && hyperedges->is_array() && !hyperedges->empty()) {
    lines.push_back("");
    lines.push_back("## Hyperedges (group relationships)");
    for (const auto& h : *hyperedges) {
      if (!h.is_object()) continue;
      std::string label = ReportText(h, "label");
      if (label.empty()) label = ReportText(h, "id");
      std::vector<std::string> ids;
      auto nodes = h.find("nodes");
      if (nodes != h.end() && nodes->is_array()) {
        // A member that is not a string is written as its JSON text.
        for (const auto& n : *nodes) ids.push_back(n.is_string() ? n.get<std::string>() : base::Dump(n));
      }
      std::string confidence = ReportText(h, "confidence");
      // The default here is INFERRED, unlike the EXTRACTED that ReportConfidence gives plain
      // edges. A numeric score joins it in the same brackets, so 0.456 gives "INFERRED 0.46".
      if (confidence.empty()) confidence = "INFERRED";
      auto score = h.find("confidence_score");
      if (score != h.end() && score->is_number()) confidence += fmt::format(" {:.2f}", score->get<double>());
      lines.push_back(fmt::format("- **{}** — {} [{}]", label, Joined(ids, ids.size(), false), confidence));
    }
  }

  lines.push_back("");
  lines.push_back("## Communities");
  for (const auto& [cid, ids] : members) {
    lines.push_back("");
    lines.push_back(fmt::format("### Community {} - \"{}\"", cid, CommunityLabel(in.community_labels, cid)));
    auto score = in.cohesion_scores.find(cid);
    lines.push_back("Cohesion: " + ShortestDecimal(score != in.cohesion_scores.end() ? score->second : 0.0));
    std::vector<std::string> labels;
    for (const std::string& id : ids) labels.push_back(ReportLabelOf(graph, id));
    // The count covers all remaining members, though at most eight labels are listed.
    lines.push_back(fmt::format("Nodes ({}): {}", ids.size(), Joined(labels, 8, false)));
  }

  if (ambiguous > 0) {
    lines.push_back("");
    lines.push_back("## Ambiguous Edges - Review These");
    for (const auto& e : edges) {
      const base::OrderedJson& attrs = graph.EdgeAttributes(e.edge);
      if (ReportConfidence(attrs) != "AMBIGUOUS") continue;
      lines.push_back(fmt::format("- `{}` → `{}`  [AMBIGUOUS]", ReportLabel(graph, e.u), ReportLabel(graph, e.v)));
      std::string relation = ReportText(attrs, "relation");
      lines.push_back(fmt::format("  {} · relation: {}", ReportText(attrs, "source_file"),
                                  relation.empty() ? "unknown" : relation));
    }
  }

  std::vector<std::string> isolated;
  for (size_t n = 0; n < graph.NodeCount(); ++n) {
    if (graph.Degree(n) <= 1 && !IsFileNode(graph, n) && !IsConceptNode(graph, n)) {
      isolated.push_back(ReportLabel(graph, n));
    }
  }
  // Taken from the unfiltered communities, so a community of one or two file nodes is listed here
  // although the Communities section omits it. The pointers refer to the caller's map, which stays
  // unchanged during the call.
  std::vector<std::pair<int, const std::vector<std::string>*>> thin;
  for (const auto& [cid, ids] : in.communities) {
    if (!ids.empty() && ids.size() <= 2) thin.emplace_back(cid, &ids);
  }
  int64_t ambiguous_percent = WholePercent(static_cast<double>(ambiguous), total);
  // The unrounded share is compared: 1 ambiguous edge of 5 does not exceed the limit, while 11 of
  // 54 does, although it prints as 20%.
  bool high_ambiguity = static_cast<double>(ambiguous) / total > 0.2;
  if (!isolated.empty() || !thin.empty() || high_ambiguity) {
    lines.push_back("");
    lines.push_back("## Knowledge Gaps");
    if (!isolated.empty()) {
      lines.push_back(fmt::format("- **{} isolated node(s):** {}", isolated.size(), Joined(isolated, 5, true)));
      lines.push_back("  These have ≤1 connection - possible missing edges or undocumented components.");
    }
    for (const auto& [cid, ids] : thin) {
      std::vector<std::string> labels;
      for (const std::string& id : *ids) labels.push_back(ReportLabelOf(graph, id));
      lines.push_back(fmt::format("- **Thin community `{}`** ({} nodes): {}", CommunityLabel(in.community_labels, cid),
                                  ids->size(), Joined(labels, labels.size(), true)));
      lines.push_back("  Too small to be a meaningful cluster - may be noise or needs more connections extracted.");
    }
    if (high_ambiguity) {
      lines.push_back(
          fmt::format("- **High ambiguity: {}% of edges are AMBIGUOUS.** Review the Ambiguous Edges section above.",
                      ambiguous_percent));
    }
  }

  if (in.questions != nullptr && !in.questions->empty()) {
    lines.push_back("");
    lines.push_back("## Suggested Questions");
    // A lone "no_signal" entry carries only an explanation, so its reason is printed without the
    // introduction or a bullet.
    if (in.questions->size() == 1 && in.questions->front().type == "no_signal") {
      lines.push_back("_" + in.questions->front().why + "_");
    } else {
      lines.push_back("_Questions this graph is uniquely positioned to answer:_");
      lines.push_back("");
      for (const Question& q : *in.questions) {
        // Entries without question text are passed over, since the bullet needs it.
        if (!q.question) continue;
        lines.push_back("- **" + *q.question + "**");
        lines.push_back("  _" + q.why + "_");
      }
    }
  }

  std::string out;
  // Empty entries in lines become the blank lines between sections.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace velmar::weftmap
