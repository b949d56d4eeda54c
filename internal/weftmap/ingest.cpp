/*
 * Saves what a URL points to as a file in a target folder. Ingest picks the kind from the URL's
 * text alone, has ValidateUrl check the URL before anything is fetched, and then takes one of two
 * routes. PDFs and images are stored as fetched under a name made from the URL, while pages,
 * tweets and papers become Markdown notes with front matter, written under the first free name.
 * Tweet and paper notes are written even when their details cannot be fetched; an ordinary page
 * that cannot be fetched is an error.
 */
#include "weftmap/ingest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/url_redaction.h"
#include "base/utf8.h"
#include "htmlmarkdown/html_markdown.h"
#include "weftmap/console.h"
#include "weftmap/json_file.h"
#include "weftmap/note_text.h"
#include "weftmap/serve.h"

namespace velmar::weftmap {

namespace {

namespace fs = std::filesystem;

// Counted in characters, not bytes, and without the suffix, which SafeFilename adds after the cut.
constexpr size_t kMaxFilenameChars = 80;
constexpr mode_t kIngestFileMode = 0644;

// Changes A to Z alone, whatever the locale, so the bytes of multi-byte UTF-8 characters stay as
// they are.
std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

struct UrlText {
  std::string netloc;
  std::string path;
};

// The network location and path as written (no query, no fragment).
UrlText SplitUrlText(const std::string& url) {
  UrlText parts;
  std::string_view rest = url;
  // A colon counts as the end of a scheme only if no slash, question mark or hash comes before it,
  // so the colon in "/a:b" stays in the path.
  if (const size_t colon = rest.find(':'); colon != std::string_view::npos && rest.substr(0, colon).find_first_of("/?#") == std::string_view::npos) {
    rest.remove_prefix(colon + 1);
  }
  // The query must go before the slash is searched for; otherwise in "//h?next=/a" the slash
  // inside the query would end the netloc.
  if (const size_t end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    parts.netloc = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  parts.path = std::string(rest);
  return parts;
}

void Print(const IngestOptions& options, std::string_view line) {
  if (options.print) {
    options.print(line);
  } else {
    PrintLine(line);
  }
}

std::string Trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

// A run of white space is only remembered, and written as one space when the next visible
// character arrives. Leading and trailing space therefore vanish: " a \n b " becomes "a b".
std::string CollapseSpace(std::string_view text) {
  std::string out;
  bool space = false;
  for (size_t i = 0; i < text.size();) {
    const base::DecodedRune r = base::DecodeRune(text, i);
    if (base::IsSpaceRune(r.rune)) {
      space = true;
    } else {
      if (space && !out.empty()) out += ' ';
      space = false;
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

// The replacement decides whether neighbouring words stay apart: "a<br>b" becomes "ab" with an
// empty one and "a b" with a space. RE2 reads a backslash in the replacement as a group reference,
// so it should be plain text.
std::string RemoveTags(std::string_view html, std::string_view replacement) {
  static const re2::RE2 tag("<[^>]*>");
  std::string out(html);
  re2::RE2::GlobalReplace(&out, tag, std::string(replacement));
  return out;
}

// Every character outside ASCII letters, digits and "_.-~/" as %XX.
std::string PercentEncode(std::string_view text) {
  std::string out;
  // The bytes are taken as unsigned so that those above 127 print as two hex digits; "é" in UTF-8
  // becomes %C3%A9.
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '-' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since it would be found at every
// position and the loop would not end.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string Contributor(const IngestOptions& options) {
  if (!options.contributor.empty()) return options.contributor;
  if (!options.author.empty()) return options.author;
  return "unknown";
}

std::string Quoted(std::string_view value) { return "\"" + FrontMatterEscape(value) + "\""; }

std::string CaptureTime() { return IsoTimeMicros(std::chrono::system_clock::now()); }

// A refusal is returned unchanged so that callers can still recognise its kind. Other causes are
// wrapped in a message that shows the URL only after RedactURL.
base::Error FetchFailure(const std::string& url, const base::Error& cause) {
  if (cause.Is(kErrFetchRefused)) return cause;  // a refused redirect keeps the guard's own text
  return base::Error::New(fmt::format("ingest: failed to fetch '{}': {}", base::RedactURL(url), cause.Message()));
}

// Writes the note under the first free name of stem.md, stem_1.md ...
// stem_999.md; an existing file is never touched.
base::Result<std::string> WriteNote(const std::string& folder, const std::string& stem, const std::string& text) {
  for (int k = 0; k <= kMaxNoteNumber; ++k) {
    const std::string name = k == 0 ? stem + ".md" : fmt::format("{}_{}.md", stem, k);
    const std::string path = (fs::path(folder) / name).string();
    // O_EXCL makes the test for a free name and the creation a single step, so two runs cannot
    // take the same name. A symbolic link already at that name counts as taken too.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kIngestFileMode);
    if (fd < 0) {
      // Only a taken name is worth another try; other errors, such as a missing folder, would come
      // back for each number.
      if (errno == EEXIST) continue;
      return base::ErrnoError("create", path, errno);
    }
    base::Error written = base::WriteAll(fd, path, text);
    // An error value is true on failure, so the sync runs only after a complete write.
    if (!written && ::fsync(fd) != 0) written = base::ErrnoError("sync", path, errno);
    ::close(fd);
    // A file that was not fully written or synced is removed. It is this call's own file, because
    // the exclusive open created it.
    if (written) {
      ::unlink(path.c_str());
      return written;
    }
    return path;
  }
  return base::Error::New(fmt::format("ingest: no free file name for {}.md", stem));
}

// No match and an empty group both give an empty string, so callers test for emptiness alone.
std::string FirstGroup(const re2::RE2& pattern, std::string_view text) {
  std::string group;
  return re2::RE2::PartialMatch(text, pattern, &group) ? group : "";
}

base::Result<std::string> DownloadRaw(const std::string& url, const std::string& folder, std::string_view suffix,
                                      const FetchGuard& guard) {
  // The name comes from the URL alone and leaves out the query, so the same address always leads
  // to the same path, with no numbering as in WriteNote.
  const std::string name = SafeFilename(url, suffix);
  base::Result<std::string> body = SafeFetch(url, kMaxFetchBytes, kFetchTimeLimit, guard);
  if (!body.ok()) return FetchFailure(url, body.error());
  const std::string path = (fs::path(folder) / name).string();
  if (base::Error err = base::WriteFileAtomic(path, *body, kIngestFileMode)) return FetchFailure(url, err);
  return path;
}

// Front matter values go through Quoted, while the heading and source line carry the title and URL
// as they are. The length limit applies to the page text and not to the title.
std::string WebpageNote(const std::string& url, const std::string& title, const std::string& text,
                        const IngestOptions& options) {
  return fmt::format(
      "---\nsource_url: {}\ntype: webpage\ntitle: {}\ncaptured_at: {}\ncontributor: {}\n---\n\n# {}\n\nSource: {}\n\n"
      "---\n\n{}\n",
      Quoted(url), Quoted(title), CaptureTime(), Quoted(Contributor(options)), title, url,
      base::TruncateRunes(text, kMaxPageMarkdownChars));
}

// The page as Markdown with its links and without its images; a page the
// converter refuses (nested too deep) keeps its tag-stripped text instead.
std::string PageText(std::string_view html) {
  base::Result<std::string> markdown = htmlmarkdown::HtmlToMarkdown(html, {.keep_images = false});
  return markdown.ok() ? std::move(*markdown) : StripHtmlToText(html);
}

base::Result<std::string> FetchWebpageNote(const std::string& url, const IngestOptions& options) {
  base::Result<std::string> html = SafeFetchText(url, kMaxTextBytes, kTextTimeLimit, options.guard);
  if (!html.ok()) return FetchFailure(url, html.error());
  // The flags ignore case and let the dot match newlines, so a title spread over several lines is
  // found; the lazy group stops at the first closing tag.
  static const re2::RE2 title_pattern("(?is)<title[^>]*>(.*?)</title>");
  std::string title = CollapseSpace(FirstGroup(title_pattern, *html));
  // A missing title and one of nothing but white space both fall back to the URL.
  if (title.empty()) title = url;
  return WebpageNote(url, title, PageText(*html), options);
}

// Starts from placeholder text and an unknown author and replaces them only with what the endpoint
// delivers, so it has no error to return.
std::string TweetNote(const std::string& url, const IngestOptions& options) {
  std::string text = fmt::format("Tweet at {} (could not fetch content)", url);
  std::string author = "unknown";
  // The rewritten host is used only in the request; the note keeps the URL as given.
  const std::string rewritten = ReplaceAll(url, kTweetHost, kTweetFormerHost);
  // Encoding turns ?, & and = in the tweet's URL into %3F, %26 and %3D, so they cannot be read as
  // parameters of the endpoint itself.
  const std::string endpoint =
      fmt::format("{}?url={}&omit_script=true", options.oembed_endpoint, PercentEncode(rewritten));
  // Nesting is checked on the raw text before parsing. A body that is too deep, not valid JSON or
  // not an object leaves the placeholders in place.
  if (base::Result<std::string> body = SafeFetchText(endpoint, kMaxTextBytes, kTextTimeLimit, options.guard);
      body.ok() && !JsonNestedDeeperThan(*body, kMaxJsonDepth)) {
    if (base::Result<base::OrderedJson> data = base::ParseOrderedJson(*body); data.ok() && data->is_object()) {
      const base::OrderedJson& d = *data;
      // The fields are taken independently, so a missing or non-string author still lets the text
      // through, and the reverse.
      if (d.contains("html") && d["html"].is_string()) text = Trimmed(RemoveTags(d["html"].get<std::string>(), ""));
      if (d.contains("author_name") && d["author_name"].is_string()) author = d["author_name"].get<std::string>();
    }
  }
  return fmt::format(
      "---\nsource_url: {}\ntype: tweet\nauthor: {}\ncaptured_at: {}\ncontributor: {}\n---\n\n# Tweet by @{}\n\n{}\n\n"
      "Source: {}\n",
      Quoted(url), Quoted(author), CaptureTime(), Quoted(Contributor(options)), author, text, url);
}

// If the page cannot be fetched, the note is still made, with the id as its title and empty
// authors and abstract.
std::string ArxivNote(const std::string& url, const std::string& id, const IngestOptions& options) {
  std::string title = id;
  std::string authors;
  std::string abstract;
  if (base::Result<std::string> page =
          SafeFetchText(options.arxiv_abs_base + id, kMaxTextBytes, kTextTimeLimit, options.guard);
      page.ok()) {
    static const re2::RE2 abstract_pattern(R"((?is)<[^>]*class="abstract[^"]*"[^>]*>(.*?)</blockquote>)");
    static const re2::RE2 title_pattern(R"((?is)<[^>]*class="title[^"]*"[^>]*>(.*?)</h1>)");
    static const re2::RE2 authors_pattern(R"((?is)<[^>]*class="authors"[^>]*>(.*?)</div>)");
    abstract = Trimmed(RemoveTags(FirstGroup(abstract_pattern, *page), ""));
    // Tags become spaces here so that a label in its own element does not run into the title:
    // "<span>Title:</span>Foo" gives "Title: Foo". An empty result keeps the id.
    if (std::string t = Trimmed(RemoveTags(FirstGroup(title_pattern, *page), " ")); !t.empty()) title = t;
    authors = Trimmed(RemoveTags(FirstGroup(authors_pattern, *page), ""));
  }
  return fmt::format(
      "---\nsource_url: {}\narxiv_id: {}\ntype: paper\ntitle: {}\npaper_authors: {}\ncaptured_at: {}\ncontributor: {}\n"
      "---\n\n# {}\n\n**Authors:** {}\n**arXiv:** {}\n\n## Abstract\n\n{}\n\nSource: {}\n",
      Quoted(url), Quoted(id), Quoted(title), Quoted(authors), CaptureTime(), Quoted(Contributor(options)), title,
      authors, id, abstract, url);
}

}  // namespace

// The order decides: the host tests come first and look at the whole lowercased URL, so a PDF link
// on kArxivHost is "arxiv" and not "pdf".
std::string DetectUrlType(const std::string& url) {
  const std::string lower = AsciiLower(url);
  if (Contains(lower, kTweetHost) || Contains(lower, kTweetFormerHost)) return "tweet";
  if (Contains(lower, kArxivHost)) return "arxiv";
  if (Contains(lower, kGithubHost)) return "github";
  if (Contains(lower, kVideoHost) || Contains(lower, kVideoShortHost)) return "youtube";
  // Only the path is tested for an extension, so "/A.PDF?dl=1" is still a PDF.
  const std::string path = AsciiLower(SplitUrlText(url).path);
  if (path.ends_with(".pdf")) return "pdf";
  for (std::string_view suffix : {".png", ".jpg", ".jpeg", ".webp", ".gif"}) {
    if (path.ends_with(suffix)) return "image";
  }
  return "webpage";
}

std::string SafeFilename(const std::string& url, std::string_view suffix) {
  const UrlText parts = SplitUrlText(url);
  const std::string raw = parts.netloc + parts.path;
  std::string replaced;
  for (size_t i = 0; i < raw.size();) {
    const base::DecodedRune r = base::DecodeRune(raw, i);
    // Letters and digits of any script are kept, not just ASCII ones; an undecodable character
    // becomes '_'.
    const bool word = r.rune == '_' || r.rune == '-' || (r.rune != base::kRuneError && u_isalnum(static_cast<UChar32>(r.rune)));
    if (word) {
      replaced.append(raw, i, r.size);
    } else {
      replaced += '_';
    }
    i += r.size;
  }
  std::string collapsed;
  for (char c : replaced) {
    if (c == '_' && !collapsed.empty() && collapsed.back() == '_') continue;
    collapsed += c;
  }
  const size_t first = collapsed.find_first_not_of('_');
  // When nothing but underscores is left, or nothing at all, the name is the bare suffix.
  if (first == std::string::npos) return std::string(suffix);
  collapsed = collapsed.substr(first, collapsed.find_last_not_of('_') - first + 1);
  return base::TruncateRunes(collapsed, kMaxFilenameChars) + std::string(suffix);
}

std::string StripHtmlToText(std::string_view html, size_t max_chars) {
  static const re2::RE2 script("(?is)<script[^>]*>.*?</script>");
  static const re2::RE2 style("(?is)<style[^>]*>.*?</style>");
  // RE2 matches UTF-8 text by default, so invalid bytes are repaired before the patterns run.
  std::string text = base::ToValidUTF8(html);
  // Scripts and styles must go together with their content before the tags are removed; RemoveTags
  // alone would leave their code in the text.
  re2::RE2::GlobalReplace(&text, script, "");
  re2::RE2::GlobalReplace(&text, style, "");
  return base::TruncateRunes(CollapseSpace(RemoveTags(text, " ")), max_chars);
}

base::Result<std::string> DownloadAudio(const std::string& url, const std::string& folder, const FetchGuard& guard) {
  (void)folder;
  // The URL is checked first so that a refused one reports that reason and not the missing
  // downloader. Both outcomes are errors; no path returns a file name.
  if (base::Result<std::string> checked = ValidateUrl(url, guard); !checked.ok()) return checked.error();
  return base::Error::New(
      "audio download needs the video-audio downloader yt-dlp, which velmar-weftmap does not include");
}

base::Result<std::string> Ingest(const std::string& url, const IngestOptions& options) {
  const std::string& folder = options.target_dir;
  if (base::Error err = base::MkdirAll(folder, 0755)) return err;
  const std::string kind = DetectUrlType(url);
  // This check comes before every fetch below. Its error is given the kind kErrFetchRefused, so
  // callers can tell a refusal from a failed download.
  if (base::Result<std::string> checked = ValidateUrl(url, options.guard); !checked.ok()) {
    return base::Error::Of(kErrFetchRefused, "ingest: " + checked.error().Message());
  }
  if (kind == "pdf") {
    const std::string path = VELMAR_TRY(DownloadRaw(url, folder, ".pdf", options.guard));
    Print(options, "Downloaded PDF: " + fs::path(path).filename().string());
    return path;
  }
  if (kind == "image") {
    // The suffix keeps the case it has in the URL, so "/a/Photo.JPG" is saved with ".JPG". A last
    // segment of just ".png" counts as an image, but std::filesystem sees no extension in it, and
    // ".jpg" is used.
    const std::string last = fs::path(SplitUrlText(url).path).filename().string();
    const std::string suffix = fs::path(last).extension().string();
    const std::string path = VELMAR_TRY(DownloadRaw(url, folder, suffix.empty() ? ".jpg" : suffix, options.guard));
    Print(options, "Downloaded image: " + fs::path(path).filename().string());
    return path;
  }
  if (kind == "youtube") {
    const std::string path = VELMAR_TRY(DownloadAudio(url, folder, options.guard));
    Print(options, "Downloaded audio: " + fs::path(path).filename().string());
    return path;
  }
  // SafeFilename leaves no dots in the name it builds, so stem() takes off exactly the ".md" added
  // here, and WriteNote can put a number before it.
  std::string stem = fs::path(SafeFilename(url, ".md")).stem().string();
  std::string text;
  if (kind == "tweet") {
    text = TweetNote(url, options);
  } else if (kind == "arxiv") {
    // Takes the first match of four digits, a dot and four or five digits, so "1234.56789v2" gives
    // "1234.56789" without the version, and the note is named arxiv_1234_56789.md.
    static const re2::RE2 id_pattern(R"((\d{4}\.\d{4,5}))");
    const std::string id = FirstGroup(id_pattern, url);
    // An address without such an id, for example a listing page, is saved as an ordinary web page.
    if (id.empty()) {
      text = VELMAR_TRY(FetchWebpageNote(url, options));
    } else {
      stem = "arxiv_" + ReplaceAll(id, ".", "_");
      text = ArxivNote(url, id, options);
    }
  } else {
    text = VELMAR_TRY(FetchWebpageNote(url, options));
  }
  base::Result<std::string> path = WriteNote(folder, stem, text);
  if (!path.ok()) {
    // WriteNote's own message already has the prefix and is passed on as it is. Errors from
    // opening, writing or syncing the file have none and are wrapped with the URL.
    if (path.error().Message().starts_with("ingest: ")) return path.error();
    return FetchFailure(url, path.error());
  }
  Print(options, fmt::format("Saved {}: {}", kind, fs::path(*path).filename().string()));
  return *path;
}

}  // namespace velmar::weftmap
