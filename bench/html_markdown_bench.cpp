// WebFetch's HTML to Markdown conversion of a 50 KiB page (the most it
// converts), next to gumbo's parse alone of the same bytes: the ratio is
// what our walk and writer add on top of the parser.
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <string>

#include "htmlmarkdown/html_markdown.h"
#include "ratio_main.h"

namespace {

// An article-like page of about 50 KiB: headings, paragraphs with links and
// emphasis, nested lists, a table, code, and a script and style to drop.
const std::string& Page() {
  static const std::string page = [] {
    std::string html =
        "<!DOCTYPE html><html><head><title>t</title><style>p{margin:0}</style>"
        "<script>var x = '<p>no</p>';</script></head><body><article>";
    for (int section = 0; html.size() < 51200 - 1200; ++section) {
      html += "<h2>Section " + std::to_string(section) + "</h2>";
      html += "<p>Some <strong>important</strong> text with a <a href=\"https://example.com/page/" +
              std::to_string(section) + "\">link</a>, <em>emphasis</em> and <code>inline_code()</code> in a "
              "sentence that goes on for a while to look like prose.</p>";
      html += "<ul><li>first item</li><li>second item<ul><li>nested one</li><li>nested two</li></ul></li></ul>";
      html += "<table><tr><th>key</th><th>value</th></tr><tr><td>a</td><td>1</td></tr>"
              "<tr><td>b</td><td>2</td></tr></table>";
      html += "<pre><code>for (int i = 0; i &lt; n; ++i) {\n  sum += i;\n}\n</code></pre>";
    }
    html += "</article></body></html>";
    return html;
  }();
  return page;
}

void BM_HtmlToMarkdown(benchmark::State& state) {
  const std::string& page = Page();
  for (auto _ : state) {
    auto md = velmar::htmlmarkdown::HtmlToMarkdown(page);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_HtmlToMarkdown)->UseRealTime();

void BM_GumboParseOnly(benchmark::State& state) {
  const std::string& page = Page();
  for (auto _ : state) {
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    GumboOutput* output = gumbo_parse_with_options(&options, page.data(), page.size());
    benchmark::DoNotOptimize(output);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_GumboParseOnly)->UseRealTime();

}  // namespace

VELMAR_BENCH_MAIN({{"BM_HtmlToMarkdown/real_time", "BM_GumboParseOnly/real_time"}})
