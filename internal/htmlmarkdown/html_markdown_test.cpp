/*
 * Checks HtmlToMarkdown from outside, through its public function only. One test compares a whole
 * article with a stored result, two run tables of small inputs with the exact Markdown expected,
 * and the last covers nesting on both sides of the limits. Most go through MarkdownOf, which
 * reports a failed conversion; the refusal cases call HtmlToMarkdown directly because they expect
 * an error.
 */
#include "htmlmarkdown/html_markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "testsupport/testsupport.h"

namespace velmar::htmlmarkdown {
namespace {

// A failure is recorded but does not stop the test: the empty string lets the remaining cases run.
std::string MarkdownOf(const std::string& html, const HtmlToMarkdownOptions& options = {}) {
  base::Result<std::string> md = HtmlToMarkdown(html, options);
  EXPECT_TRUE(md.ok()) << md.error().Message();
  return md.ok() ? *md : std::string();
}

// Compares byte for byte, so a wanted change in the output format means updating article.md too.
TEST(HtmlMarkdown, ArticleMatchesGolden) {
  std::string html =
      VELMAR_MUST(base::ReadFile(testsupport::SourcePath("internal/htmlmarkdown/testdata/article.html"))).value();
  std::string want =
      VELMAR_MUST(base::ReadFile(testsupport::SourcePath("internal/htmlmarkdown/testdata/article.md"))).value();
  EXPECT_EQ(MarkdownOf(html), want);
}

TEST(HtmlMarkdown, Elements) {
  struct Case {
    std::string html;
    std::string want;
  };
  // Each pair pins one rule at its edge, such as blanks moved out of bold, a fence that outgrows
  // the backticks inside it, or an invalid byte replaced by U+FFFD.
  const std::vector<Case> cases = {
      {"<h3> A <i>b</i> </h3>", "### A _b_"},
      {"<p>one</p>text<p>two</p>", "one\n\ntext\n\ntwo"},
      {"<b> bold </b>x", "**bold** x"},
      {"<a href=\"/x\"></a><a href=\"/y\">y</a>", "[y](/y)"},
      {"<a>plain</a>", "plain"},
      {"<img alt=\"only alt\">", "only alt"},
      {"<ul><li>a</li><li><ol><li>b</li></ol></li></ul>", "- a\n- 1. b"},
      {"<ol><li>x<p>y</p></li></ol>", "1. x\n   y"},
      {"<pre>  keep   spaces\n</pre>", "```\n  keep   spaces\n```"},
      {"<pre>has ``` fence</pre>", "````\nhas ``` fence\n````"},
      {"<table><caption>T</caption><tr><td>1</td><td>2</td></tr></table>", "T\n\n| 1 | 2 |\n| --- | --- |"},
      {"<script>x</script><style>y</style><template>z</template><p>ok</p>", "ok"},
      {"<p>&lt;tag&gt; &copy;</p>", "<tag> ©"},
      {"", ""},
      {"just text", "just text"},
      {"<p>bad \xff byte</p>", "bad \xef\xbf\xbd byte"},
  };
  for (const Case& c : cases) {
    // Names the input in the failure message, since the cases share one assertion.
    SCOPED_TRACE(c.html);
    EXPECT_EQ(MarkdownOf(c.html), c.want);
  }
}

TEST(HtmlMarkdown, ImagesKeptOrLeftOut) {
  struct Case {
    std::string html;
    std::string kept;
    std::string left_out;
  };
  // With images left out, the blanks on both sides of one fold into a single blank, and a link
  // that held nothing else vanishes completely.
  const std::vector<Case> cases = {
      {"<p>a <img src=\"x.png\" alt=\"pic\"> b</p>", "a ![pic](x.png) b", "a b"},
      {"<img alt=\"only alt\">", "only alt", ""},
      {"<img src=\"data:image/png;base64,AA\" alt=\"inline\">", "inline", ""},
      {"<a href=\"/home\"><img src=\"logo.png\" alt=\"logo\"> Home</a>", "[![logo](logo.png) Home](/home)",
       "[Home](/home)"},
      {"<a href=\"/home\"><img src=\"logo.png\" alt=\"logo\"></a><p>text</p>", "[![logo](logo.png)](/home)\n\ntext",
       "text"},
      {"<figure><img src=\"f.jpg\"><figcaption>Caption</figcaption></figure>", "![](f.jpg)\n\nCaption", "Caption"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(MarkdownOf(c.html), c.kept);
    EXPECT_EQ(MarkdownOf(c.html, {.keep_images = false}), c.left_out);
  }
}

TEST(HtmlMarkdown, DeepNestingStaysBounded) {
  // Deeper than the walk recurses: the inner text still comes out.
  std::string html;
  // 250 pairs make 500 open elements: under the 512 that are refused, yet far past the 160 levels
  // the walk follows.
  for (int i = 0; i < 250; ++i) html += "<div><span>";
  html += "deep";
  EXPECT_EQ(MarkdownOf(html), "deep");
  std::string lists;
  // Only ul counts as open here, as li adds no depth, so 400 pairs still pass. Just the presence
  // of the text is checked, because list markers come before it.
  for (int i = 0; i < 400; ++i) lists += "<ul><li>";
  lists += "item";
  EXPECT_NE(MarkdownOf(lists).find("item"), std::string::npos);

  // Nesting that would cost the parser seconds is refused before it runs;
  // closed, self-closing and implicitly closed tags and the text of scripts
  // and comments add no depth.
  struct Case {
    std::string unit;
    int times;
    bool refused;
  };
  // The count that matters is what stays open: "<i><b>" 300 times leaves 600 elements, while
  // "<div><b></div>" leaves none, as the end tag closes b along with div.
  const std::vector<Case> cases = {
      {"<b>", 17000, true},
      {"<div>", 10000, true},
      {"<i><b>", 300, true},
      {"<b>x</b>", 6000, false},
      {"<b></x>", 7000, true},
      {"<div><b></div>", 3000, false},
      {"<p>a<li>b<br><img src=x><td>c<x/>", 2000, false},
      {"<!-- <b><b> -->", 3000, false},
      {"<script>if (a<b) { '<b><b><b>' }</script>", 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    std::string page;
    for (int i = 0; i < c.times; ++i) page += c.unit;
    base::Result<std::string> md = HtmlToMarkdown(page);
    EXPECT_EQ(!md.ok(), c.refused);
    if (c.refused) {
      // The wording is part of the check, so changing kHtmlMarkdownMaxOpenTags or the message
      // means changing this line.
      EXPECT_EQ(md.error().Message(), "html: elements nested deeper than 512");
    }
  }
}

}  // namespace
}  // namespace velmar::htmlmarkdown
