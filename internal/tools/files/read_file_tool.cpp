// The work of `read_file`; its row is in file_tools.cpp, its texts in specs/read_file.*.

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/files.h"
#include "base/utf8.h"
#include "tools/files/file_access.h"
#include "tools/files/file_tools.h"
#include "tools/files/paths.h"
#include "tools/files/safety_guard.h"
#include "tools/tool_input.h"

namespace velmar::tools {

namespace {

constexpr size_t kBinaryPeekBytes = 8192;
// Bounds what a probe holds in memory, however large the file; the preview and the binary verdict
// both rest on these bytes.
constexpr size_t kProbeBytes = 65536;
constexpr double kMiB = 1048576.0;
// Used only in messages. The limit enforced is kFileMaxBytes, so the two have to be changed
// together.
constexpr int kCapMiB = 10;

std::string Sanitized(std::string text) {
  if (base::ValidUTF8(text)) return text;
  return base::ToValidUTF8(text);
}

int DecimalDigits(int64_t n) {
  int digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

// Describes a file without reading all of it, and so also answers for files over the cap. Binary
// content is reported here as a fact, whereas the normal read refuses it.
base::Result<std::string> Probe(const std::string& path, const struct stat& st) {
  detail::ScopedFd fd = VELMAR_TRY_WRAP(detail::OpenForRead(path), "read_file: open for probe");
  // What could be read counts; a failing read only shortens the preview.
  base::Result<std::string> head = detail::ReadUpTo(fd.get(), kProbeBytes, path);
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
    // Stops at ten lines or at the end of the bytes read, so the last preview line may be cut
    // short.
    while (preview.size() < 10) {
      size_t nl = rest.find('\n');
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
  // The byte limit can split a multi-byte character, so repair runs on the finished text.
  return Sanitized(std::move(out));
}

}  // namespace

// Resolves and checks the path first, then either probes or reads numbered lines. The kind of file
// is settled from stat before anything is opened.
base::Result<std::string> detail::RunReadFile(ToolCall& call) {
  std::string path_arg;
  int64_t start_line = 0, end_line = 0;
  bool probe = false;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("path", &path_arg)
                             .Int("start_line", &start_line)
                             .Int("end_line", &end_line)
                             .Bool("probe", &probe)
                             .Decoded());

  const std::string path = VELMAR_TRY_WRAP(detail::ResolveFilePath(path_arg), "read_file");
  VELMAR_RETURN_IF_ERROR_WRAP(ValidateToolPathSafety(PathOperation::kRead, path), "read_file");
  const struct stat st = VELMAR_TRY_WRAP(detail::StatPath(path), "read_file: stat");
  if (S_ISDIR(st.st_mode)) return base::Error::Wrap("read_file", base::Error::Of(kErrPathIsDirectory));
  // Never opened: a FIFO would hold the call, a terminal would take the
  // user's next line.
  VELMAR_RETURN_IF_ERROR_WRAP(detail::RefuseSpecialFile(st.st_mode), "read_file");

  if (probe) return Probe(path, st);

  // A file over the cap is still served by line range, streamed so that only
  // the requested lines are held.
  const bool ranged = start_line > 1 || end_line > 0;
  // An end_line of -1 with no later start is not a range, so it does not lift the cap on large
  // files.
  if (st.st_size > kFileMaxBytes && !ranged) {
    return base::Error::WithCause(
        fmt::format("read_file: {} (size={} bytes / {:.2f} MiB > cap {} MiB). probe:true 로 미리보기 가능, 또는 "
                    "start_line/end_line 으로 부분 읽기",
                    kErrContentTooLarge.text, static_cast<int64_t>(st.st_size), static_cast<double>(st.st_size) / kMiB,
                    kCapMiB),
        base::Error::Of(kErrContentTooLarge));
  }

  detail::ScopedFd fd = VELMAR_TRY_WRAP(detail::OpenForRead(path), "read_file: open");
  const std::string peek = VELMAR_TRY_WRAP(detail::ReadUpTo(fd.get(), kBinaryPeekBytes, path), "read_file: read");
  if (detail::IsBinaryBytes(peek)) {
    return base::Error::WithCause(fmt::format("read_file: {} (peeked {} bytes)", kErrBinaryContent.text, peek.size()),
                                  base::Error::Of(kErrBinaryContent));
  }
  // The peek moved the file offset; without going back, the first lines would be lost and the
  // numbering would be wrong.
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) {
    return base::Error::Wrap("read_file: seek", base::ErrnoError("seek", path, errno));
  }

  const int64_t start = std::max<int64_t>(start_line, 1);
  // Both 0, the default, and -1 mean up to the last line. Other negative values skip every line
  // and end in the range error below.
  const bool to_end = end_line == 0 || end_line == -1;
  std::vector<std::string> kept;
  size_t kept_bytes = 0;
  int64_t total = 0;
  detail::LineReader lines(fd.get(), static_cast<size_t>(kFileMaxBytes), path);
  std::string_view line;
  while (lines.Next(&line)) {
    ++total;
    // Lines past the range are still counted rather than ending the loop, because the header
    // states the total for the whole file.
    if (total < start || (!to_end && total > end_line)) continue;
    kept_bytes += line.size();
    // The cap applies to the text kept, not to the file: a short range from a huge file passes,
    // while a wide one fails as soon as its sum goes over.
    if (kept_bytes > static_cast<size_t>(kFileMaxBytes)) {
      return base::Error::WithCause(
          fmt::format("read_file: {} (lines from {} hold more than {} MiB). start_line/end_line 범위를 좁혀서 읽기",
                      kErrContentTooLarge.text, start, kCapMiB),
          base::Error::Of(kErrContentTooLarge));
    }
    kept.emplace_back(line);
  }
  VELMAR_RETURN_IF_ERROR_WRAP(lines.error(), "read_file: scan");

  const int64_t end = to_end ? total : std::min(end_line, total);
  // This has to be tested before the range order. For start 20 and end 25 in a 10-line file, end
  // is clamped to 10, and the next check would wrongly blame the arguments.
  if (total < start) {
    return Sanitized(fmt::format("{}\n(file has {} lines; requested start_line={} is past EOF)\n", path, total, start));
  }
  if (end < start) return base::Error::New(fmt::format("read_file: start_line ({}) > end_line ({})", start, end));

  std::string out = fmt::format("{} ({} lines total", path, total);
  if (!(start == 1 && end == total)) out += fmt::format(", showing {}–{}", start, end);
  out += ")\n";
  const int width = DecimalDigits(end);
  for (size_t i = 0; i < kept.size(); ++i) {
    // The kept lines are consecutive from start, so the index alone gives the line number.
    out += fmt::format("{:>{}}\t{}\n", start + static_cast<int64_t>(i), width, kept[i]);
  }
  return Sanitized(std::move(out));
}

}  // namespace velmar::tools
