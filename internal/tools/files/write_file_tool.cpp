// The work of `write_file`; its row is in file_tools.cpp, its texts in specs/write_file.*.
#include "tools/files/write_file_tool.h"

#include <algorithm>
#include <fmt/format.h>
#include <sys/stat.h>

#include "base/files.h"
#include "tools/files/file_access.h"
#include "tools/files/file_tools.h"
#include "tools/files/paths.h"
#include "tools/files/safety_guard.h"
#include "tools/text_fields.h"
#include "tools/tool_input.h"

namespace velmar::tools {

namespace {

// A last line without a newline still counts: "a\nb" and "a\nb\n" both give 2, "\n" gives 1, empty
// content 0.
int64_t CountLines(std::string_view content) {
  if (content.empty()) return 0;
  int64_t n = static_cast<int64_t>(std::count(content.begin(), content.end(), '\n')) + 1;
  if (content.back() == '\n') --n;
  return n;
}

// Works on the text alone, so the path need not exist: "a.txt" gives ".", "/a.txt" gives "/" and
// not an empty string, "/x/a.txt" gives "/x".
std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// Decides for calls that leave `remember` unset. The size limit is the one RunWriteFile enforces,
// so content too large to remember is simply written, without an error, unless the caller asked
// for it.
bool ShouldAutoRemember(const std::string& workspace_id, const std::string& resolved_path, std::string_view content) {
  if (workspace_id.empty() || content.empty() || static_cast<int64_t>(content.size()) > kMaxRememberedFileBytes) {
    return false;
  }
  std::string ext = detail::ToLower(detail::Extension(detail::BaseName(resolved_path)));
  if (ext != ".md" && ext != ".markdown" && ext != ".txt") return false;
  // The workspace ID serves as the base folder for RelPath below, so one that is not an absolute
  // path rules the file out.
  if (workspace_id.front() != '/') return false;
  base::Result<std::string> rel = detail::RelPath(detail::CleanPath(workspace_id), resolved_path);
  if (!rel.ok() || *rel == "." || detail::EscapesBase(*rel)) return false;
  // Compares whole elements, case included: "notes/docs/a.md" passes at its second element, while
  // "mydocs/a.md" and "Docs/a.md" do not.
  std::string_view rest = *rel;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    if (elem == "docs" || elem == "memory") return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

// The checks on size, path, remembering and the kind of target all come before the first change on
// disk, so a call they refuse leaves no folder or file behind. Keep new checks above the mkdir
// step.
base::Result<std::string> detail::RunWriteFile(ToolCall& call, ArtifactMemory* memory) {
  WriteFileInput in;
  VELMAR_RETURN_IF_ERROR(call.Fields()
                             .String("path", &in.path)
                             .String("content", &in.content)
                             .OptionalBool("mkdir", &in.mkdir)
                             .OptionalBool("remember", &in.remember)
                             .String("knowledge_title", &in.knowledge_title)
                             .String("knowledge_type", &in.knowledge_type)
                             .Strings("knowledge_tags", &in.knowledge_tags)
                             .String("knowledge_slug", &in.knowledge_slug)
                             .String("owner_scope", &in.owner_scope)
                             .Decoded());

  if (static_cast<int64_t>(in.content.size()) > kFileMaxBytes) {
    return base::Error::WithCause(
        fmt::format("write_file: {} (content_size={})", kErrContentTooLarge.text, in.content.size()),
        base::Error::Of(kErrContentTooLarge));
  }
  const std::string path = VELMAR_TRY_WRAP(detail::ResolveFilePath(in.path), "write_file");
  VELMAR_RETURN_IF_ERROR_WRAP(ValidateToolPathSafety(PathOperation::kWrite, path), "write_file");

  const std::string no_workspace;
  const std::string& workspace_id = memory ? memory->WorkspaceID() : no_workspace;
  bool remember = false;
  // An explicit true or false wins over the automatic choice. That choice is also noted in `in`,
  // which is handed to Remember later.
  if (in.remember.has_value()) {
    remember = *in.remember;
  } else if (memory) {
    remember = in.auto_remember = ShouldAutoRemember(workspace_id, path, in.content);
  }
  if (remember) {
    // Only an explicit request can fail here, since ShouldAutoRemember already declines an empty
    // workspace ID.
    if (!memory || workspace_id.empty()) {
      return base::Error::New("write_file: remember requested but knowledge store is not configured");
    }
    if (static_cast<int64_t>(in.content.size()) > kMaxRememberedFileBytes) {
      return base::Error::New(fmt::format("write_file: remember content too large (content_size={}, max={})",
                                          in.content.size(), kMaxRememberedFileBytes));
    }
  }

  // Taken before the write, because afterwards the file exists either way and "created" could not
  // be told from "overwrote".
  base::Result<struct stat> before = detail::StatPath(path);
  if (before.ok() && S_ISDIR(before->st_mode)) {
    return base::Error::Wrap("write_file", base::Error::Of(kErrPathIsDirectory));
  }
  if (before.ok()) VELMAR_RETURN_IF_ERROR_WRAP(detail::RefuseSpecialFile(before->st_mode), "write_file");
  // Missing parent folders are made unless the caller passes false; leaving `mkdir` out means
  // true.
  if (in.mkdir.value_or(true)) {
    const std::string parent = ParentDir(path);
    VELMAR_RETURN_IF_ERROR_WRAP(detail::RefuseNulByte("mkdir", parent), "write_file: mkdir");
    VELMAR_RETURN_IF_ERROR_WRAP(base::MkdirAll(parent, 0755), "write_file: mkdir");
  }
  const bool existed = before.ok();
  VELMAR_RETURN_IF_ERROR_WRAP(detail::WriteInPlace(path, in.content, 0644), "write_file: write");
  std::string out = fmt::format("{} {} ({} lines, {} bytes)", existed ? "overwrote" : "created", path,
                                CountLines(in.content), in.content.size());
  // Comes after the write, so a failed write is never remembered. An error from Remember is
  // returned with the file already in place.
  if (remember) {
    out += VELMAR_TRY(memory->Remember(call.ctx(), in, path));
  }
  return out;
}

}  // namespace velmar::tools
