// The work of `grep_search`; its row is in search_tools.cpp, its texts in specs/grep_search.*.

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <re2/re2.h>
#include <set>
#include <sys/stat.h>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"
#include "tools/files/file_access.h"
#include "tools/files/paths.h"
#include "tools/files/regex_replace.h"
#include "tools/files/safety_guard.h"
#include "tools/files/search_tools.h"
#include "tools/files/tree_walk.h"
#include "tools/text_fields.h"
#include "tools/tool_input.h"

namespace velmar::tools {

namespace {

// Entries are lower case with their dot, because the extension is lowered before the lookup. Keep
// the array size equal to the number of entries: a spare slot would be an empty string, which
// equals the extension of a file that has none, and such files would then be skipped.
constexpr std::array<std::string_view, 36> kBinaryExtensions = {
    ".a", ".o", ".so", ".xz", ".7z", ".gz", ".pyc", ".pyo", ".png", ".mp3", ".mp4", ".mov",
    ".exe", ".jpg", ".bz2", ".avi", ".bmp", ".zip", ".wav", ".tgz", ".pdf", ".rar", ".mkv", ".gif",
    ".ico", ".jar", ".bin", ".dll", ".wasm", ".webm", ".webp", ".flac", ".jpeg", ".tiff", ".class", ".dylib",
};

// Only this much of the start of a file is checked for binary content; the rest is searched as
// text.
constexpr size_t kGrepBinaryPeekBytes = 4096;
// One line longer than this rules out the whole file, not just that line.
constexpr size_t kMaxLineBytes = 2097152;

// What the report prints for one file: matched lines and their context, ascending and without
// repeats. The text is copied because the buffer it comes from is reused for the next file.
struct FileHit {
  std::vector<std::pair<int64_t, std::string>> lines;  // number from 1, text
};

bool LikelyBinaryExtension(std::string_view name) {
  std::string ext = detail::ToLower(detail::Extension(name));
  return std::find(kBinaryExtensions.begin(), kBinaryExtensions.end(), ext) != kBinaryExtensions.end();
}

// The file's content and its lines (views into it), or false when it is not
// a searchable text file.
bool ReadSearchableLines(const detail::WalkEntry& entry, std::string* data, std::vector<std::string_view>* lines) {
  const std::string& path = entry.path;
  // Pipes, devices and sockets are never opened; a link is judged by where
  // it leads.
  if (!entry.is_regular) {
    struct stat target;
    if (!entry.is_link || ::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
  }
  // O_NONBLOCK and the fstat: a path swapped for a FIFO after the look above
  // must not hang the search either.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return false;
  detail::ScopedFd fd(raw);
  struct stat st;
  // The descriptor is checked again because the path may name something else by now. The size test
  // only saves reading a file already known to be too large.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kFileMaxBytes) return false;
  // To the end, not to the stated size: procfs files say 0 and still hold text.
  base::Result<std::string> read = detail::ReadUpTo(fd.get(), static_cast<size_t>(kFileMaxBytes) + 1, path);
  // The read asked for one byte more than the cap, so a result above the cap means the file is too
  // large, whatever size it reported.
  if (!read.ok() || static_cast<int64_t>(read->size()) > kFileMaxBytes) return false;
  *data = std::move(*read);
  if (detail::IsBinaryBytes(std::string_view(*data).substr(0, kGrepBinaryPeekBytes))) return false;
  std::string_view rest = *data;
  // Splits on '\n'. A final newline adds no empty last line: "a\nb\n" gives "a" and "b", while
  // "a\n\n" gives "a" and an empty line. An empty file gives no lines and still counts as
  // searchable.
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() > kMaxLineBytes) return false;
    // Dropping the '\r' of a CRLF ending lets a pattern anchored with $ match at the visible end
    // of the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines->push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return true;
}

}  // namespace

// Walks the tree, collects matching lines with their context per file, then either returns the
// report or writes it to output_file and returns a short summary. A file that cannot be read or
// searched is passed over silently; only a failing walk ends the search with an error.
base::Result<std::string> detail::RunGrepSearch(ToolCall& call) {
  const base::Context& ctx = call.ctx();
  std::string pattern, base_path, include, output_file;
  bool case_insensitive = false;
  int64_t context = 0, max_matches = 0;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("pattern", &pattern)
                             .String("path", &base_path)
                             .String("include", &include)
                             .Bool("case_insensitive", &case_insensitive)
                             .Int("context", &context)
                             .Int("max_matches", &max_matches)
                             .String("output_file", &output_file)
                             .Decoded());
  if (pattern.empty()) return base::Error::New("grep_search: pattern is required");
  // A report that goes to a file may be longer than one returned directly, hence the higher
  // default.
  if (max_matches <= 0) max_matches = output_file.empty() ? 200 : 5000;
  if (context < 0) context = 0;

  // The flag is put in front of the pattern, so it applies to the whole expression. Compiling
  // before the walk reports a bad pattern without touching any file.
  RE2 re(case_insensitive ? "(?i)" + pattern : pattern, detail::ToolRegexOptions());
  if (!re.ok()) return base::Error::New("grep_search: compile pattern: " + re.error());

  std::string start;
  if (base_path.empty() || base_path.front() != '/') {
    start = detail::JoinPath(VELMAR_TRY_WRAP(detail::WorkingDir(), "grep_search: getwd"), base_path);
  } else {
    start = detail::CleanPath(base_path);
  }

  const detail::GlobMatcher include_matcher(include);
  std::map<std::string, FileHit> files;  // ordered by path bytes
  int64_t total = 0;
  const SecretPathFilter secrets(start);
  std::string content;
  std::vector<std::string_view> lines;
  base::Error err = detail::WalkTree(ctx, start, [&](const detail::WalkEntry& e) {
    if (e.is_dir) {
      return e.rel != "." && detail::IsExcludedDir(e.name) ? detail::WalkAction::kSkipDir
                                                           : detail::WalkAction::kContinue;
    }
    // An empty include means every file. The name and path tests come before the read, so files
    // they reject are not opened by this search.
    if (!include.empty() && !include_matcher.Match(ctx, e.rel)) return detail::WalkAction::kContinue;
    // Links are read through, so the guard looks at where they lead too.
    if (secrets.IsSecret(e.path, e.rel, e.is_link) || LikelyBinaryExtension(e.name)) {
      return detail::WalkAction::kContinue;
    }
    // The old views point into content, which the next read replaces, so they are dropped first.
    // This also removes lines left behind by a file rejected halfway through splitting.
    lines.clear();
    if (!ReadSearchableLines(e, &content, &lines)) return detail::WalkAction::kContinue;

    std::vector<int64_t> hit_numbers;
    // The limit is shared by all files: with max_matches 5 and 3 found earlier, this file can add
    // 2. Each matching line counts once, however often the pattern occurs in it.
    for (size_t i = 0; i < lines.size() && total < max_matches; ++i) {
      if (RE2::PartialMatch(re2::StringPiece(lines[i].data(), lines[i].size()), re)) {
        hit_numbers.push_back(static_cast<int64_t>(i) + 1);
        ++total;
      }
    }
    // The map entry is made only for a file with hits, so files.size() is the number of matching
    // files.
    if (!hit_numbers.empty()) {
      FileHit& hit = files[e.path];
      std::set<int64_t> kept;
      const int64_t last = static_cast<int64_t>(lines.size());
      for (int64_t n : hit_numbers) {
        for (int64_t k = std::max<int64_t>(1, n - context); k <= std::min(last, n + context); ++k) kept.insert(k);
      }
      for (int64_t k : kept) hit.lines.emplace_back(k, std::string(lines[static_cast<size_t>(k - 1)]));
    }
    return total >= max_matches ? detail::WalkAction::kStop : detail::WalkAction::kContinue;
  });
  VELMAR_RETURN_IF_ERROR_WRAP(err, "grep_search: walk");

  std::string text = fmt::format("grep {} in {}: {} match(es) across {} file(s)", base::Quote(pattern), start, total,
                                 files.size());
  if (total >= max_matches) text += fmt::format(" (truncated at max_matches={})", max_matches);
  text += "\n";
  for (const auto& [path, hit] : files) {
    text += "\n" + path + "\n";
    for (const auto& [number, line] : hit.lines) text += fmt::format("  {}: {}\n", number, line);
  }

  // UTF-8 repair applies to returned text only. The report saved to a file keeps the bytes as they
  // were read.
  if (output_file.empty()) {
    if (!base::ValidUTF8(text)) text = base::ToValidUTF8(text);
    return text;
  }
  if (output_file.front() != '/') {
    return base::Error::New(
        fmt::format("grep_search: output_file 은 절대경로여야 함 ({})", base::Quote(output_file)));
  }
  VELMAR_RETURN_IF_ERROR_WRAP(ValidateToolPathSafety(PathOperation::kWrite, output_file), "grep_search");
  // Write where the guard looked: the kernel would resolve ".." after a
  // symbolic link differently from the lexical clean.
  VELMAR_RETURN_IF_ERROR_WRAP(detail::WriteInPlace(detail::CleanPath(output_file), text, 0600),
                              "grep_search: write output_file");
  std::string answer = fmt::format("grep {}: {} matches across {} files → saved to {} ({} bytes)",
                                   base::Quote(pattern), total, files.size(), output_file, text.size());
  if (!base::ValidUTF8(answer)) answer = base::ToValidUTF8(answer);
  return answer;
}

}  // namespace velmar::tools
