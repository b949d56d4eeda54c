/*
 * Pins the Markdown that HtmlToMarkdown produces, through a golden article, a table of small
 * snippets and very deep nesting. Each test converts through MarkdownOf, which also checks that
 * the conversion succeeded.
 */
#include "tools/html_markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "testsupport/testsupport.h"

namespace velmar::tools {
namespace {

// A failed conversion is recorded without ending the test and yields an empty string, so the
// remaining cases still run.
std::string MarkdownOf(const std::string& html) {
  base::Result<std::string> md = HtmlToMarkdown(html);
  EXPECT_TRUE(md.ok()) << md.error().Message();
  return md.ok() ? *md : std::string();
}

TEST(HtmlMarkdown, ArticleMatchesGolden) {
  std::string html =
      VELMAR_MUST(base::ReadFile(testsupport::SourcePath("internal/tools/testdata/web/article.html"))).value();
  std::string want =
      VELMAR_MUST(base::ReadFile(testsupport::SourcePath("internal/tools/testdata/web/article.md"))).value();
  EXPECT_EQ(MarkdownOf(html), want);
}

TEST(HtmlMarkdown, Elements) {
  struct Case {
    std::string html;
    std::string want;
  };
  // Among the edges held here: a link without text vanishes, a fence grows to four backticks when
  // the content holds three, and a raw 0xff byte becomes the three-byte replacement character. The
  // space after each hex escape matters, since the b of "byte" would otherwise be read as another
  // hex digit.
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
    SCOPED_TRACE(c.html);
    EXPECT_EQ(MarkdownOf(c.html), c.want);
  }
}

TEST(HtmlMarkdown, DeepNestingStaysBounded) {
  // Far deeper than the walk recurses: the inner text still comes out.
  std::string html;
  // Two elements per round give 8000 open levels, none of them closed.
  for (int i = 0; i < 4000; ++i) html += "<div><span>";
  html += "deep";
  EXPECT_EQ(MarkdownOf(html), "deep");
  std::string lists;
  for (int i = 0; i < 2000; ++i) lists += "<ul><li>";
  lists += "item";
  // Looks only for the text, leaving open which list markers surround it.
  EXPECT_NE(MarkdownOf(lists).find("item"), std::string::npos);
}

}  // namespace
}  // namespace velmar::tools
