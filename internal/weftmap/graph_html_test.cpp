/*
 * Pins the records, the escaping and the size limit of the graph page, plus the label cleaning it
 * relies on. The ViewerRecords tests build small graphs in memory and compare the JSON records,
 * some as dumped text so that key order counts too. The ViewerPage tests search the finished page
 * text for what must or must not appear in it. Only the size limit test goes through ToHtml and
 * the disk, in a temporary directory.
 */
#include "weftmap/graph_html.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "testsupport/testsupport.h"
#include "weftmap/sanitize.h"

namespace velmar::weftmap {
namespace {

// Malformed JSON makes parse throw, so a typo in a test literal fails the test instead of passing
// as empty attributes.
base::OrderedJson ViewerAttrs(const std::string& json) { return base::OrderedJson::parse(json); }

// a is the hub: a-b, a-c, a-d ... with n leaves; leaves in community 1, a in 0.
Graph ViewerStar(int leaves) {
  Graph g;
  // The hub must be added first: the edges below name it by node index 0.
  g.AddNode("a", ViewerAttrs(R"({"label": "Hub", "file_type": "document", "source_file": "hub.md", "type": "document"})"));
  for (int i = 0; i < leaves; ++i) {
    const size_t leaf = g.AddNode("l" + std::to_string(i), ViewerAttrs(R"({"label": "leaf"})"));
    // Only the first edge states a confidence. The others leave it out, which lets the tests check
    // the default.
    g.AddEdge(0, leaf, ViewerAttrs(i == 0 ? R"({"relation": "mentions", "confidence": "INFERRED"})" : R"({"relation": "contains"})"));
  }
  return g;
}

// The hub has the highest degree, 9 of 9, so its size is 10 + 30 = 40.0 and its label is shown at
// font size 12.
TEST(ViewerRecords, SizesFontsColoursAndEdges) {
  Graph g = ViewerStar(9);
  CommunityMap communities = {{0, {"a"}}, {1, {}}};
  for (int i = 0; i < 9; ++i) communities[1].push_back("l" + std::to_string(i));
  const base::OrderedJson data = ViewerRecords(g, communities, {{0, "Hubs"}, {1, "Leaves"}});
  const base::OrderedJson& hub = data["nodes"][0];
  EXPECT_EQ(base::Dump(hub), R"({"id":"a","label":"Hub","color":{"background":"#4E79A7","border":"#4E79A7",)"
                             R"("highlight":{"background":"#ffffff","border":"#4E79A7"}},"size":40.0,)"
                             R"("font":{"size":12,"color":"#ffffff"},"title":"Hub","community":0,)"
                             R"("community_name":"Hubs","source_file":"hub.md","file_type":"document",)"
                             R"("type":"document","degree":9})");
  // A leaf: degree 1 of 9 -> 10 + 30/9 = 13.3, below 15 % -> no label.
  const base::OrderedJson& leaf = data["nodes"][1];
  // The exact comparison holds because sizes are rounded to one decimal: 13.333 becomes 13.3.
  EXPECT_EQ(leaf["size"].get<double>(), 13.3);
  EXPECT_EQ(leaf["font"]["size"], 0);
  EXPECT_EQ(leaf["color"]["background"], "#F28E2B");
  // Attributes the node lacks appear as empty strings, not as null or missing keys.
  EXPECT_EQ(leaf["source_file"], "");
  EXPECT_EQ(leaf["type"], "");
  // An INFERRED edge is dashed, thinner and fainter than an EXTRACTED one.
  EXPECT_EQ(base::Dump(data["edges"][0]), R"({"from":"a","to":"l0","label":"mentions","title":"mentions [INFERRED]",)"
                                          R"("dashes":true,"width":1,"color":{"opacity":0.35},"confidence":"INFERRED"})");
  // This edge has no confidence attribute, so it is shown as EXTRACTED.
  EXPECT_EQ(base::Dump(data["edges"][1]), R"({"from":"a","to":"l1","label":"contains","title":"contains [EXTRACTED]",)"
                                          R"("dashes":false,"width":2,"color":{"opacity":0.7},"confidence":"EXTRACTED"})");
  EXPECT_EQ(base::Dump(data["legend"]), R"([{"cid":0,"color":"#4E79A7","label":"Hubs","count":1},)"
                                        R"({"cid":1,"color":"#F28E2B","label":"Leaves","count":9}])");
  EXPECT_EQ(base::Dump(data["hyperedges"]), "[]");
}

// With no edges the highest degree is 0, so the size formula has nothing to divide by; every node
// must still get the base size 10.0.
TEST(ViewerRecords, EdgelessGraphAndColourCycle) {
  Graph g;
  CommunityMap communities;
  for (int i = 0; i < 12; ++i) {
    g.AddNode("n" + std::to_string(i));
    communities[i] = {"n" + std::to_string(i)};
  }
  const base::OrderedJson data = ViewerRecords(g, communities, {});
  for (const auto& node : data["nodes"]) {
    EXPECT_EQ(node["size"].get<double>(), 10.0);
    EXPECT_EQ(node["font"]["size"], 0);
    EXPECT_EQ(node["label"], node["id"]);
    // Without a given label the name is built from the community number, and such communities stay
    // out of the legend.
    EXPECT_EQ(node["community_name"], "Community " + std::to_string(node["community"].get<int>()));
  }
  // Ten colours serve twelve communities: 10 wraps round to colour 0 and 11 to colour 1.
  EXPECT_EQ(data["nodes"][10]["color"]["border"], "#4E79A7");
  EXPECT_EQ(data["nodes"][11]["color"]["border"], "#F28E2B");
  EXPECT_TRUE(data["legend"].empty());
}

TEST(ViewerRecords, LabelsAreSanitisedAndEscaped) {
  Graph g;
  // The control character and the newline must vanish from both fields. The markup stays raw in
  // the label but is escaped in the title.
  g.AddNode("x", ViewerAttrs(R"({"label": "<b>bold</b> & \"q\" 'a'\u0007\n"})"));
  g.AddNode("y", ViewerAttrs(R"({"label": ")" + std::string(300, 'z') + R"("})"));
  const base::OrderedJson data = ViewerRecords(g, {{0, {"x", "y"}}}, {{0, "<i>c</i>\u0001"}});
  EXPECT_EQ(data["nodes"][0]["label"], "<b>bold</b> & \"q\" 'a'");
  EXPECT_EQ(data["nodes"][0]["title"], "&lt;b&gt;bold&lt;/b&gt; &amp; &quot;q&quot; &#x27;a&#x27;");
  EXPECT_EQ(data["nodes"][1]["label"].get<std::string>().size(), kMaxLabelChars);
  EXPECT_EQ(data["nodes"][0]["community_name"], "<i>c</i>");
  // The same community label is raw in the node record and escaped in the legend.
  EXPECT_EQ(data["legend"][0]["label"], "&lt;i&gt;c&lt;/i&gt;");
}

TEST(ViewerPage, NoLabelCanEndTheScript) {
  Graph g;
  g.AddNode("s", ViewerAttrs(R"({"label": "</script><script>alert(1)</script>"})"));
  g.AddNode("c", ViewerAttrs(R"({"label": "<!--<script>"})"));
  g.AddNode("k", ViewerAttrs(R"({"label": "한글 라벨"})"));
  const std::string page = ViewerPage(g, {{0, {"c", "k", "s"}}}, {});
  // The only ends of script elements are the page's own two.
  size_t closes = 0;
  // Restarting one character past each hit finds every occurrence.
  for (size_t at = page.find("</script"); at != std::string::npos; at = page.find("</script", at + 1)) ++closes;
  EXPECT_EQ(closes, 2u);
  EXPECT_EQ(page.find("<!--"), std::string::npos);
  // The hostile labels must survive in escaped form, which shows that they were neutralised and
  // not just dropped.
  EXPECT_NE(page.find(R"(\u003c!--<script>)"), std::string::npos);
  EXPECT_NE(page.find(R"(<\/script><script>alert(1)<\/script>)"), std::string::npos);
  EXPECT_NE(page.find("한글 라벨"), std::string::npos);
  EXPECT_NE(page.find("3 노드 &middot; 0 연결 &middot; 1 묶음"), std::string::npos);
  EXPECT_EQ(page.find("sourceMappingURL"), std::string::npos);
  EXPECT_NE(page.find("vis-network 10.1.2"), std::string::npos);
}

TEST(ViewerPage, EmbeddedScriptCannotBreakItsElement) {
  for (const char* text : {"a</SCRIPT>", "<!-- x", "<Script src=x>"}) EXPECT_TRUE(HasScriptBreakingText(text)) << text;
  // The page's script elements hold the whole network script: it must not
  // contain anything that ends or confuses them.
  const std::string page = ViewerPage(Graph(), {}, {});
  // The 9 is the length of the opening tag with its newline, so body is the first character of the
  // script.
  const size_t body = page.find("<script>\n") + 9;
  const size_t end = page.find("</script>", body);
  ASSERT_NE(end, std::string::npos);
  // The lower bound proves that the large network script really is in this element; otherwise the
  // next check could pass on a nearly empty one.
  EXPECT_GT(end - body, 500000u);
  EXPECT_FALSE(HasScriptBreakingText(page.substr(body, end - body)));
}

TEST(ViewerPage, RefusesAboveTheLimitBeforeWriting) {
  testsupport::TempDir dir;
  // Both sides of the boundary: 5000 nodes are accepted and 5001 refused.
  for (size_t n : {kMaxNodesForViz, kMaxNodesForViz + 1}) {
    Graph g;
    for (size_t i = 0; i < n; ++i) g.AddNode("n" + std::to_string(i));
    const std::string path = dir.Join("graph" + std::to_string(n) + ".html");
    // The old content acts as a marker: it must be replaced on success and be untouched after a
    // refusal.
    ASSERT_TRUE(base::WriteFileAtomic(path, "old").ok());
    base::Error err = ToHtml(g, {}, path);
    if (n == kMaxNodesForViz) {
      EXPECT_TRUE(err.ok()) << err.Message();
      EXPECT_NE(base::ReadFile(path)->find("<title>벨마르 지식 그래프</title>"), std::string::npos);
      EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_read,
                std::filesystem::perms::others_read);
    } else {
      EXPECT_TRUE(err.Is(kErrGraphTooLarge));
      EXPECT_EQ(err.Message(), "Graph has 5001 nodes - too large for HTML viz. Reduce input size.");
      EXPECT_EQ(*base::ReadFile(path), "old");
    }
  }
}

TEST(SanitizeLabel, ControlCharactersAndLength) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The explicit length 7 keeps the embedded NUL, and the split literals stop the hex escapes from
  // swallowing the letters after them. An invalid byte becomes U+FFFD. In the last case 255
  // letters plus one Hangul syllable make 256 characters, so the limit counts characters, not
  // bytes.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {std::string("a\0b\x1f" "c\x7f" "d", 7), "abcd"},
      {"tab\there\nline", "tabhereline"},
      {"\xff" "x", "\xEF\xBF\xBDx"},
      {std::string(255, 'a') + "한글", std::string(255, 'a') + "한"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeLabel(c.in), c.out);
}

}  // namespace
}  // namespace velmar::weftmap
