/*
 * Turns HTML text into Markdown by parsing it with gumbo and walking the tree once. HtmlToMarkdown
 * first runs HtmlNestsTooDeep over the raw text, then parses, then hands the root to
 * HtmlMarkdownWriter::Blocks. From there block elements go through Block and inline ones through
 * AppendInline, and both call back into the walk for their children. Results travel upwards as
 * finished strings, so a list or quote adds its markers and indentation to text that is already
 * Markdown. Depth is passed down as an argument, and past the limit Block and AppendInline switch
 * to HtmlRawText, which does not recurse.
 */
#include "htmlmarkdown/html_markdown.h"

#include <gumbo.h>

#include <algorithm>
#include <iterator>
#include <cctype>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace velmar::htmlmarkdown {

namespace {

// Deeper elements are taken as plain text: the walk recurses, and a page may
// nest tens of thousands of elements in 50 KiB.
constexpr int kHtmlMarkdownMaxDepth = 160;
// Past this many open elements the text is not handed to the parser at all:
// its tree building costs time quadratic in the nesting (50 KiB of "<b>"
// takes it seconds), and no page worth reading nests so deep.
constexpr int kHtmlMarkdownMaxOpenTags = 512;

// Tests ASCII ranges directly, so the answer does not depend on the locale. A hyphen ends a name:
// "<x-card>" and "</x-card>" are both read as "x" and still match each other.
bool IsAsciiHtmlNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Elements (lower-case names) that never stay open (void ones) or that the
// next sibling closes implicitly: they add no depth.
bool IsShallowHtmlTagName(std::string_view name) {
  static constexpr std::string_view kShallow[] = {
      "area", "base", "br",    "col",    "embed", "hr",  "img", "input", "link",   "meta",  "param", "source",
      "track", "wbr", "p",     "li",     "dt",    "dd",  "td",  "th",    "tr",     "option", "optgroup",
      "colgroup", "thead", "tbody", "tfoot", "rt",  "rp",  "!doctype"};
  return std::find(std::begin(kShallow), std::end(kShallow), name) != std::end(kShallow);
}

// Follows open elements from the tags alone, without building a tree: a
// start tag opens one, an end tag closes the innermost open element of its
// name and those inside it (an end tag of nothing open closes nothing);
// comments and the raw text of script, style, textarea and title are
// skipped. Errs on the side of deeper.
bool HtmlNestsTooDeep(std::string_view html) {
  // Names of the elements open at this point, outermost first. It holds at most 512 entries
  // between steps, which also bounds the search that each end tag makes.
  std::vector<std::string> open;
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    std::string_view rest = html.substr(i);
    if (rest.starts_with("<!--")) {
      size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) return false;
      i = end + 3;
      continue;
    }
    const bool closing = rest.size() > 1 && rest[1] == '/';
    size_t name_at = i + (closing ? 2 : 1);
    size_t name_end = name_at;
    while (name_end < html.size() && IsAsciiHtmlNameChar(html[name_end])) ++name_end;
    if (name_end == name_at) {
      // No name follows, as in "a < b" or "<!doctype html>". Going on behind the "<" or "</"
      // guarantees progress.
      i = name_at;
      continue;
    }
    std::string name(html.substr(name_at, name_end - name_at));
    // Tag names ignore case in HTML, while the comparisons below are exact.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t close = html.find('>', name_end);
    // The text ends inside a tag, so no further tag can open anything.
    if (close == std::string_view::npos) return false;
    i = close + 1;
    if (closing) {
      auto it = std::find(open.rbegin(), open.rend(), name);
      // it.base() points one past the element found, hence std::prev. With div, b, i open, "</b>"
      // removes b and i and leaves div.
      if (it != open.rend()) open.erase(std::prev(it.base()), open.end());
      continue;
    }
    if (html[close - 1] == '/' || IsShallowHtmlTagName(name)) continue;
    if (name == "script" || name == "style" || name == "textarea" || name == "title") {
      // Raw text up to the matching end tag, whatever it holds.
      size_t search = i;
      for (;;) {
        size_t end = html.find("</", search);
        if (end == std::string_view::npos) return false;
        // Can come out shorter than name at the end of the text; the four-iterator std::equal then
        // reports a mismatch instead of reading past the end.
        std::string_view candidate = html.substr(end + 2, name.size());
        if (std::equal(candidate.begin(), candidate.end(), name.begin(), name.end(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
          // Stops at the end tag, not behind it. The outer loop reads that tag next and it closes
          // nothing, because these four names are never put into open.
          i = end;
          break;
        }
        search = end + 2;
      }
      continue;
    }
    open.push_back(std::move(name));
    // 512 open elements still pass, the 513th refuses the text. Returning at once keeps the scan
    // short on hostile nesting.
    if (open.size() > static_cast<size_t>(kHtmlMarkdownMaxOpenTags)) return true;
  }
  return false;
}

// The writer asks this before it descends, and HtmlRawText does too, so the text below such an
// element is lost along with its markup, even inside pre or code.
bool IsDroppedHtmlTag(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_BUTTON:
      return true;
    default:
      return false;
  }
}

// Decides in Blocks whether a child ends the current run of inline text or joins it. A tag not
// listed counts as inline. Cells (td, th) are absent because CollectTableRows picks them out
// itself.
bool IsBlockHtmlTag(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HTML:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_HR:
      return true;
    default:
      return false;
  }
}

// Zero means "not a heading"; Block uses any other value as the number of "#" signs.
int HtmlHeadingLevel(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1: return 1;
    case GUMBO_TAG_H2: return 2;
    case GUMBO_TAG_H3: return 3;
    case GUMBO_TAG_H4: return 4;
    case GUMBO_TAG_H5: return 5;
    case GUMBO_TAG_H6: return 6;
    default: return 0;
  }
}

// White space nodes count as text because the blank between "<b>a</b> <i>b</i>" is one of them.
// Comment nodes also carry text in gumbo and must stay out of the output.
bool IsHtmlTextNode(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA;
}

// The type is tested first: v is a union, and its element member may be read only for element
// nodes.
bool IsHtmlElement(const GumboNode* node, GumboTag tag) {
  return node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == tag;
}

// A no-break space arrives from the parser as two UTF-8 bytes, neither of them listed here, so it
// survives collapsing and trimming.
bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Gives a view into the parser's tree, valid only while the tree lives. A missing attribute and an
// empty one look the same to the caller.
std::string_view HtmlAttribute(const GumboNode* element, const char* name) {
  const GumboAttribute* attr = gumbo_get_attribute(&element->v.element.attributes, name);
  return attr && attr->value ? std::string_view(attr->value) : std::string_view();
}

std::string_view TrimHtmlSpace(std::string_view s) {
  while (!s.empty() && IsHtmlSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsHtmlSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Appends text with white space collapsed into single blanks (a blank
// already at the end of out absorbs a leading one) and Markdown escaped.
void AppendCollapsedHtmlText(std::string_view text, bool escape, std::string& out) {
  for (char c : text) {
    if (IsHtmlSpace(c)) {
      // Looking at out rather than at text makes blanks collapse across nodes: "a " followed by "
      // b" gives "a b". With out still empty the blank is kept, since AppendWrappedHtmlInline must
      // see it to move it outside the markup.
      if (!out.empty() && (out.back() == ' ' || out.back() == '\n')) continue;
      out.push_back(' ');
      continue;
    }
    // Code passes escape as false, because a backslash inside a code span would show up literally.
    // Elsewhere "a_b" becomes "a\_b".
    if (escape && (c == '\\' || c == '*' || c == '_' || c == '`' || c == '[' || c == ']')) out.push_back('\\');
    out.push_back(c);
  }
}

// Every text below node in document order, raw, without recursion.
std::string HtmlRawText(const GumboNode* node) {
  std::string out;
  // An explicit stack, since this is what the walk falls back on when the tree is too deep for
  // more recursion.
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (IsHtmlTextNode(n)) {
      out += n->v.text.text;
    } else if (n->type == GUMBO_NODE_ELEMENT && !IsDroppedHtmlTag(n->v.element.tag)) {
      const GumboVector& children = n->v.element.children;
      // Pushed last to first, so that the first child is popped first and the text keeps document
      // order.
      for (unsigned i = children.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
    }
  }
  return out;
}

// Blanks collapsed across the pieces of a run, none around line breaks, none
// at the ends.
std::string NormalizeHtmlInline(std::string_view run) {
  // Works on a whole run, where the only line breaks are those of br, as text had its own turned
  // into blanks. "a \n b " becomes "a\nb": the break removes the blank before it, the blank after
  // it is skipped, and the last one is trimmed.
  std::string out;
  for (char c : run) {
    if (c == ' ') {
      if (out.empty() || out.back() == ' ' || out.back() == '\n') continue;
    } else if (c == '\n') {
      while (!out.empty() && out.back() == ' ') out.pop_back();
    }
    out.push_back(c);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
  // Only breaks can be left at the front, as a blank is not copied while out is empty or ends in a
  // break.
  size_t start = 0;
  while (start < out.size() && out[start] == '\n') ++start;
  return out.substr(start);
}

// The longest run of c in s.
size_t LongestHtmlRun(std::string_view s, char c) {
  // Callers make a backtick fence one longer than this, so that nothing in the content can close
  // it.
  size_t best = 0;
  size_t run = 0;
  for (char x : s) {
    run = x == c ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// A link target written so that Markdown ends it where it ends.
std::string MarkdownLinkTarget(std::string_view href) {
  // Blanks and parentheses are percent-encoded because they could end the target early, and line
  // breaks and tabs are left out: "/a (b)" becomes "/a%20%28b%29".
  std::string out;
  for (char c : TrimHtmlSpace(href)) {
    if (c == ' ') out += "%20";
    else if (c == '(') out += "%28";
    else if (c == ')') out += "%29";
    else if (c == '\n' || c == '\r' || c == '\t') continue;
    else out.push_back(c);
  }
  return out;
}

// Wraps inline markup around the core of inner and keeps its outer blanks
// outside ("_ x _" would not be emphasis).
void AppendWrappedHtmlInline(std::string_view inner, std::string_view open, std::string_view close, std::string& out) {
  // For " bold " lead is 1 and trail is 5, so "bold" gets the markup and one blank follows it; the
  // leading blank is written only if out already holds text that does not end in one. A line break
  // at either edge turns into a blank as well.
  size_t lead = 0;
  while (lead < inner.size() && (inner[lead] == ' ' || inner[lead] == '\n')) ++lead;
  // Stops at lead, so an inner of blanks only leaves an empty core and writes no markup. That is
  // how a link without content disappears instead of giving "[](/y)".
  size_t trail = inner.size();
  while (trail > lead && (inner[trail - 1] == ' ' || inner[trail - 1] == '\n')) --trail;
  if (lead > 0 && !out.empty() && out.back() != ' ') out.push_back(' ');
  if (trail > lead) {
    out.append(open);
    out.append(inner.substr(lead, trail - lead));
    out.append(close);
  }
  if (trail < inner.size()) out.push_back(' ');
}

// Keeps no state between calls except the options; runs, blocks and rows live in local variables
// of the method that gathers them. An empty string means an element gave nothing, and callers
// leave it out.
class HtmlMarkdownWriter {
 public:
  explicit HtmlMarkdownWriter(const HtmlToMarkdownOptions& options) : options_(options) {}

  // The children of parent as Markdown blocks joined by separator.
  std::string Blocks(const GumboNode* parent, int depth, std::string_view separator = "\n\n") {
    // Inline children gather in run until a block child or the end of the parent turns them into a
    // block of their own. "<p>one</p>text<p>two</p>" thus gives three blocks.
    std::vector<std::string> blocks;
    std::string run;
    // Runs before each block child so that the text in front of it keeps its place. White space
    // between block tags normalizes to nothing and is not pushed, which avoids doubled separators.
    auto flush = [&] {
      std::string text = NormalizeHtmlInline(run);
      if (!text.empty()) blocks.push_back(std::move(text));
      run.clear();
    };
    const GumboVector& children = parent->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(children.data[i]);
      if (IsHtmlTextNode(child)) {
        AppendCollapsedHtmlText(child->v.text.text, true, run);
      } else if (child->type == GUMBO_NODE_ELEMENT) {
        GumboTag tag = child->v.element.tag;
        // Skipped without a flush: a script in the middle of a sentence does not split the
        // paragraph.
        if (IsDroppedHtmlTag(tag)) continue;
        if (IsBlockHtmlTag(tag)) {
          flush();
          std::string block = Block(child, depth + 1);
          if (!block.empty()) blocks.push_back(std::move(block));
        } else {
          AppendInline(child, depth + 1, run);
        }
      }
    }
    // Inline text behind the last block child is still waiting in run.
    flush();
    std::string out;
    for (const std::string& block : blocks) {
      if (!out.empty()) out.append(separator);
      out += block;
    }
    return out;
  }

 private:
  // Returned with its edge blanks, which AppendWrappedHtmlInline needs. Normalizing is left to
  // Blocks and InlineLine, which see the complete run.
  std::string InlineChildren(const GumboNode* parent, int depth) {
    std::string run;
    const GumboVector& children = parent->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(children.data[i]);
      if (IsHtmlTextNode(child)) {
        AppendCollapsedHtmlText(child->v.text.text, true, run);
      } else if (child->type == GUMBO_NODE_ELEMENT) {
        AppendInline(child, depth + 1, run);
      }
    }
    return run;
  }

  // One line of inline text: a heading or a table cell.
  std::string InlineLine(const GumboNode* element, int depth) {
    // A line break would end a heading or a table row, so "a<br>b" becomes "a b". Normalizing
    // first removes blanks around the break, so replacing it cannot double them.
    std::string text = NormalizeHtmlInline(InlineChildren(element, depth));
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
  }

  void AppendInline(const GumboNode* element, int depth, std::string& out) {
    GumboTag tag = element->v.element.tag;
    if (IsDroppedHtmlTag(tag)) return;
    // The element is flattened here: its text is collapsed and escaped as usual, but links and
    // emphasis below it are lost.
    if (depth > kHtmlMarkdownMaxDepth) {
      AppendCollapsedHtmlText(HtmlRawText(element), true, out);
      return;
    }
    switch (tag) {
      case GUMBO_TAG_BR:
        out.push_back('\n');
        return;
      case GUMBO_TAG_EM:
      case GUMBO_TAG_I:
        AppendWrappedHtmlInline(InlineChildren(element, depth), "_", "_", out);
        return;
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B:
        AppendWrappedHtmlInline(InlineChildren(element, depth), "**", "**", out);
        return;
      case GUMBO_TAG_CODE:
      case GUMBO_TAG_KBD:
      case GUMBO_TAG_SAMP:
      case GUMBO_TAG_TT: {
        std::string code;
        // Takes the raw text, so elements inside code add no Markdown of their own, and leaves it
        // unescaped.
        AppendCollapsedHtmlText(HtmlRawText(element), false, code);
        std::string_view core = TrimHtmlSpace(code);
        if (core.empty()) return;
        // One backtick more than the longest run inside: "a`b" is written as "``a`b``".
        std::string fence(LongestHtmlRun(core, '`') + 1, '`');
        // A backtick at the edge would merge with the fence, so a blank separates them: "`x"
        // becomes "`` `x ``".
        bool pad = core.front() == '`' || core.back() == '`';
        std::string open = fence + (pad ? " " : "");
        std::string close = (pad ? " " : "") + fence;
        // Passes code, not core, so that blanks at its edges end up outside the fence.
        AppendWrappedHtmlInline(code, open, close, out);
        return;
      }
      case GUMBO_TAG_A: {
        std::string inner = InlineChildren(element, depth);
        std::string_view href = TrimHtmlSpace(HtmlAttribute(element, "href"));
        // The size test comes first because the comparison reads exactly 11 characters.
        bool scripted = href.size() >= 11 && std::equal(href.begin(), href.begin() + 11, "javascript:",
                                                        [](char a, char b) { return std::tolower(a) == b; });
        // Without a usable target the link's content stays as ordinary inline text.
        if (href.empty() || scripted) {
          out += inner;
          return;
        }
        AppendWrappedHtmlInline(inner, "[", "](" + MarkdownLinkTarget(href) + ")", out);
        return;
      }
      case GUMBO_TAG_IMG: {
        if (!options_.keep_images) return;
        std::string alt;
        AppendCollapsedHtmlText(HtmlAttribute(element, "alt"), true, alt);
        std::string_view src = TrimHtmlSpace(HtmlAttribute(element, "src"));
        std::string_view core = TrimHtmlSpace(alt);
        // An embedded image would put its whole encoded data into the Markdown, so only the alt
        // text stays, as it does for an image without a source.
        if (src.empty() || src.starts_with("data:")) {
          out.append(core);
        } else {
          out += "![" + std::string(core) + "](" + MarkdownLinkTarget(src) + ")";
        }
        return;
      }
      default:
        break;
    }
    // Anything else inline (span, abbr, and block elements met inside
    // inline ones) gives its text; a block keeps blanks around it.
    bool block = IsBlockHtmlTag(tag);
    // Without these blanks "<span>a<div>b</div>c</span>" would read "abc" instead of "a b c".
    // Doubled ones go when the run is normalized.
    if (block) out.push_back(' ');
    out += InlineChildren(element, depth);
    if (block) out.push_back(' ');
  }

  // Gives one finished block without separators around it, which Blocks adds.
  std::string Block(const GumboNode* element, int depth) {
    if (depth > kHtmlMarkdownMaxDepth) {
      std::string text;
      AppendCollapsedHtmlText(HtmlRawText(element), true, text);
      return std::string(TrimHtmlSpace(text));
    }
    GumboTag tag = element->v.element.tag;
    if (int level = HtmlHeadingLevel(tag); level > 0) {
      std::string text = InlineLine(element, depth);
      return text.empty() ? std::string() : std::string(static_cast<size_t>(level), '#') + " " + text;
    }
    switch (tag) {
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
        return List(element, depth);
      case GUMBO_TAG_LI:
        // Reached for an li that is not a direct child of a list; List handles its own items and
        // numbers them.
        return ListItem("- ", Blocks(element, depth, "\n"));
      case GUMBO_TAG_PRE:
        return Pre(element);
      case GUMBO_TAG_BLOCKQUOTE:
        return Quote(Blocks(element, depth));
      case GUMBO_TAG_TABLE:
        return Table(element, depth);
      case GUMBO_TAG_HR:
        return "---";
      default:
        return Blocks(element, depth);
    }
  }

  // Puts marker before the first line and as many blanks before the later ones, which keeps them
  // inside the item: marker "1. " and "x\ny" give "1. x\n   y". Empty lines get no indentation.
  static std::string ListItem(const std::string& marker, std::string_view content) {
    std::string out = marker;
    std::string indent(marker.size(), ' ');
    bool first = true;
    size_t start = 0;
    // The "<=" lets empty content pass once, giving the bare marker, whose trailing blank is then
    // cut.
    while (start <= content.size()) {
      size_t end = std::min(content.find('\n', start), content.size());
      std::string_view line = content.substr(start, end - start);
      if (!first) {
        out.push_back('\n');
        if (!line.empty()) out += indent;
      }
      out.append(line);
      first = false;
      start = end + 1;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }

  std::string List(const GumboNode* list, int depth) {
    const bool ordered = list->v.element.tag == GUMBO_TAG_OL;
    long number = 1;
    if (ordered) {
      std::string start(HtmlAttribute(list, "start"));
      char* end = nullptr;
      long given = std::strtol(start.c_str(), &end, 10);
      // The whole attribute must be a number, so "3x" leaves the count at 1. The upper bound keeps
      // to the nine digits that CommonMark allows in a marker; a value too large for long fails it
      // too.
      if (!start.empty() && end && *end == '\0' && given >= 0 && given < 1000000000) number = given;
    }
    std::vector<std::string> items;
    // Width of the latest item's marker, by which a list written after that item is indented. It
    // grows with the number: "9. " takes 3, "10. " takes 4.
    size_t marker_width = 2;
    const GumboVector& children = list->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(children.data[i]);
      // Text directly inside the list, mostly white space between items, is passed over.
      if (child->type != GUMBO_NODE_ELEMENT || IsDroppedHtmlTag(child->v.element.tag)) continue;
      GumboTag tag = child->v.element.tag;
      // A list written straight into a list belongs to the item before it.
      if ((tag == GUMBO_TAG_UL || tag == GUMBO_TAG_OL) && !items.empty()) {
        std::string nested = List(child, depth + 1);
        if (!nested.empty()) {
          std::string indent(marker_width, ' ');
          // A marker made of blanks indents the first line as well: with width 2, "- b\n- c"
          // becomes "  - b\n  - c".
          items.back() += "\n" + ListItem(indent, nested);
        }
        continue;
      }
      // Joining an item's blocks with a single line break keeps the list tight. Any other element
      // is made an item too, so its content is not lost.
      std::string content = tag == GUMBO_TAG_LI ? Blocks(child, depth + 1, "\n") : Block(child, depth + 1);
      std::string marker = ordered ? std::to_string(number++) + ". " : "- ";
      marker_width = marker.size();
      items.push_back(ListItem(marker, content));
    }
    std::string out;
    for (const std::string& item : items) {
      if (!out.empty()) out.push_back('\n');
      out += item;
    }
    return out;
  }

  // Keeps white space and special characters as they are, since Markdown does not read markup
  // inside a fence. Only line breaks at the end are cut.
  static std::string Pre(const GumboNode* pre) {
    std::string text = HtmlRawText(pre);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::string language;
    const GumboVector& children = pre->v.element.children;
    // Looks at pre itself and then at its only child, the usual place being "<pre><code
    // class=...>". The first language found wins.
    for (const GumboNode* holder : {pre, children.length == 1 ? static_cast<const GumboNode*>(children.data[0]) : pre}) {
      if (holder->type != GUMBO_NODE_ELEMENT || !language.empty()) continue;
      std::string_view classes = HtmlAttribute(holder, "class");
      for (std::string_view prefix : {"language-", "lang-"}) {
        size_t at = classes.find(prefix);
        if (at == std::string_view::npos || !language.empty()) continue;
        // Takes the name up to white space or a backtick, which may not stand behind a backtick
        // fence: "hl language-cpp x" gives "cpp".
        std::string_view rest = classes.substr(at + prefix.size());
        size_t end = 0;
        while (end < rest.size() && !IsHtmlSpace(rest[end]) && rest[end] != '`') ++end;
        language = std::string(rest.substr(0, end));
      }
    }
    if (TrimHtmlSpace(text).empty()) return std::string();
    // Three backticks at least; text that contains three gets a fence of four.
    std::string fence(std::max<size_t>(3, LongestHtmlRun(text, '`') + 1), '`');
    return fence + language + "\n" + text + "\n" + fence;
  }

  static std::string Quote(std::string_view content) {
    // Without this the loop would run once and write a lone ">".
    if (content.empty()) return std::string();
    std::string out;
    size_t start = 0;
    while (start <= content.size()) {
      size_t end = std::min(content.find('\n', start), content.size());
      std::string_view line = content.substr(start, end - start);
      if (!out.empty()) out.push_back('\n');
      // Empty lines are marked too, or the quote would fall apart into two: "a\n\nb" becomes ">
      // a\n>\n> b".
      out += line.empty() ? ">" : "> " + std::string(line);
      start = end + 1;
    }
    return out;
  }

  // Adds the rows in document order and goes through thead, tbody and tfoot, so a table with
  // sections and one without give the same rows. With several captions the last one stays.
  void CollectTableRows(const GumboNode* parent, int depth, std::vector<std::vector<std::string>>& rows,
                        std::string& caption) {
    const GumboVector& children = parent->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(children.data[i]);
      if (child->type != GUMBO_NODE_ELEMENT) continue;
      GumboTag tag = child->v.element.tag;
      if (tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_TFOOT) {
        CollectTableRows(child, depth + 1, rows, caption);
      } else if (tag == GUMBO_TAG_CAPTION) {
        caption = InlineLine(child, depth + 1);
      } else if (tag == GUMBO_TAG_TR) {
        std::vector<std::string> cells;
        const GumboVector& row_children = child->v.element.children;
        for (unsigned j = 0; j < row_children.length; ++j) {
          const auto* cell = static_cast<const GumboNode*>(row_children.data[j]);
          if (!IsHtmlElement(cell, GUMBO_TAG_TD) && !IsHtmlElement(cell, GUMBO_TAG_TH)) continue;
          // Cells are flattened to one line, so a table nested in a cell gives only its text. The
          // cell lies two levels below parent, hence depth + 2.
          std::string text = InlineLine(cell, depth + 2);
          std::string escaped;
          for (char c : text) {
            // The general escaping leaves "|" alone, but here it would start a new cell.
            if (c == '|') escaped.push_back('\\');
            escaped.push_back(c);
          }
          cells.push_back(std::move(escaped));
        }
        // Rows without cells are left out, so Table can count on at least one column once rows is
        // not empty.
        if (!cells.empty()) rows.push_back(std::move(cells));
      }
    }
  }

  std::string Table(const GumboNode* table, int depth) {
    std::vector<std::vector<std::string>> rows;
    std::string caption;
    CollectTableRows(table, depth, rows, caption);
    std::string out = caption;
    if (rows.empty()) return out;
    size_t columns = 0;
    // The widest row sets the number of columns; write_row fills shorter ones with empty cells.
    for (const auto& row : rows) columns = std::max(columns, row.size());
    auto write_row = [&](const std::vector<std::string>& row) {
      if (!out.empty()) out.push_back('\n');
      out += "|";
      for (size_t c = 0; c < columns; ++c) out += " " + (c < row.size() ? row[c] : std::string()) + " |";
    };
    // Together with the break that write_row puts first, this makes the blank line between caption
    // and table.
    if (!caption.empty()) out.push_back('\n');
    // A GFM table needs a header line with a delimiter line below it, so the first row takes that
    // place even if it has no th cells.
    write_row(rows[0]);
    out += "\n|";
    for (size_t c = 0; c < columns; ++c) out += " --- |";
    for (size_t r = 1; r < rows.size(); ++r) write_row(rows[r]);
    return out;
  }

  // Only a reference: the options must outlive the writer, which holds in HtmlToMarkdown, where
  // the writer is a local variable.
  const HtmlToMarkdownOptions& options_;
};

}  // namespace

base::Result<std::string> HtmlToMarkdown(std::string_view html, const HtmlToMarkdownOptions& options) {
  // Has to come before the parser runs, since the cost it avoids arises while the tree is built.
  if (HtmlNestsTooDeep(html)) {
    return base::Error::New(fmt::format("html: elements nested deeper than {}", kHtmlMarkdownMaxOpenTags));
  }
  GumboOptions parser_options = kGumboDefaultOptions;
  parser_options.max_errors = 0;  // parse errors are of no use here
  GumboOutput* output = gumbo_parse_with_options(&parser_options, html.data(), html.size());
  if (output == nullptr || output->root == nullptr) return base::Error::New("html: the parser could not run");
  // Frees the tree on return, after Blocks has copied what it needs into its own string. The
  // default options fit here because parser_options is a copy of them with only max_errors
  // changed, so the allocator is the same.
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> owned(
      output, [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  HtmlMarkdownWriter writer(options);
  // The parser supplies an html root even for a fragment or plain text, so the walk can start the
  // same way for any input.
  return writer.Blocks(output->root, 0);
}

}  // namespace velmar::htmlmarkdown
