/*
 * Answers a read request for one path with numbered lines or, on probe, with size, a binary flag
 * and a short preview. Execute parses the JSON, resolves and vets the path, then stats it. That
 * one stat result settles the directory, special-file and size checks and gives Probe its size. A
 * normal read tests the leading bytes for binary content, rewinds the same descriptor and streams
 * the lines. Nothing is kept between calls, and failures come back as errors prefixed with
 * read_file.
 */
#include "tools/read_file_tool.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/files.h"
#include "base/utf8.h"
#include "tools/file_access.h"
#include "tools/paths.h"
#include "tools/safety_guard.h"
#include "tools/tool_input.h"

namespace velmar::tools {

namespace {

constexpr std::string_view kReadFileDescription =
    "텍스트 파일의 내용을 읽습니다. start_line/end_line 으로 줄 범위만 읽을 수 있고, "
    "probe:true 를 주면 본문을 읽기 전에 크기부터 확인합니다. "
    "바이너리 파일과 10 MiB 를 넘는 파일은 거부하며, probe 만은 예외입니다.";

constexpr std::string_view kReadFileInputSchema =
    R"({"type":"object","properties":{)"
    R"("path":{"type":"string","description":"Absolute or cwd-relative path."},)"
    R"("start_line":{"type":"integer","description":"First line to include (1-based, inclusive). Default 1."},)"
    R"("end_line":{"type":"integer","description":"Last line to include (1-based, inclusive). -1 means EOF. Default EOF."},)"
    R"("probe":{"type":"boolean","description":"true 이면 본문은 읽지 않고 크기(바이트, MiB), 전체 줄 수, 처음 10줄만 돌려줍니다. )"
    R"(10 MiB 제한이 적용되지 않아 큰 파일도 확인할 수 있습니다. 실제로 읽기 전에 점검하는 용도입니다."}},)"
    R"("required":["path"]})";

constexpr size_t kBinaryPeekBytes = 8192;
constexpr size_t kProbeBytes = 65536;
constexpr double kMiB = 1048576.0;
// Used only in message texts; the limit enforced is kFileMaxBytes, so the two must change
// together, along with the tool description.
constexpr int kCapMiB = 10;

// Applied to the finished answer, path included, because file names and file bytes may both be
// invalid UTF-8.
std::string Sanitized(std::string text) {
  if (base::ValidUTF8(text)) return text;
  return base::ToValidUTF8(text);
}

// Counts by repeated division: 120 goes to 12, then 1, giving 3. Anything below 10 gives 1.
int DecimalDigits(int64_t n) {
  int digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

// Memory stays bounded whatever the file size: the size comes from the caller's stat, while the
// binary flag and preview rest on the first kProbeBytes alone. The cut there can split a
// multi-byte character, which Sanitized repairs at the end.
base::Result<std::string> Probe(const std::string& path, const struct stat& st) {
  base::Result<detail::ScopedFd> fd = detail::OpenForRead(path);
  if (!fd.ok()) return base::Error::Wrap("read_file: open for probe", fd.error());
  // What could be read counts; a failing read only shortens the preview.
  base::Result<std::string> head = detail::ReadUpTo(fd->get(), kProbeBytes, path);
  std::string data = head.has_value() ? std::move(*head) : std::string();
  bool binary = detail::IsBinaryBytes(data);

  std::string out = path + "\n";
  out += fmt::format("size: {} bytes ({:.2f} MiB)\n", static_cast<int64_t>(st.st_size),
                     static_cast<double>(st.st_size) / kMiB);
  out += fmt::format("binary: {}\n", binary ? "true" : "false");
  if (st.st_size > kFileMaxBytes) {
    out += fmt::format(
        "cap: {} MiB exceeded — full read will be rejected. 사용: start_line/end_line 로 부분 읽기.\n", kCapMiB);
  }
  if (!binary) {
    std::vector<std::string_view> preview;
    std::string_view rest = data;
    while (preview.size() < 10) {
      size_t nl = rest.find('\n');
      // Without another newline the remainder is the last entry, so a file of one long line
      // previews as a single entry.
      if (nl == std::string_view::npos) {
        preview.push_back(rest);
        break;
      }
      preview.push_back(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
    }
    out += "\nfirst 10 lines:\n";
    for (size_t i = 0; i < preview.size(); ++i) {
      out += fmt::format("{:2d}  {}\n", i + 1, preview[i]);
    }
  }
  return Sanitized(std::move(out));
}

}  // namespace

runtime::ToolSpec ReadFileTool::Spec() const {
  return runtime::ToolSpec{"read_file", std::string(kReadFileDescription), std::string(kReadFileInputSchema)};
}

std::optional<runtime::Capability> ReadFileTool::Capability() const { return runtime::CapRead; }

base::Result<std::string> ReadFileTool::Execute(const base::Context&, const std::string& input) {
  // Empty input is reported as a missing path rather than as a JSON parse failure.
  if (input.empty()) return base::Error::Of(kErrPathRequired);
  std::string path_arg;
  // Zero stands for "not given": start_line then becomes 1 and end_line means end of file.
  int64_t start_line = 0, end_line = 0;
  bool probe = false;
  detail::InputFields fields(input);
  fields.String("path", &path_arg).Int("start_line", &start_line).Int("end_line", &end_line).Bool("probe", &probe);
  if (fields.error()) return base::Error::Wrap("read_file: parse input", fields.error());

  base::Result<std::string> resolved = detail::ResolveFilePath(path_arg);
  if (!resolved.ok()) return base::Error::Wrap("read_file", resolved.error());
  const std::string& path = *resolved;
  // Checks the resolved path, not the raw argument, and comes before StatPath and OpenForRead, so
  // neither is reached for a refused path.
  VELMAR_RETURN_IF_ERROR(base::Error::Wrap("read_file", ValidateToolPathSafety(PathOperation::kRead, path)));
  base::Result<struct stat> st = detail::StatPath(path);
  if (!st.ok()) return base::Error::Wrap("read_file: stat", st.error());
  if (S_ISDIR(st->st_mode)) return base::Error::Wrap("read_file", base::Error::Of(kErrPathIsDirectory));
  // Never opened: a FIFO would hold the call, a terminal would take the
  // user's next line.
  VELMAR_RETURN_IF_ERROR(base::Error::Wrap("read_file", detail::RefuseSpecialFile(st->st_mode)));

  // Placed before the size cap and binary refusal, so probe still answers for such files, but
  // after the directory and special-file checks.
  if (probe) return Probe(path, *st);

  // A file over the cap is still served by line range, streamed so that only
  // the requested lines are held.
  const bool ranged = start_line > 1 || end_line > 0;
  // start_line 1 with end_line -1 still counts as a full read and is refused over the cap;
  // end_line 50 alone counts as a range.
  if (st->st_size > kFileMaxBytes && !ranged) {
    return base::Error::WithCause(
        fmt::format("read_file: {} (size={} bytes / {:.2f} MiB > cap {} MiB). probe:true 로 미리보기 가능, 또는 "
                    "start_line/end_line 으로 부분 읽기",
                    kErrContentTooLarge.text, static_cast<int64_t>(st->st_size),
                    static_cast<double>(st->st_size) / kMiB, kCapMiB),
        base::Error::Of(kErrContentTooLarge));
  }

  base::Result<detail::ScopedFd> fd = detail::OpenForRead(path);
  if (!fd.ok()) return base::Error::Wrap("read_file: open", fd.error());
  base::Result<std::string> peek = detail::ReadUpTo(fd->get(), kBinaryPeekBytes, path);
  if (!peek.ok()) return base::Error::Wrap("read_file: read", peek.error());
  if (detail::IsBinaryBytes(*peek)) {
    return base::Error::WithCause(
        fmt::format("read_file: {} (peeked {} bytes)", kErrBinaryContent.text, peek->size()),
        base::Error::Of(kErrBinaryContent));
  }
  // The peek moved the file offset; without the rewind, numbering would start after the peeked
  // bytes.
  if (::lseek(fd->get(), 0, SEEK_SET) < 0) {
    return base::Error::Wrap("read_file: seek", base::ErrnoError("seek", path, errno));
  }

  const int64_t start = std::max<int64_t>(start_line, 1);
  const bool to_end = end_line == 0 || end_line == -1;
  std::vector<std::string> kept;
  size_t kept_bytes = 0;
  int64_t total = 0;
  detail::LineReader lines(fd->get(), static_cast<size_t>(kFileMaxBytes), path);
  std::string_view line;
  while (lines.Next(&line)) {
    ++total;
    // Lines outside the range are skipped but still counted, and reading goes on past end_line,
    // because the header reports the file's total.
    if (total < start || (!to_end && total > end_line)) continue;
    kept_bytes += line.size();
    // Tested before the line is stored, so an open-ended range over a huge file ends in an error,
    // not in unbounded memory or a silently shortened answer.
    if (kept_bytes > static_cast<size_t>(kFileMaxBytes)) {
      return base::Error::WithCause(
          fmt::format("read_file: {} (lines from {} hold more than {} MiB). start_line/end_line 범위를 좁혀서 읽기",
                      kErrContentTooLarge.text, start, kCapMiB),
          base::Error::Of(kErrContentTooLarge));
    }
    kept.emplace_back(line);
  }
  // Next returns false on failure as well as at the end, so this check keeps a partial read from
  // passing as complete.
  if (lines.error()) return base::Error::Wrap("read_file: scan", lines.error());

  const int64_t end = to_end ? total : std::min(end_line, total);
  // Must precede the end < start test: end is clipped to total, so start 50 in a 20-line file
  // would otherwise be blamed on end_line.
  if (total < start) {
    return Sanitized(fmt::format("{}\n(file has {} lines; requested start_line={} is past EOF)\n", path, total, start));
  }
  if (end < start) return base::Error::New(fmt::format("read_file: start_line ({}) > end_line ({})", start, end));

  std::string out = fmt::format("{} ({} lines total", path, total);
  if (!(start == 1 && end == total)) out += fmt::format(", showing {}–{}", start, end);
  out += ")\n";
  const int width = DecimalDigits(end);
  for (size_t i = 0; i < kept.size(); ++i) {
    out += fmt::format("{:>{}}\t{}\n", start + static_cast<int64_t>(i), width, kept[i]);
  }
  return Sanitized(std::move(out));
}

}  // namespace velmar::tools
