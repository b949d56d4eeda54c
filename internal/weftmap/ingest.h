// URL ingestion for `add`: one URL fetched through the fetch guard into a
// corpus folder, as a Markdown note (web page, tweet, preprint), a raw file
// (PDF, image) or an audio file (video links). The graph is not rebuilt.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "weftmap/security.h"

namespace velmar::weftmap {

// Hosts that decide a link's kind, tested as substrings of the whole URL.
inline constexpr std::string_view kTweetHost = "x.com";
inline constexpr std::string_view kTweetFormerHost = "twitter.com";
inline constexpr std::string_view kArxivHost = "arxiv.org";
inline constexpr std::string_view kGithubHost = "github.com";
inline constexpr std::string_view kVideoHost = "youtube.com";
inline constexpr std::string_view kVideoShortHost = "youtu.be";

// A web page note's body, in characters: the page's Markdown is cut at the
// first, the tag-stripped text that stands in for it (a page the converter
// refuses) at the second.
inline constexpr size_t kMaxPageMarkdownChars = 12000;
inline constexpr size_t kMaxPageTextChars = 8000;
inline constexpr int kMaxNoteNumber = 999;

// "tweet", "arxiv", "github", "youtube", "pdf", "image" or "webpage".
std::string DetectUrlType(const std::string& url);

// The URL's network location and path with every character that is not a
// letter, digit or "_" (any script) nor "-" as "_", "_" runs collapsed and
// trimmed, cut to 80 characters, then the suffix.
std::string SafeFilename(const std::string& url, std::string_view suffix);

// Tags removed, script and style elements with their content first, white
// space runs as one blank, trimmed, at most max_chars characters: the text
// of a web page note when the page cannot be converted to Markdown.
std::string StripHtmlToText(std::string_view html, size_t max_chars = kMaxPageTextChars);

struct IngestOptions {
  std::string target_dir = "raw";
  std::string author;
  std::string contributor;
  FetchGuard guard;
  // The services' endpoints; tests point them at a local server.
  std::string oembed_endpoint = "https://publish.twitter.com/oembed";
  std::string arxiv_abs_base = "https://arxiv.org/abs/";
  // Where progress lines go; empty: standard output.
  std::function<void(std::string_view)> print{};
};

// Fetches url into options.target_dir; returns the saved file's path.
// Refusals: "ingest: <guard message>" for the URL itself, the guard's message
// alone for a refused redirect, "ingest: failed to fetch '<url>': <detail>"
// for fetch and file failures, "ingest: no free file name for <stem>.md".
base::Result<std::string> Ingest(const std::string& url, const IngestOptions& options);

// The audio of a video link: the guard first, then the downloader, which this
// program does not carry, so it fails naming it.
base::Result<std::string> DownloadAudio(const std::string& url, const std::string& folder,
                                        const FetchGuard& guard = {});

}  // namespace velmar::weftmap
