// HTML to Markdown: our small converter over the gumbo HTML5 parser (gumbo
// stays inside html_markdown.cpp), for the pages that WebFetch reads and the
// web pages that the graph builder's `add` saves as notes.
//
// Kept: headings (ATX), paragraphs, links [text](href), emphasis (_em_,
// **strong**), inline code and fenced code blocks, ordered and unordered
// lists (nested by indentation), block quotes, rules, GFM tables, images as
// ![alt](src) (or left out, by option), line breaks; lines are never
// wrapped. Dropped with their content: script, style, noscript, template,
// head, iframe, object, embed, svg, canvas and form controls. Text outside
// <pre> has its white space collapsed; characters that Markdown would read
// as markup are escaped with a backslash.
//
// Input of any shape converts in bounded time and stack: elements nested
// deeper than a fixed depth are taken as plain text, and a text whose tags
// open more than 512 elements at once is refused before parsing (the
// parser's tree building is quadratic in the nesting).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmar::htmlmarkdown {

struct HtmlToMarkdownOptions {
  // false: an image gives nothing at all, neither its markup nor its alt text.
  bool keep_images = true;
};

// The Markdown of an HTML document or fragment, trimmed of blank lines at
// both ends. Fails when the text nests too deep or the parser cannot run.
base::Result<std::string> HtmlToMarkdown(std::string_view html, const HtmlToMarkdownOptions& options = {});

}  // namespace velmar::htmlmarkdown
