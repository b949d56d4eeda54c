/*
 * Tests the Markdown report in two ways: a generated document corpus is run through graph
 * building, clustering and analysis and compared with a stored report, and small hand-made graphs
 * are checked for text that must or must not appear. Both go through Render, which fixes the date,
 * root name and default corpus size so that the output is repeatable. The name and number helpers
 * are tested directly at the end.
 */
#include "weftmap/report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "testsupport/brain_corpus.h"
#include "testsupport/testsupport.h"
#include "weftmap/build.h"
#include "weftmap/watch.h"

namespace velmar::weftmap {
namespace {

// 2026-03-04 12:00 UTC, read in UTC.
std::chrono::system_clock::time_point FixedReportTime() {
  // The report prints a local date, so the zone is fixed as well as the instant. Generate calls
  // the clock before it converts the time, so the setting is in place by then; it stays in force
  // for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  return std::chrono::system_clock::from_time_t(1772625600);
}

// Owns what ReportInput only refers to, so it must live until Generate returns. The golden test
// fills it by position, which makes the field order matter.
struct ReportParts {
  Graph graph;
  CommunityMap communities;
  std::map<int, double> cohesion;
  std::map<int, std::string> labels;
  std::vector<GodNode> gods;
  std::vector<Surprise> surprises;
  std::vector<Question> questions;
};

// The questions stored in p are not used by themselves: a caller that wants that section passes a
// pointer to them.
std::string Render(const ReportParts& p, const std::vector<Question>* questions = nullptr, TokenCost cost = {},
                   DetectionSummary detection = {3, 12345, std::nullopt}) {
  // The values are positional and must follow the field order of ReportInput.
  ReportInput in{p.graph,   p.communities, p.cohesion, p.labels,  p.gods,         p.surprises,
                 detection, cost,          "corpus",   questions, FixedReportTime};
  return Generate(in);
}

TEST(Generate, BrainCorpusGolden) {
  testsupport::TempDir root;
  std::vector<testsupport::BrainPage> pages = testsupport::GenerateBrainPages(8);
  std::vector<std::string> files = testsupport::WriteBrainCorpus(root.Join("brain-pages"), pages);
  auto graph = BuildFromJson(ExtractDocuments(files, root.path()));
  ASSERT_TRUE(graph.ok());
  auto communities = Cluster(*graph);
  ASSERT_TRUE(communities.ok());
  ReportParts p{*graph,
                *communities,
                ScoreAll(*graph, *communities),
                LabelDocumentCommunities(*graph, *communities),
                GodNodes(*graph),
                SurprisingConnections(*graph, &*communities),
                {}};
  // Filled in last because the questions are derived from the graph, communities and labels
  // already stored in p.
  p.questions = SuggestQuestions(p.graph, p.communities, p.labels);
  std::string report = Render(p, &p.questions);
  std::string path = testsupport::SourcePath("internal/weftmap/testdata/brain_corpus.report.md");
  // With VELMAR_UPDATE_GOLDEN set, the stored report is overwritten before it is read, so the
  // comparison below then checks the new text against itself. Binary mode keeps the line ends as
  // written.
  if (std::getenv("VELMAR_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << report;
  }
  auto golden = base::ReadFile(path);
  ASSERT_TRUE(golden.ok());
  EXPECT_EQ(report, *golden);
  // The opening lines are spelled out here too, so a change in them still fails after the stored
  // report has been regenerated.
  EXPECT_TRUE(
      report.starts_with("# Graph Report - corpus  (2026-03-04)\n\n## Corpus Check\n- 3 files · ~12,345 words\n"
                         "- Verdict: corpus is large enough that graph structure adds value."));
  EXPECT_FALSE(report.ends_with("\n"));
}

// Numbering starts at 10, so index 0 is id "n10" with label "N10". Ids and labels differ in case,
// which lets the expected texts show which of the two was printed.
Graph NodesGraph(int count, const char* file = "f.md") {
  Graph g;
  for (int i = 0; i < count; ++i) {
    g.AddNode("n" + std::to_string(10 + i), base::OrderedJson::parse(R"({"label":"N)" + std::to_string(10 + i) +
                                                                     R"(","source_file":")" + file + "\"}"));
  }
  return g;
}

// Each case fills a fresh ReportParts and lists fragments to find and fragments that must be
// missing. Several fragments span a line break, which also pins the order of neighbouring lines.
TEST(Generate, Sections) {
  struct Case {
    const char* name;
    std::function<void(ReportParts&)> build;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Takes node indexes, not ids, and sets no confidence_score, so an INFERRED edge made here
  // counts as 0.5 in the average.
  auto edge = [](Graph& g, size_t u, size_t v, const char* confidence) {
    g.AddEdge(u, v,
              base::OrderedJson::parse(std::string(R"({"relation":"r","source_file":"f.md","confidence":")") +
                                       confidence + "\"}"));
  };
  const Case cases[] = {
      {"no edges",
       [](ReportParts& p) { p.graph = NodesGraph(2); },
       {"- 2 nodes · 0 edges · 0 communities detected", "- Extraction: 0% EXTRACTED · 0% INFERRED · 0% AMBIGUOUS\n",
        "- Token cost: 0 input · 0 output"},
       {"INFERRED:", "## Community Hubs"}},
      {"half percentages to even",
       [&](ReportParts& p) {
         p.graph = NodesGraph(9);
         // Seven extracted edges and one inferred make 87.5% and 12.5%, both exact halves: the
         // first rounds up to 88, the second down to 12.
         for (size_t i = 0; i < 7; ++i) edge(p.graph, i, i + 1, "EXTRACTED");
         edge(p.graph, 0, 8, "INFERRED");
       },
       {"- Extraction: 88% EXTRACTED · 12% INFERRED · 0% AMBIGUOUS · INFERRED: 1 edges (avg confidence: 0.5)"},
       {}},
      {"hub name and community lists",
       [](ReportParts& p) {
         p.graph = NodesGraph(11);
         // Eleven members exceed both list limits: the community list shows 8 and leaves 3, the
         // isolated list shows 5 and leaves 6. Without edges, all eleven nodes are isolated.
         for (int i = 0; i < 11; ++i) p.communities[0].push_back("n" + std::to_string(10 + i));
         p.labels[0] = "Notes: Q1/Q2.md";
         p.cohesion[0] = 0.5;
       },
       {"- [[_COMMUNITY_Notes Q1Q2|Notes: Q1/Q2.md]]", "### Community 0 - \"Notes: Q1/Q2.md\"\nCohesion: 0.5\n",
        "Nodes (11): N10, N11, N12, N13, N14, N15, N16, N17 (+3 more)",
        "- **11 isolated node(s):** `N10`, `N11`, `N12`, `N13`, `N14` (+6 more)"},
       {}},
      {"a community of file nodes only is left out",
       [](ReportParts& p) {
         p.graph = NodesGraph(2);
         // The label equals the source file's name, and the case expects such a node to be treated
         // as a file node.
         p.graph.AddNode("file", base::OrderedJson::parse(R"({"label":"a.md","source_file":"a.md"})"));
         // Community 1 loses its only member and with it its hub link and heading. Its label still
         // appears among the thin communities, so the absent fragments look for the link and the
         // heading rather than the bare label.
         p.communities = {{0, {"n10", "n11"}}, {1, {"file"}}};
         p.labels = {{0, "Zero"}, {1, "Files"}};
       },
       {"0 edges · 1 communities detected", "[[_COMMUNITY_Zero|Zero]]"},
       {"Files]]", "### Community 1"}},
      {"7 isolated nodes",
       [](ReportParts& p) { p.graph = NodesGraph(7); },
       {"- **7 isolated node(s):** `N10`, `N11`, `N12`, `N13`, `N14` (+2 more)\n"
        "  These have ≤1 connection - possible missing edges or undocumented components."},
       {}},
      {"hyperedges and ambiguous edges",
       [&](ReportParts& p) {
         p.graph = NodesGraph(3);
         // One ambiguous edge of two is 50%, above the 20% limit, so the high-ambiguity line
         // appears as well.
         edge(p.graph, 0, 1, "AMBIGUOUS");
         edge(p.graph, 1, 2, "EXTRACTED");
         // The first hyperedge lacks a confidence and the second lacks a label and a score, which
         // covers the INFERRED default, the rounding of 0.456 to 0.46 and the fallback to the id.
         p.graph.Attributes()["hyperedges"] = base::OrderedJson::parse(
             R"([{"id":"h1","label":"Flow","nodes":["n10","n11","n12"],"confidence_score":0.456},)"
             R"({"id":"h2","nodes":["n10"],"confidence":"EXTRACTED"}])");
       },
       {"## Hyperedges (group relationships)\n- **Flow** — n10, n11, n12 [INFERRED 0.46]\n- **h2** — n10 [EXTRACTED]\n",
        "## Ambiguous Edges - Review These\n- `N10` → `N11`  [AMBIGUOUS]\n  f.md · relation: r",
        "- **High ambiguity: 50% of edges are AMBIGUOUS.** Review the Ambiguous Edges section above."},
       {}},
      {"no gaps section when none applies",
       [&](ReportParts& p) {
         p.graph = NodesGraph(3);
         edge(p.graph, 0, 1, "EXTRACTED");
         edge(p.graph, 1, 2, "EXTRACTED");
         // Closing the triangle gives every node two edges, so none is isolated; with no
         // communities and no ambiguous edges, nothing is left to report as a gap.
         edge(p.graph, 2, 0, "EXTRACTED");
       },
       {"## Surprising Connections (you probably didn't know these)\n"
        "- None detected - all connections are within the same source files."},
       {"## Knowledge Gaps", "## Ambiguous Edges"}},
  };
  for (const Case& c : cases) {
    ReportParts p;
    c.build(p);
    std::string report = Render(p);
    // A fragment that is not found prints the whole report, to show what was written instead.
    for (const std::string& s : c.present)
      EXPECT_NE(report.find(s), std::string::npos) << c.name << ": " << s << "\n" << report;
    for (const std::string& s : c.absent) EXPECT_EQ(report.find(s), std::string::npos) << c.name << ": " << s;
  }
}

TEST(SafeCommunityName, Forms) {
  struct Case {
    const char* label;
    const char* name;
  };
  // Covers the three kinds of line break, trimming after removal, a suffix in mixed case, the
  // removal of a single suffix, and a label with nothing left.
  for (const Case& c :
       {Case{"Notes: Q1/Q2.md", "Notes Q1Q2"}, Case{"a\r\nb\rc\nd", "a b c d"}, Case{" [x]#^|<>*?\"\\ ", "x"},
        Case{"Read.MarkDown", "Read"}, Case{"x.mdx.md", "x.mdx"}, Case{"::", "unnamed"}}) {
    EXPECT_EQ(SafeCommunityName(c.label), c.name) << c.label;
  }
  EXPECT_EQ(WithCommas(1234567), "1,234,567");
  EXPECT_EQ(WithCommas(999), "999");
  // 12.5 goes down and 87.5 goes up, so rounding halves in one fixed direction would fail one of
  // these two.
  EXPECT_EQ(WholePercent(1, 8), 12);
  EXPECT_EQ(WholePercent(7, 8), 88);
}

}  // namespace
}  // namespace velmar::weftmap
