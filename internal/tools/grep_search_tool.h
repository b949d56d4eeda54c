// `grep_search`: lists the lines below a folder that match an RE2
// expression, grouped by file, or saves that list to a file. Stateless;
// each call walks on its own.
#pragma once

#include "runtime/tool.h"

namespace velmar::tools {

class GrepSearchTool : public runtime::Tool {
 public:
  runtime::ToolSpec Spec() const override;
  std::optional<runtime::Capability> Capability() const override;
  base::Result<std::string> Execute(const base::Context& ctx, const std::string& input) override;
};

}  // namespace velmar::tools
