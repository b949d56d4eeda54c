// The work of `insert_at_line`; its row is in file_tools.cpp, its texts in specs/insert_at_line.*.

#include <algorithm>
#include <fmt/format.h>
#include <vector>

#include "tools/files/file_access.h"
#include "tools/files/file_tools.h"

namespace velmar::tools {

namespace {

}  // namespace

base::Result<std::string> detail::RunInsertAtLine(ToolCall& call) {
  std::string path_arg, content;
  int64_t after_line = 0;
  VELMAR_RETURN_IF_ERROR(
      call.Fields().String("path", &path_arg).Int("after_line", &after_line).String("content", &content).Decoded());
  if (content.empty()) return base::Error::New("insert_at_line: content is required");
  if (after_line < 0) {
    return base::Error::New(fmt::format("insert_at_line: after_line must be >= 0 (got {})", after_line));
  }
  detail::EditableFile file = VELMAR_TRY(detail::LoadEditableText("insert_at_line", path_arg));

  std::string_view body = file.content;
  // The final newline is set aside so that it does not count as an extra line, and is put back at
  // the end; a file without one stays without one.
  const bool final_newline = !body.empty() && body.back() == '\n';
  if (final_newline) body.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (size_t pos = 0;;) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(body.substr(pos));
      break;
    }
    lines.push_back(body.substr(pos, nl - pos));
    pos = nl + 1;
  }
  const int64_t n = static_cast<int64_t>(lines.size());
  if (after_line > n) {
    return base::Error::New(fmt::format(
        "insert_at_line: after_line={} 파일에는 {} 라인밖에 없음 (=append 의도면 after_line={} 사용)", after_line, n,
        n));
  }

  // Trailing newlines of the content are dropped because the code below adds the separator itself.
  // Content of newlines only becomes one blank line, and block_lines is then 1.
  std::string_view block = content;
  while (!block.empty() && block.back() == '\n') block.remove_suffix(1);
  const int64_t block_lines = static_cast<int64_t>(std::count(block.begin(), block.end(), '\n')) + 1;

  std::string updated;
  updated.reserve(file.content.size() + block.size() + 2);
  for (int64_t i = 0; i < n; ++i) {
    // For "a\nb\n" and block X, after_line 1 gives "a\nX\nb\n". After_line 2 is not reached in
    // this loop and is handled below, giving "a\nb\nX\n".
    if (i == after_line) {
      updated.append(block);
      updated.push_back('\n');
    }
    updated.append(lines[static_cast<size_t>(i)]);
    if (i + 1 < n) updated.push_back('\n');
  }
  if (after_line == n) {
    updated.push_back('\n');
    updated.append(block);
  }
  if (final_newline) updated.push_back('\n');

  VELMAR_RETURN_IF_ERROR_WRAP(detail::WriteInPlace(file.path, updated, file.mode), "insert_at_line: write");
  return fmt::format("inserted into {} after line {}: +{} lines (now {} total)", file.path, after_line, block_lines,
                     n + block_lines);
}

}  // namespace velmar::tools
