// `insert_at_line`: inserts a block of lines after a given line of an
// existing text file, keeping every existing line. Stateless.
#pragma once

#include "runtime/tool.h"

namespace velmar::tools {

class InsertAtLineTool : public runtime::Tool {
 public:
  runtime::ToolSpec Spec() const override;
  std::optional<runtime::Capability> Capability() const override;
  base::Result<std::string> Execute(const base::Context& ctx, const std::string& input) override;
};

}  // namespace velmar::tools
