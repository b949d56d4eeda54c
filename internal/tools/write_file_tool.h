// `write_file`: creates or overwrites a UTF-8 text file.
//
// The base variant only writes files. The knowledge-aware variant adds an
// ArtifactMemory that can also keep the written file as a brain page; the
// tool itself decides when to remember (the request, or the automatic rule
// for Markdown and text under docs/ or memory/) and leaves storing to it.
// Holds only values fixed at construction; calls may overlap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/tool.h"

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
  // The knowledge-aware tool's declaration (same name, more keys).
  virtual runtime::ToolSpec Spec() const = 0;
  // The workspace folder pages are kept under; empty when not configured.
  virtual const std::string& WorkspaceID() const = 0;
  // Keeps the written file as a page; answers the text appended to the
  // result ("; remembered ...") or an error already worded for the agent.
  virtual base::Result<std::string> Remember(const WriteFileInput& input, const std::string& resolved_path) = 0;
};

class WriteFileTool : public runtime::Tool {
 public:
  // Without memory: the base variant, which never stores a page.
  explicit WriteFileTool(std::shared_ptr<ArtifactMemory> memory = nullptr);

  runtime::ToolSpec Spec() const override;
  std::optional<runtime::Capability> Capability() const override;
  base::Result<std::string> Execute(const base::Context& ctx, const std::string& input) override;

  // The automatic rule: Markdown or text content of at most the remembered
  // size, inside the workspace folder, with a "docs" or "memory" element.
  static bool ShouldAutoRemember(const std::string& workspace_id, const std::string& resolved_path,
                                 std::string_view content);

 private:
  std::shared_ptr<ArtifactMemory> memory_;
};

}  // namespace velmar::tools
