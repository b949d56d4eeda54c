/*
 * Splices a block of text between the lines of an existing file and writes the result back.
 * Execute checks the input, loads the file, splits it into views, rebuilds the text with the block
 * in place and hands it to WriteInPlace with the loaded mode. Nothing is written until every check
 * has passed. The views point into the loaded content, which must stay unchanged until the new
 * text is built.
 */
#include "tools/insert_at_line_tool.h"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

#include "tools/file_access.h"
#include "tools/tool_input.h"

namespace velmar::tools {

namespace {

constexpr std::string_view kInsertAtLineDescription =
    "기존 텍스트 파일의 지정한 줄 뒤에 내용을 끼워 넣습니다. "
    "after_line 0 은 파일 맨 앞에, 전체 줄 수는 맨 끝에 붙입니다. "
    "write_file 과 달리 아무것도 덮어쓰지 않고 기존 줄을 모두 유지합니다. "
    "바이너리 파일과 10 MiB 를 넘는 파일은 거부합니다.";

constexpr std::string_view kInsertAtLineInputSchema =
    R"({"type":"object","properties":{)"
    R"("path":{"type":"string","description":"Absolute or cwd-relative path to existing text file."},)"
    R"("after_line":{"type":"integer","description":"이 줄(1부터 셈) 뒤에 내용을 넣습니다. 0 이면 파일 맨 앞, 마지막 줄 번호면 맨 끝에 붙습니다."},)"
    R"("content":{"type":"string","description":"끼워 넣을 텍스트입니다. 줄 끝은 자동으로 맞춰집니다."}},)"
    R"("required":["path","after_line","content"]})";

}  // namespace

runtime::ToolSpec InsertAtLineTool::Spec() const {
  return runtime::ToolSpec{"insert_at_line", std::string(kInsertAtLineDescription), std::string(kInsertAtLineInputSchema)};
}

std::optional<runtime::Capability> InsertAtLineTool::Capability() const { return runtime::CapWrite; }

base::Result<std::string> InsertAtLineTool::Execute(const base::Context&, const std::string& input) {
  if (input.empty()) return base::Error::New("insert_at_line: empty input");
  std::string path_arg, content;
  int64_t after_line = 0;
  detail::InputFields fields(input);
  fields.String("path", &path_arg).Int("after_line", &after_line).String("content", &content);
  if (fields.error()) return base::Error::Wrap("insert_at_line: parse", fields.error());
  if (content.empty()) return base::Error::New("insert_at_line: content is required");
  if (after_line < 0) {
    return base::Error::New(fmt::format("insert_at_line: after_line must be >= 0 (got {})", after_line));
  }
  detail::EditableFile file = VELMAR_TRY(detail::LoadEditableText("insert_at_line", path_arg));

  std::string_view body = file.content;
  // The final newline is set aside so that it does not count as an extra empty line, and is put
  // back at the end. A file that lacked one still lacks one afterwards.
  const bool final_newline = !body.empty() && body.back() == '\n';
  if (final_newline) body.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (size_t pos = 0;;) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) {
      // The last piece is always added, so an empty file counts as one empty line and n is at
      // least 1.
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

  // Trailing newlines are dropped because the rebuild adds its own separator. Content of newlines
  // alone leaves an empty block, which inserts one blank line.
  std::string_view block = content;
  while (!block.empty() && block.back() == '\n') block.remove_suffix(1);
  // Newlines inside the block plus one: "x\ny\n" is trimmed to "x\ny" and counts as 2.
  const int64_t block_lines = static_cast<int64_t>(std::count(block.begin(), block.end(), '\n')) + 1;

  std::string updated;
  updated.reserve(file.content.size() + block.size() + 2);
  for (int64_t i = 0; i < n; ++i) {
    // With lines a, b and after_line 1, the block x goes in before index 1, giving a, x, b.
    if (i == after_line) {
      updated.append(block);
      updated.push_back('\n');
    }
    updated.append(lines[static_cast<size_t>(i)]);
    if (i + 1 < n) updated.push_back('\n');
  }
  // The loop stops at n - 1 and so never reaches this position; here the separator comes before
  // the block instead of after it.
  if (after_line == n) {
    updated.push_back('\n');
    updated.append(block);
  }
  if (final_newline) updated.push_back('\n');

  if (base::Error err = detail::WriteInPlace(file.path, updated, file.mode)) {
    return base::Error::Wrap("insert_at_line: write", err);
  }
  return fmt::format("inserted into {} after line {}: +{} lines (now {} total)", file.path, after_line, block_lines,
                     n + block_lines);
}

}  // namespace velmar::tools
