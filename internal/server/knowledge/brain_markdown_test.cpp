/*
 * Checks the brain mirror from both sides: the exact text that rendering produces, and the
 * sections that parsing recovers from rendered, hand-written and damaged documents. MirrorPage
 * supplies pages with deliberately untidy values, and OneSection builds a document around the one
 * part a case varies. The round-trip test joins the two directions and pins what changes on the
 * way, namely trimming, lower-cased tags and rounded confidence. The last test covers which agent
 * ids are accepted.
 */
#include "server/knowledge/brain_markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmar::server::knowledge {
namespace {

using Strings = std::vector<std::string>;

// The padded body and timeline and the five-decimal confidence are there to make trimming and
// rounding visible in the results.
store::BrainPage MirrorPage(std::string slug, std::string title) {
  store::BrainPage p;
  p.slug = std::move(slug);
  p.title = std::move(title);
  p.type = "project";
  p.owner_agent_id = "a1";
  p.source = "https://example.com/x";
  p.confidence = 0.91234;
  p.tags = {"alpha", "beta"};
  p.body = "  line one\nline two\n\n";
  p.timeline = "\n- 2026-01-01: made\n";
  return p;
}

TEST(BrainMarkdown, RendersTheMirrorLineByLine) {
  // A page with a blank title and nothing in its tags, body or timeline shows that every heading
  // and label is still written.
  store::BrainPage bare = MirrorPage("bare", " \n ");
  bare.tags.clear();
  bare.body.clear();
  bare.timeline.clear();
  bare.confidence = 1;
  const std::string doc = RenderBrainMarkdown("a1", {MirrorPage("notes", "  Notes\nmore  "), bare});
  const std::string head = "# Velmar Brain Memory\n\n<!-- velmar-brain-mirror: version=1 agent_id=a1 -->\n\n";
  ASSERT_EQ(doc.substr(0, head.size()), head);
  // The notice runs from the end of the head to the next blank line. Its wording is left free
  // apart from two words and the rule that it stays on one line.
  const size_t notice_end = doc.find("\n\n", head.size());
  const std::string notice = doc.substr(head.size(), notice_end - head.size());
  EXPECT_NE(notice.find("brain_pages"), std::string::npos);
  EXPECT_NE(notice.find("미러"), std::string::npos);
  EXPECT_EQ(notice.find('\n'), std::string::npos);
  // The bare page's empty body leaves four line breaks after "### Body", two from the heading and
  // two before the next one. Its empty timeline comes last, so those breaks shrink to one.
  EXPECT_EQ(doc.substr(notice_end + 2),
            "## Notes more\n\n"
            "<!-- brain-page\nslug: notes\ntype: project\nowner_agent_id: a1\nsource: https://example.com/x\n"
            "confidence: 0.912\n-->\n\n"
            "tags: alpha, beta\n\n"
            "### Body\n\nline one\nline two\n\n"
            "### Timeline\n\n- 2026-01-01: made\n\n"
            "## Untitled\n\n"
            "<!-- brain-page\nslug: bare\ntype: project\nowner_agent_id: a1\nsource: https://example.com/x\n"
            "confidence: 1.000\n-->\n\n"
            "tags: \n\n"
            "### Body\n\n\n\n"
            "### Timeline\n");
}

TEST(BrainMarkdown, RoundTripGivesTrimmedFieldsAndRoundedConfidence) {
  // An empty title is written as "Untitled" and comes back as that text, so this page does not
  // return unchanged.
  store::BrainPage upper = MirrorPage("s2", "");
  upper.tags = {"Mixed", "UPPER"};
  const std::vector<BrainMarkdownSection> sections =
      ParseBrainMarkdown(RenderBrainMarkdown("a1", {MirrorPage("s1", "  Title  "), upper}));
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].slug, "s1");
  EXPECT_EQ(sections[0].title, "Title");
  EXPECT_EQ(sections[0].type, "project");
  EXPECT_EQ(sections[0].owner_agent_id, "a1");
  EXPECT_EQ(sections[0].source, "https://example.com/x");
  // 0.91234 is rendered as "0.912", and that text is what gets parsed.
  EXPECT_DOUBLE_EQ(sections[0].confidence, 0.912);
  EXPECT_EQ(sections[0].body, "line one\nline two");
  EXPECT_EQ(sections[0].timeline, "- 2026-01-01: made");
  ASSERT_TRUE(sections[0].tags.has_value());
  EXPECT_EQ(*sections[0].tags, (Strings{"alpha", "beta"}));
  EXPECT_EQ(sections[1].title, "Untitled");
  // Rendering keeps the case of tags; it is the parse that lowers them.
  EXPECT_EQ(*sections[1].tags, (Strings{"mixed", "upper"}));
}

// One section after the document head, with the lines between the block
// and "### Body" given.
std::string OneSection(const std::string& meta, const std::string& between, const std::string& rest) {
  // "-->" is appended straight after meta, so meta must end with a line break or the closing mark
  // would not stand on a line of its own.
  return "# Velmar Brain Memory\n\n## Page\n\n<!-- brain-page\n" + meta + "-->\n\n" + between + rest;
}

TEST(BrainMarkdown, SectionRules) {
  const std::string body = "### Body\n\nthe body\n\n### Timeline\n\nthe timeline\n";
  struct Case {
    const char* name;
    std::string document;
    size_t sections;
    // nullopt stands for a section without a tags line, and an empty list for a tags line that
    // clears them; the comparison below tells the two apart.
    std::optional<Strings> tags;
    std::string type;
    double confidence;
    std::string body;
  } cases[] = {
      {"tags line empty clears", OneSection("slug: s\n", "tags:\n\n", body), 1, Strings{}, "", 0, "the body"},
      {"no tags line keeps", OneSection("slug: s\n", "", body), 1, std::nullopt, "", 0, "the body"},
      {"last tags line wins, lower-cased, repeats and empties dropped",
       OneSection("slug: s\n", "tags: a\ntags: B, ,b , Ä, c\n", body), 1, Strings{"b", "ä", "c"}, "", 0, "the body"},
      {"edited type is read (the import ignores it)", OneSection("slug: s\ntype: decision\n", "", body), 1,
       std::nullopt, "decision", 0, "the body"},
      {"unknown keys and colon-less lines ignored; bad confidence ignored",
       OneSection("slug: s\nwho: me\njunk\nconfidence: high\n", "", body), 1, std::nullopt, "", 0, "the body"},
      {"confidence read", OneSection(" slug :  s \nconfidence: 0.25\n", "", body), 1, std::nullopt, "", 0.25,
       "the body"},
      {"no slug: dropped", OneSection("type: x\n", "", body), 0, std::nullopt, "", 0, ""},
      {"heading without a block opens nothing", "## Page\n\nslug: s\n### Body\nx\n", 0, std::nullopt, "", 0, ""},
      {"no Body line: dropped", OneSection("slug: s\n", "tags: a\n", "text\n"), 0, std::nullopt, "", 0, ""},
      {"block never closed: dropped", "## Page\n<!-- brain-page\nslug: s\n### Body\nx\n", 0, std::nullopt, "", 0, ""},
      {"a body heading stays in the body", OneSection("slug: s\n", "", "### Body\n\nintro\n## Inner heading\ntext\n"),
       1, std::nullopt, "", 0, "intro\n## Inner heading\ntext"},
      {"Unicode spaces trimmed at both ends",
       OneSection("slug: s\n", "", "### Body\n\xc2\xa0 \xeb\xb3\xb8\xeb\xac\xb8 \xeb\x81\x9d\xe3\x80\x80\n"), 1,
       std::nullopt, "", 0, "\xeb\xb3\xb8\xeb\xac\xb8 \xeb\x81\x9d"},
      {"a cut character at the end stays", OneSection("slug: s\n", "", "### Body\nx\xe2\x80 \n"), 1, std::nullopt, "",
       0, "x\xe2\x80"},
      {"CRLF lines", "## Page\r\n<!-- brain-page\r\nslug: s\r\n-->\r\ntags: x\r\n### Body\r\nb\r\n", 1, Strings{"x"},
       "", 0, "b"},
  };
  for (const Case& c : cases) {
    const std::vector<BrainMarkdownSection> got = ParseBrainMarkdown(c.document);
    // ASSERT leaves the test at the first wrong count, so got[0] below is not reached with an
    // empty result. The case name in the message shows which row failed.
    ASSERT_EQ(got.size(), c.sections) << c.name;
    // Rows that expect no section have nothing further to compare.
    if (c.sections == 0) continue;
    EXPECT_EQ(got[0].slug, "s") << c.name;
    EXPECT_EQ(got[0].tags, c.tags) << c.name;
    EXPECT_EQ(got[0].type, c.type) << c.name;
    EXPECT_DOUBLE_EQ(got[0].confidence, c.confidence) << c.name;
    EXPECT_EQ(got[0].body, c.body) << c.name;
  }
}

TEST(BrainMarkdown, SectionsStopAtTheNextPage) {
  // The first page has no Body line before the second page starts: it is
  // dropped and cannot take the second page's body.
  const std::string doc =
      "## One\n<!-- brain-page\nslug: one\n-->\ntags: a\n"
      "## Two\n\n<!-- brain-page\nslug: two\n-->\n### Body\ntwo body\n### Timeline\nt2\n"
      "## Three\n<!-- brain-page\nslug: three\n-->\n### Body\nthree body\n";
  // While looking for the first page's "### Body", the parser meets "## Two", whose next non-blank
  // line opens a block. It gives up on "one" there and starts again from that same heading.
  const std::vector<BrainMarkdownSection> got = ParseBrainMarkdown(doc);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].slug, "two");
  EXPECT_EQ(got[0].body, "two body");
  // The timeline ends at "## Three" with no blank line between them, as the heading alone marks
  // the boundary.
  EXPECT_EQ(got[0].timeline, "t2");
  EXPECT_EQ(got[1].slug, "three");
  EXPECT_EQ(got[1].body, "three body");
  // The last page has no "### Timeline" line: its body runs to the end of the document and the
  // timeline stays empty.
  EXPECT_EQ(got[1].timeline, "");
}

TEST(BrainMarkdown, MetadataValuesCannotForgeLines) {
  store::BrainPage p = MirrorPage("real", "T");
  // Rendered, this becomes the single line "source: x slug: other -->". Its first colon makes it a
  // source value, and it does not equal "-->", so the block stays open until its real end.
  p.source = "x\nslug: other\n-->";
  // The agent id carries a line break too, which would put a line of its own into the document
  // head if it were kept.
  const std::vector<BrainMarkdownSection> got = ParseBrainMarkdown(RenderBrainMarkdown("a1\nslug: z", {p}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].slug, "real");
}

TEST(BrainMarkdown, MirrorAgentIDs) {
  // The id is a std::string so that the NUL case can be built with an explicit length of 3; from a
  // plain literal it would end at "a" and test nothing.
  struct Case {
    std::string id;
    bool safe;
  } cases[] = {{"agent-1", true}, {"a.b", true},  {"", false},     {".", false},
               {"..", false},     {"a/b", false}, {"a\\b", false}, {std::string("a\0b", 3), false},
               // The longest id whose record file can be written, and one byte more.
               {std::string(246, 'x'), true}, {std::string(247, 'x'), false}};
  for (const Case& c : cases) EXPECT_EQ(IsSafeMirrorAgentID(c.id), c.safe) << c.id;
}

}  // namespace
}  // namespace velmar::server::knowledge
