/*
 * Turns brain pages into Markdown files and makes repeatable sets of pages for tests.
 * WriteBrainCorpus sorts its own copy of the pages by slug, takes each file name from the slug or,
 * failing that, the id, then renders the text and writes it. GenerateBrainPages computes pages
 * from their index alone, with no clock or random source, so expected results can be fixed in
 * advance.
 */
#include "testsupport/brain_corpus.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/utf8.h"

namespace velmar::testsupport {

std::string BrainFileSafeName(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  // The root locale keeps the result independent of the machine's settings; under Turkish rules
  // "I" would become a dotless letter.
  u.toLower(icu::Locale::getRoot());
  std::string lowered;
  u.toUTF8String(lowered);
  std::string out;
  // True while inside a run of other characters, so "Hello, World!" becomes "hello-world-" in the
  // loop and "hello-world" after the trim.
  bool in_run = false;
  for (size_t pos = 0; pos < lowered.size();) {
    base::DecodedRune d = base::DecodeRune(lowered, pos);
    if (u_isalpha(static_cast<UChar32>(d.rune)) || u_isdigit(static_cast<UChar32>(d.rune))) {
      out.append(lowered, pos, d.size);
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
    pos += d.size;
  }
  size_t b = out.find_first_not_of('-');
  // Nothing but dashes, or no text, gives an empty name, which makes BrainPageFileName turn to the
  // id.
  if (b == std::string::npos) return {};
  return out.substr(b, out.find_last_not_of('-') - b + 1);
}

std::string BrainSourceKind(std::string_view source) {
  // The separator test comes first, so "chat:12" stays whole, while "file:/notes/n.md" becomes
  // "file" and ":/x" becomes "local-file".
  if (source.empty() || source.find_first_of("/\\") == std::string_view::npos) return std::string(source);
  size_t colon = source.find(':');
  if (colon != std::string_view::npos && colon > 0) return std::string(source.substr(0, colon));
  return "local-file";
}

std::string BrainPageFileName(const BrainPage& page) {
  std::string name = BrainFileSafeName(page.slug);
  if (name.empty()) name = BrainFileSafeName(page.id);
  return name + ".md";
}

std::string BrainPageText(const BrainPage& page) {
  std::string out = "# " + std::string(base::TrimSpace(page.title)) + "\n\n";
  out += "- id: " + page.id + "\n";
  out += "- slug: " + page.slug + "\n";
  out += "- type: " + page.type + "\n";
  out += "- owner_agent_id: " + page.owner_agent_id + "\n";
  out += "- source: " + BrainSourceKind(page.source) + "\n";
  out += fmt::format("- confidence: {:.2f}\n", page.confidence);
  out += "- updated_at: " + page.updated_at + "\n";
  if (!page.tags.empty()) {
    out += "- tags: ";
    for (size_t i = 0; i < page.tags.size(); ++i) out += (i ? ", " : "") + page.tags[i];
    out += "\n";
  }
  std::string_view body = base::TrimSpace(page.body);
  out += "\n## Compiled Memory\n\n" + std::string(body.empty() ? "(empty)" : body) + "\n";
  std::string_view timeline = base::TrimSpace(page.timeline);
  if (!timeline.empty()) out += "\n## Timeline\n\n" + std::string(timeline) + "\n";
  return out;
}

std::vector<std::string> WriteBrainCorpus(const std::string& folder, std::vector<BrainPage> pages) {
  std::filesystem::create_directories(folder);
  // Stable, so pages with equal slugs keep the caller's order, which decides whose text is left in
  // the shared file.
  std::stable_sort(pages.begin(), pages.end(), [](const BrainPage& a, const BrainPage& b) { return a.slug < b.slug; });
  std::vector<std::string> paths;
  for (const BrainPage& page : pages) {
    std::string path = folder + "/" + BrainPageFileName(page);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string text = BrainPageText(page);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Records a test failure without stopping: later pages are still written and this path is
    // still returned.
    if (!out) ADD_FAILURE() << "cannot write " << path;
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  }
  return paths;
}

std::vector<BrainPage> GenerateBrainPages(size_t n) {
  static constexpr std::array<const char*, 4> kTypes = {"agent", "person", "note", "project"};
  static constexpr std::array<const char*, 6> kTags = {"legacy",  "agent-memory", "user-memory",
                                                       "release", "planning",     "지식"};
  static constexpr std::array<const char*, 12> kWords = {"graph", "release", "deploy", "review",  "budget", "schema",
                                                         "배포",  "회의",    "일정",   "metrics", "vendor", "roadmap"};
  std::vector<BrainPage> pages;
  pages.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    BrainPage p;
    p.id = fmt::format("page-{:05}", i);
    // Leading zeros make text order match number order up to 99999, so WriteBrainCorpus keeps
    // these pages in sequence.
    p.slug = fmt::format("topic-{:05}", i);
    p.type = kTypes[i % kTypes.size()];
    p.title = fmt::format("Topic {} {}", i, kWords[i % kWords.size()]);
    p.owner_agent_id = fmt::format("agent-{}", i % 7);
    p.source = i % 3 == 0 ? "chat" : "file:/notes/n.md";
    p.confidence = 0.5 + static_cast<double>(i % 5) / 10.0;
    p.updated_at = "2026-01-02T03:04:05Z";
    p.tags = {kTags[i % kTags.size()], kTags[(i / 3) % kTags.size()]};
    for (size_t w = 0; w < 20; ++w) {
      // w * w modulo 12 is only 0, 1, 4 or 9, so a body repeats four words: page 1 starts at 7 and
      // uses words 7, 8, 11 and 4.
      p.body += std::string(w ? " " : "") + kWords[(i * 7 + w * w) % kWords.size()];
    }
    // The day runs from 1 to 9, so one digit after the fixed 0 is enough; odd pages get no
    // timeline.
    if (i % 2 == 0) p.timeline = fmt::format("- 2026-01-0{}: revised {}", 1 + i % 9, kWords[(i + 3) % kWords.size()]);
    pages.push_back(std::move(p));
  }
  return pages;
}

}  // namespace velmar::testsupport
