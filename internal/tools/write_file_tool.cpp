/*
 * Writes text to a file and, when an artifact memory is attached, can also hand the written
 * content to that memory. A call decodes its input, checks size and path, and decides about
 * remembering before it touches the disk; then it creates the parent, writes, and finally
 * remembers. That order means a refused request leaves no file or folder behind. Without a memory
 * the tool is a plain file writer.
 */
#include "tools/write_file_tool.h"

#include <algorithm>
#include <fmt/format.h>
#include <sys/stat.h>

#include "base/files.h"
#include "tools/file_access.h"
#include "tools/paths.h"
#include "tools/safety_guard.h"
#include "tools/text_fields.h"
#include "tools/tool_input.h"

namespace velmar::tools {

namespace {

constexpr std::string_view kWriteFileDescription =
    "UTF-8 텍스트 파일을 주어진 내용으로 씁니다(없으면 만들고, 있으면 덮어씁니다). "
    "상위 폴더는 기본으로 함께 만들어지며, 내용은 10 MiB 까지입니다.";

// Used when no memory is attached, so it leaves out the remember, knowledge and owner_scope
// fields. Execute decodes those fields either way.
constexpr std::string_view kWriteFileInputSchema =
    R"({"type":"object","properties":{)"
    R"("path":{"type":"string","description":"Absolute or cwd-relative path."},)"
    R"("content":{"type":"string","description":"File content. UTF-8."},)"
    R"("mkdir":{"type":"boolean","description":"Create parent directories if missing. Default true."}},)"
    R"("required":["path","content"]})";

// A final newline ends the last line instead of starting another: "a\nb" and "a\nb\n" both count
// 2, and "\n" counts 1.
int64_t CountLines(std::string_view content) {
  if (content.empty()) return 0;
  int64_t n = static_cast<int64_t>(std::count(content.begin(), content.end(), '\n')) + 1;
  if (content.back() == '\n') --n;
  return n;
}

// "/a/b.txt" gives "/a", "/b.txt" gives "/" and a bare "b.txt" gives ".", so the result is never
// empty.
std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// memory may be null, and every use below checks for that or follows from such a check.
WriteFileTool::WriteFileTool(std::shared_ptr<ArtifactMemory> memory) : memory_(std::move(memory)) {}

runtime::ToolSpec WriteFileTool::Spec() const {
  if (memory_) return memory_->Spec();
  return runtime::ToolSpec{"write_file", std::string(kWriteFileDescription), std::string(kWriteFileInputSchema)};
}

std::optional<runtime::Capability> WriteFileTool::Capability() const { return runtime::CapWrite; }

// Decides for calls that do not say: small, non-empty Markdown or text files qualify when a folder
// named docs or memory lies between the workspace root and the file. With workspace /w,
// /w/a/docs/n.md qualifies, while /w/mydocs/n.md does not.
bool WriteFileTool::ShouldAutoRemember(const std::string& workspace_id, const std::string& resolved_path,
                                       std::string_view content) {
  if (workspace_id.empty() || content.empty() || static_cast<int64_t>(content.size()) > kMaxRememberedFileBytes) {
    return false;
  }
  std::string ext = detail::ToLower(detail::Extension(detail::BaseName(resolved_path)));
  if (ext != ".md" && ext != ".markdown" && ext != ".txt") return false;
  if (workspace_id.front() != '/') return false;
  base::Result<std::string> rel = detail::RelPath(detail::CleanPath(workspace_id), resolved_path);
  if (!rel.ok() || *rel == "." || detail::EscapesBase(*rel)) return false;
  std::string_view rest = *rel;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    if (elem == "docs" || elem == "memory") return true;
    // Needed to end the loop: npos + 1 wraps to 0, so the prefix would never shrink.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

base::Result<std::string> WriteFileTool::Execute(const base::Context&, const std::string& input) {
  // Wholly empty input is answered as a missing path, not as a JSON parse error.
  if (input.empty()) return base::Error::Of(kErrPathRequired);
  WriteFileInput in;
  detail::InputFields fields(input);
  fields.String("path", &in.path)
      .String("content", &in.content)
      .OptionalBool("mkdir", &in.mkdir)
      .OptionalBool("remember", &in.remember)
      .String("knowledge_title", &in.knowledge_title)
      .String("knowledge_type", &in.knowledge_type)
      .Strings("knowledge_tags", &in.knowledge_tags)
      .String("knowledge_slug", &in.knowledge_slug)
      .String("owner_scope", &in.owner_scope);
  if (fields.error()) return base::Error::Wrap("write_file: parse input", fields.error());

  if (static_cast<int64_t>(in.content.size()) > kFileMaxBytes) {
    return base::Error::WithCause(
        fmt::format("write_file: {} (content_size={})", kErrContentTooLarge.text, in.content.size()),
        base::Error::Of(kErrContentTooLarge));
  }
  base::Result<std::string> resolved = detail::ResolveFilePath(in.path);
  if (!resolved.ok()) return base::Error::Wrap("write_file", resolved.error());
  const std::string& path = *resolved;
  // Checks the resolved path, the same string that is written later, not the caller's spelling.
  VELMAR_RETURN_IF_ERROR(base::Error::Wrap("write_file", ValidateToolPathSafety(PathOperation::kWrite, path)));

  const std::string no_workspace;
  const std::string& workspace_id = memory_ ? memory_->WorkspaceID() : no_workspace;
  bool remember = false;
  // An explicit value wins in both directions; false turns off the automatic choice too.
  if (in.remember.has_value()) {
    remember = *in.remember;
  } else if (memory_) {
    remember = in.auto_remember = ShouldAutoRemember(workspace_id, path, in.content);
  }
  // An explicit request that cannot be met fails here, before the write. The automatic choice has
  // already ruled out both conditions.
  if (remember) {
    if (!memory_ || workspace_id.empty()) {
      return base::Error::New("write_file: remember requested but knowledge store is not configured");
    }
    if (static_cast<int64_t>(in.content.size()) > kMaxRememberedFileBytes) {
      return base::Error::New(fmt::format("write_file: remember content too large (content_size={}, max={})",
                                          in.content.size(), kMaxRememberedFileBytes));
    }
  }

  // A failed stat is not an error at this point; the path is treated as new, and a real problem
  // surfaces in the mkdir or write step.
  base::Result<struct stat> before = detail::StatPath(path);
  if (before.ok() && S_ISDIR(before->st_mode)) {
    return base::Error::Wrap("write_file", base::Error::Of(kErrPathIsDirectory));
  }
  if (before.ok()) VELMAR_RETURN_IF_ERROR(base::Error::Wrap("write_file", detail::RefuseSpecialFile(before->st_mode)));
  if (in.mkdir.value_or(true)) {
    const std::string parent = ParentDir(path);
    base::Error err = detail::RefuseNulByte("mkdir", parent);
    if (!err) err = base::MkdirAll(parent, 0755);
    if (err) return base::Error::Wrap("write_file: mkdir", err);
  }
  // Rests on the stat taken before the write, since afterwards the file exists in both cases.
  const bool existed = before.ok();
  if (base::Error err = detail::WriteInPlace(path, in.content, 0644)) {
    return base::Error::Wrap("write_file: write", err);
  }
  std::string out = fmt::format("{} {} ({} lines, {} bytes)", existed ? "overwrote" : "created", path,
                                CountLines(in.content), in.content.size());
  if (remember) {
    // The file is already on disk here, so an error from this step does not mean that nothing was
    // written.
    base::Result<std::string> remembered = memory_->Remember(in, path);
    if (!remembered.ok()) return remembered.error();
    out += *remembered;
  }
  return out;
}

}  // namespace velmar::tools
