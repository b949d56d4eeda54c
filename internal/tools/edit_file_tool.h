// `edit_file`: replaces a substring or a regular-expression match in an
// existing text file, in place. Stateless; calls may overlap (two agents
// editing one file race at the file system, last writer wins).
#pragma once

#include "runtime/tool.h"

namespace velmar::tools {

class EditFileTool : public runtime::Tool {
 public:
  runtime::ToolSpec Spec() const override;
  std::optional<runtime::Capability> Capability() const override;
  base::Result<std::string> Execute(const base::Context& ctx, const std::string& input) override;
};

}  // namespace velmar::tools
