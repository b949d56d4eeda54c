// What `write_file` (file_tools.h) shares with its knowledge-aware variant.
//
// The base variant only writes files. The knowledge-aware variant is given
// an ArtifactMemory that can also keep the written file as a brain page; the
// tool itself decides when to remember (the request, or the automatic rule
// for Markdown and text under docs/ or memory/) and leaves storing to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmar::tools {

// Most content a remembered artifact may hold.
inline constexpr int64_t kMaxRememberedFileBytes = 204800;

struct WriteFileInput {
  std::string path;
  std::string content;
  std::optional<bool> mkdir;
  std::optional<bool> remember;
  std::string knowledge_title;
  std::string knowledge_type;
  std::vector<std::string> knowledge_tags;
  std::string knowledge_slug;
  std::string owner_scope;
  bool auto_remember = false;  // set when the tool decided to remember on its own
};

// The brain-page side of the knowledge-aware variant.
class ArtifactMemory {
 public:
  virtual ~ArtifactMemory() = default;
  // The workspace folder pages are kept under; empty when not configured.
  virtual const std::string& WorkspaceID() const = 0;
  // Keeps the written file as a page; answers the text appended to the
  // result ("; remembered ...") or an error already worded for the agent.
  virtual base::Result<std::string> Remember(const base::Context& ctx, const WriteFileInput& input,
                                             const std::string& resolved_path) = 0;
};

// The automatic rule: Markdown or text content of at most the remembered
// size, inside the workspace folder, with a "docs" or "memory" element.
bool ShouldAutoRemember(const std::string& workspace_id, const std::string& resolved_path, std::string_view content);

}  // namespace velmar::tools
