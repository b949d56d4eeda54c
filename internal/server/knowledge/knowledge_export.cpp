/*
 * Turns brain pages into a folder of Markdown files and answers small questions about files on
 * disk. An export empties the corpus folder, sorts the pages by slug, and for each one derives a
 * file name, renders the text and writes it through one descriptor. The sort has to come before
 * the writes, since pages whose names collide overwrite one another. The counting and readiness
 * checks read the file system without changing it, and nothing is kept in memory between calls.
 */
#include "server/knowledge/knowledge_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/files.h"
#include "base/format.h"
#include "base/utf8.h"

namespace velmar::server::knowledge {

namespace {

constexpr mode_t kCorpusDirMode = 0755;
constexpr mode_t kCorpusFileMode = 0644;

std::string JoinKnowledgeTags(const std::vector<std::string>& tags) {
  std::string out;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ", ";
    out += tags[i];
  }
  return out;
}

bool EndsWithMarkdownSuffix(const std::string& name) {
  if (name.size() < 3) return false;
  const std::string_view tail = std::string_view(name).substr(name.size() - 3);
  return tail[0] == '.' && (tail[1] == 'm' || tail[1] == 'M') && (tail[2] == 'd' || tail[2] == 'D');
}

base::Error WriteCorpusFile(const std::string& path, std::string_view text) {
  // O_NOFOLLOW: a link planted in the fresh folder is not written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kCorpusFileMode);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  // The descriptor is closed even after a failed write, and the write's error wins over one from
  // close.
  base::Error err = base::WriteAll(fd, path, text);
  if (::close(fd) != 0 && !err) err = base::ErrnoError("close", path, errno);
  return err;
}

}  // namespace

std::string SafeKnowledgeFilename(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  std::string out;
  bool pending_dash = false;
  for (size_t pos = 0; pos < trimmed.size();) {
    const base::DecodedRune r = base::DecodeRune(trimmed, pos);
    // Steps at least one byte, so the loop ends even if the decoder reports size 0.
    pos += r.size == 0 ? 1 : r.size;
    const bool invalid = r.rune == base::kRuneError && r.size == 1;
    const UChar32 lower = u_tolower(static_cast<UChar32>(r.rune));
    // Combining marks are neither letters nor decimal digits, so an "e" with a separate accent
    // before "t" gives "e-t".
    if (!invalid && (U_GET_GC_MASK(lower) & (U_GC_L_MASK | U_GC_ND_MASK)) != 0) {
      // The dash waits for the next kept character: in "Hello, World!" the comma and space yield
      // one dash before "w", and the "!" yields none.
      if (pending_dash && !out.empty()) out += '-';
      pending_dash = false;
      base::AppendRune(out, static_cast<char32_t>(lower));
    } else {
      pending_dash = true;
    }
  }
  return out;
}

std::string SafeKnowledgeSource(std::string_view source) {
  const std::string_view trimmed = base::TrimSpace(source);
  if (trimmed.find_first_of("/\\") == std::string_view::npos) return std::string(trimmed);
  const size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos && colon > 0) return std::string(trimmed.substr(0, colon));
  return "local-file";
}

std::string KnowledgeFileName(const store::BrainPage& page) {
  std::string name = SafeKnowledgeFilename(page.slug);
  // The slug "---" leaves nothing, so id "Page-ID" gives "page-id.md"; when the id leaves nothing
  // either, the result is ".md".
  if (name.empty()) name = SafeKnowledgeFilename(page.id);
  return name + ".md";
}

std::string RenderBrainPageForKnowledge(const store::BrainPage& page) {
  std::string out;
  out += "# " + std::string(base::TrimSpace(page.title)) + "\n\n";
  out += "- id: " + page.id + "\n";
  out += "- slug: " + page.slug + "\n";
  out += "- type: " + page.type + "\n";
  out += "- owner_agent_id: " + page.owner_agent_id + "\n";
  out += "- source: " + SafeKnowledgeSource(page.source) + "\n";
  out += fmt::format("- confidence: {:.2f}\n", page.confidence);
  out += "- updated_at: " + base::FormatRFC3339(page.updated_at, base::Zone::kLocal) + "\n";
  if (!page.tags.empty()) out += "- tags: " + JoinKnowledgeTags(page.tags) + "\n";
  out += "\n## Compiled Memory\n\n";
  const std::string_view body = base::TrimSpace(page.body);
  // The heading stays for a blank body, whereas a blank timeline drops its whole section.
  out += body.empty() ? std::string_view("(empty)") : body;
  out += "\n";
  const std::string_view timeline = base::TrimSpace(page.timeline);
  if (!timeline.empty()) {
    out += "\n## Timeline\n\n";
    out += timeline;
    out += "\n";
  }
  return out;
}

base::Error ExportBrainPages(const std::string& corpus_dir, std::vector<store::BrainPage> pages) {
  std::error_code ec;
  // A corpus folder that does not exist yet is no error here, so a first export passes.
  std::filesystem::remove_all(corpus_dir, ec);
  if (ec) return base::Error::New(fmt::format("remove {}: {}", corpus_dir, ec.message()));
  const std::string dir = corpus_dir + "/brain-pages";
  VELMAR_RETURN_IF_ERROR(base::MkdirAll(dir, kCorpusDirMode));
  // Slugs compare by bytes, so "SAME-name" is written before "Same Name" and the latter's text
  // remains in same-name.md. Stability lets equal slugs keep the caller's order.
  std::stable_sort(pages.begin(), pages.end(),
                   [](const store::BrainPage& a, const store::BrainPage& b) { return a.slug < b.slug; });
  for (const store::BrainPage& page : pages) {
    VELMAR_RETURN_IF_ERROR(WriteCorpusFile(dir + "/" + KnowledgeFileName(page), RenderBrainPageForKnowledge(page)));
  }
  return base::Error();
}

int64_t CountMarkdownFiles(const std::string& dir) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  int64_t count = 0;
  for (const std::filesystem::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    if (EndsWithMarkdownSuffix(it->path().filename().string())) ++count;
  }
  return count;
}

std::optional<int64_t> GraphPageModifiedAt(const std::string& dir) {
  struct stat st {};
  const std::string page = dir + "/graph.html";
  if (dir.empty() || ::stat(page.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Widened before multiplying: 5 s and 7 ns give 5000000007.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool WeftmapBinReady(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  // One execute bit for owner, group or others is enough: 0700 passes, 0644 does not. This does
  // not prove that the daemon itself may run the file.
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace velmar::server::knowledge
