// `glob_search`: lists the files below a folder whose relative path matches
// a glob, newest first. Stateless; each call walks on its own.
#pragma once

#include "runtime/tool.h"

namespace velmar::tools {

class GlobSearchTool : public runtime::Tool {
 public:
  runtime::ToolSpec Spec() const override;
  std::optional<runtime::Capability> Capability() const override;
  base::Result<std::string> Execute(const base::Context& ctx, const std::string& input) override;
};

}  // namespace velmar::tools
