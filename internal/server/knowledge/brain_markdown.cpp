/*
 * Writes brain pages out as one Markdown document and reads an edited document back into sections.
 * Rendering flattens the one-line values, so a line break in them cannot start a new line of the
 * format, and trims the bodies and timelines. Parsing splits the document into line views, marks
 * in advance which headings open a page, then walks forward through metadata, tags, body and
 * timeline. Those marks bound each part, so a damaged section ends at the next page instead of
 * swallowing it.
 */
#include "server/knowledge/brain_markdown.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/json_folder.h"
#include "base/utf8.h"

namespace velmar::server::knowledge {

namespace {

constexpr std::string_view kMirrorNotice =
    "이 파일은 brain_pages 테이블을 사람이 읽기 쉽게 옮겨 놓은 미러입니다. 여기서 본문과 태그를 고쳐 저장하면 "
    "brain_pages로 다시 가져옵니다.";
constexpr std::string_view kMetaOpen = "<!-- brain-page";
constexpr std::string_view kMetaClose = "-->";

// Line breaks inside one-line values would forge lines of the mirror.
std::string MirrorOneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// Trimming comes before the line breaks are replaced, so " \n " becomes empty and then "Untitled",
// while "Notes\nmore" becomes "Notes more".
std::string MirrorHeadingTitle(std::string_view title) {
  std::string t(base::TrimSpace(title));
  t = MirrorOneLine(t);
  return t.empty() ? "Untitled" : t;
}

bool MirrorStartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string MirrorLowerTag(std::string_view text) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    const base::DecodedRune r = base::DecodeRune(text, pos);
    // A decoded size of 0 still advances by one byte, so the loop ends on any input.
    pos += r.size == 0 ? 1 : r.size;
    base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.rune))));
  }
  return out;
}

std::vector<std::string> ParseMirrorTags(std::string_view rest) {
  std::vector<std::string> tags;
  rest = base::TrimSpace(rest);
  if (rest.empty()) return tags;  // "tags:" alone clears them
  for (;;) {
    const size_t comma = rest.find(',');
    // Lower-casing comes before the duplicate check, so "A, a,, b" gives "a" and "b". Without a
    // comma, substr takes all that is left, and the loop ends after this tag.
    std::string tag(base::TrimSpace(MirrorLowerTag(rest.substr(0, comma))));
    if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return tags;
}

std::optional<double> ParseMirrorNumber(std::string_view text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // The whole text must be a number: "0.5x" is refused because ptr stops early. from_chars also
  // accepts "inf" and "nan", which the isfinite test turns away.
  if (ec != std::errc() || ptr != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

bool MirrorAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// base::TrimSpace's result, looking only at the two ends: every mirror line
// and body is trimmed, and a walk over the whole text made parsing a large
// mirror several times slower.
std::string_view MirrorTrim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    const auto c = static_cast<unsigned char>(s[b]);
    if (c < 0x80) {
      if (!MirrorAsciiSpace(c)) break;
      ++b;
      continue;
    }
    const base::DecodedRune d = base::DecodeRune(s, b);
    // A byte that is not valid UTF-8 decodes to the error rune with size 1; it counts as content
    // and ends the trim.
    if ((d.rune == base::kRuneError && d.size == 1) || !base::IsSpaceRune(d.rune)) break;
    b += d.size;
  }
  size_t e = s.size();
  while (e > b) {
    const auto c = static_cast<unsigned char>(s[e - 1]);
    if (c < 0x80) {
      if (!MirrorAsciiSpace(c)) break;
      --e;
      continue;
    }
    // Steps back over continuation bytes (10xxxxxx), at most three, as a UTF-8 character has up to
    // four bytes. For U+3000, E3 80 80, p moves from the last 80 to E3.
    size_t p = e - 1;  // the start of the last character
    while (p > b && e - p < 4 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    const base::DecodedRune d = base::DecodeRune(s, p);
    // The decoded character must end exactly at e; otherwise the tail is a cut or stray sequence
    // and is kept as text.
    if (p + d.size != e || (d.rune == base::kRuneError && d.size == 1) || !base::IsSpaceRune(d.rune)) break;
    e = p;
  }
  return s.substr(b, e - b);
}

class MirrorScanner {
 public:
  // Every line is trimmed once, and whether it starts a page is decided in
  // one backward pass, so a scan never looks ahead more than once per line.
  explicit MirrorScanner(std::string_view document) : document_(document) {
    size_t start = 0;
    // The <= keeps the empty line after a final line break: "a\n" gives "a" and "". An empty
    // document gives one empty line.
    while (start <= document.size()) {
      const size_t nl = document.find('\n', start);
      const size_t stop = nl == std::string_view::npos ? document.size() : nl;
      lines_.push_back(document.substr(start, stop - start));
      trimmed_.push_back(MirrorTrim(lines_.back()));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    section_start_.assign(lines_.size(), false);
    bool next_nonblank_opens_block = false;
    for (size_t i = lines_.size(); i-- > 0;) {
      // At this point the flag describes the nearest non-blank line below i, so it must be read
      // before line i updates it.
      section_start_[i] = IsHeading(i) && next_nonblank_opens_block;
      if (!trimmed_[i].empty()) next_nonblank_opens_block = trimmed_[i] == kMetaOpen;
    }
  }

  std::vector<BrainMarkdownSection> Sections() {
    std::vector<BrainMarkdownSection> out;
    size_t i = 0;
    while (i < lines_.size()) {
      if (!IsHeading(i)) {
        ++i;
        continue;
      }
      const size_t meta = NextNonBlank(i + 1);
      if (meta >= lines_.size() || Trimmed(meta) != kMetaOpen) {
        ++i;  // a heading without a block opens no section
        continue;
      }
      BrainMarkdownSection section;
      section.title = std::string(MirrorTrim(Trimmed(i).substr(3)));
      size_t next = meta + 1;
      if (ParseSection(section, next) && !section.slug.empty()) out.push_back(std::move(section));
      // ParseSection moves next even when it fails. If it stopped at another page's heading, the
      // search resumes on that heading and the page is not lost.
      i = next;
    }
    return out;
  }

 private:
  std::string_view Trimmed(size_t i) const { return trimmed_[i]; }
  bool IsHeading(size_t i) const {
    const std::string_view t = Trimmed(i);
    // Lines are trimmed beforehand, so a "## " with no title has shrunk to "##" and is no heading.
    return MirrorStartsWith(t, "## ") && !MirrorStartsWith(t, "### ");
  }
  size_t NextNonBlank(size_t i) const {
    while (i < lines_.size() && Trimmed(i).empty()) ++i;
    return i;
  }
  // A heading whose metadata block follows: the start of the next page.
  bool IsSectionStart(size_t i) const { return section_start_[i]; }

  // Reads one section from the line after the block's opening; i ends on
  // the line where the next search starts. False when the section is cut
  // short (no "-->" or no "### Body" before the next page).
  bool ParseSection(BrainMarkdownSection& s, size_t& i) const {
    for (; i < lines_.size() && Trimmed(i) != kMetaClose; ++i) {
      if (IsSectionStart(i)) return false;
      const std::string_view line = Trimmed(i);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view key = MirrorTrim(line.substr(0, colon));
      const std::string_view value = MirrorTrim(line.substr(colon + 1));
      if (key == "slug") {
        s.slug = value;
      } else if (key == "type") {
        s.type = value;
      } else if (key == "source") {
        s.source = value;
      } else if (key == "owner_agent_id") {
        s.owner_agent_id = value;
      } else if (key == "confidence") {
        // An unreadable number leaves the confidence as it was, 0 unless an earlier line set it.
        if (std::optional<double> v = ParseMirrorNumber(value)) s.confidence = *v;
      }
    }
    if (i >= lines_.size()) return false;
    ++i;
    for (; i < lines_.size() && Trimmed(i) != "### Body"; ++i) {
      if (IsSectionStart(i)) return false;
      // A later tags line replaces the earlier list. With no such line s.tags stays unset, which
      // differs from the empty list that "tags:" alone gives.
      if (MirrorStartsWith(Trimmed(i), "tags:")) s.tags = ParseMirrorTags(Trimmed(i).substr(5));
    }
    if (i >= lines_.size()) return false;
    ++i;
    s.body = CollectUntil(i, true);
    if (i < lines_.size() && Trimmed(i) == "### Timeline") {
      ++i;
      // Here a further "### Timeline" line is ordinary text; only the next page or the end of the
      // document stops the timeline.
      s.timeline = CollectUntil(i, false);
    }
    return true;
  }

  // The lines from i up to the stop, joined by their line breaks (the
  // document's own span), trimmed.
  std::string CollectUntil(size_t& i, bool stop_at_timeline) const {
    const size_t first = i;
    for (; i < lines_.size(); ++i) {
      if (IsSectionStart(i) || (stop_at_timeline && Trimmed(i) == "### Timeline")) break;
    }
    // With no lines collected, lines_[i - 1] would be the part's own heading, so the empty case
    // returns first.
    if (i == first) return "";
    // The line views point into document_, so subtracting pointers gives byte offsets. Taking one
    // span keeps inner blank lines, indentation and carriage returns as written.
    const size_t begin = static_cast<size_t>(lines_[first].data() - document_.data());
    const size_t end = static_cast<size_t>(lines_[i - 1].data() - document_.data()) + lines_[i - 1].size();
    return std::string(MirrorTrim(document_.substr(begin, end - begin)));
  }

  // The views refer to the caller's text, which must outlive the scanner. The sections hold their
  // own strings and can be kept longer.
  std::string_view document_;
  std::vector<std::string_view> lines_;
  std::vector<std::string_view> trimmed_;
  std::vector<bool> section_start_;
};

}  // namespace

std::string RenderBrainMarkdown(std::string_view agent_id, const std::vector<store::BrainPage>& pages) {
  std::string out = "# Velmar Brain Memory\n\n";
  out += fmt::format("<!-- velmar-brain-mirror: version=1 agent_id={} -->\n\n", MirrorOneLine(agent_id));
  out += kMirrorNotice;
  out += "\n\n";
  for (const store::BrainPage& p : pages) {
    out += "## " + MirrorHeadingTitle(p.title) + "\n\n";
    out += std::string(kMetaOpen) + "\n";
    out += "slug: " + MirrorOneLine(p.slug) + "\n";
    out += "type: " + MirrorOneLine(p.type) + "\n";
    out += "owner_agent_id: " + MirrorOneLine(p.owner_agent_id) + "\n";
    out += "source: " + MirrorOneLine(p.source) + "\n";
    // Three decimals are kept, so 0.91234 is written as 0.912 and reads back as that.
    out += fmt::format("confidence: {:.3f}\n", p.confidence);
    out += std::string(kMetaClose) + "\n\n";
    std::string tags;
    for (size_t i = 0; i < p.tags.size(); ++i) {
      if (i) tags += ", ";
      tags += p.tags[i];
    }
    // Written even for a page without tags, so that reading it back gives an empty list and not an
    // absent one.
    out += "tags: " + MirrorOneLine(tags) + "\n\n";
    out += "### Body\n\n";
    out += base::TrimSpace(p.body);
    out += "\n\n### Timeline\n\n";
    out += base::TrimSpace(p.timeline);
    out += "\n\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // An empty last timeline leaves several line breaks at the end; they are all removed above and
  // one is put back.
  out += '\n';
  return out;
}

std::vector<BrainMarkdownSection> ParseBrainMarkdown(std::string_view document) {
  return MirrorScanner(document).Sections();
}

bool IsSafeMirrorAgentID(std::string_view id) { return base::json_folder::IsSafeID(id); }

}  // namespace velmar::server::knowledge
